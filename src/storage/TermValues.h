#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/Vocabulary.h"

namespace quillrank {

// The form in which term maps cross the module boundary (attributes, model files).
template <class T>
using TermMap = std::unordered_map<std::string, T>;

// A term map from token to double (df, idf, optk_set, total_df), held as a
// flat array indexed by term id with a presence bit per id. While every
// value is a count (a whole number in [0, 2^32), as df after a fit), the
// array holds 32-bit counts, which give back the same doubles: half the
// memory of doubles.
class TermValues {
public:
    bool contains(TermId term) const { return term < present_.size() && present_[term]; }
    double at(TermId term) const { return counts_only_ ? static_cast<double>(counts_[term]) : values_[term]; }
    double value_or(TermId term, double absent) const { return contains(term) ? at(term) : absent; }
    void set(TermId term, double value);
    void add(TermId term, double amount);  // an absent term starts at 0.0
    void clear();
    // Room for the terms below `limit`, so that setting them in ascending
    // order leaves no spare capacity behind.
    void reserve(std::size_t limit);
    std::size_t count() const { return count_; }
    // Terms from this one on are absent.
    std::size_t term_limit() const { return present_.size(); }

    // Visits the present terms in ascending id order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (TermId term = 0; term < present_.size(); ++term) {
            if (present_[term]) {
                visit(term, at(term));
            }
        }
    }

    TermMap<double> to_map(const Vocabulary& vocabulary) const;
    static TermValues from_map(const TermMap<double>& map, Vocabulary& vocabulary);

private:
    void reserve_term(TermId term);
    // One more term, with a zero value.
    void append(bool present);
    void store(TermId term, double value);
    void hold_doubles();

    bool counts_only_ = true;
    std::vector<std::uint32_t> counts_;  // while counts_only_
    std::vector<double> values_;         // otherwise
    std::vector<bool> present_;
    std::size_t count_ = 0;
};

}  // namespace quillrank
