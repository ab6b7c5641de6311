#include "query/Ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "query/Gallop.h"

namespace quillrank {

bool ranks_before(const Ranked& a, const Ranked& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) {
        return b_nan;
    }
    if (!a_nan && a.first != b.first) {
        return a.first > b.first;
    }
    return a.second < b.second;
}

namespace {

// A query token that has a tf column, in query order.
struct QueryTerm {
    TermId term;
    ColumnView column;
    double idf;
};

std::vector<QueryTerm> resolve(const ScoringTables& tables, const Document& query) {
    std::vector<QueryTerm> terms;
    for (const std::string& token : query) {
        const auto term = tables.terms.find(token);
        ColumnView column;
        if (!term || !tables.terms.column(*term, column)) {
            continue;  // a token without weights adds nothing, whatever its idf
        }
        if (column.length < tables.doc_n) {
            throw std::invalid_argument("inconsistent tables: a tf vector of a query token holds " +
                                        std::to_string(column.length) + " weights but doc_n is " +
                                        std::to_string(tables.doc_n));
        }
        terms.push_back({*term, column, tables.terms.idf_or(*term, 0.0)});
    }
    return terms;
}

// Ascending documents of a column below a limit, read forwards. The
// document under the cursor is kept beside its place: a walk compares it
// several times per candidate.
class DocumentCursor {
public:
    DocumentCursor() = default;
    DocumentCursor(const std::uint32_t* documents, std::size_t count, std::uint64_t limit)
        : documents_(documents),
          count_(std::lower_bound(documents, documents + count, limit) - documents),
          document_(read()) {}

    std::uint64_t document() const { return document_; }
    std::size_t position() const { return at_; }
    void step() {
        ++at_;
        document_ = read();
    }
    // Moves to the first entry >= target, never backwards.
    void advance_to(std::uint64_t target) {
        if (document_ >= target) {
            return;  // often so for a passive lane at a candidate, and cheaper than a call
        }
        at_ = gallop(documents_, at_, count_, target);
        document_ = read();
    }
    // The same for a target whose first entry >= it lies in [floor, end]:
    // every entry before `floor` is below the target, and entry end - 1, if
    // the cursor has it, is not.
    void advance_within(std::uint64_t target, std::size_t floor, std::size_t end) {
        if (document_ >= target) {
            return;
        }
        at_ = lower_bound_short(documents_, std::max(at_, std::min(floor, count_)), std::min(end, count_), target);
        document_ = read();
    }

private:
    std::uint64_t read() const { return at_ < count_ ? documents_[at_] : no_document; }

    const std::uint32_t* documents_ = nullptr;
    std::size_t count_ = 0;
    std::size_t at_ = 0;
    std::uint64_t document_ = no_document;
};

// Whether a column lists a document, by the bits of its bounds (when they
// have them), and whether its postings' weights are read by document alone.
struct ListedDocuments {
    const std::uint64_t* bits = nullptr;
    std::uint64_t words = 0;
    bool weighed_by_document = false;

    ListedDocuments(const ColumnBounds& bounds, const ColumnView& column)
        : bits(bounds.listed.empty() ? nullptr : bounds.listed.data()),
          words(bounds.listed.size()),
          weighed_by_document(column.weights == nullptr && column.counted.codes == nullptr) {}

    bool has(std::uint64_t document) const {
        const std::uint64_t word = document / 64;
        return word < words && (bits[word] >> (document % 64) & 1) != 0;
    }
};

DocumentCursor exception_cursor(const ColumnView& column, std::uint64_t limit) {
    return {column.exceptions.documents, column.exceptions.count, limit};
}

// ranks_before as a type, so that the heap's comparisons are inlined
// rather than called through a function pointer.
struct RanksBefore {
    bool operator()(const Ranked& a, const Ranked& b) const { return ranks_before(a, b); }
};

// The best `n` so far in a heap whose top is the worst kept entry, so that
// most candidates are turned away by one comparison.
class TopHeap {
public:
    explicit TopHeap(std::uint64_t n) : n_(n) {}

