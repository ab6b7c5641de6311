#include "storage/Vocabulary.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "support/Workers.h"

namespace quillrank {

std::string_view Vocabulary::token(TermId id) const {
    const std::uint64_t first = starts_[id];
    return std::string_view(bytes_).substr(first, starts_[std::size_t{id} + 1] - first);
}

// Folds the 128-bit product: every input bit reaches both halves of the
// result, which the slot (low bits) and the tag (high bits) both need.
static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

static std::uint64_t word_at(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Tokens are short (a handful of bytes), so the hash reads them in whole
// words: two overlapping loads cover 8 to 16 bytes, and a loop the rest.
// The result only orders the table, never the ids.
std::uint64_t Vocabulary::hash(std::string_view token) {
    constexpr std::uint64_t seed = 0x9e3779b97f4a7c15u;
    constexpr std::uint64_t odd = 0xbf58476d1ce4e5b9u;
    const char* bytes = token.data();
    std::size_t size = token.size();
    std::uint64_t hash = seed ^ size;
    while (size > 16) {
        hash = mix(word_at(bytes) ^ hash, word_at(bytes + 8) ^ odd);
        bytes += 16;
        size -= 16;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (size >= 8) {
        low = word_at(bytes);
        high = word_at(bytes + size - 8);
    } else if (size >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, bytes, 4);
        std::memcpy(&last, bytes + size - 4, 4);
        low = first;
        high = last;
    } else if (size > 0) {
        low = (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[0])) << 16) |
              (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[size / 2])) << 8) |
              static_cast<unsigned char>(bytes[size - 1]);
    }
    return mix(mix(low ^ hash, high ^ odd), seed ^ size);
}

static TermId id_in(std::uint64_t slot) {
    return static_cast<TermId>(slot & 0xffffffffu) - 1;
}

static std::uint64_t tag_of(std::uint64_t hash) {
    return hash & 0xffffffff00000000u;
}

// A token's first slot comes from its tag, which its slot holds: a rehash
// places every slot anew without reading or hashing a token. The tag is
// scaled to the table rather than masked, so that a table need not hold a
// power of two slots and a settled one can be sized to what it holds.
static std::size_t home_of(std::uint64_t hash, std::size_t slot_count) {
    return static_cast<std::size_t>(((hash >> 32) * slot_count) >> 32);
}

static std::size_t next_slot(std::size_t slot, std::size_t slot_count) {
    return slot + 1 == slot_count ? 0 : slot + 1;
}

// Equal bytes of two tokens of `size` bytes each. Most tokens are 1 to 16
// bytes, which two overlapping loads of each cover without a call to
// memcmp; no load reaches outside either token.
[[gnu::always_inline]] static inline bool same_bytes(const char* a, const char* b, std::size_t size) {
    if (size >= 8 && size <= 16) {
        return ((word_at(a) ^ word_at(b)) | (word_at(a + size - 8) ^ word_at(b + size - 8))) == 0;
    }
    if (size >= 4 && size < 8) {
        std::uint32_t a_first, b_first, a_last, b_last;
        std::memcpy(&a_first, a, 4);
        std::memcpy(&b_first, b, 4);
        std::memcpy(&a_last, a + size - 4, 4);
        std::memcpy(&b_last, b + size - 4, 4);
        return ((a_first ^ b_first) | (a_last ^ b_last)) == 0;
    }
    if (size < 4) {
        for (std::size_t index = 0; index < size; ++index) {
            if (a[index] != b[index]) {
                return false;
            }
        }
        return true;
    }
    return std::memcmp(a, b, size) == 0;
}

[[gnu::always_inline]] inline bool Vocabulary::holds_as(TermId id, std::string_view token) const {
    const std::uint64_t first = starts_[id];
    return starts_[std::size_t{id} + 1] - first == token.size() &&
           same_bytes(bytes_.data() + first, token.data(), token.size());
}

