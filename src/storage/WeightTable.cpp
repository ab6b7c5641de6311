/*
 * Keeps a table of term columns in which a document's weight is its posting's, else that of an
 * exception, else the column's fallback. A Builder gathers columns one at a time, and
 * replace_columns then either takes its arrays over whole or merges them with the columns the
 * table keeps. A posting's weight comes from the column's own array, from a table indexed by
 * length class and count, or from a weight its document shares among columns. Once the arrays are
 * in place, the shared document weights are sorted into classes of one byte. Maps of dense vectors
 * convert both ways through the same columns.
 */
#include "storage/WeightTable.h"

#include "support/ByteRuns.h"
#include "support/MemoryBudget.h"
#include "support/Workers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace quillrank {

// Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself, so a weight that passes
// this test can replace the other without changing a bit.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Gives the bit pattern as an integer, which can be hashed and ordered even when the weight is a
// NaN.
std::uint64_t weight_bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Two binary searches, so both document lists must ascend. Postings are searched first and win
// over an exception for the same document. The document is compared at 64 bits, so a number beyond
// 32 bits matches nothing and gets the fallback instead of wrapping onto another document.
double ColumnView::weight(std::uint64_t document) const {
    const std::uint32_t* end = documents + posting_count;
    const std::uint32_t* found = std::lower_bound(documents, end, document);
    if (found != end && *found == document) {
        return posting_weight(found - documents);
    }
    const std::uint32_t* listed_end = exceptions.documents + exceptions.count;
    const std::uint32_t* exception = std::lower_bound(exceptions.documents, listed_end, document);
    if (exception != listed_end && *exception == document) {
        return exceptions.weights[exception - exceptions.documents];
    }
    return fallback;
}

// The index returned is what begin_column takes as `exceptions`. Lists are only appended, so an
// index handed out earlier stays valid.
std::uint32_t WeightTable::Builder::add_exceptions(DocumentWeights exceptions) {
    exception_lists_.push_back(std::move(exceptions));
    return static_cast<std::uint32_t>(exception_lists_.size() - 1);
}

// Records where the column starts in both arrays, so its postings must be added before the next
// column begins. A sharing column stores the mark shared_weights instead of a position in
// weights_.
void WeightTable::Builder::begin_column(TermId term, double fallback, std::uint64_t length,
                                        std::uint32_t exceptions, bool shared) {
    columns_.push_back({term, fallback, length, exceptions, documents_.size(), shared ? shared_weights : weights_.size()});
}

// With lists, a column's postings are found by its term. Without them they run from its start to
// the start of the next column, or to the end of documents_ for the last one. The pointers stay
// good only until documents_ grows.
std::pair<const std::uint32_t*, const std::uint32_t*> WeightTable::Builder::documents_of(std::size_t index) const {
    const PendingColumn& pending = columns_[index];
    if (lists_) {
        return {lists_->begin(pending.term), lists_->end(pending.term)};
    }
    const std::uint64_t end = index + 1 < columns_.size() ? columns_[index + 1].start : documents_.size();
    return {documents_.data() + pending.start, documents_.data() + end};
}

// Listed postings are numbered across the whole table, hence first_posting + i. The posting must
// be listed: the search takes the first entry not below it without checking for a match, so
// another posting would get a neighbour's weight or read past the end.
double CountedWeights::listed_weight(std::size_t i) const {
    const std::uint64_t* end = listed_postings + listed_count;
    return listed_weights[std::lower_bound(listed_postings, end, first_posting + i) - listed_postings];
}

// When the words are all equal, one copy stands for them. Assigning a new vector gives the memory
// back, which clear() would not do. With no words nothing changes.
void ColumnWords::settle() {
    if (!words_.empty() &&
        std::all_of(words_.begin(), words_.end(), [&](std::uint32_t word) { return word == words_.front(); })) {
        uniform_ = words_.front();
        words_ = std::vector<std::uint32_t>();
    }
}

// Count bytes are used only when there is one for each posting, since they are indexed by posting
// number. The pointer leads into the lists held here, so it lives as long as they do.
void WeightTable::Builder::use_postings(SharedPostings postings) {
    lists_ = std::move(postings);
    const SmallCounts& counts = lists_->counts();
    count_bytes_ = counts.size() == lists_->posting_count() && counts.size() != 0 ? counts.bytes() : nullptr;
}

const std::uint8_t* WeightTable::Builder::column_count_bytes(std::size_t column) const {
    return count_bytes_ == nullptr ? nullptr : count_bytes_ + lists_->start(columns_[column].term);
}

// Settles the postings between passed_ and `position` that no one counted: they read their
// document's shared weight. Where the count byte says otherwise, an entry with the code `shared`
// overrides it. With bytes 1 1 3 1, passed_ 0 and position 4, only position 2 gets an entry.
// Without count bytes there is nothing to override, because uncounted postings start out as
// shared.
void WeightTable::Builder::pass_skipped(std::uint64_t position) {
    if (passed_bytes_ != nullptr && passed_ < position) {
        const std::uint8_t* end = passed_bytes_ + position;
        for (const std::uint8_t* at = skip_bytes_of(passed_bytes_ + passed_, end, CountedWeights::shared); at != end;
             at = skip_bytes_of(at + 1, end, CountedWeights::shared)) {
            counted_.push_back({counted_columns_.back(), static_cast<std::uint64_t>(at - passed_bytes_),
                                CountedWeights::shared});
        }
    }
    passed_ = position;
}

// Passes the tail of the last counted column, after its last counted posting. It has to run before
// another counted column is opened and before the builder's lists are moved away. A second run
// adds nothing, as passed_ is then at the column's end.
void WeightTable::Builder::finish_counted_column() {
    if (!counted_columns_.empty()) {
        const auto [begin, end] = documents_of(counted_columns_.back());
        pass_skipped(static_cast<std::uint64_t>(end - begin));
    }
}