    void offer(double score, std::uint64_t document) {
        const Ranked candidate(score, document);
        if (kept_.size() < n_) {
            kept_.push_back(candidate);
            std::push_heap(kept_.begin(), kept_.end(), RanksBefore());
        } else if (n_ > 0 && ranks_before(candidate, kept_.front())) {
            std::pop_heap(kept_.begin(), kept_.end(), RanksBefore());
            kept_.back() = candidate;
            std::push_heap(kept_.begin(), kept_.end(), RanksBefore());
        }
    }
    bool full() const { return n_ > 0 && kept_.size() == n_; }
    double worst_score() const { return kept_.front().first; }
    std::vector<Ranked> take_sorted() {
        std::sort_heap(kept_.begin(), kept_.end(), RanksBefore());
        return std::move(kept_);
    }

private:
    std::uint64_t n_;
    std::vector<Ranked> kept_;
};

// Products folded in order onto `score`, the fold of any products before them.
// A query has a few terms, so the last four products are added by a jump into
// straight code: a candidate folds several times, and a loop's count, compare
// and branch cost more than the additions themselves.
double fold(const double* products, std::size_t count, double score = 0.0) {
    const double* const end = products + count;
    for (; end - products > 4; ++products) {
        score = *products + score;
    }
    switch (end - products) {
    case 4:
        score = end[-4] + score;
        [[fallthrough]];
    case 3:
        score = end[-3] + score;
        [[fallthrough]];
    case 2:
        score = end[-2] + score;
        [[fallthrough]];
    case 1:
        score = end[-1] + score;
        [[fallthrough]];
    default:
        return score;
    }
}

double fold(const std::vector<double>& products) {
    return fold(products.data(), products.size());
}

// ------------------------------------------------------------- exhaustive

// Every document that any query column lists (postings or exceptions) is
// scored with its full fold; every other document has the fold of the
// fallback products, which is computed once and given to the first of them
// by index, the only ones that can rank.
std::vector<Ranked> exhaustive_best(const std::vector<QueryTerm>& terms, std::uint64_t limit, std::uint64_t n,
                                    const Domain& domain) {
    struct Lane {
        const QueryTerm* term;
        DocumentCursor postings;
        DocumentCursor exceptions;
        double fallback_product;
    };
    std::vector<Lane> lanes;
    lanes.reserve(terms.size());
    double shared_score = 0.0;
    for (const QueryTerm& term : terms) {
        const double fallback_product = term.column.fallback * term.idf;
        lanes.push_back({&term, DocumentCursor(term.column.documents, term.column.posting_count, limit),
                         exception_cursor(term.column, limit), fallback_product});
        shared_score = fallback_product + shared_score;
    }

    TopHeap heap(n);
    Domain::Cursor listed_cursor(domain);
    Domain::Cursor unlisted_cursor(domain);
    std::uint64_t unlisted_from = 0;
    std::uint64_t unlisted_offered = 0;
    auto offer_unlisted_below = [&](std::uint64_t bound) {
        while (unlisted_offered < n) {
            const std::uint64_t document = unlisted_cursor.next(unlisted_from);
            if (document >= bound) {
                return;
            }
            heap.offer(shared_score, document);
            ++unlisted_offered;
            unlisted_from = document + 1;
        }
    };

    for (;;) {
        std::uint64_t document = no_document;
        for (const Lane& lane : lanes) {
            document = std::min({document, lane.postings.document(), lane.exceptions.document()});
        }
        const std::uint64_t admitted = listed_cursor.next(document);
        if (admitted == no_document) {
            break;
        }
        if (admitted != document) {
            for (Lane& lane : lanes) {
                lane.postings.advance_to(admitted);
                lane.exceptions.advance_to(admitted);
            }
            continue;
        }
        double score = 0.0;
        for (Lane& lane : lanes) {
            double product = lane.fallback_product;
            const bool in_exceptions = lane.exceptions.document() == document;
            if (lane.postings.document() == document) {
                product = lane.term->column.posting_weight(lane.postings.position()) * lane.term->idf;
                lane.postings.step();
            } else if (in_exceptions) {
                product = lane.term->column.exceptions.weights[lane.exceptions.position()] * lane.term->idf;
            }
            if (in_exceptions) {
                lane.exceptions.step();  // a posting of this column takes precedence
            }
            score = product + score;
        }
        offer_unlisted_below(document);
        heap.offer(score, document);
        unlisted_from = std::max(unlisted_from, document + 1);
    }
    offer_unlisted_below(no_document);
    return heap.take_sorted();
}

// ----------------------------------------------------------------- pruned
//
// MaxScore over document-at-a-time cursors, with block bounds. It runs only
// when every query column is prunable (ColumnBounds) and every idf is finite
// and not negative. Then every product w * idf is a non-negative number or
// +inf, every document outside all postings scores exactly +0.0, and:
//
// (1) Multiplication and addition round monotonically: for 0 <= w <= W and
//     idf >= 0, fl(w * idf) <= fl(W * idf); for a <= a' and b <= b',
//     fl(a + b) <= fl(a' + b') (the exact sums are ordered, and rounding to
//     nearest never reverses an order; +inf absorbs alike). No operand is
//     NaN, and no inf - inf can arise with no negative operand.
// (2) So if each product of a document is replaced by an upper bound of it
//     (the column's fl(max_weight * idf), or the block's), and the products
//     are folded in the same query order as the score itself, the result is
//     >= the document's score: induction over the fold with (1), base +0.0.
//     Every bound below is such a fold in query order, never a sum in
//     another order, so rounding can never put a bound below the score.
//
// Documents are visited in ascending order, so a later document can only
// enter the kept set with a score strictly greater than the worst kept one
// (on equal scores the earlier document ranks first). Until n documents are
// kept the bar is +0.0: documents that score 0 are not collected but filled
// in afterwards by ascending index, which is their rank among themselves.
// A document is dropped only when a bound of its score is <= the bar.
class PrunedRanking {
public:
    PrunedRanking(const std::vector<QueryTerm>& terms, const std::vector<const ColumnBounds*>& bounds,
                  std::uint64_t limit, std::uint64_t n, const Domain& domain)
        : heap_(n),
          n_(n),
          domain_(domain),
          every_document_admitted_(domain.whole() && domain.size() >= limit),
          products_(terms.size()),
          block_bounds_(terms.size()) {
        for (std::size_t j = 0; j < terms.size(); ++j) {
            const ColumnView& column = terms[j].column;
            lanes_.push_back({bounds[j], DocumentCursor(column.documents, column.posting_count, limit), terms[j].idf,
                              PostingWeights(column), bounds[j]->max_weight * terms[j].idf, 0, j,
                              bounds[j]->flat, false, ListedDocuments(*bounds[j], column)});
        }
        std::stable_sort(lanes_.begin(), lanes_.end(), [](const Lane& a, const Lane& b) { return a.upper < b.upper; });
        lane_count_ = lanes_.size();
    }

