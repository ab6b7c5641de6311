#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/DocumentTerms.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"
#include "support/ByteRuns.h"
#include "support/Workers.h"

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

// Under a counts weighting, the weights of a column's postings of a count
// other than 1, which depend on the count and the document's length only:
// a code byte per posting names the count, and the weight is read from a
// table by length class and count, which holds every such weight of every
// column once. Postings of count 1 (nearly all) read the shared weight of
// their document; a count too large for a code, or a weight that its
// length class and count do not determine, is listed by posting instead.
struct CountedWeights {
    static constexpr std::uint8_t shared = 1;      // the document's shared weight
    static constexpr std::uint8_t first_code = 2;  // the code of count 2, which is the count
    static constexpr std::uint8_t listed = 0xff;   // a weight of `listed_weights`

    const std::uint8_t* codes = nullptr;  // by posting of the column; null when none
    // By document, where the row of its length class starts in `weights`:
    // one read fewer on the way to a weight than a class and its row's start.
    const std::uint32_t* row_of_document = nullptr;
    const double* weights = nullptr;
    // The listed postings of the column, ascending, as indices among the
    // postings of every column, where the column's first is first_posting.
    const std::uint64_t* listed_postings = nullptr;
    const double* listed_weights = nullptr;
    std::size_t listed_count = 0;
    std::uint64_t first_posting = 0;

    static bool codes_count(std::uint64_t count) { return count >= first_code && count < listed; }
    double weight(std::size_t i, std::uint64_t document) const {
        if (codes[i] != listed) {
            return weights[row_of_document[document] + (codes[i] - first_code)];
        }
        return listed_weight(i);
    }
    double listed_weight(std::size_t i) const;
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
    // Optionally, for a column without weights of its own: the weights that
    // document_classes name.
    const double* class_weights = nullptr;
    // Optionally, when every posting weight is finite and not negative
    // (-0.0 allowed): the largest posting weight of each run of
    // `bound_block` postings (+0.0 when all are zero), which a table that
    // reads every posting's weight anyway when it opens the column works
    // out in the same pass, sparing the query a second one over them.
    const double* block_largest = nullptr;
    // Optionally, for a column without weights of its own: the weight class
    // of every document (indexed by document, not by posting), whose weight
    // is class_weights[class]. The class bytes stay in cache where
    // `document_weights`, read by document, would miss it at nearly every
    // posting of a large corpus. Where `document_weights` is not null, a
    // document of escape_class has its weight only there; otherwise (a
    // mapped file, read in place) every byte names a class.
    const std::uint8_t* document_classes = nullptr;
    // Optionally, for a column without weights of its own whose postings
    // hold counts other than 1 (a counts weighting): their weights.
    CountedWeights counted{};

    static constexpr std::uint8_t escape_class = std::numeric_limits<std::uint8_t>::max();
    static constexpr std::size_t bound_block = 64;

    double weight(std::uint64_t document) const;
    double posting_weight(std::size_t i) const { return posting_weight(i, documents[i]); }
    // The same for a caller that has read the posting's document already
    // (a cursor walking the postings), so that it is not read twice.
    double posting_weight(std::size_t i, std::uint64_t document) const;
};

// A column's weight sources, copied beside a walk that reads them: a walk
// reads thousands of postings of a few columns, and through the view each
// read went out of line and loaded the view's pointers again, which cost a
// counted column a quarter of its query time. The view reads its postings
// through this too, so the order of the sources is written once.
class PostingWeights {
public:
    PostingWeights() = default;
    explicit PostingWeights(const ColumnView& column)
        : own_(column.weights),
          counted_(column.counted),
          document_classes_(column.document_classes),
          class_weights_(column.class_weights),
          document_weights_(column.document_weights) {}

    double operator()(std::size_t i, std::uint64_t document) const {
        if (own_ != nullptr) {
            return own_[i];
        }
        if (counted_.codes != nullptr && counted_.codes[i] != CountedWeights::shared) {
            return counted_.weight(i, document);
        }
        if (document_classes_ != nullptr) {
            const std::uint8_t weight_class = document_classes_[document];
            if (weight_class != ColumnView::escape_class || document_weights_ == nullptr) {
                return class_weights_[weight_class];
            }
        }
        return document_weights_[document];
    }

private:
    const double* own_ = nullptr;
    CountedWeights counted_{};
    const std::uint8_t* document_classes_ = nullptr;
    const double* class_weights_ = nullptr;
    const double* document_weights_ = nullptr;
};

inline double ColumnView::posting_weight(std::size_t i, std::uint64_t document) const {
    return PostingWeights(*this)(i, document);
}