// The narrow copy is made only if no class exceeds 255. It is cleared first, so that a copy from
// an earlier call can't be read with new classes; find_repeats takes an empty copy as the sign to
// read the wide one.
void WeightTable::Builder::count_by_length_class(std::vector<std::uint32_t> class_of_document) {
    class_of_document_ = std::move(class_of_document);
    byte_class_of_document_.clear();
    const bool bytes_hold_classes = std::all_of(class_of_document_.begin(), class_of_document_.end(),
                                                [](std::uint32_t length_class) { return length_class <= 0xff; });
    if (bytes_hold_classes) {
        byte_class_of_document_.assign(class_of_document_.begin(), class_of_document_.end());
    }
}

// Grows the table to hold the cell for this class and code, so rows have different lengths and a
// class never asked for costs an empty row at most. The code must be at least first_code, or the
// subtraction wraps. The reference holds only until a later call adds rows.
WeightTable::Builder::CountRow& WeightTable::Builder::count_row(std::uint32_t length_class, std::uint8_t code) {
    if (length_class >= count_rows_.size()) {
        count_rows_.resize(std::size_t{length_class} + 1);
    }
    CountRow& row = count_rows_[length_class];
    const std::size_t at = code - CountedWeights::first_code;
    if (at >= row.weights.size()) {
        row.weights.resize(at + 1, 0.0);
        // A zero in `held` tells a cell that has not been filled from one whose weight is 0.0.
        row.held.resize(at + 1, 0);
    }
    return row;
}

// One above the largest class in use, or 0 when there are no documents.
std::uint32_t WeightTable::Builder::class_limit() const {
    const auto largest = std::max_element(class_of_document_.begin(), class_of_document_.end());
    return largest == class_of_document_.end() ? 0 : *largest + 1;
}

// Cuts the columns from first_column on into pieces of about equal postings. Piece p covers
// columns bounds[p] up to bounds[p + 1], and no column is split.
std::vector<std::size_t> WeightTable::Builder::column_pieces(std::size_t first_column) const {
    // A thread pays off only past some hundreds of thousands of postings.
    constexpr std::uint64_t postings_per_thread = std::uint64_t{1} << 18;
    std::uint64_t total = 0;
    for (std::size_t column = first_column; column < columns_.size(); ++column) {
        const auto [begin, end] = documents_of(column);
        total += end - begin;
    }
    const std::uint64_t pieces =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(available_cores(), total / postings_per_thread));
    std::vector<std::size_t> bounds{first_column};
    std::uint64_t passed = 0;
    for (std::size_t column = first_column; column < columns_.size(); ++column) {
        const auto [begin, end] = documents_of(column);
        passed += end - begin;
        // Cross-multiplied to avoid rounding. For columns of 300,000, 500,000 and 200,000 postings
        // and 3 pieces, the first cut is due at a third of 1,000,000: 300,000 falls short, 800,000
        // passes it, so a bound goes after the second column and another after the third.
        if (passed * pieces >= total * bounds.size() && bounds.size() < pieces) {
            bounds.push_back(column + 1);
        }
    }
    // A large column can use up several shares but adds one bound, so bounds may be missing here.
    // They are filled with the end, which leaves the last pieces empty: the example above gives 0,
    // 2, 3, 3.
    bounds.resize(pieces + 1, columns_.size());
    bounds.back() = columns_.size();
    return bounds;
}

// Scans the count bytes of columns `first` up to `last` for postings whose code is not `shared`.
// It changes nothing but `found`, so several threads can each scan a piece with a result of their
// own. The builder must have count bytes, and found.met must already have code_count cells for
// each length class.
void WeightTable::Builder::find_repeats(std::size_t first, std::size_t last, RepeatsFound& found) const {
    for (std::size_t column = first; column < last; ++column) {
        const auto [begin, end] = documents_of(column);
        const std::uint8_t* bytes = column_count_bytes(column);
        const std::uint8_t* bytes_end = bytes + (end - begin);
        const std::uint8_t* at = skip_bytes_of(bytes, bytes_end, CountedWeights::shared);
        // A column whose bytes are all `shared` is not reported, so it stays an ordinary column of
        // document weights.
        if (at != bytes_end) {
            found.columns.push_back(column);
        }
        for (; at != bytes_end; at = skip_bytes_of(at + 1, bytes_end, CountedWeights::shared)) {
            const auto position = static_cast<std::uint64_t>(at - bytes);
            const std::uint32_t length_class = byte_class_of_document_.empty()
                                                   ? class_of_document_[begin[position]]
                                                   : byte_class_of_document_[begin[position]];
            // For a count with a code it is enough to mark that its class meets it, because one
            // weight then serves all such postings. A larger count is read in full from the lists
            // and noted with its position, as it needs a weight for itself.
            if (CountedWeights::codes_count(*at)) {
                found.met[std::size_t{length_class} * code_count + (*at - CountedWeights::first_code)] = 1;
            } else {
                const std::uint64_t count = lists_->counts().at(lists_->start(columns_[column].term) + position);
                found.uncoded.push_back({column, position, count, length_class});
            }
        }
    }
}

// Pieces must come in column order: own_counted_columns later walks the recorded postings in step
// with counted_columns_. A column already at the back is not entered twice.
void WeightTable::Builder::take_counted_columns(const std::vector<RepeatsFound>& pieces) {
    for (const RepeatsFound& piece : pieces) {
        for (std::size_t column : piece.columns) {
            if (counted_columns_.empty() || counted_columns_.back() != column) {
                finish_counted_column();
                counted_columns_.push_back(column);
            }
            // Every posting of the column is passed: none was skipped.
            const auto [begin, end] = documents_of(column);
            passed_ = static_cast<std::uint64_t>(end - begin);
            passed_bytes_ = column_count_bytes(column);
        }
    }
}