    std::vector<Ranked> run() {
        if (n_ == 0) {
            return {};
        }
        split();
        Domain::Cursor in_domain(domain_);
        std::uint64_t document = first_essential_document();
        if (document != no_document) {
            open_window(document);
        }
        while (document != no_document) {
            // Every cursor stops below the limit, so the whole domain takes
            // any document a cursor gives.
            const std::uint64_t admitted = every_document_admitted_ ? document : in_domain.next(document);
            if (admitted == no_document) {
                break;
            }
            if (admitted != document) {
                document = advance_essential_to(admitted);
                continue;
            }
            const std::uint64_t hopeless_until = blocks_below_bar(document);
            if (hopeless_until != document) {
                if (hopeless_until == no_document) {
                    break;
                }
                document = advance_essential_to(hopeless_until);
                continue;
            }
            ++candidates_since_check_;
            document = one_essential_lane_ ? consider_one_lane(document) : consider(document);
        }
        return fill_with_zero_scores(heap_.take_sorted());
    }

private:
    struct Lane {
        const ColumnBounds* bounds;
        DocumentCursor cursor;
        double idf;
        PostingWeights weights;
        double upper;       // fl(max_weight * idf)
        std::size_t block;  // first block whose last document may be >= the current candidate
        std::size_t slot;   // the term's place in the query, where its product is folded
        bool flat;  // ColumnBounds::flat
        // Bounded by `upper` over every window, which its blocks then do not
        // end (see coarsen_flat_lanes).
        bool coarse;
        ListedDocuments listed;