// Linear probing: returns the slot that holds the token, or the empty slot
// where it would go.
[[gnu::always_inline]] inline std::size_t Vocabulary::slot_of(std::string_view token, std::uint64_t hash) const {
    const std::size_t slot_count = slots_.size();
    std::size_t slot = home_of(hash, slot_count);
    while (slots_[slot] != empty_slot &&
           (tag_of(slots_[slot]) != tag_of(hash) || !holds_as(id_in(slots_[slot]), token))) {
        slot = next_slot(slot, slot_count);
    }
    return slot;
}

std::optional<TermId> Vocabulary::find(std::string_view token, std::uint64_t hash) const {
    if (!settled_.empty()) {
        return find_settled(token, hash);
    }
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t held = slots_[slot_of(token, hash)];
    if (held == empty_slot) {
        return std::nullopt;
    }
    return id_in(held);
}

// The tag bits a settled slot keeps are the low ones of the hash's high
// half: its high bits pick the home, so neighbouring slots share them.
std::uint32_t Vocabulary::settled_tag(std::uint64_t hash) const {
    return static_cast<std::uint32_t>(hash >> 32) << settled_id_bits_;
}

std::uint32_t Vocabulary::settled_id_mask() const {
    return (std::uint32_t{1} << settled_id_bits_) - 1;
}

// As slot_of, in the settled table.
[[gnu::always_inline]] inline std::size_t Vocabulary::settled_slot_of(std::string_view token, std::uint64_t hash) const {
    const std::size_t slot_count = settled_.size();
    const std::uint32_t id_mask = settled_id_mask();
    const std::uint32_t tag = settled_tag(hash);
    std::size_t slot = home_of(hash, slot_count);
    while (settled_[slot] != 0 &&
           ((settled_[slot] & ~id_mask) != tag || !holds_as((settled_[slot] & id_mask) - 1, token))) {
        slot = next_slot(slot, slot_count);
    }
    return slot;
}

std::optional<TermId> Vocabulary::find_settled(std::string_view token, std::uint64_t hash) const {
    const std::uint32_t held = settled_[settled_slot_of(token, hash)];
    if (held == 0) {
        return std::nullopt;
    }
    return (held & settled_id_mask()) - 1;
}

void Vocabulary::prefetch(std::uint64_t hash) const {
    if (!settled_.empty()) {
        __builtin_prefetch(&settled_[home_of(hash, settled_.size())]);
    } else if (!slots_.empty()) {
        __builtin_prefetch(&slots_[home_of(hash, slots_.size())]);
    }
}

[[gnu::always_inline]] inline TermId Vocabulary::intern_inlined(std::string_view token, std::uint64_t hash) {
    if (!settled_.empty()) {
        return intern_settled(token, hash);
    }
    if (2 * (size() + 1) > slots_.size()) {
        grow();
    }
    const std::size_t slot = slot_of(token, hash);
    if (slots_[slot] != empty_slot) {
        return id_in(slots_[slot]);
    }
    return append_at(slot, token, hash);
}

TermId Vocabulary::intern(std::string_view token, std::uint64_t hash) {
    return intern_inlined(token, hash);
}

// Interning keeps the table at most half full.
static std::size_t slots_for_interning(std::size_t tokens) {
    std::size_t slot_count = 16;
    while (slot_count < 2 * tokens) {
        slot_count *= 2;
    }
    return slot_count;
}

// Seven eighths full at most: a search for a held token then probes about
// four slots, still mostly in one cache line.
static bool settled_room_for(std::size_t tokens, std::size_t slot_count) {
    return 8 * tokens <= 7 * slot_count;
}