// Applies to the column begun last, so begin_column must come first. Its postings need no entries
// of their own.
void WeightTable::Builder::count_by_bytes() {
    if (count_bytes_ == nullptr) {
        throw std::logic_error("a column counted by its count bytes needs lists that hold them");
    }
    finish_counted_column();
    counted_columns_.push_back(columns_.size() - 1);
    // Nothing to pass: every code is the count byte already.
    passed_bytes_ = nullptr;
}

// Records one posting of the column begun last; positions must ascend within a column. `position`
// counts postings inside the column, while `document` only selects the length class. The posting
// ends up either as a code, possibly implied by its count byte, or in listed_ with its exact
// weight.
void WeightTable::Builder::add_count(std::uint64_t position, std::uint32_t document, std::uint64_t count,
                                     double weight) {
    const std::size_t column = columns_.size() - 1;
    // The first count of a column closes the previous counted column, whose tail can only be
    // settled while passed_ and passed_bytes_ still describe it.
    if (counted_columns_.empty() || counted_columns_.back() != column) {
        finish_counted_column();
        counted_columns_.push_back(column);
        passed_ = 0;
        passed_bytes_ = column_count_bytes(column);
    }
    pass_skipped(position);
    // Moves past this posting too, so that the next pass_skipped does not override its code with
    // `shared`.
    passed_ = position + 1;
    if (CountedWeights::codes_count(count)) {
        const auto code = static_cast<std::uint8_t>(count);
        CountRow& row = count_row(class_of_document_[document], code);
        const std::size_t at = code - CountedWeights::first_code;
        row.hold(at, weight);
        // A cell serves all postings of one class and count, so it can stand for this posting only
        // if it holds the very same bits. If it does not, the posting falls through to listed_.
        if (same_bits(row.weights[at], weight)) {
            // An entry is needed only where the count byte does not already show the code. When
            // the bytes agree for the whole table, adopt_counts can use them as they are.
            if (passed_bytes_ == nullptr || passed_bytes_[position] != code) {
                counted_.push_back({column, position, code});
            }
            return;
        }
    }
    listed_.push_back({column, position, weight});
}

// Writes out one weight for each posting of the counted columns, turning them into columns with
// weights of their own. The iterators over counted_ and listed_ only move forward, so their
// entries must lie in the order of counted_columns_ and then by position.
void WeightTable::Builder::own_counted_columns() {
    auto counted = counted_.cbegin();
    auto listed = listed_.cbegin();
    for (std::size_t column : counted_columns_) {
        PendingColumn& pending = columns_[column];
        const auto [begin, end] = documents_of(column);
        const std::uint8_t* bytes = column_count_bytes(column);
        // Replaces the column's old start, so that from here on it no longer reads as sharing.
        pending.weights_start = weights_.size();
        for (std::uint64_t position = 0; begin + position != end; ++position) {
            if (listed != listed_.end() && listed->column == column && listed->position == position) {
                weights_.push_back((listed++)->weight);
                continue;
            }
            // The code comes from an entry in counted_ if there is one, else from the count byte,
            // else it is `shared`. The entry has to win because it may exist just to override the
            // byte.
            std::uint8_t code = bytes == nullptr ? CountedWeights::shared : bytes[position];
            if (counted != counted_.end() && counted->column == column && counted->position == position) {
                code = (counted++)->code;
            }
            weights_.push_back(code == CountedWeights::shared ? document_weights_[begin[position]]
                                                              : counted_weight(code, begin[position]));
        }
    }
    counted_.clear();
    listed_.clear();
    counted_columns_.clear();
}

// Assembles pointers into this table's arrays without copying, so the view is good only while the
// table is unchanged. A column with its own weights gets neither document weights, classes nor
// counts; its weight pointer is moved to the column's first posting, so it is indexed from 0 like
// `documents`.
ColumnView WeightTable::column(TermId term) const {
    const Background& background = background_of(term);
    ExceptionsView exceptions;
    if (background.exceptions != no_exceptions) {
        const DocumentWeights& list = exception_lists_[background.exceptions];
        exceptions = {list.documents.data(), list.weights.data(), list.documents.size()};
    }
    const bool own = has_own_weights(columns_[term]);
    const bool classed = !own && !document_classes_.empty();
    const bool counted = !own && has_counts(term);
    ColumnView view{background.fallback,
            background.length,
            postings_->begin(term),
            static_cast<std::size_t>(postings_->end(term) - postings_->begin(term)),
            own ? weights_.data() + postings_->start(term) : nullptr,
            own ? nullptr : document_weights_.data(),
            exceptions,
            classed ? class_weights_.data() : nullptr,
            nullptr,
            classed ? document_classes_.data() : nullptr};
    if (counted) {
        // Codes lie by posting number, either in an array of this table or directly in the count
        // bytes of the posting lists.
        const std::uint8_t* codes = codes_are_counts_ ? postings_->counts().bytes() : count_codes_.data();
        view.counted = {codes + postings_->start(term),
                        row_of_document_.data(),
                        count_weights_.data(),
                        listed_postings_.data(),
                        listed_weights_.data(),
                        listed_postings_.size(),
                        postings_->start(term)};
    }
    return view;
}

// A posting's document weight is a read at random in document_weights_.
// While that array fits a core's L2 cache (1 MiB of doubles here) the read
// is cheaper than a class read first: on WordNet's 117,659 documents the
// classes (then a byte beside each posting) made top-10 queries about 35%
// slower, while on a million documents they cut about 25%.
constexpr std::size_t documents_worth_classing = std::size_t{1} << 17;