        double product_at_cursor() const { return weights(cursor.position(), cursor.document()) * idf; }
        // A bound of this lane's product for `document`, from its block.
        double block_bound(std::uint64_t document) {
            return find_block(document) ? bounds->block_max[block] * idf : 0.0;
        }
        // Moves `block` to the first block whose last document is >=
        // `document`; false when there is none.
        bool find_block(std::uint64_t document) {
            const auto& last = bounds->block_last;
            if (block < last.size() && last[block] < document) {
                block = gallop(last.data(), block + 1, last.size(), document);
            }
            return block < last.size();
        }
        // The same for a lane whose cursor stands at the first posting >=
        // `document`, so that the cursor's block is the first that may hold
        // it; past its last posting, no block may.
        double cursor_block_bound() {
            block = cursor.document() == no_document ? bounds->block_last.size()
                                                     : cursor.position() / ColumnBounds::block_size;
            return block < bounds->block_last.size() ? bounds->block_max[block] * idf : 0.0;
        }
    };

    // The next candidate: the smallest document under an essential lane's
    // cursor (none once every lane is passive).
    std::uint64_t first_essential_document() const {
        std::uint64_t document = no_document;
        for (std::size_t i = passive_; i < lane_count_; ++i) {
            document = std::min(document, lanes_[i].cursor.document());
        }
        return document;
    }

    std::uint64_t advance_essential_to(std::uint64_t document) {
        for (std::size_t i = passive_; i < lane_count_; ++i) {
            lanes_[i].cursor.advance_to(document);
        }
        return first_essential_document();
    }

    // Opens a window at `document`: every lane bounded by its block there (a
    // block covers the documents up to its last one, a lane past its last
    // block adds 0), up to the first of those blocks' ends. Within the window
    // each lane's postings lie in that one block, so the fold of the block
    // bounds bounds every score in it, and a passive lane's block bound is
    // the one it would have at any document of the window.
    void open_window(std::uint64_t document) {
        if (++windows_since_check_ == windows_per_check) {
            coarsen_flat_lanes();
        }
        window_end_ = no_document;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            Lane& lane = lanes_[i];
            if (lane.coarse) {
                block_bounds_[lane.slot] = lane.upper;
                continue;
            }
            block_bounds_[lane.slot] = i < passive_ ? lane.block_bound(document) : lane.cursor_block_bound();
            if (lane.block < lane.bounds->block_last.size()) {
                window_end_ = std::min<std::uint64_t>(window_end_, lane.bounds->block_last[lane.block]);
            }
        }
        window_bound_ = fold(block_bounds_);
        load_passive_bounds();
    }

    // A passive lane's product in products_ is its block bound over the
    // window, until a candidate's refinement replaces it. The products before
    // the first essential lane's slot are then all passive: their fold is
    // kept, and a candidate's fold goes on from it.
    void load_passive_bounds() {
        restore_passive_bounds();
        first_essential_slot_ = products_.size();
        for (std::size_t i = passive_; i < lane_count_; ++i) {
            first_essential_slot_ = std::min(first_essential_slot_, lanes_[i].slot);
        }
        passive_prefix_ = fold(products_.data(), first_essential_slot_);
        one_essential_lane_ = lane_count_ - passive_ == 1;
    }

