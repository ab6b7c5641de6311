#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "model/TermValues.h"
#include "model/Vocabulary.h"

namespace quillrank {

// Documents whose weight differs from a column's fallback although they do
// not contain the term (for example NaN where a length norm is zero). Such a
// list depends on document lengths, not on the term, so many columns share
// one. Documents ascend.
struct DocumentWeights {
    std::vector<std::uint32_t> documents;
    std::vector<double> weights;
};

// One column of the `tf` table: the weight of one term in every document.
struct ColumnView {
    double fallback;                    // weight of a document listed nowhere below
    std::uint64_t length;               // number of documents the column describes
    const std::uint32_t* documents;     // postings: documents with a weight of their own, ascending
    const double* weights;
    std::size_t posting_count;
    const DocumentWeights* exceptions;  // shared exceptions, or null; postings take precedence

    double weight(std::uint64_t document) const;
    // The weight of the i-th posting: how it is stored is the table's business.
    double posting_weight(std::size_t i) const { return weights[i]; }
};

// The `tf` table, in space proportional to the postings: per term a fallback
// weight, the term's own postings and an optional shared exception list,
// instead of one dense vector of document weights per term.
class WeightTable {
public:
    static constexpr std::uint32_t no_exceptions = std::numeric_limits<std::uint32_t>::max();

    // Collects columns for a set of terms (in any order) to replace in a table.
    class Builder {
    public:
        void reserve_postings(std::size_t count) {
            documents_.reserve(count);
            weights_.reserve(count);
        }
        std::uint32_t add_exceptions(DocumentWeights exceptions);
        void begin_column(TermId term, double fallback, std::uint64_t length, std::uint32_t exceptions);
        void add_posting(std::uint32_t document, double weight) {
            documents_.push_back(document);
            weights_.push_back(weight);
        }

    private:
        friend class WeightTable;
        struct PendingColumn {
            TermId term;
            double fallback;
            std::uint64_t length;
            std::uint32_t exceptions;
            std::uint64_t start;
        };
        std::vector<PendingColumn> columns_;
        std::vector<std::uint32_t> documents_;
        std::vector<double> weights_;
        std::vector<DocumentWeights> exception_lists_;
    };

    bool contains(TermId term) const { return term < present_.size() && present_[term]; }
    ColumnView column(TermId term) const;
    std::size_t column_count() const { return count_; }
    std::size_t posting_count() const { return documents_.size(); }
    // The shared exception lists, in the order in which they were added.
    const std::vector<DocumentWeights>& exception_lists() const { return exception_lists_; }

    // Installs the built columns; columns of other terms stay as they are.
    void replace_columns(Builder&& built);
    void clear() { *this = WeightTable(); }

    template <class Visit>
    void for_each_column(Visit&& visit) const {
        for (TermId term = 0; term < present_.size(); ++term) {
            if (present_[term]) {
                visit(term, column(term));
            }
        }
    }

    TermMap<std::vector<double>> to_map(const Vocabulary& vocabulary) const;
    static WeightTable from_map(const TermMap<std::vector<double>>& map, Vocabulary& vocabulary);

private:
    bool can_adopt(const Builder& built) const;
    void adopt_columns(Builder&& built);

    struct Column {
        double fallback = 0.0;
        std::uint64_t length = 0;
        std::uint32_t exceptions = no_exceptions;
    };

    std::vector<Column> columns_;            // by term id
    std::vector<bool> present_;              // by term id
    std::vector<std::uint64_t> starts_{0};   // by term id: postings of term t are [starts_[t], starts_[t + 1])
    std::vector<std::uint32_t> documents_;
    std::vector<double> weights_;
    std::vector<DocumentWeights> exception_lists_;
    std::size_t count_ = 0;
};

// Bitwise equality: distinguishes 0.0 from -0.0 and compares NaNs by payload,
// so that a compact column reproduces every dense entry exactly.
bool same_bits(double a, double b);

}  // namespace quillrank