namespace {

// The postings of the columns that share document weights, as runs of
// consecutive postings: after a fit every column shares them, and the whole
// array is one run that the passes below read without a branch per term.
using PostingRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Numbers the distinct weight bits of the documents in order of first
// occurrence. Documents of one length share their bits, so a memo of
// recent bits answers nearly every document without the hash map.
class DistinctWeights {
public:
    // Equal bits get equal numbers, counted up from 0: the weights 0.5, 0.2, 0.5 get 0, 1, 0. The
    // number is also the weight's index in weights().
    std::uint32_t number(double weight) {
        const std::uint64_t bits = weight_bits(weight);
        // Multiplying spreads the bits and the top 8 pick one of 256 memos. Two weights that share
        // a memo overwrite each other, which costs a lookup in the map but never a wrong number,
        // since the full bits are compared.
        Memo& memo = memo_[(bits * 0x9e3779b97f4a7c15u) >> (64 - memo_bits)];
        if (memo.filled && memo.bits == bits) {
            return memo.number;
        }
        const auto [found, inserted] = number_of_bits_.try_emplace(bits, static_cast<std::uint32_t>(weights_.size()));
        if (inserted) {
            weights_.push_back(weight);
        }
        memo = {bits, found->second, true};
        return found->second;
    }
    const std::vector<double>& weights() const { return weights_; }

private:
    static constexpr unsigned memo_bits = 8;
    struct Memo {
        std::uint64_t bits = 0;
        std::uint32_t number = 0;
        // Needed because 0.0 has all bits zero: without this flag an unused memo would match it
        // and answer 0, whatever its real number is.
        bool filled = false;
    };
    std::vector<Memo> memo_ = std::vector<Memo>(std::size_t{1} << memo_bits);
    std::unordered_map<std::uint64_t, std::uint32_t> number_of_bits_;
    std::vector<double> weights_;
};

// The runs cut into `parts` pieces of about equal postings, in order.
std::vector<PostingRuns> split_runs(const PostingRuns& runs, std::size_t parts) {
    // Runs are cut where needed but not reordered. Runs [0, 10) and [20, 25) in 2 parts hold 15
    // postings, and the first piece ends at 15 / 2 = 7: it gets [0, 7), and the second gets [7,
    // 10) and [20, 25).
    std::uint64_t total = 0;
    for (const auto& [begin, end] : runs) {
        total += end - begin;
    }
    std::vector<PostingRuns> pieces(parts);
    std::uint64_t passed = 0;
    std::size_t piece = 0;
    for (auto [begin, end] : runs) {
        while (begin < end) {
            // The piece ends where its share of the total does.
            const std::uint64_t piece_end = piece + 1 == parts ? total : total * (piece + 1) / parts;
            const std::uint64_t taken = std::min(end - begin, piece_end - passed);
            // Nothing is taken when a piece's share rounds down to zero, as with 1 posting in 3
            // parts. The loop then only moves on to the next piece.
            if (taken != 0) {
                pieces[piece].emplace_back(begin, begin + taken);
            }
            begin += taken;
            passed += taken;
            if (passed == piece_end && piece + 1 < parts) {
                ++piece;
            }
        }
    }
    return pieces;
}

// Adds to `counters` (in `rows` interleaved rows of `distinct_count`) the
// postings of `runs` that read each distinct weight.
template <class Distinct>
void count_postings_per_weight(const std::vector<Distinct>& distinct_of_document, std::size_t distinct_count,
                               const PostingLists& postings, const PostingRuns& runs, std::size_t rows,
                               std::uint64_t* counters) {
    // With 4 rows, the run [10, 16) counts postings 10 to 13 in rows 0 to 3, and the leftover 14
    // and 15 in row 0. Which row a posting lands in doesn't matter, because the caller adds the
    // rows up.
    for (const auto& [begin, end] : runs) {
        std::uint64_t i = begin;
        for (; i + rows <= end; i += rows) {
            for (std::size_t row = 0; row < rows; ++row) {
                ++counters[row * distinct_count + distinct_of_document[postings.document(i + row)]];
            }
        }
        for (; i < end; ++i) {
            ++counters[distinct_of_document[postings.document(i)]];
        }
    }
}

// Per distinct weight, how many postings of `runs` read it; `distinct_of_document`
// is narrow where it can be, so that the read per posting stays in cache.
// Each thread counts a piece of the runs into counters of its own: sums of
// whole numbers, the same in any order.
template <class Distinct>
std::vector<std::uint64_t> postings_per_weight(const std::vector<Distinct>& distinct_of_document,
                                               std::size_t distinct_count, const PostingLists& postings,
                                               const PostingRuns& runs) {
    // Counters in four interleaved rows: postings in a row that read the
    // same weight would otherwise wait on each other's increment.
    constexpr std::size_t rows = 4;
    // A thread pays off only past some hundreds of thousands of postings.
    constexpr std::uint64_t postings_per_thread = std::uint64_t{1} << 18;
    std::uint64_t total = 0;
    for (const auto& [begin, end] : runs) {
        total += end - begin;
    }
    // At least one part, and at most one for each core: 2^20 postings give 4 parts where there are
    // 4 cores or more.
    const std::size_t parts = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(available_cores(), total / postings_per_thread)));
    const std::vector<PostingRuns> pieces = split_runs(runs, parts);
    // Allocated here, not by the threads (see count_corpus).
    std::vector<std::uint64_t> counters(parts * rows * distinct_count, 0);
    run_on_threads(parts, parts, [&](std::size_t part) {
        count_postings_per_weight(distinct_of_document, distinct_count, postings, pieces[part], rows,
                                  counters.data() + part * rows * distinct_count);
    });
    std::vector<std::uint64_t> total_of(distinct_count, 0);
    // Rows of all parts lie one after another, so one loop over parts * rows sums both the
    // interleaved rows and the threads.
    for (std::size_t row = 0; row < parts * rows; ++row) {
        for (std::size_t distinct = 0; distinct < distinct_count; ++distinct) {
            total_of[distinct] += counters[row * distinct_count + distinct];
        }
    }
    return total_of;
}

}  // namespace