// An update adds a few tokens to a large settled vocabulary: they go into
// the settled table where they fit, so that the update pays for them and
// not for hashing and placing the whole vocabulary twice (into the
// interning table and back). The ids are the ones interning would give.
TermId Vocabulary::intern_settled(std::string_view token, std::uint64_t hash) {
    const std::size_t slot = settled_slot_of(token, hash);
    if (settled_[slot] != 0) {
        return (settled_[slot] & settled_id_mask()) - 1;
    }
    // The new id + 1 must fit beside the tag, as settle sized the ids.
    if (size() + 1 <= settled_id_mask() && settled_room_for(size() + 1, settled_.size())) {
        const TermId id = append_bytes(token);
        settled_[slot] = settled_tag(hash) | (id + 1);
        return id;
    }
    rehash(slots_for_interning(size() + 1));
    const std::size_t free_slot = slot_of(token, hash);
    return append_at(free_slot, token, hash);
}

TermId Vocabulary::append_at(std::size_t slot, std::string_view token, std::uint64_t hash) {
    const TermId id = append_bytes(token);
    slots_[slot] = tag_of(hash) | (id + 1);
    return id;
}

TermId Vocabulary::append_bytes(std::string_view token) {
    if (size() >= std::numeric_limits<TermId>::max() - 1) {
        throw std::length_error("too many distinct tokens");
    }
    const auto id = static_cast<TermId>(size());
    bytes_.append(token);
    starts_.push_back(bytes_.size());
    return id;
}

// The first free slot from the token's home is the one a search for it
// would end at, so it goes there without a comparison.
TermId Vocabulary::append_absent(std::string_view token, std::uint64_t hash) {
    if (2 * (size() + 1) > slots_.size()) {
        grow();
    }
    const TermId id = append_bytes(token);
    place(tag_of(hash) | (id + 1));
    return id;
}

void Vocabulary::grow() {
    rehash(std::max(slots_.size() * 2, slots_for_interning(size() + 1)));
}

void Vocabulary::reserve(std::size_t tokens, std::size_t bytes) {
    bytes_.reserve(bytes_.size() + bytes);
    starts_.reserve(starts_.size() + tokens);
    const std::size_t slot_count = std::max(slots_.size(), slots_for_interning(size() + tokens + 1));
    if (slot_count != slots_.size()) {
        rehash(slot_count);
    }
}

// Four fifths full, whatever the number of tokens: a search for a held
// token then probes about three slots, mostly in one cache line, and the
// table takes less than half the memory of one kept half full.
static std::size_t compact_slots(std::size_t tokens) {
    return std::max<std::size_t>(16, tokens + tokens / 4 + 1);
}

void Vocabulary::shrink_to_fit() {
    bytes_.shrink_to_fit();
    starts_.shrink_to_fit();
    settle();
}

// Half the bytes of a slot of the interning table, as long as the ids leave
// a useful tag beside them: a tag of 8 bits still settles all but one probe
// in 256 without reading a token's bytes.
void Vocabulary::settle() {
    if (!settled_.empty()) {
        return;
    }
    unsigned id_bits = 0;
    while (id_bits < 32 && (std::uint64_t{1} << id_bits) <= size()) {
        ++id_bits;
    }
    if (id_bits > 24) {
        const std::size_t slot_count = compact_slots(size());
        if (slot_count < slots_.size()) {
            rehash(slot_count);
        }
        return;
    }
    settled_id_bits_ = id_bits;
    std::vector<std::uint32_t> settled(compact_slots(size()), 0);
    for (std::uint64_t slot_value : slots_) {
        if (slot_value != empty_slot) {
            std::size_t slot = home_of(slot_value, settled.size());
            while (settled[slot] != 0) {
                slot = next_slot(slot, settled.size());
            }
            settled[slot] = settled_tag(slot_value) | static_cast<std::uint32_t>(slot_value & 0xffffffffu);
        }
    }
    settled_ = std::move(settled);
    slots_ = std::vector<std::uint64_t>();
}

void Vocabulary::assign_distinct(std::string_view bytes, const std::vector<std::uint64_t>& ends) {
    if (ends.size() > std::numeric_limits<TermId>::max() - 1) {
        throw std::length_error("too many distinct tokens");
    }
    bytes_.assign(bytes.data(), bytes.size());
    starts_ = NarrowOffsets();
    starts_.reserve(ends.size() + 1);
    starts_.push_back(0);
    for (std::uint64_t end : ends) {
        starts_.push_back(end);
    }
    settled_ = std::vector<std::uint32_t>();
    slots_ = std::vector<std::uint64_t>(compact_slots(size()), empty_slot);
    place_every_token();
    settle();
}

