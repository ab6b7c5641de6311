/*
 * Gives each distinct token a dense id in order of first sight and finds it again through a hash
 * table. The token bytes lie end to end in one string, cut up by starts_. The slots hold only an
 * id and part of a hash, so a lookup confirms its match against the stored bytes.
 */
#include "model/Vocabulary.h"

#include <functional>
#include <limits>
#include <stdexcept>

namespace quillrank {

std::string_view Vocabulary::token(TermId id) const {
    return std::string_view(bytes_).substr(starts_[id], starts_[id + 1] - starts_[id]);
}

static std::uint64_t hash_of(std::string_view token) {
    return std::hash<std::string_view>{}(token);
}

static TermId id_in(std::uint64_t slot) {
    return static_cast<TermId>(slot & 0xffffffffu) - 1;
}

static std::uint64_t tag_of(std::uint64_t hash) {
    return hash & 0xffffffff00000000u;
}

// Linear probing: returns the slot that holds the token, or the empty slot
// where it would go.
std::size_t Vocabulary::slot_of(std::string_view token, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    // The upper hash half is compared first, so most mismatches cost no string comparison. The
    // loop ends because intern keeps at least half the slots empty.
    while (slots_[slot] != empty_slot &&
           (tag_of(slots_[slot]) != tag_of(hash) || this->token(id_in(slots_[slot])) != token)) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

std::optional<TermId> Vocabulary::find(std::string_view token) const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t held = slots_[slot_of(token, hash_of(token))];
    if (held == empty_slot) {
        return std::nullopt;
    }
    return id_in(held);
}

TermId Vocabulary::intern(std::string_view token) {
    // With 16 slots, the ninth token (2 * 9 > 16) doubles the table. Growing moves entries, so it
    // must come before the slot is looked up.
    if (2 * (size() + 1) > slots_.size()) {
        grow();
    }
    const std::uint64_t hash = hash_of(token);
    const std::size_t slot = slot_of(token, hash);
    if (slots_[slot] != empty_slot) {
        return id_in(slots_[slot]);
    }
    if (size() >= std::numeric_limits<TermId>::max() - 1) {
        throw std::length_error("too many distinct tokens");
    }
    const auto id = static_cast<TermId>(size());
    bytes_.append(token);
    starts_.push_back(bytes_.size());
    slots_[slot] = tag_of(hash) | (id + 1);
    return id;
}

void Vocabulary::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, empty_slot);
    for (TermId id = 0; id < size(); ++id) {
        const std::uint64_t hash = hash_of(token(id));
        slots_[slot_of(token(id), hash)] = tag_of(hash) | (id + 1);
    }
}

void Vocabulary::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    // The single 0 is where the next first token starts; intern appends only ends.
    starts_.assign(1, 0);
    starts_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
}

}  // namespace quillrank