// Documents of equal weight bits share a class, so a classed posting reads
// exactly the bits its document's weight holds. The classes go to the
// weights with the most postings, where most reads happen.
void WeightTable::classify_shared_weights() {
    // Cleared before the early returns, so that a table too small for classes, or without shared
    // postings, is left with none. column() takes the empty array as the sign to hand out no
    // classes.
    document_classes_.clear();
    class_weights_.clear();
    if (document_weights_.size() < documents_worth_classing) {
        return;
    }
    PostingRuns runs;
    for (TermId term = 0; term < columns_.size(); ++term) {
        // Terms without postings are skipped, and a run that starts where the last one ended
        // extends it. With term 0 at [0, 5), term 1 having its own weights at [5, 9) and term 2 at
        // [9, 12), the runs are [0, 5) and [9, 12).
        if (contains(term) && shares_weights(term) && postings_->start(term) != postings_->start(term + 1)) {
            if (!runs.empty() && runs.back().second == postings_->start(term)) {
                runs.back().second = postings_->start(term + 1);
            } else {
                runs.emplace_back(postings_->start(term), postings_->start(term + 1));
            }
        }
    }
    if (runs.empty()) {
        return;
    }
    DistinctWeights distinct;
    std::vector<std::uint32_t> distinct_of_document(document_weights_.size());
    for (std::size_t document = 0; document < document_weights_.size(); ++document) {
        distinct_of_document[document] = distinct.number(document_weights_[document]);
    }
    const std::vector<double>& distinct_weights = distinct.weights();
    const std::size_t distinct_count = distinct_weights.size();
    // Numbers that fit a byte are counted from a byte per document, which
    // stays in cache where four bytes per document would not.
    const std::vector<std::uint64_t> postings_of =
        distinct_count <= 0x100
            ? postings_per_weight(std::vector<std::uint8_t>(distinct_of_document.begin(), distinct_of_document.end()),
                                  distinct_count, *postings_, runs)
            : postings_per_weight(distinct_of_document, distinct_count, *postings_, runs);
    std::vector<std::uint32_t> by_postings(distinct_count);
    std::iota(by_postings.begin(), by_postings.end(), 0);
    // Classes are numbered below escape_class, which is kept free to mean that a document's weight
    // has no class.
    const std::size_t class_count = std::min<std::size_t>(by_postings.size(), ColumnView::escape_class);
    // Only the classed front needs sorting. Ties go to the lower number, which makes the choice
    // depend on the data alone. If three weights have 5, 9 and 5 postings and there is room for
    // all, the order is 1, 0, 2.
    std::partial_sort(by_postings.begin(), by_postings.begin() + class_count, by_postings.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          return postings_of[a] != postings_of[b] ? postings_of[a] > postings_of[b] : a < b;
                      });
    // Weights start as unclassed, and the loop below overwrites the chosen ones. class_weights_
    // has no entry for escape_class, so it must not be used as an index.
    std::vector<std::uint8_t> class_of_distinct(distinct_count, ColumnView::escape_class);
    for (std::size_t weight_class = 0; weight_class < class_count; ++weight_class) {
        class_of_distinct[by_postings[weight_class]] = static_cast<std::uint8_t>(weight_class);
        class_weights_.push_back(distinct_weights[by_postings[weight_class]]);
    }
    document_classes_.resize(document_weights_.size());
    for (std::size_t document = 0; document < document_weights_.size(); ++document) {
        document_classes_[document] = class_of_distinct[distinct_of_document[document]];
    }
}

// Gives each distinct background one index.
class WeightTable::Backgrounds {
public:
    // Starts with an empty index and does not look at what `held` contains, so it is meant for a
    // new table's list. It keeps a reference, so that list must outlive it.
    explicit Backgrounds(std::vector<Background>& held) : held_(held) {}

    // Keyed by the bits of the fallback: a NaN compared as a double would break the order the map
    // relies on, and 0.0 would merge with -0.0.
    std::uint32_t index_of(double fallback, std::uint64_t length, std::uint32_t exceptions) {
        const auto [found, inserted] = index_.try_emplace(std::make_tuple(weight_bits(fallback), length, exceptions),
                                                      static_cast<std::uint32_t>(held_.size()));
        if (inserted) {
            // The index shares a word with the own_weights flag, so it has to stay below that
            // value or it would read as the flag.
            if (held_.size() >= own_weights) {
                throw std::length_error("a weight table holds more distinct column backgrounds than it can index");
            }
            held_.push_back({fallback, length, exceptions});
        }
        return found->second;
    }

private:
    std::vector<Background>& held_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>, std::uint32_t> index_;
};

// Whether the built columns can become the whole table as they are: they
// replace every column held, each term comes once, and postings added one
// by one come in ascending term order (as a fit builds them) with little
// spare room.
bool WeightTable::can_adopt(const Builder& built) const {
    // Covers terms of this table and of the builder, so that both loops below can index `rebuilt`
    // directly.
    std::size_t term_limit = columns_.size();
    for (const auto& column : built.columns_) {
        term_limit = std::max(term_limit, std::size_t{column.term} + 1);
    }
    std::vector<bool> rebuilt(term_limit, false);
    for (std::size_t index = 0; index < built.columns_.size(); ++index) {
        const TermId term = built.columns_[index].term;
        // A repeated term needs the merge, where the later column wins. Without lists, a term out
        // of order needs it too, because own_postings reads each column's end from the start of
        // the next term. With lists the order doesn't matter, as postings are found by term.
        if (rebuilt[term] || (!built.lists_ && index > 0 && term < built.columns_[index - 1].term)) {
            return false;
        }
        rebuilt[term] = true;
    }
    // A column held here but not rebuilt would be lost by taking over the builder's arrays.
    for (TermId term = 0; term < columns_.size(); ++term) {
        if (contains(term) && !rebuilt[term]) {
            return false;
        }
    }
    const std::size_t postings = built.documents_.size();
    const std::size_t weights = built.weights_.size();
    // Adopted arrays keep their spare capacity for as long as the table lives. At most an eighth
    // is accepted: 800 postings may have a capacity of 900, but not 901. Beyond that the merge
    // copies into an exactly sized array.
    return built.documents_.capacity() - postings <= postings / 8 && built.weights_.capacity() - weights <= weights / 8;
}

