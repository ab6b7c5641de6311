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
// flat array indexed by term id with a presence bit per id. A fit gives
// few distinct values (idf depends on df alone, and a corpus of a few
// hundred thousand terms has a few thousand distinct df), so the array
// holds a 16-bit index per term into a palette of the distinct bit
// patterns: a quarter of the memory of doubles. Past the palette's room the
// array holds 32-bit counts while every value is one (a whole number in
// [0, 2^32), as df after a fit), which give back the same doubles, and
// doubles otherwise.
class TermValues {
public:
    bool contains(TermId term) const { return term < present_.size() && present_[term]; }
    double at(TermId term) const {
        switch (held_) {
            case Held::palette:
                return palette_[indices_[term]];
            case Held::counts:
                return static_cast<double>(counts_[term]);
            default:
                return values_[term];
        }
    }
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
    enum class Held { palette, counts, doubles };
    // The palette's entries are numbered in 16 bits, and its slots hold an
    // entry + 1 (0: empty) in 16 bits too.
    static constexpr std::size_t palette_room = 0xffff;

    void reserve_term(TermId term);
    // One more term, with a zero value.
    void append(bool present);
    void store(TermId term, double value);
    // The palette entry of the value's bits, added when new; false when
    // the palette is full.
    bool find_or_add(double value, std::uint16_t& entry);
    void place(std::uint16_t entry);
    void leave_palette();
    void hold_doubles();

    Held held_ = Held::palette;
    std::vector<std::uint16_t> indices_;      // while the palette is held
    std::vector<double> palette_;             // distinct bits, in order of first use
    std::vector<std::uint16_t> palette_slots_;  // open addressing by bits, a power of two
    std::uint16_t last_entry_ = 0;            // the entry found or added last
    std::vector<std::uint32_t> counts_;       // while counts are held
    std::vector<double> values_;              // otherwise
    std::vector<bool> present_;
    std::size_t count_ = 0;
};

}  // namespace quillrank