    // Short windows that hold few candidates and never fall below the bar
    // cost their opening and bound little: the flat lanes, whose blocks end
    // most windows, are then bounded as a whole for the rest of the walk,
    // which leaves the windows to the others. Over longer windows, or where
    // the blocks' bounds keep windows below the bar, every lane keeps its
    // blocks. Either way every bound holds, so only the speed depends on
    // the choice.
    static constexpr std::size_t windows_per_check = 32;
    static constexpr std::size_t candidates_per_short_window = 8;

    void coarsen_flat_lanes() {
        if (hopeless_since_check_ == 0 && candidates_since_check_ < windows_per_check * candidates_per_short_window) {
            for (Lane& lane : lanes_) {
                lane.coarse = lane.flat;
            }
        }
        windows_since_check_ = 0;
        candidates_since_check_ = 0;
        hopeless_since_check_ = 0;
    }

    // Lanes [from, passive_) are the ones a refinement may have replaced.
    void restore_passive_bounds(std::size_t from = 0) {
        for (std::size_t i = from; i < passive_; ++i) {
            products_[lanes_[i].slot] = block_bounds_[lanes_[i].slot];
        }
    }

    // `document` if its window's bound passes the bar; otherwise no document
    // of the window can, and the answer is the document after it.
    std::uint64_t blocks_below_bar(std::uint64_t document) {
        if (document > window_end_) {
            open_window(document);
        }
        if (window_bound_ > bar_) {
            return document;
        }
        ++hopeless_since_check_;
        return window_end_ == no_document ? no_document : window_end_ + 1;
    }

    // Lanes [0, passive_) together cannot lift a document above the
    // bar: documents are generated from the other lanes only.
    void split() {
        while (passive_ < lanes_.size()) {
            std::fill(products_.begin(), products_.end(), 0.0);
            for (std::size_t i = 0; i <= passive_; ++i) {
                products_[lanes_[i].slot] = lanes_[i].upper;
            }
            if (fold(products_) > bar_) {
                break;
            }
            ++passive_;
        }
        load_passive_bounds();
    }

    // The passive lanes' products stand at their block bounds already
    // (load_passive_bounds), so only the essential lanes are read here. The
    // lanes that list the document are first bounded by their blocks: most
    // candidates fall below the bar on those alone, without reading a weight
    // (a read by document, which misses the cache on a large corpus, and on
    // which the branch would otherwise wait). Locals, not members, bound the
    // loops: a cursor's step stores a count of the same type, after which
    // members would be read again.
    std::uint64_t consider(std::uint64_t document) {
        Lane* const lanes = lanes_.data();
        double* const products = products_.data();
        const double* const block_bounds = block_bounds_.data();
        const std::size_t first = passive_;
        const std::size_t count = lane_count_;
        const std::size_t folded = products_.size() - first_essential_slot_;
        for (std::size_t i = first; i < count; ++i) {
            const Lane& lane = lanes[i];
            products[lane.slot] = lane.cursor.document() == document ? block_bounds[lane.slot] : 0.0;
        }
        const bool read = fold(products + first_essential_slot_, folded, passive_prefix_) > bar_;
        std::uint64_t next = no_document;
        for (std::size_t i = first; i < count; ++i) {
            Lane& lane = lanes[i];
            if (lane.cursor.document() == document) {
                if (read) {
                    products[lane.slot] = lane.product_at_cursor();
                }
                lane.cursor.step();
            }
            next = std::min(next, lane.cursor.document());
        }
        if (!read) {
            return next;
        }
        const double bound = fold(products + first_essential_slot_, folded, passive_prefix_);
        return bound > bar_ ? offer_refined(document, bound, next) : next;
    }

    // The same with one essential lane, which stands at `document`: its
    // product is the first of the fold after the passive prefix.
    std::uint64_t consider_one_lane(std::uint64_t document) {
        Lane& lane = lanes_[passive_];
        const double product = lane.product_at_cursor();
        lane.cursor.step();
        products_[lane.slot] = product;
        const std::size_t after = lane.slot + 1;
        const double bound = fold(products_.data() + after, products_.size() - after, product + passive_prefix_);
        return bound > bar_ ? offer_refined(document, bound, lane.cursor.document()) : lane.cursor.document();
    }

