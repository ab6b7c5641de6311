#include "storage/TermValues.h"

#include <cmath>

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
    if (counts_only_) {
        counts_.push_back(0);
    } else {
        values_.push_back(0.0);
    }
    present_.push_back(present);
}

void TermValues::hold_doubles() {
    values_.reserve(counts_.capacity());
    values_.assign(counts_.begin(), counts_.end());
    counts_ = std::vector<std::uint32_t>();
    counts_only_ = false;
}

void TermValues::store(TermId term, double value) {
    if (counts_only_ && !is_count(value)) {
        hold_doubles();
    }
    if (counts_only_) {
        counts_[term] = static_cast<std::uint32_t>(value);
    } else {
        values_[term] = value;
    }
}

void TermValues::reserve(std::size_t limit) {
    if (counts_only_) {
        counts_.reserve(limit);
    } else {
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
