#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/DocumentTerms.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"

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
    // Optionally, when every posting weight is finite and not negative
    // (-0.0 allowed): the largest posting weight of each run of
    // `bound_block` postings (+0.0 when all are zero), which a table that
    // reads every posting's weight anyway when it opens the column works
    // out in the same pass, sparing the query a second one over them.
    const double* block_largest = nullptr;
    // Optionally, for a column without weights of its own: the weight class
    // of every document (indexed by document, not by posting), whose weight
    // is class_weights[class]. A mapped file holds its document weights this
    // way; reading them in place spares the first query on it a weight
    // written per posting, and the class bytes stay in cache.
    const std::uint8_t* document_classes = nullptr;
    // Optionally, for a column without weights of its own: per posting a
    // code, 0 for a posting whose weight is read as above, else the index
    // of its weight in repeat_weights. A counts weighting gives the postings
    // of a count other than 1 weights of their own this way, two bytes
    // each, while those of count 1 share their document's.
    const std::uint16_t* repeat_codes = nullptr;
    const double* repeat_weights = nullptr;

    static constexpr std::uint8_t escape_class = std::numeric_limits<std::uint8_t>::max();
    static constexpr std::size_t bound_block = 64;

    double weight(std::uint64_t document) const;
    double posting_weight(std::size_t i) const { return posting_weight(i, documents[i]); }
    // The same for a caller that has read the posting's document already
    // (a cursor walking the postings), so that it is not read twice.
    double posting_weight(std::size_t i, std::uint64_t document) const {
        if (weights != nullptr) {
            return weights[i];
        }
        if (repeat_codes != nullptr && repeat_codes[i] != 0) {
            return repeat_weights[repeat_codes[i]];
        }
        if (weight_classes != nullptr && weight_classes[i] != escape_class) {
            return class_weights[weight_classes[i]];
        }
        if (document_classes != nullptr) {
            return class_weights[document_classes[document]];
        }
        return document_weights[document];
    }
};

// The `tf` table, in space proportional to the postings: per term a fallback
// weight, the term's own postings and an optional shared exception list,
// instead of one dense vector of document weights per term. A column's
// postings carry weights of their own, or share the table's weight per
// document: after a fit, where a weight depends on the document's length
// alone, a posting then costs its document number only, and the postings
// themselves are the lists that `freq` holds.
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
        // The columns' postings are the lists of `postings`, instead of
        // documents added one by one; a column with weights of its own then
        // takes them by add_weight, one per posting in order. Every term
        // with postings there must get a column.
        void use_postings(SharedPostings postings) { lists_ = std::move(postings); }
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
        void add_weight(double weight) { weights_.push_back(weight); }
        // How many more distinct weights the postings of shared columns can
        // take by add_repeat.
        std::size_t repeat_room() const { return repeat_code_limit - repeat_weights_.size(); }
        // Gives the posting at `position` of the shared column begun last a
        // weight of its own, instead of its document's; positions ascend.
        void add_repeat(std::uint64_t position, double weight);

    private:
        friend class WeightTable;
        // The postings of the column at `index`.
        std::pair<const std::uint32_t*, const std::uint32_t*> documents_of(std::size_t index) const;

        struct PendingColumn {
            TermId term;
            double fallback;
            std::uint64_t length;
            std::uint32_t exceptions;
            std::uint64_t start;
            std::uint64_t weights_start;  // shared_weights for a shared column
        };
        // Shared columns with repeats become columns with weights of their own.
        void own_repeated_columns();

        struct Repeat {
            std::size_t column;  // index in columns_
            std::uint64_t position;
            std::uint16_t code;
        };
        static constexpr std::size_t repeat_code_limit = 0x10000;
        std::vector<PendingColumn> columns_;
        std::vector<Repeat> repeats_;
        std::vector<double> repeat_weights_{0.0};  // by code; code 0 is no repeat
        std::unordered_map<std::uint64_t, std::uint16_t> repeat_code_of_bits_;
        SharedPostings lists_;
        std::vector<std::uint32_t> documents_;  // when there are no lists_
        std::vector<double> weights_;
        std::vector<double> document_weights_;
        bool shares_weights_ = false;
        std::vector<DocumentWeights> exception_lists_;
    };

    bool contains(TermId term) const { return term < columns_.size() && columns_[term] != absent; }
    ColumnView column(TermId term) const;
    std::size_t column_count() const { return count_; }
    // The index of the column's shared exception list, or no_exceptions.
    std::uint32_t exceptions_of(TermId term) const { return background_of(term).exceptions; }
    std::size_t posting_count() const { return postings_->posting_count(); }
    // The shared exception lists, in the order in which they were added.
    const std::vector<DocumentWeights>& exception_lists() const { return exception_lists_; }

    // Installs the built columns; columns of other terms stay as they are.
    void replace_columns(Builder&& built);
    void clear() { *this = WeightTable(); }

    template <class Visit>
    void for_each_column(Visit&& visit) const {
        for (TermId term = 0; term < columns_.size(); ++term) {
            if (columns_[term] != absent) {
                visit(term, column(term));
            }
        }
    }

    TermMap<std::vector<double>> to_map(const Vocabulary& vocabulary) const;
    static WeightTable from_map(const TermMap<std::vector<double>>& map, Vocabulary& vocabulary);