    // For a candidate whose bound passes the bar: offered if the passive
    // lanes' exact products keep it above. Returns the next candidate,
    // `next` unless the bar rose and moved lanes to the passive side.
    std::uint64_t offer_refined(std::uint64_t document, double bound, std::uint64_t next) {
        double score = bound;
        if (refine(document, score)) {
            heap_.offer(score, document);
            if (heap_.full() && heap_.worst_score() > bar_) {
                bar_ = heap_.worst_score();
                const std::size_t passive = passive_;
                split();  // which loads the passive bounds again
                return passive_ == passive ? next : first_essential_document();
            }
        }
        restore_passive_bounds(refined_from_);
        return next;
    }

    // Replaces the passive lanes' bounds by their exact products, largest
    // bound first, while the fold still passes the bar. `score` comes in as
    // the fold of the bounds and leaves as the fold of what replaced them:
    // the candidate's score when every lane kept it above the bar.
    bool refine(std::uint64_t document, double& score) {
        refined_from_ = passive_;
        for (std::size_t i = passive_; i-- > 0;) {
            refined_from_ = i;
            Lane& lane = lanes_[i];
            if (products_[lane.slot] == 0.0) {
                continue;  // a zero block bound: the product is +-0.0, which leaves the fold as it is
            }
            products_[lane.slot] = passive_product(lane, document);
            score = fold(products_);
            if (!(score > bar_)) {
                return false;
            }
        }
        return true;
    }

    // A passive lane's product for a candidate at or after the documents
    // it was last asked for. A lane with a bit per document reads it first,
    // and reads its weight by document when the column has no weights by
    // posting, leaving its cursor where it was; otherwise the cursor moves
    // within the block that may hold the candidate (the window's block of
    // the lane, or, for a coarse lane, found here).
    double passive_product(Lane& lane, std::uint64_t document) {
        if (lane.listed.bits != nullptr) {
            if (!lane.listed.has(document)) {
                return 0.0;
            }
            if (lane.listed.weighed_by_document) {
                return lane.weights(0, document) * lane.idf;
            }
        }
        if (lane.coarse && !lane.find_block(document)) {
            return 0.0;
        }
        const std::size_t block_start = lane.block * ColumnBounds::block_size;
        lane.cursor.advance_within(document, block_start, block_start + ColumnBounds::block_size);
        return lane.cursor.document() == document ? lane.product_at_cursor() : 0.0;
    }

    // Every document of the domain that was not kept scores +0.0 when fewer
    // than n were kept (the bar never rose above +0.0, so no positive score
    // was dropped): the first of them by index complete the ranking.
    std::vector<Ranked> fill_with_zero_scores(std::vector<Ranked> kept) const {
        if (kept.size() >= n_) {
            return kept;
        }
        std::vector<std::uint64_t> taken;
        taken.reserve(kept.size());
        for (const Ranked& entry : kept) {
            taken.push_back(entry.second);
        }
        std::sort(taken.begin(), taken.end());
        Domain::Cursor cursor(domain_);
        auto next_taken = taken.begin();
        for (std::uint64_t from = 0; kept.size() < n_;) {
            const std::uint64_t document = cursor.next(from);
            if (document == no_document) {
                break;
            }
            while (next_taken != taken.end() && *next_taken < document) {
                ++next_taken;
            }
            if (next_taken == taken.end() || *next_taken != document) {
                kept.emplace_back(0.0, document);
            }
            from = document + 1;
        }
        return kept;
    }

