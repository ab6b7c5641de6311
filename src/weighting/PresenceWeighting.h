#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "storage/DocumentTerms.h"
#include "support/ByteRuns.h"
#include "storage/TermValues.h"
#include "storage/WeightTable.h"
#include "weighting/WeightingChoices.h"

namespace quillrank {

// Under the designed weighting every model reads from `freq` only whether a
// document contains a term, so a weight is a function of presence (1.0 or
// 0.0) and of the document's length. Formulas are therefore evaluated once
// per distinct length, and a term's column is its postings plus the weight
// of the documents without it. Under counts weighting the same holds for
// the postings of count 1, nearly all of them; the weight of a posting of
// another count depends on that count and the length only, and a table by
// length class and count holds it once for every column.
class LengthClasses {
public:
    LengthClasses(const std::vector<std::uint64_t>& lengths, std::uint64_t document_count);

    std::size_t size() const { return lengths_.size(); }
    double length(std::size_t length_class) const { return static_cast<double>(lengths_[length_class]); }
    std::uint32_t class_of(std::uint32_t document) const { return class_of_[document]; }
    std::uint64_t document_count() const { return class_of_.size(); }
    const std::vector<std::uint32_t>& document_classes() const { return class_of_; }

    // The formula's value for each distinct length.
    template <class OfLength>
    std::vector<double> evaluate(OfLength&& of_length) const {
        std::vector<double> values(size());
        for (std::size_t length_class = 0; length_class < size(); ++length_class) {
            values[length_class] = of_length(length(length_class));
        }
        return values;
    }

    // The value (bit pattern) that most documents hold.
    double majority(const std::vector<double>& by_class) const;
    // The documents whose value differs from `fallback`, ascending.
    DocumentWeights differing(const std::vector<double>& by_class, double fallback) const;

private:
    // Classes are numbered in order of first occurrence, below the document
    // count, which is below 2^32.
    static constexpr std::uint32_t no_class = 0xffffffffu;

    // Gives each document the class of its length, which
    // class_of_length(length) holds (no_class until the length is seen).
    template <class ClassOfLength>
    void classify(const std::vector<std::uint64_t>& lengths, ClassOfLength&& class_of_length);

    std::vector<std::uint64_t> lengths_;
    std::vector<std::uint64_t> documents_per_class_;
    std::vector<std::uint32_t> class_of_;
};

// Per distinct length, the weight of a document that contains the term and
// of one that does not.
struct ClassWeights {
    std::vector<double> present;
    std::vector<double> absent;
};

template <class Formula>
ClassWeights evaluate_presence(const LengthClasses& classes, Formula&& formula) {
    return {classes.evaluate([&](double length) { return formula(1.0, length); }),
            classes.evaluate([&](double length) { return formula(0.0, length); })};
}

// Columns whose absent-document weights vary with the length share one
// exception list per distinct pattern.
class SharedBackgrounds {
public:
    struct Background {
        double fallback;
        std::uint32_t exceptions;
    };

    Background resolve(const LengthClasses& classes, const std::vector<double>& absent_by_class,
                       WeightTable::Builder& builder);

private:
    std::map<std::vector<std::uint64_t>, Background> known_;
};

// The statistics a single-field weighting reads: the first `doc_n` documents
// of `dl` and `freq`, and the terms of `df`; and what its formulas read of
// `freq`.
struct PresenceCorpus {
    std::uint64_t doc_n;
    const std::vector<std::uint64_t>& dl;
    const DocumentTerms& freq;
    const TermValues& df;
    TermWeighting weighting = TermWeighting::presence;
};

// Builds the columns of every term of `df` and installs them in `tf`,
// leaving the columns of other terms as they were.
class PresenceColumns {
public:
    // `shared`: the columns will share one weight per document.
    PresenceColumns(const PresenceCorpus& corpus, bool shared);

    const LengthClasses& classes() const { return classes_; }
    const std::uint32_t* postings_begin(TermId term) const { return postings_->begin(term); }
    const std::uint32_t* postings_end(TermId term) const { return postings_->end(term); }

