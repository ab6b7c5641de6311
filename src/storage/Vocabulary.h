#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/NarrowOffsets.h"

namespace quillrank {

using TermId = std::uint32_t;

// A token's bytes as a corpus's reading hands them to interning: a token
// of up to 15 bytes (nearly every one) is copied into the record itself,
// a longer one is held by address. The interning threads then read the
// records in order instead of each token's bytes where its object lies,
// scattered, in the caller's memory. Trivial, so that an array of them is
// not filled before it is written.
class TokenBytes {
public:
    static constexpr std::size_t held_inside = 15;

    // Inline: the reading of a corpus calls it for nearly every token.
    void set(const char* data, std::size_t size) {
        if (size > held_inside) {
            // Seven bytes of size: more than any memory holds.
            std::memcpy(raw_, &data, sizeof data);
            for (std::size_t index = 0; index < 7; ++index) {
                raw_[8 + index] = static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * index));
            }
            raw_[15] = static_cast<char>(held_outside);
            return;
        }
        // Two overlapping copies of a word (or half a word) cover 4 to 15
        // bytes without a call, and never read past the token.
        if (size >= 8) {
            std::memcpy(raw_, data, 8);
            std::memcpy(raw_ + size - 8, data + size - 8, 8);
        } else if (size >= 4) {
            std::memcpy(raw_, data, 4);
            std::memcpy(raw_ + size - 4, data + size - 4, 4);
        } else {
            for (std::size_t index = 0; index < size; ++index) {
                raw_[index] = data[index];
            }
        }
        raw_[15] = static_cast<char>(size);
    }
    std::string_view view() const {
        const auto size = static_cast<unsigned char>(raw_[15]);
        if (size != held_outside) {
            return std::string_view(raw_, size);
        }
        const char* data;
        std::memcpy(&data, raw_, sizeof data);
        std::uint64_t far_size = 0;
        for (std::size_t index = 0; index < 7; ++index) {
            far_size |= std::uint64_t{static_cast<unsigned char>(raw_[8 + index])} << (8 * index);
        }
        return std::string_view(data, static_cast<std::size_t>(far_size));
    }

private:
    static constexpr unsigned char held_outside = 0xff;

    // Inside: the bytes, then the size in the last byte. Outside: the
    // address, then the size in the next seven bytes and held_outside.
    char raw_[16];
};

// Interns tokens to dense ids so that every table keyed by token can be a
// flat array. Tokens are compared byte for byte. The bytes live in one arena
// and the hash table stores ids only, which keeps the cost per distinct token
// to a few machine words instead of a heap-allocated string per table.
class Vocabulary {
public:
    // Orders the table only, never the ids; callers that meet a token more
    // than once (see intern_each) hash it once and pass the hash along.
    static std::uint64_t hash(std::string_view token);

    TermId intern(std::string_view token) { return intern(token, hash(token)); }
    TermId intern(std::string_view token, std::uint64_t hash);
    std::optional<TermId> find(std::string_view token) const { return find(token, hash(token)); }
    std::optional<TermId> find(std::string_view token, std::uint64_t hash) const;
    // Asks the processor to load the slot where a search for the hash
    // starts, so that searches for several tokens overlap their misses.
    void prefetch(std::uint64_t hash) const;

    // Interns tokens[i] into ids[i] for every i below token_count, giving
    // each new token the id a pass in token order gives (first-occurrence
    // order), whatever the number of threads that share the work. The
    // bytes the records show need to stay alive only for the call.
    void intern_each(const TokenBytes* tokens, std::size_t token_count, TermId* ids);
    std::string_view token(TermId id) const;
    std::size_t size() const { return starts_.size() - 1; }
    // The bytes of all tokens together.
    std::size_t byte_count() const { return bytes_.size(); }
    // Room for `tokens` more tokens of `bytes` bytes in all, so that
    // interning a known vocabulary rehashes nothing.
    void reserve(std::size_t tokens, std::size_t bytes);
    // For a vocabulary that stops growing for a while (after a fit): no
    // spare capacity, and a hash table as full as lookups allow. Interning
    // fills that table on while it has room, then grows it back to the room
    // that interning keeps.
    void shrink_to_fit();
    // Becomes the vocabulary of `tokens`, which are distinct (a model
    // file's, which stores them in strictly ascending order); token i is
    // bytes[ends[i - 1], ends[i]), from 0, and gets id i. Compacted as
    // shrink_to_fit leaves it, with each token hashed once.
    void assign_distinct(std::string_view bytes, const std::vector<std::uint64_t>& ends);
    // Becomes a copy of `other` compacted as shrink_to_fit leaves it, with
    // the same ids, placed from the tags its slots keep.
    void assign_compacted(const Vocabulary& other);
    void clear();

private:
    // A slot holds id + 1 in its low half (0: empty) and the high half of
    // the token's hash, so that most probes are settled without reading
    // the token's bytes.
    static constexpr std::uint64_t empty_slot = 0;

    inline std::size_t slot_of(std::string_view token, std::uint64_t hash) const;
    inline bool holds_as(TermId id, std::string_view token) const;
    // The body of intern, inlined into the loops that intern a corpus's
    // tokens: most tokens are held already, and a call costs about as much
    // as their search.
    inline TermId intern_inlined(std::string_view token, std::uint64_t hash);
    // Interns into a settled vocabulary, growing its table in place while
    // there is room.
    TermId intern_settled(std::string_view token, std::uint64_t hash);
    // Appends a token whose search ended at the empty `slot`.
    TermId append_at(std::size_t slot, std::string_view token, std::uint64_t hash);
    // Appends a token's bytes, with the next id, to the arena only.
    TermId append_bytes(std::string_view token);
    // Interns a token this vocabulary is known not to hold.
    TermId append_absent(std::string_view token, std::uint64_t hash);
    void place(std::uint64_t slot_value);
    // Places every held slot of `held` (a table of this one's tokens).
    void place_each(const std::vector<std::uint64_t>& held);
    void grow();
    void rehash(std::size_t slot_count);
    void place_every_token();
    // Moves the tokens into settled_, or compacts slots_ where the ids are
    // too wide for that.
    void settle();
    std::uint32_t settled_tag(std::uint64_t hash) const;
    std::uint32_t settled_id_mask() const;
    inline std::size_t settled_slot_of(std::string_view token, std::uint64_t hash) const;
    std::optional<TermId> find_settled(std::string_view token, std::uint64_t hash) const;

    std::string bytes_;
    NarrowOffsets starts_ = NarrowOffsets(std::vector<std::uint64_t>{0});  // of each token in bytes_, and the end of the last
    std::vector<std::uint64_t> slots_;
    // A vocabulary that stopped growing (shrink_to_fit) keeps its table
    // here instead of in slots_ (then empty): 4 bytes a slot, id + 1 in the
    // low settled_id_bits_ bits (0: empty) and as many bits of the hash's
    // tag as the rest holds.
    std::vector<std::uint32_t> settled_;
    unsigned settled_id_bits_ = 0;
};

}  // namespace quillrank