    TopHeap heap_;
    std::uint64_t n_;
    const Domain& domain_;
    const bool every_document_admitted_;
    std::vector<Lane> lanes_;            // by ascending upper bound
    std::size_t lane_count_ = 0;
    std::vector<double> products_;       // by lane, in query order
    std::vector<double> block_bounds_;   // by lane, in query order, over the window
    std::size_t first_essential_slot_ = 0;
    double passive_prefix_ = 0.0;        // fold of products_ before first_essential_slot_
    std::uint64_t window_end_ = 0;
    double window_bound_ = 0.0;
    std::size_t passive_ = 0;
    std::size_t refined_from_ = 0;       // the last lane the latest refinement reached
    std::size_t windows_since_check_ = 0;
    std::size_t candidates_since_check_ = 0;
    std::size_t hopeless_since_check_ = 0;
    bool one_essential_lane_ = false;
    double bar_ = 0.0;
};

// ---------------------------------------------------------- small subsets
//
// For a subset of at most 1/subset_share_limit of the documents, ranked by a
// batch of at least shared_columns_batch queries: each query column is first
// reduced to its nonzero products over the subset, once per term for the
// whole batch (the subset's documents are looked up in the column, galloping
// forwards as both ascend), and a query then adds up only those short lists.
// Over a 1% subset the lists hold about 1% of the postings, so a query costs
// far less than a walk over the whole corpus, which the bar cannot shorten
// as much: the best of a small subset score lower, so fewer columns and
// blocks fall below the bar. Column by column in query order, each
// document's running score takes the products in the order of the fold,
// skipping only zero products, so the scores are its bits.
constexpr std::uint64_t subset_share_limit = 16;
// Reducing a frequent column costs more than walking it over the subset, so
// the reduction pays only when later queries of the batch share the column.
// Measured over a 1% subset of the 1M-document Zipf corpus, CPU ms a query
// in batches of 2 / 8 / 32 / 128 queries: 0.86 / 0.68 / 0.42 / 0.24 reduced,
// 0.33 / 0.29 / 0.28 / 0.27 walked (WordNet, 1%: 0.07 / 0.06 / 0.04 / 0.025
// against 0.07 / 0.07 / 0.06 / 0.06).
constexpr std::size_t shared_columns_batch = 128;