// The postings added one by one, in ascending term order, as lists by term.
SharedPostings WeightTable::own_postings(Builder& built, TermId term_limit) {
    // Walks the terms downwards, so that a term without a column takes the start of the one after
    // it and is empty. With term 1 starting at 0, term 3 at 4, 6 postings and a limit of 4, the
    // starts become 0, 0, 4, 4, 6.
    std::vector<std::uint64_t> starts(std::size_t{term_limit} + 1, built.documents_.size());
    std::uint64_t next_start = built.documents_.size();
    auto pending = built.columns_.rbegin();
    for (TermId term = term_limit; term-- > 0;) {
        if (pending != built.columns_.rend() && pending->term == term) {
            next_start = pending->start;
            ++pending;
        }
        starts[term] = next_start;
    }
    return std::make_shared<const PostingLists>(std::move(starts), std::move(built.documents_));
}

// Takes over the built arrays instead of copying them: the postings are
// most of a model's memory, and a fit or an update builds all of them.
void WeightTable::adopt_columns(Builder&& built) {
    TermId term_limit = 0;
    for (const auto& pending : built.columns_) {
        term_limit = std::max(term_limit, pending.term + 1);
    }
    // The builder's postings are moved out here, so documents_of can't be asked about them any
    // more. Its count bytes stay readable, because postings_ now holds the lists they belong to.
    postings_ = built.lists_ ? std::move(built.lists_) : own_postings(built, term_limit);
    columns_.assign(term_limit, absent);
    Backgrounds backgrounds(backgrounds_);
    bool any_own = false;
    // Weights can be moved as they are only if there is one for each posting and each column's
    // weights begin at its first posting. The loop below checks the second part.
    bool weights_by_posting = built.weights_.size() == postings_->posting_count();
    for (const auto& pending : built.columns_) {
        const bool own = pending.weights_start != shared_weights;
        // The word of a term joins the index of its background with the flag for weights of its
        // own.
        columns_.set(pending.term,
                     backgrounds.index_of(pending.fallback, pending.length, pending.exceptions) | (own ? own_weights : 0));
        any_own = any_own || own;
        weights_by_posting = weights_by_posting && (!own || pending.weights_start == postings_->start(pending.term));
    }
    columns_.settle();
    if (any_own && weights_by_posting) {
        weights_ = std::move(built.weights_);
    } else if (any_own) {
        // Weights are found by posting number, so each column's are copied to where its postings
        // lie. Postings of sharing columns keep a 0.0 that is not read, as their word lacks the
        // flag.
        weights_.assign(postings_->posting_count(), 0.0);
        for (const auto& pending : built.columns_) {
            if (pending.weights_start != shared_weights) {
                const std::uint64_t count = postings_->end(pending.term) - postings_->begin(pending.term);
                std::copy_n(built.weights_.begin() + pending.weights_start, count,
                            weights_.begin() + postings_->start(pending.term));
            }
        }
    }
    document_weights_ = std::move(built.document_weights_);
    exception_lists_ = std::move(built.exception_lists_);
    // One column for each term, since can_adopt refuses repeats.
    count_ = built.columns_.size();
    adopt_counts(built);
}