// By term, the word that says which column a term has (or that it has
// none), held once for all the terms when they agree: after a fit every
// term has a column of the one background that shares the document
// weights, and a word per term would cost 4 bytes a term for nothing.
// Filled by assign and set, then settled.
class ColumnWords {
public:
    std::size_t size() const { return size_; }
    std::uint32_t operator[](TermId term) const { return words_.empty() ? uniform_ : words_[term]; }
    void assign(std::size_t size, std::uint32_t word) {
        words_.assign(size, word);
        size_ = size;
    }
    void set(TermId term, std::uint32_t word) { words_[term] = word; }
    // Holds a single word when every term's is the same.
    void settle();

private:
    std::vector<std::uint32_t> words_;  // empty when settled to one word (or no terms)
    std::uint32_t uniform_ = 0;
    std::size_t size_ = 0;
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
        void reserve_columns(std::size_t columns) { columns_.reserve(columns); }
        // The columns' postings are the lists of `postings`, instead of
        // documents added one by one; a column with weights of its own then
        // takes them by add_weight, one per posting in order. Every term
        // with postings there must get a column.
        void use_postings(SharedPostings postings);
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
        // The length class of each document, which the weights that
        // add_count gives are kept by.
        void count_by_length_class(std::vector<std::uint32_t> class_of_document);
        // Gives the posting at `position` (of `document`) of the shared
        // column begun last the weight of `count` in its length class,
        // instead of its document's; positions ascend.
        void add_count(std::uint64_t position, std::uint32_t document, std::uint64_t count, double weight);
        // Whether the lists of use_postings carry a count byte per posting.
        bool has_count_bytes() const { return count_bytes_ != nullptr; }
        // What add_count gives every posting of a count other than 1 of the
        // shared columns from `first_column` on (in the order begun), when
        // its weight is weight_of(count, length class) for one function:
        // that is asked once per count and class met instead of once per
        // posting, and the count bytes are read as the codes they are. The
        // columns' bytes are read on every core, in pieces of columns; what
        // they find is taken in column order, so the table does not depend
        // on the pieces. Needs has_count_bytes().
        template <class WeightOf>
        void add_counts_by_class(std::size_t first_column, WeightOf&& weight_of);
        std::size_t column_count() const { return columns_.size(); }
        // Instead of add_count posting by posting, for lists whose counts
        // are known to weigh one way per length class and count (a file's
        // table of them): the postings of the shared column begun last take
        // their codes from the count bytes of the lists (use_postings, with
        // counts) as they are. A count that a code names weighs what
        // give_count_weight gave its document's class and count; any other
        // count (0, or one of the escaped byte) weighs what list_count gave
        // its posting.
        void count_by_bytes();
        void give_count_weight(std::uint32_t length_class, std::uint8_t code, double weight) {
            count_row(length_class, code).hold(code - CountedWeights::first_code, weight);
        }
        void list_count(std::uint64_t position, double weight) {
            listed_.push_back({columns_.size() - 1, position, weight});
        }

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
        // Shared columns with counts become columns with weights of their own.
        void own_counted_columns();

        struct Counted {
            std::size_t column;  // index in columns_
            std::uint64_t position;
            std::uint8_t code;
        };
        struct Listed {
            std::size_t column;
            std::uint64_t position;
            double weight;
        };
        // The weight of each code (from first_code) met in a length class.
        struct CountRow {
            std::vector<double> weights;
            // A byte each, not a bit: asked at every posting of a count other than 1.
            std::vector<std::uint8_t> held;
            // The weight at `at` is `weight` from now on, unless it was held already.
            void hold(std::size_t at, double weight) {
                if (!held[at]) {
                    held[at] = 1;
                    weights[at] = weight;
                }
            }
        };
        // The row of `length_class`, long enough for `code`.
        CountRow& count_row(std::uint32_t length_class, std::uint8_t code);
        // What the count bytes of a piece of columns hold besides the shared code.
        struct RepeatsFound {
            std::vector<std::size_t> columns;  // those with such bytes, ascending
            // Whether a code (from first_code) was met in a length class, by
            // class * code_count + code - first_code.
            std::vector<std::uint8_t> met;
            struct Uncoded {
                std::size_t column;
                std::uint64_t position;
                std::uint64_t count;
                std::uint32_t length_class;
            };
            std::vector<Uncoded> uncoded;  // counts no code names, in column and position order
        };
        static constexpr std::size_t code_count = CountedWeights::listed - CountedWeights::first_code;
        std::uint32_t class_limit() const;
        // Pieces of the columns from `first_column` on, of about equal postings.
        std::vector<std::size_t> column_pieces(std::size_t first_column) const;
        void find_repeats(std::size_t first, std::size_t last, RepeatsFound& found) const;
        // Takes the counted columns that the pieces found, in order.
        void take_counted_columns(const std::vector<RepeatsFound>& pieces);
        bool count_held(std::uint32_t length_class, std::uint8_t code) const {
            const std::size_t at = code - CountedWeights::first_code;
            return length_class < count_rows_.size() && at < count_rows_[length_class].held.size() &&
                   count_rows_[length_class].held[at] != 0;
        }
        double counted_weight(std::uint8_t code, std::uint32_t document) const {
            return count_rows_[class_of_document_[document]].weights[code - CountedWeights::first_code];
        }
        // The count bytes of the column's postings, or null when the lists carry none.
        const std::uint8_t* column_count_bytes(std::size_t column) const;
        // Records, up to `position` of the last counted column, the
        // postings that add_count skipped whose count byte is not the
        // shared code; finish_counted_column does so to its end.
        void pass_skipped(std::uint64_t position);
        void finish_counted_column();
        std::vector<PendingColumn> columns_;
        std::vector<std::uint32_t> class_of_document_;
        // The same as a byte per document while the classes fit one: the
        // class of a posting's document is read at random, and a quarter of
        // the bytes stays in cache where the words would miss it.
        std::vector<std::uint8_t> byte_class_of_document_;
        // The postings whose code is not the count byte of the lists'
        // counts (all of them, when the lists carry no counts): a count
        // byte is most postings' code already (see codes_are_counts_).
        std::vector<Counted> counted_;
        std::vector<Listed> listed_;
        std::vector<std::size_t> counted_columns_;  // ascending
        std::uint64_t passed_ = 0;                  // positions of the last counted column passed
        const std::uint8_t* passed_bytes_ = nullptr;  // the count bytes of the last counted column
        std::vector<CountRow> count_rows_;          // by length class
        SharedPostings lists_;
        const std::uint8_t* count_bytes_ = nullptr;  // of lists_, when it carries a count per posting
        UnfilledVector<std::uint32_t> documents_;  // when there are no lists_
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