// Adds to scores[i] the column's product for documents[i], for every i.
void add_column_products(const QueryTerm& term, std::uint64_t limit, const std::vector<std::uint64_t>& documents,
                         std::vector<double>& scores) {
    const ColumnView& column = term.column;
    DocumentCursor postings(column.documents, column.posting_count, limit);
    DocumentCursor exceptions = exception_cursor(column, limit);
    const double fallback_product = column.fallback * term.idf;
    if (fallback_product == 0.0 && exceptions.document() == no_document) {
        // Only listed documents change: leap between the two lists.
        for (std::size_t i = 0; i < documents.size();) {
            postings.advance_to(documents[i]);
            const std::uint64_t listed = postings.document();
            if (listed == documents[i]) {
                scores[i] = column.posting_weight(postings.position()) * term.idf + scores[i];
                ++i;
            } else if (listed == no_document) {
                return;
            } else {
                i = gallop(documents.data(), i, documents.size(), listed);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::uint64_t document = documents[i];
        double product = fallback_product;
        postings.advance_to(document);
        if (postings.document() == document) {
            product = column.posting_weight(postings.position()) * term.idf;
        } else {
            exceptions.advance_to(document);
            if (exceptions.document() == document) {
                product = column.exceptions.weights[exceptions.position()] * term.idf;
            }
        }
        scores[i] = product + scores[i];
    }
}

ColumnOverDomain column_over(const QueryTerm& term, std::uint64_t limit, const std::vector<std::uint64_t>& documents) {
    std::vector<double> products(documents.size(), 0.0);
    add_column_products(term, limit, documents, products);
    ColumnOverDomain over;
    for (std::size_t position = 0; position < products.size(); ++position) {
        if (products[position] != 0.0) {  // NaN included
            over.positions.push_back(static_cast<std::uint32_t>(position));
            over.products.push_back(products[position]);
        }
    }
    return over;
}

std::vector<Ranked> best_in_small_subset(const std::vector<QueryTerm>& terms, std::uint64_t limit, std::uint64_t n,
                                         const Domain& domain) {
    const std::vector<std::uint64_t>& documents = domain.documents();
    std::vector<double> scores(documents.size(), 0.0);
    std::vector<std::uint8_t> listed(documents.size(), 0);
    std::vector<std::uint32_t> listed_positions;
    for (const QueryTerm& term : terms) {
        const ColumnOverDomain& over = domain.column(term.term, [&] { return column_over(term, limit, documents); });
        for (std::size_t i = 0; i < over.positions.size(); ++i) {
            const std::uint32_t position = over.positions[i];
            if (!listed[position]) {
                listed[position] = 1;
                listed_positions.push_back(position);
            }
            scores[position] = over.products[i] + scores[position];
        }
    }
    TopHeap heap(n);
    for (std::uint32_t position : listed_positions) {
        heap.offer(scores[position], documents[position]);
    }
    // Every other document scores +0.0: only the first n of them by index
    // can rank.
    std::uint64_t unlisted_offered = 0;
    for (std::size_t position = 0; position < documents.size() && unlisted_offered < n; ++position) {
        if (!listed[position]) {
            heap.offer(0.0, documents[position]);
            ++unlisted_offered;
        }
    }
    return heap.take_sorted();
}

bool columns_over_subset_pay(const Domain& domain, std::uint64_t doc_n) {
    return !domain.whole() && domain.queries() >= shared_columns_batch &&
           domain.size() <= doc_n / subset_share_limit &&
           domain.size() <= std::numeric_limits<std::uint32_t>::max();  // positions are 32-bit
}

}  // namespace

void score_into(const ScoringTables& tables, const Document& query, double* out) {
    const std::uint64_t doc_n = tables.doc_n;
    std::fill(out, out + doc_n, 0.0);
    for (const QueryTerm& term : resolve(tables, query)) {
        const ColumnView& column = term.column;
        DocumentCursor postings(column.documents, column.posting_count, doc_n);
        DocumentCursor exceptions = exception_cursor(column, doc_n);
        const double fallback_product = column.fallback * term.idf;
        // Adds the product of `document` if a posting or an exception lists it.
        auto add_listed = [&](std::uint64_t document) {
            if (postings.document() == document) {
                const double product = column.posting_weight(postings.position()) * term.idf;
                postings.step();
                if (exceptions.document() == document) {
                    exceptions.step();
                }
                out[document] = product + out[document];
                return true;
            }
            if (exceptions.document() == document) {
                out[document] = column.exceptions.weights[exceptions.position()] * term.idf + out[document];
                exceptions.step();
                return true;
            }
            return false;
        };
        if (fallback_product == 0.0) {
            // only listed documents change
            for (;;) {
                const std::uint64_t document = std::min(postings.document(), exceptions.document());
                if (document == no_document) {
                    break;
                }
                add_listed(document);
            }
        } else {
            for (std::uint64_t document = 0; document < doc_n; ++document) {
                if (!add_listed(document)) {
                    out[document] = fallback_product + out[document];
                }
            }
        }
    }
}

std::vector<Ranked> best(const ScoringTables& tables, const Document& query, std::uint64_t n,
                         const Domain& domain) {
    const std::vector<QueryTerm> terms = resolve(tables, query);
    if (columns_over_subset_pay(domain, tables.doc_n)) {
        return best_in_small_subset(terms, tables.doc_n, n, domain);
    }
    std::vector<const ColumnBounds*> bounds;
    bounds.reserve(terms.size());
    bool prunable = true;
    for (const QueryTerm& term : terms) {
        const ColumnBounds& column_bounds = tables.bounds.get(term.term, term.column, tables.terms.term_limit());
        prunable = prunable && column_bounds.prunable && std::isfinite(term.idf) && !(term.idf < 0.0);
        bounds.push_back(&column_bounds);
    }
    if (prunable) {
        return PrunedRanking(terms, bounds, tables.doc_n, n, domain).run();
    }
    return exhaustive_best(terms, tables.doc_n, n, domain);
}

}  // namespace quillrank