// Lays the table of counted weights out by length class, a row each from
// code first_code up to the largest its class holds.
void WeightTable::adopt_counts(Builder& built) {
    // Reads postings_ for the starts of terms, so it has to run after the postings are in place.
    if (built.counted_columns_.empty()) {
        return;
    }
    counted_.assign(postings_->term_limit(), false);
    for (std::size_t column : built.counted_columns_) {
        counted_[built.columns_[column].term] = true;
    }
    for (const Builder::Listed& listed : built.listed_) {
        const TermId term = built.columns_[listed.column].term;
        // From a position inside a column to a posting number of the whole table.
        listed_postings_.push_back(postings_->start(term) + listed.position);
        listed_weights_.push_back(listed.weight);
    }
    // The builder has these in column order, which need not be term order when it uses lists.
    // listed_weight searches them by halves, so they are sorted by posting, with each weight moved
    // along with its posting.
    std::vector<std::size_t> order(listed_postings_.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listed_postings_[a] < listed_postings_[b]; });
    std::vector<std::uint64_t> postings(order.size());
    std::vector<double> weights(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        postings[i] = listed_postings_[order[i]];
        weights[i] = listed_weights_[order[i]];
    }
    listed_postings_ = std::move(postings);
    listed_weights_ = std::move(weights);
    // The builder records only the codes that the count bytes of its lists
    // do not hold already: without such a record the bytes are the codes.
    static_assert(CountedWeights::shared == 1 && CountedWeights::listed == SmallCounts::escaped,
                  "a count byte reads as the code of its count");
    // The count bytes can serve as codes only if nothing overrides them and each listed posting
    // already carries the code `listed`. Otherwise a listed posting would be looked up by its
    // count instead.
    codes_are_counts_ = built.count_bytes_ != nullptr && built.counted_.empty() &&
                        std::all_of(listed_postings_.begin(), listed_postings_.end(), [&](std::uint64_t posting) {
                            return built.count_bytes_[posting] == CountedWeights::listed;
                        });
    if (!codes_are_counts_) {
        // The bytes belong to lists that others may share and that are const, so overrides go into
        // a copy. Without bytes, postings start as `shared`.
        if (built.count_bytes_ != nullptr) {
            count_codes_.assign(built.count_bytes_, built.count_bytes_ + postings_->posting_count());
        } else {
            count_codes_.assign(postings_->posting_count(), CountedWeights::shared);
        }
        for (const Builder::Counted& counted : built.counted_) {
            const TermId term = built.columns_[counted.column].term;
            count_codes_[postings_->start(term) + counted.position] = counted.code;
        }
        for (std::uint64_t posting : listed_postings_) {
            count_codes_[posting] = CountedWeights::listed;
        }
    }

    std::uint32_t class_limit = 0;
    for (std::uint32_t length_class : built.class_of_document_) {
        class_limit = std::max(class_limit, length_class + 1);
    }
    // Classes beyond the last row, or whose row was never filled, take no room.
    const auto row_size = [&](std::uint32_t length_class) {
        return length_class < built.count_rows_.size() ? built.count_rows_[length_class].weights.size() : 0;
    };
    // Rows lie end to end: sizes 2, 0 and 3 give the starts 0, 2 and 2 and a total of 5. An empty
    // row has the start of the next one, which does no harm as no code of its class was recorded
    // there.
    std::vector<std::uint64_t> row_starts(class_limit, 0);
    std::uint64_t next_start = 0;
    for (std::uint32_t length_class = 0; length_class < class_limit; ++length_class) {
        row_starts[length_class] = next_start;
        next_start += row_size(length_class);
    }
    // Row starts are kept in 32 bits for each document, so the total is checked before they are
    // narrowed.
    if (next_start > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("more weights of counts than a weight table can index");
    }
    count_weights_.assign(next_start, 0.0);
    for (std::uint32_t length_class = 0; length_class < class_limit; ++length_class) {
        const std::size_t size = row_size(length_class);
        if (size != 0) {
            const std::vector<double>& row = built.count_rows_[length_class].weights;
            std::copy(row.begin(), row.end(), count_weights_.begin() + row_starts[length_class]);
        }
    }
    // Storing the start of the row instead of the class saves a lookup for each read: the weight
    // of a code in a document lies at the document's entry plus code - first_code.
    row_of_document_.resize(built.class_of_document_.size());
    for (std::size_t document = 0; document < row_of_document_.size(); ++document) {
        row_of_document_[document] = static_cast<std::uint32_t>(row_starts[built.class_of_document_[document]]);
    }
}

void WeightTable::replace_columns(Builder&& built) {
    // While the builder still holds its lists.
    built.finish_counted_column();
    // Builds into a fresh table, so nothing of the old one, such as its counts or listed weights,
    // lives on beside the new arrays. Classes come last because they are computed from the
    // finished columns.
    if (can_adopt(built)) {
        WeightTable adopted;
        adopted.adopt_columns(std::move(built));
        *this = std::move(adopted);
        classify_shared_weights();
        return;
    }
    // Columns merged here are few (a table assigned by hand, then reweighed
    // in part): a column with counts takes weights of its own.
    built.own_counted_columns();
    // Rebuilt columns, by term id (a later column for the same term wins).
    std::vector<std::size_t> rebuilt;
    // Maps a term to the index of its last built column; the value columns_.size() means that it
    // was not rebuilt. Earlier columns for the same term are then ignored.
    for (std::size_t index = 0; index < built.columns_.size(); ++index) {
        const TermId term = built.columns_[index].term;
        if (term >= rebuilt.size()) {
            rebuilt.resize(term + 1, built.columns_.size());
        }
        rebuilt[term] = index;
    }
    const std::size_t term_limit = std::max(columns_.size(), rebuilt.size());
    auto is_rebuilt = [&](TermId term) { return term < rebuilt.size() && rebuilt[term] < built.columns_.size(); };

    // Kept columns that share this table's document weights go on sharing
    // them, unless the built columns bring document weights of their own:
    // then the kept ones take theirs as weights of their own.
    const bool kept_keep_sharing = !built.shares_weights_;
    auto takes_own_weights = [&](TermId term) {
        if (is_rebuilt(term)) {
            return built.columns_[rebuilt[term]].weights_start != shared_weights;
        }
        // A kept column with counts also gets weights of its own, because the merged table takes
        // over neither the codes nor the count table.
        return contains(term) && (has_own_weights(columns_[term]) || has_counts(term) || !kept_keep_sharing);
    };

    // Sized exactly: the postings are most of a model's memory.
    std::uint64_t posting_total = 0;
    bool any_own = false;
    for (TermId term = 0; term < term_limit; ++term) {
        if (is_rebuilt(term)) {
            const auto [begin, end] = built.documents_of(rebuilt[term]);
            posting_total += end - begin;
        } else if (contains(term)) {
            posting_total += postings_->end(term) - postings_->begin(term);
        }
        any_own = any_own || takes_own_weights(term);
    }
    WeightTable merged;
    merged.columns_.assign(term_limit, absent);
    // The builder's lists go first, so that the indices its columns hold stay right. Lists of kept
    // columns are appended behind them and renumbered.
    merged.exception_lists_ = std::move(built.exception_lists_);
    merged.document_weights_ = built.shares_weights_ ? std::move(built.document_weights_) : document_weights_;
    // If one column needs its own weights, room is made for all postings, since weights are
    // indexed by posting number. If none does, the array stays empty.
    merged.weights_.assign(any_own ? posting_total : 0, 0.0);
    Backgrounds backgrounds(merged.backgrounds_);
    // Maps an old list index to its new one, so that a list used by several kept columns is copied
    // once and they go on sharing it.
    std::vector<std::uint32_t> kept_list_index(exception_lists_.size(), no_exceptions);
    std::vector<std::uint64_t> starts(term_limit + 1, 0);
    UnfilledVector<std::uint32_t> documents;
    documents.reserve(posting_total);

    for (TermId term = 0; term < term_limit; ++term) {
        // Set for absent terms as well: their start equals the next term's, which makes them
        // empty.
        starts[term] = documents.size();
        const bool own = takes_own_weights(term);
        // Taken before the postings are appended, so that weights and documents of a column start
        // at the same index.
        double* weights = own ? merged.weights_.data() + documents.size() : nullptr;
        std::uint32_t background;
        if (is_rebuilt(term)) {
            const auto& pending = built.columns_[rebuilt[term]];
            const auto [begin, end] = built.documents_of(rebuilt[term]);
            background = backgrounds.index_of(pending.fallback, pending.length, pending.exceptions);
            if (own) {
                std::copy_n(built.weights_.begin() + pending.weights_start, end - begin, weights);
            }
            documents.insert(documents.end(), begin, end);
        } else if (contains(term)) {
            // Read through a view while this table is still whole, so that posting_weight finds
            // the weight wherever it is kept: in the column, behind a class, by count or listed.
            const ColumnView view = column(term);
            std::uint32_t exceptions = exceptions_of(term);
            if (exceptions != no_exceptions) {
                std::uint32_t& moved = kept_list_index[exceptions];
                if (moved == no_exceptions) {
                    merged.exception_lists_.push_back(exception_lists_[exceptions]);
                    moved = static_cast<std::uint32_t>(merged.exception_lists_.size() - 1);
                }
                exceptions = moved;
            }
            background = backgrounds.index_of(view.fallback, view.length, exceptions);
            for (std::size_t i = 0; own && i < view.posting_count; ++i) {
                weights[i] = view.posting_weight(i);
            }
            documents.insert(documents.end(), view.documents, view.documents + view.posting_count);
        } else {
            continue;
        }
        merged.columns_.set(term, background | (own ? own_weights : 0));
        ++merged.count_;
    }
    // The closing entry, which gives the last term its end.
    starts[term_limit] = documents.size();
    merged.columns_.settle();
    merged.postings_ = std::make_shared<const PostingLists>(std::move(starts), std::move(documents));
    *this = std::move(merged);
    classify_shared_weights();
}