    ColumnWords columns_;                    // by term id
    std::vector<Background> backgrounds_;
    // The postings of every column by term; a term without a column has none.
    SharedPostings postings_ = std::make_shared<const PostingLists>();
    // By posting, for the columns with weights of their own (empty when there are none).
    std::vector<double> weights_;
    std::vector<double> document_weights_;   // of the other columns, by document
    // The documents classed by their shared weight's bits: the weights of
    // the most postings get a class each (class_weights_), the rest
    // escape_class. One byte per document, empty when the corpus is small
    // enough for document_weights_ to stay in cache, or no column shares
    // weights.
    std::vector<std::uint8_t> document_classes_;
    std::vector<double> class_weights_;
    // The weights of counts other than 1 (CountedWeights): a code per
    // posting, parallel to the documents of postings_ (empty when no column
    // has any), the table by length class and count (with each document's
    // row), the listed postings
    // by index in postings_, and by term whether a column has any. Codes
    // that are the count bytes of postings_ (after a fit or a load: the
    // count itself from first_code on, 1 for the shared weight, listed for
    // a count too large for a code) are read there, without a copy in
    // count_codes_.
    std::vector<std::uint8_t> count_codes_;
    bool codes_are_counts_ = false;
    std::vector<std::uint32_t> row_of_document_;
    std::vector<double> count_weights_;
    std::vector<std::uint64_t> listed_postings_;
    std::vector<double> listed_weights_;
    std::vector<bool> counted_;
    bool has_counts(TermId term) const { return term < counted_.size() && counted_[term]; }
    void adopt_counts(Builder& built);
    std::vector<DocumentWeights> exception_lists_;
    std::size_t count_ = 0;
};

template <class WeightOf>
void WeightTable::Builder::add_counts_by_class(std::size_t first_column, WeightOf&& weight_of) {
    const std::vector<std::size_t> bounds = column_pieces(first_column);
    const std::size_t piece_count = bounds.size() - 1;
    const std::uint32_t classes = class_limit();
    // Allocated here, not by the threads (see count_corpus).
    std::vector<RepeatsFound> pieces(piece_count);
    for (RepeatsFound& piece : pieces) {
        piece.met.assign(std::size_t{classes} * code_count, 0);
    }
    run_on_threads(piece_count, piece_count,
                   [&](std::size_t piece) { find_repeats(bounds[piece], bounds[piece + 1], pieces[piece]); });
    take_counted_columns(pieces);
    for (std::uint32_t length_class = 0; length_class < classes; ++length_class) {
        for (std::size_t at = 0; at < code_count; ++at) {
            const auto code = static_cast<std::uint8_t>(CountedWeights::first_code + at);
            const bool met = std::any_of(pieces.begin(), pieces.end(), [&](const RepeatsFound& piece) {
                return piece.met[std::size_t{length_class} * code_count + at] != 0;
            });
            if (met && !count_held(length_class, code)) {
                count_row(length_class, code).hold(at, weight_of(std::uint64_t{code}, length_class));
            }
        }
    }
    for (const RepeatsFound& piece : pieces) {
        for (const auto& uncoded : piece.uncoded) {
            listed_.push_back({uncoded.column, uncoded.position, weight_of(uncoded.count, uncoded.length_class)});
        }
    }
}

// Bitwise equality: distinguishes 0.0 from -0.0 and compares NaNs by payload,
// so that a compact column reproduces every dense entry exactly.
bool same_bits(double a, double b);
// The bit pattern of a double, as a key that tells every weight apart.
std::uint64_t weight_bits(double value);

}  // namespace quillrank