private:
    bool can_adopt(const Builder& built) const;
    void adopt_columns(Builder&& built);
    static SharedPostings own_postings(Builder& built, TermId term_limit);
    bool shares_weights(TermId term) const { return !has_own_weights(columns_[term]); }
    void classify_shared_weights();

    static constexpr std::uint64_t shared_weights = std::numeric_limits<std::uint64_t>::max();

    // What a column's documents outside its postings weigh, and how many
    // documents it describes: one record for all the columns that agree
    // on it (after a fit, nearly all of them).
    struct Background {
        double fallback;
        std::uint64_t length;
        std::uint32_t exceptions;
    };
    class Backgrounds;
    // A column is the index of its background, with `own_weights` set when
    // its postings carry weights of their own.
    static constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t own_weights = 0x80000000u;
    static bool has_own_weights(std::uint32_t column) { return (column & own_weights) != 0; }
    const Background& background_of(TermId term) const { return backgrounds_[columns_[term] & ~own_weights]; }

    std::vector<std::uint32_t> columns_;     // by term id
    std::vector<Background> backgrounds_;
    // The postings of every column by term; a term without a column has none.
    SharedPostings postings_ = std::make_shared<const PostingLists>();
    // By posting, for the columns with weights of their own (empty when there are none).
    std::vector<double> weights_;
    std::vector<double> document_weights_;   // of the other columns, by document
    // The postings of the columns that share document weights, classed by
    // their weight's bits: the most frequent weights get a class each
    // (class_weights_), the rest escape_class. Parallel to the documents of
    // postings_, empty when no column shares weights.
    std::vector<std::uint8_t> weight_classes_;
    std::vector<double> class_weights_;
    // The repeat codes of the postings, parallel to the documents of
    // postings_ (empty when no column has any), their weights by code, and
    // by term whether a column has any.
    std::vector<std::uint16_t> repeat_codes_;
    std::vector<double> repeat_weights_;
    std::vector<bool> repeated_;
    bool has_repeats(TermId term) const { return term < repeated_.size() && repeated_[term]; }
    std::vector<DocumentWeights> exception_lists_;
    std::size_t count_ = 0;
};

// Bitwise equality: distinguishes 0.0 from -0.0 and compares NaNs by payload,
// so that a compact column reproduces every dense entry exactly.
bool same_bits(double a, double b);
// The bit pattern of a double, as a key that tells every weight apart.
std::uint64_t weight_bits(double value);

}  // namespace quillrank