    // What the formulas read at the term's posting `position`: 1.0 under
    // presence, the count under counts weighting.
    double posting_value(TermId term, std::uint64_t position) const {
        return weighting_ == TermWeighting::counts ? static_cast<double>(freq_.count(term, position)) : 1.0;
    }
    // Visits (position, count) of each posting of the term whose count is
    // not 1, positions ascending; none under presence weighting.
    template <class Visit>
    void for_each_repeat(TermId term, Visit&& visit) const {
        if (weighting_ != TermWeighting::counts) {
            return;
        }
        const std::uint8_t* first = count_bytes(term);
        const std::uint8_t* end = first + (postings_end(term) - postings_begin(term));
        for (const std::uint8_t* at = skip_bytes_of(first, end, 1); at != end; at = skip_bytes_of(at + 1, end, 1)) {
            const auto position = static_cast<std::uint64_t>(at - first);
            visit(position, *at != SmallCounts::escaped ? std::uint64_t{*at} : freq_.count(term, position));
        }
    }

    // The fallback and shared exceptions of documents without the term.
    SharedBackgrounds::Background background(const ClassWeights& weights);
    // A column with a weight per posting: that of `weights` for a posting
    // whose value is 1.0, formula(value, length) for any other.
    template <class Formula>
    void add_column(TermId term, const ClassWeights& weights, SharedBackgrounds::Background background,
                    Formula&& formula) {
        builder_.begin_column(term, background.fallback, doc_n_, background.exceptions);
        const std::uint32_t* postings = postings_begin(term);
        for (std::uint64_t position = 0; postings + position != postings_end(term); ++position) {
            const std::uint32_t length_class = classes_.class_of(postings[position]);
            const double value = posting_value(term, position);
            builder_.add_weight(value == 1.0 ? weights.present[length_class]
                                             : formula(value, classes_.length(length_class)));
        }
    }
    // With one formula for every term, a posting's weight is its document's
    // (by its length): the columns share those instead of a weight each.
    void share_present_weights(const ClassWeights& weights);
    void add_shared_column(TermId term, SharedBackgrounds::Background background);
    // Shared columns may give postings of counts other than 1 weights of
    // their own, kept by length class and count (add_counted_columns).
    void count_by_length_class() { builder_.count_by_length_class(classes_.document_classes()); }
    // A shared column for each term of `terms`, whose postings of a value
    // other than 1.0 weigh formula(value, length), with one formula for
    // every column: a weight of a count and length is worked out once. A
    // column without such postings is a plain shared column.
    template <class Formula>
    void add_counted_columns(const TermValues& terms, SharedBackgrounds::Background background, Formula&& formula) {
        const bool by_count_bytes = weighting_ == TermWeighting::counts && builder_.has_count_bytes();
        const std::size_t first_column = builder_.column_count();
        terms.for_each([&](TermId term, double) {
            add_shared_column(term, background);
            if (!by_count_bytes) {
                add_counts_of_postings(term, formula);
            }
        });
        if (by_count_bytes) {
            builder_.add_counts_by_class(first_column, [&](std::uint64_t count, std::uint32_t length_class) {
                return formula(static_cast<double>(count), classes_.length(length_class));
            });
        }
    }
    void install(WeightTable& tf) { tf.replace_columns(std::move(builder_)); }

private:
    // The weights of the postings of a count other than 1 of the column
    // begun last, posting by posting: for lists without count bytes.
    template <class Formula>
    void add_counts_of_postings(TermId term, Formula&& formula) {
        const std::uint32_t* postings = postings_begin(term);
        for_each_repeat(term, [&](std::uint64_t position, std::uint64_t count) {
            const std::uint32_t document = postings[position];
            builder_.add_count(position, document, count,
                               formula(static_cast<double>(count), classes_.length(classes_.class_of(document))));
        });
    }

    // The count byte of each posting of the term (SmallCounts::bytes).
    const std::uint8_t* count_bytes(TermId term) const {
        return freq_.lists().counts().bytes() + freq_.lists().start(term);
    }

    std::uint64_t doc_n_;
    const DocumentTerms& freq_;
    TermWeighting weighting_;
    LengthClasses classes_;
    SharedPostings postings_;
    SharedBackgrounds backgrounds_;
    WeightTable::Builder builder_;
};

// tf[t][d] = formula(value of t in d, dl[d]) for every term t of df, with
// one formula for all terms; the value is presence or the count, as the
// corpus's weighting says.
template <class Formula>
void weigh_terms(const PresenceCorpus& corpus, WeightTable& tf, Formula&& formula) {
    PresenceColumns columns(corpus, true);
    const ClassWeights weights = evaluate_presence(columns.classes(), formula);
    const auto background = columns.background(weights);
    columns.share_present_weights(weights);
    if (corpus.weighting == TermWeighting::counts) {
        columns.count_by_length_class();
    }
    columns.add_counted_columns(corpus.df, background, formula);
    columns.install(tf);
}

}  // namespace quillrank
