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

// A shared exception list as a column sees it, wherever it is stored (in
// memory or in a mapped file); an empty list stands for none.
struct ExceptionsView {
    const std::uint32_t* documents = nullptr;
    const double* weights = nullptr;
    std::size_t count = 0;
};

// One column of the `tf` table: the weight of one term in every document.
struct ColumnView {
    double fallback;                    // weight of a document listed nowhere below
    std::uint64_t length;               // number of documents the column describes
    const std::uint32_t* documents;     // postings: documents with a weight of their own, ascending
    std::size_t posting_count;
    // A posting's weight is either its own (`weights`, one per posting) or,
    // when `weights` is null, the weight its document has in every column
    // stored that way (`document_weights`, indexed by document).
    const double* weights;
    const double* document_weights;
    ExceptionsView exceptions;          // postings take precedence
    // Optionally, for a column without weights of its own: the weight class
    // of each posting, whose weight is class_weights[class], or escape_class
    // for a document whose weight only `document_weights` holds. The class
    // table stays in cache where `document_weights`, read by document, would
    // miss it at nearly every posting of a large corpus.
    const std::uint8_t* weight_classes = nullptr;
    const double* class_weights = nullptr;

    static constexpr std::uint8_t escape_class = std::numeric_limits<std::uint8_t>::max();

    double weight(std::uint64_t document) const;
    double posting_weight(std::size_t i) const {
        if (weights != nullptr) {
            return weights[i];
        }
        if (weight_classes != nullptr && weight_classes[i] != escape_class) {
            return class_weights[weight_classes[i]];
        }
        return document_weights[documents[i]];
    }
};

// The `tf` table, in space proportional to the postings: per term a fallback
// weight, the term's own postings and an optional shared exception list,
// instead of one dense vector of document weights per term. A column's
// postings carry weights of their own, or share the table's weight per
// document: after a fit, where a weight depends on the document's length
// alone, a posting then costs its document number only.
class WeightTable {
public:
    static constexpr std::uint32_t no_exceptions = std::numeric_limits<std::uint32_t>::max();

    // Collects columns for a set of terms (in any order) to replace in a table.
    class Builder {
    public:
        // Room for `postings`, of which `weighted` come with weights of their own.
        void reserve_postings(std::size_t postings, std::size_t weighted) {
            documents_.reserve(postings);
            weights_.reserve(weighted);
        }
        std::uint32_t add_exceptions(DocumentWeights exceptions);
        // The weights of the postings of shared columns, by document.
        void share_document_weights(std::vector<double> weights) {
            document_weights_ = std::move(weights);
            shares_weights_ = true;
        }
        // A column whose postings come with their own weights (add_posting),
        // or, when `shared`, take the shared document weights (add_document).
        void begin_column(TermId term, double fallback, std::uint64_t length, std::uint32_t exceptions,
                          bool shared = false);
        void add_posting(std::uint32_t document, double weight) {
            documents_.push_back(document);
            weights_.push_back(weight);
        }
        void add_document(std::uint32_t document) { documents_.push_back(document); }

    private:
        friend class WeightTable;
        struct PendingColumn {
            TermId term;
            double fallback;
            std::uint64_t length;
            std::uint32_t exceptions;
            std::uint64_t start;
            std::uint64_t weights_start;  // shared_weights for a shared column
        };
        std::vector<PendingColumn> columns_;
        std::vector<std::uint32_t> documents_;
        std::vector<double> weights_;
        std::vector<double> document_weights_;
        bool shares_weights_ = false;
        std::vector<DocumentWeights> exception_lists_;
    };

    bool contains(TermId term) const { return term < present_.size() && present_[term]; }
    ColumnView column(TermId term) const;
    std::size_t column_count() const { return count_; }
    // The index of the column's shared exception list, or no_exceptions.
    std::uint32_t exceptions_of(TermId term) const { return columns_[term].exceptions; }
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
    bool shares_weights(TermId term) const { return columns_[term].weights_start == shared_weights; }
    void classify_shared_weights();

    static constexpr std::uint64_t shared_weights = std::numeric_limits<std::uint64_t>::max();

    struct Column {
        double fallback = 0.0;
        std::uint64_t length = 0;
        std::uint32_t exceptions = no_exceptions;
        std::uint64_t weights_start = shared_weights;  // where its weights start in weights_
    };

    std::vector<Column> columns_;            // by term id
    std::vector<bool> present_;              // by term id
    std::vector<std::uint64_t> starts_{0};   // by term id: postings of term t are [starts_[t], starts_[t + 1])
    std::vector<std::uint32_t> documents_;
    std::vector<double> weights_;            // of the columns with weights of their own
    std::vector<double> document_weights_;   // of the others, by document
    // The postings of the columns that share document weights, classed by
    // their weight's bits: the most frequent weights get a class each
    // (class_weights_), the rest escape_class. Parallel to documents_, empty
    // when no column shares weights.
    std::vector<std::uint8_t> weight_classes_;
    std::vector<double> class_weights_;
    std::vector<DocumentWeights> exception_lists_;
    std::size_t count_ = 0;
};

// Bitwise equality: distinguishes 0.0 from -0.0 and compares NaNs by payload,
// so that a compact column reproduces every dense entry exactly.
bool same_bits(double a, double b);
// The bit pattern of a double, as a key that tells every weight apart.
std::uint64_t weight_bits(double value);

}  // namespace quillrank
