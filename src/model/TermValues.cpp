/*
 * Keeps one value and one presence flag per term id, so that a stored 0.0 differs from an absent
 * term; both writers go through reserve_term, which keeps the two arrays equally long and the
 * count in step.
 */
#include "model/TermValues.h"

namespace quillrank {

void TermValues::reserve_term(TermId term) {
    if (term >= present_.size()) {
        values_.resize(term + 1, 0.0);
        present_.resize(term + 1, false);
    }
    if (!present_[term]) {
        present_[term] = true;
        values_[term] = 0.0;
        ++count_;
    }
}

void TermValues::reserve(std::size_t limit) {
    values_.reserve(limit);
    present_.reserve(limit);
}

void TermValues::set(TermId term, double value) {
    reserve_term(term);
    values_[term] = value;
}

void TermValues::add(TermId term, double amount) {
    reserve_term(term);
    // A term seen for the first time starts from the 0.0 that reserve_term stores, so no earlier
    // set is needed.
    values_[term] += amount;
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
