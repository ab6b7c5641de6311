#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/Vocabulary.h"
#include "storage/WeightTable.h"

namespace quillrank {

// What pruning may assume about one tf column, and upper bounds of its
// posting weights, for the column as a whole and per block of postings.
struct ColumnBounds {
    static constexpr std::size_t block_size = ColumnView::bound_block;

    // True when every posting weight is finite and not negative (-0.0 is
    // allowed), the fallback is zero and every exception weight is zero:
    // then a document outside the postings gets a zero product from this
    // column whatever the idf, and no product is negative or NaN.
    bool prunable = false;
    double max_weight = 0.0;
    std::vector<std::uint32_t> block_last;  // last document of each block
    std::vector<double> block_max;          // largest weight of each block
    // True for a column that lists at least 1/listed_share of the documents
    // it describes and whose blocks are nearly all bounded about as high as
    // the whole column: a ranking may bound it as a whole, and so spare the
    // many short windows its blocks would make, at little cost in bounds.
    bool flat = false;
    // For a column listing at least 1/listed_share of the documents it
    // describes: one bit per document, set for those of its postings, so
    // that a ranking learns whether a document is listed without searching
    // the postings. Empty for other columns.
    static constexpr std::uint64_t listed_share = 16;
    std::vector<std::uint64_t> listed;

    explicit ColumnBounds(const ColumnView& column);

private:
    template <class WeightOf>
    void add_blocks(const ColumnView& column, const WeightOf& weight_of);
    void take_blocks(const ColumnView& column);
    void mark_listed(const ColumnView& column);
};

// Bounds per term, computed the first time a query needs them and kept until
// the next write to the model. Readers on many threads may ask at once;
// clear() runs only under the model's exclusive lock. The slots come in
// pages allocated when a term of the page is first asked for, so that the
// first query of a large vocabulary pays for the pages of its own terms, not
// for a slot per term of the vocabulary.
class ColumnBoundsCache {
public:
    ColumnBoundsCache() = default;
    // A copied model starts with an empty cache of its own.
    ColumnBoundsCache(const ColumnBoundsCache&) {}
    ColumnBoundsCache& operator=(const ColumnBoundsCache&) {
        clear();
        return *this;
    }
    ~ColumnBoundsCache() { clear(); }

    // `term_limit`: one past the largest term id of the vocabulary.
    const ColumnBounds& get(TermId term, const ColumnView& column, std::size_t term_limit) const;
    void clear();

private:
    static constexpr std::size_t page_terms = 256;
    using Slot = std::atomic<const ColumnBounds*>;
    struct Page {
        Slot slots[page_terms];
        Page();
        ~Page();
    };
    using PageSlot = std::atomic<Page*>;

    Page& page_of(TermId term, std::size_t term_limit) const;

    mutable std::mutex sizing_;
    mutable std::atomic<PageSlot*> pages_{nullptr};
    mutable std::size_t term_count_ = 0;
};

}  // namespace quillrank
