#include "storage/TermValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillrank {

// Whether the double converts to a 32-bit count and back to the same bits
// (-0.0 and NaN do not).
static bool is_count(double value) {
    return value >= 0.0 && value < 4294967296.0 &&
           static_cast<double>(static_cast<std::uint32_t>(value)) == value && !std::signbit(value);
}

void TermValues::reserve_term(TermId term) {
    // One term at a time: terms set in ascending order (as a fit sets them)
    // each cost a push_back, not a resize, which for the bits of present_
    // is a general insertion.
    while (term >= present_.size()) {
        append(false);
    }
    if (!present_[term]) {
        present_[term] = true;
        store(term, 0.0);
        ++count_;
    }
}

void TermValues::append(bool present) {
    switch (held_) {
        case Held::palette:
            indices_.push_back(0);
            break;
        case Held::counts:
            counts_.push_back(0);
            break;
        default:
            values_.push_back(0.0);
    }
    present_.push_back(present);
}

static std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The high half is folded in first: the doubles of small whole numbers
// (every df) differ in their high bits only.
static std::size_t slot_of_bits(std::uint64_t bits, std::size_t slot_count) {
    return static_cast<std::size_t>(((bits ^ (bits >> 32)) * 0x9e3779b97f4a7c15u) >> 32) & (slot_count - 1);
}

void TermValues::place(std::uint16_t entry) {
    std::size_t slot = slot_of_bits(bits_of(palette_[entry]), palette_slots_.size());
    while (palette_slots_[slot] != 0) {
        slot = (slot + 1) & (palette_slots_.size() - 1);
    }
    palette_slots_[slot] = static_cast<std::uint16_t>(entry + 1);
}

bool TermValues::find_or_add(double value, std::uint16_t& entry) {
    const std::uint64_t bits = bits_of(value);
    // Terms in a row often share a value (df 1, and its idf, above all).
    if (!palette_.empty() && bits_of(palette_[last_entry_]) == bits) {
        entry = last_entry_;
        return true;
    }
    if (!palette_slots_.empty()) {
        for (std::size_t slot = slot_of_bits(bits, palette_slots_.size()); palette_slots_[slot] != 0;
             slot = (slot + 1) & (palette_slots_.size() - 1)) {
            if (bits_of(palette_[palette_slots_[slot] - 1]) == bits) {
                entry = static_cast<std::uint16_t>(palette_slots_[slot] - 1);
                last_entry_ = entry;
                return true;
            }
        }
    }
    if (palette_.size() == palette_room) {
        return false;
    }
    entry = static_cast<std::uint16_t>(palette_.size());
    last_entry_ = entry;
    palette_.push_back(value);
    // At most half full, so that a search for a new value ends soon.
    if (palette_.size() * 2 > palette_slots_.size()) {
        palette_slots_.assign(std::max<std::size_t>(16, palette_slots_.size() * 2), 0);
        for (std::size_t held = 0; held < palette_.size(); ++held) {
            place(static_cast<std::uint16_t>(held));
        }
    } else {
        place(entry);
    }
    return true;
}

void TermValues::leave_palette() {
    const bool all_counts = std::all_of(palette_.begin(), palette_.end(), is_count);
    if (all_counts) {
        counts_.reserve(indices_.capacity());
        for (std::uint16_t entry : indices_) {
            counts_.push_back(static_cast<std::uint32_t>(palette_[entry]));
        }
        held_ = Held::counts;
    } else {
        values_.reserve(indices_.capacity());
        for (std::uint16_t entry : indices_) {
            values_.push_back(palette_[entry]);
        }
        held_ = Held::doubles;
    }
    indices_ = std::vector<std::uint16_t>();
    palette_ = std::vector<double>();
    palette_slots_ = std::vector<std::uint16_t>();
}

void TermValues::hold_doubles() {
    values_.reserve(counts_.capacity());
    values_.assign(counts_.begin(), counts_.end());
    counts_ = std::vector<std::uint32_t>();
    held_ = Held::doubles;
}

void TermValues::store(TermId term, double value) {
    if (held_ == Held::palette) {
        std::uint16_t entry;
        if (find_or_add(value, entry)) {
            indices_[term] = entry;
            return;
        }
        leave_palette();
    }
    if (held_ == Held::counts) {
        if (is_count(value)) {
            counts_[term] = static_cast<std::uint32_t>(value);
            return;
        }
        hold_doubles();
    }
    values_[term] = value;
}

void TermValues::reserve(std::size_t limit) {
    switch (held_) {
        case Held::palette:
            indices_.reserve(limit);
            break;
        case Held::counts:
            counts_.reserve(limit);
            break;
        default:
            values_.reserve(limit);
    }
    present_.reserve(limit);
}

void TermValues::set(TermId term, double value) {
    // The term after the last, as a fit sets them: one append.
    if (term == present_.size()) {
        append(true);
        ++count_;
    } else {
        reserve_term(term);
    }
    store(term, value);
}

void TermValues::add(TermId term, double amount) {
    reserve_term(term);
    store(term, at(term) + amount);
}

void TermValues::clear() {
    *this = TermValues();
}

TermMap<double> TermValues::to_map(const Vocabulary& vocabulary) const {
    TermMap<double> map;
    map.reserve(count_);
    for_each([&](TermId term, double value) { map.emplace(vocabulary.token(term), value); });
    return map;
}

TermValues TermValues::from_map(const TermMap<double>& map, Vocabulary& vocabulary) {
    TermValues values;
    for (const auto& [token, value] : map) {
        values.set(vocabulary.intern(token), value);
    }
    return values;
}

}  // namespace quillrank