void Vocabulary::place_every_token() {
    for (TermId id = 0; id < size(); ++id) {
        place(tag_of(hash(token(id))) | (id + 1));
    }
}

void Vocabulary::assign_compacted(const Vocabulary& other) {
    bytes_ = other.bytes_;
    starts_ = other.starts_;
    settled_ = other.settled_;
    settled_id_bits_ = other.settled_id_bits_;
    slots_ = std::vector<std::uint64_t>();
    if (settled_.empty()) {
        slots_ = std::vector<std::uint64_t>(compact_slots(size()), empty_slot);
        place_each(other.slots_);
        settle();
    }
}

// The tokens held are distinct: each goes to the first free slot from its
// home, without a comparison.
void Vocabulary::place(std::uint64_t slot_value) {
    const std::size_t slot_count = slots_.size();
    std::size_t slot = home_of(slot_value, slot_count);
    while (slots_[slot] != empty_slot) {
        slot = next_slot(slot, slot_count);
    }
    slots_[slot] = slot_value;
}

void Vocabulary::rehash(std::size_t slot_count) {
    // A new array: assigning would keep a larger table's capacity.
    const std::vector<std::uint64_t> held = std::exchange(slots_, std::vector<std::uint64_t>(slot_count, empty_slot));
    if (settled_.empty()) {
        place_each(held);
        return;
    }
    // A settled table keeps too few bits of each hash to place its tokens
    // in a wider one: they are hashed anew, once, when interning resumes.
    settled_ = std::vector<std::uint32_t>();
    place_every_token();
}

void Vocabulary::place_each(const std::vector<std::uint64_t>& held) {
    for (std::uint64_t slot_value : held) {
        if (slot_value != empty_slot) {
            place(slot_value);
        }
    }
}