// Expands each column to its full length, which can take far more memory than the table itself.
// The entries are therefore added up and checked against the budget before the first vector is
// made.
TermMap<std::vector<double>> WeightTable::to_map(const Vocabulary& vocabulary) const {
    // Saturates rather than wraps: no memory holds that many entries anyway.
    std::uint64_t entries = 0;
    for_each_column([&](TermId, const ColumnView& column) {
        const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        entries = entries > most - column.length ? most : entries + column.length;
    });
    // A double here, and the caller's copy of it in a list.
    check_dense_fits("tf", entries, sizeof(double) + copy_costs().listed_number);
    TermMap<std::vector<double>> map;
    map.reserve(count_);
    for_each_column([&](TermId term, const ColumnView& column) {
        // Filled in reverse order of precedence: fallback, then exceptions, then postings. A
        // posting thus overwrites an exception for its document, in agreement with
        // ColumnView::weight.
        std::vector<double> dense(column.length, column.fallback);
        for (std::size_t i = 0; i < column.exceptions.count; ++i) {
            // A list of exceptions is referred to by index and may reach past this column's
            // length; such documents have no entry here. Postings get no such check, so theirs
            // must be below the length.
            if (column.exceptions.documents[i] < column.length) {
                dense[column.exceptions.documents[i]] = column.exceptions.weights[i];
            }
        }
        for (std::size_t i = 0; i < column.posting_count; ++i) {
            dense[column.documents[i]] = column.posting_weight(i);
        }
        map.emplace(vocabulary.token(term), std::move(dense));
    });
    return map;
}

// The most frequent bit pattern of a dense vector (majority vote, exact when
// one value holds more than half the entries, which is the common case of a
// sparse weight vector); every other entry becomes a posting.
static double majority_value(const std::vector<double>& dense) {
    // An equal value adds a vote and a different one removes a vote; at zero the next value takes
    // over. For 0, 0, 3, 0, 5 the votes run 1, 2, 1, 2, 1 and 0 wins. For 1, 2, 3 there is no
    // majority and the result is 3, which only costs more postings. An empty vector gives 0.0.
    double candidate = 0.0;
    std::size_t votes = 0;
    for (double value : dense) {
        if (votes == 0) {
            candidate = value;
            votes = 1;
        } else if (same_bits(value, candidate)) {
            ++votes;
        } else {
            --votes;
        }
    }
    return candidate;
}

// Sizes are checked before the first token is interned, so a vector that is too long leaves the
// vocabulary as it was.
WeightTable WeightTable::from_map(const TermMap<std::vector<double>>& map, Vocabulary& vocabulary) {
    if (std::any_of(map.begin(), map.end(), [](const auto& entry) {
            return entry.second.size() > std::numeric_limits<std::uint32_t>::max();
        })) {
        throw std::length_error("a tf vector holds more entries than documents can be indexed (2^32 - 1)");
    }
    Builder built;
    for (const auto& [token, dense] : map) {
        const double fallback = majority_value(dense);
        // Columns come in the order of the map, and a token the vocabulary already holds keeps its
        // id, so terms need not ascend. replace_columns then merges instead of adopting.
        built.begin_column(vocabulary.intern(token), fallback, dense.size(), no_exceptions);
        for (std::size_t document = 0; document < dense.size(); ++document) {
            // Compared by bits, so a -0.0 among fallbacks of 0.0 becomes a posting and to_map
            // returns it unchanged. Documents are added in ascending order, as the binary search
            // in ColumnView::weight needs.
            if (!same_bits(dense[document], fallback)) {
                built.add_posting(static_cast<std::uint32_t>(document), dense[document]);
            }
        }
    }
    WeightTable table;
    table.replace_columns(std::move(built));
    return table;
}

}  // namespace quillrank