void Vocabulary::intern_each(const TokenBytes* tokens, std::size_t token_count, TermId* ids) {
    // Threads pay off only past some tens of thousands of tokens.
    const std::size_t blocks = token_count < (1u << 16) ? 1 : available_cores();
    if (blocks <= 1) {
        for (std::size_t index = 0; index < token_count; ++index) {
            const std::string_view token = tokens[index].view();
            ids[index] = intern_inlined(token, hash(token));
        }
        return;
    }
    // Each block looks its tokens up in this vocabulary, which stays
    // unchanged while the blocks run, and numbers the tokens it lacks in a
    // vocabulary of the block's own, after this one's ids. A block's new
    // tokens are distinct and all missing here, so `known` plus their count
    // fits in a TermId whenever the joined vocabulary does.
    const std::uint64_t known = size();
    std::vector<Vocabulary> fresh(blocks);
    const auto bound = [&](std::size_t block) { return token_count * block / blocks; };
    // Room for a share of the block's tokens to be new, so that the block's
    // vocabulary is not rehashed over and over as it grows. Reserved here,
    // not on the block's thread: memory a worker allocates comes from that
    // thread's own heap, whose free top the allocator never hands back.
    for (std::size_t block = 0; block < blocks; ++block) {
        fresh[block].reserve((bound(block + 1) - bound(block)) / 8, (bound(block + 1) - bound(block)) / 2);
    }
    run_on_threads(blocks, blocks, [&](std::size_t block) {
        // Most lookups miss the cache: a group's slots are loaded together.
        constexpr std::size_t group = 16;
        std::uint64_t hashes[group];
        for (std::size_t start = bound(block); start < bound(block + 1); start += group) {
            const std::size_t count = std::min(group, bound(block + 1) - start);
            for (std::size_t member = 0; member < count; ++member) {
                hashes[member] = Vocabulary::hash(tokens[start + member].view());
                prefetch(hashes[member]);
            }
            for (std::size_t member = 0; member < count; ++member) {
                const std::string_view token = tokens[start + member].view();
                const std::optional<TermId> held = find(token, hashes[member]);
                ids[start + member] =
                    held ? *held : static_cast<TermId>(known + fresh[block].intern(token, hashes[member]));
            }
        }
    });
    // The blocks' new tokens joined in block order, each block's in its own
    // first-occurrence order, are the new tokens in the order of a pass
    // token by token.
    std::size_t fresh_tokens = 0;
    std::size_t fresh_bytes = 0;
    for (const Vocabulary& block : fresh) {
        fresh_tokens += block.size();
        fresh_bytes += block.bytes_.size();
    }
    // Into an empty vocabulary the first block's new tokens go first and
    // keep their numbers: its vocabulary is taken over as it is.
    const std::size_t first_joined = known == 0 ? 1 : 0;
    if (first_joined == 1) {
        fresh_tokens -= fresh[0].size();
        fresh_bytes -= fresh[0].bytes_.size();
        *this = std::move(fresh[0]);
        fresh[0].clear();
    }
    reserve(fresh_tokens, fresh_bytes);
    // Each block's new tokens are looked up in this vocabulary and in the
    // earlier blocks' on all threads (none of them changes meanwhile), in
    // chunks, so that a single block to join still uses every core; only
    // the appending of the tokens that none holds stays on this thread.
    constexpr std::uint32_t nowhere = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint32_t held_here = nowhere - 1;
    struct Found {
        std::uint64_t hash;
        std::uint32_t holder;  // held_here, an earlier block, or nowhere
        TermId id;             // in the holder
    };
    std::vector<std::vector<Found>> found(blocks);
    for (std::size_t block = first_joined; block < blocks; ++block) {
        found[block].resize(fresh[block].size());
    }
    const std::size_t chunks = available_cores();
    run_on_threads((blocks - first_joined) * chunks, chunks, [&](std::size_t item) {
        const std::size_t block = first_joined + item / chunks;
        const std::size_t chunk = item % chunks;
        const std::size_t count = fresh[block].size();
        for (std::size_t id = count * chunk / chunks; id < count * (chunk + 1) / chunks; ++id) {
            const std::string_view token = fresh[block].token(static_cast<TermId>(id));
            Found& result = found[block][id];
            result = {Vocabulary::hash(token), nowhere, 0};
            if (const std::optional<TermId> held = find(token, result.hash)) {
                result.holder = held_here;
                result.id = *held;
                continue;
            }
            for (std::size_t earlier = first_joined; earlier < block; ++earlier) {
                if (const std::optional<TermId> held = fresh[earlier].find(token, result.hash)) {
                    result.holder = static_cast<std::uint32_t>(earlier);
                    result.id = *held;
                    break;
                }
            }
        }
    });
    std::vector<std::vector<TermId>> joined(blocks);
    for (std::size_t block = first_joined; block < blocks; ++block) {
        joined[block].resize(fresh[block].size());
        for (TermId id = 0; id < fresh[block].size(); ++id) {
            const Found& result = found[block][id];
            if (result.holder == held_here) {
                joined[block][id] = result.id;
            } else if (result.holder != nowhere) {
                joined[block][id] = joined[result.holder][result.id];
            } else {
                joined[block][id] = append_absent(fresh[block].token(id), result.hash);
            }
        }
    }
    for (Vocabulary& block : fresh) {
        block.clear();
    }
    run_on_threads(blocks, blocks, [&](std::size_t block) {
        if (block < first_joined) {
            return;
        }
        for (std::size_t index = bound(block); index < bound(block + 1); ++index) {
            if (ids[index] >= known) {
                ids[index] = joined[block][ids[index] - known];
            }
        }
    });
}

void Vocabulary::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    starts_ = NarrowOffsets(std::vector<std::uint64_t>{0});
    slots_.clear();
    slots_.shrink_to_fit();
    settled_ = std::vector<std::uint32_t>();
}

}  // namespace quillrank
