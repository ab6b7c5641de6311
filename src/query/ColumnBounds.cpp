#include "query/ColumnBounds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillrank {

namespace {

// Zero for a weight that is finite and not negative (-0.0 passes), below
// zero for a negative one, NaN for an infinity or a NaN. A sum of these is
// zero exactly when every weight passes: the terms never have opposite
// signs, and a NaN stays NaN. Three arithmetic steps instead of two
// comparisons whose results have to be combined.
double prunable_excess(double weight) {
    return weight - std::fabs(weight);
}

// The largest weight of postings [start, end) (at least +0.0), and whether
// every one is prunable. This pass is much of what the first query on a
// freshly opened model adds to a warm one: four running maxima and sums let
// the steps overlap instead of each waiting on the one before.
template <class WeightOf>
double block_largest(std::size_t start, std::size_t end, const WeightOf& weight_of, bool& prunable) {
    constexpr std::size_t chains = 4;
    double largest[chains] = {0.0, 0.0, 0.0, 0.0};
    double excess[chains] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = start;
    for (; i + chains <= end; i += chains) {
        for (std::size_t chain = 0; chain < chains; ++chain) {
            const double weight = weight_of(i + chain);
            excess[chain] += prunable_excess(weight);
            largest[chain] = std::max(largest[chain], weight);
        }
    }
    for (; i < end; ++i) {
        const double weight = weight_of(i);
        excess[0] += prunable_excess(weight);
        largest[0] = std::max(largest[0], weight);
    }
    prunable = prunable && (excess[0] + excess[1]) + (excess[2] + excess[3]) == 0.0;
    return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
}

}  // namespace

template <class WeightOf>
void ColumnBounds::add_blocks(const ColumnView& column, const WeightOf& weight_of) {
    const std::size_t blocks = (column.posting_count + block_size - 1) / block_size;
    block_last.reserve(blocks);
    block_max.reserve(blocks);
    for (std::size_t start = 0; start < column.posting_count; start += block_size) {
        const std::size_t end = std::min(start + block_size, column.posting_count);
        const double largest = block_largest(start, end, weight_of, prunable);
        block_last.push_back(column.documents[end - 1]);
        block_max.push_back(largest);
        max_weight = std::max(max_weight, largest);
    }
}

void ColumnBounds::take_blocks(const ColumnView& column) {
    const std::size_t blocks = (column.posting_count + block_size - 1) / block_size;
    block_last.resize(blocks);
    block_max.assign(column.block_largest, column.block_largest + blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        block_last[block] = column.documents[std::min((block + 1) * block_size, column.posting_count) - 1];
        max_weight = std::max(max_weight, block_max[block]);
    }
}

void ColumnBounds::mark_listed(const ColumnView& column) {
    if (column.posting_count == 0 || column.posting_count * listed_share < column.length) {
        return;
    }
    listed.assign(column.documents[column.posting_count - 1] / 64 + 1, 0);
    for (std::size_t i = 0; i < column.posting_count; ++i) {
        listed[column.documents[i] / 64] |= std::uint64_t{1} << (column.documents[i] % 64);
    }
}

ColumnBounds::ColumnBounds(const ColumnView& column) {
    prunable = column.fallback == 0.0;
    const double* exception_weights = column.exceptions.weights;
    prunable = prunable && std::all_of(exception_weights, exception_weights + column.exceptions.count,
                                       [](double w) { return w == 0.0; });
    if (column.block_largest != nullptr) {
        take_blocks(column);
    } else if (const double* weights = column.weights) {
        add_blocks(column, [weights](std::size_t i) { return weights[i]; });
    } else {
        add_blocks(column, [&column](std::size_t i) { return column.posting_weight(i); });
    }
    mark_listed(column);
    // "Nearly all": fewer than a quarter of the blocks bounded below 90% of the column.
    const double well_below = 0.9 * max_weight;
    const auto low_blocks = std::count_if(block_max.begin(), block_max.end(), [&](double w) { return w < well_below; });
    flat = !listed.empty() && static_cast<std::size_t>(low_blocks) * 4 < block_max.size();
}

ColumnBoundsCache::Page::Page() {
    for (Slot& slot : slots) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
}

ColumnBoundsCache::Page::~Page() {
    for (Slot& slot : slots) {
        delete slot.load();
    }
}

ColumnBoundsCache::Page& ColumnBoundsCache::page_of(TermId term, std::size_t term_limit) const {
    PageSlot* pages = pages_.load(std::memory_order_acquire);
    if (pages == nullptr) {
        std::lock_guard<std::mutex> sizing(sizing_);
        pages = pages_.load(std::memory_order_relaxed);
        if (pages == nullptr) {
            const std::size_t page_count = (term_limit + page_terms - 1) / page_terms;
            pages = new PageSlot[page_count];
            for (std::size_t i = 0; i < page_count; ++i) {
                pages[i].store(nullptr, std::memory_order_relaxed);
            }
            term_count_ = term_limit;
            pages_.store(pages, std::memory_order_release);
        }
    }
    if (term >= term_count_) {
        throw std::logic_error("a query term outside the vocabulary the bounds were sized for");
    }
    PageSlot& slot = pages[term / page_terms];
    Page* known = slot.load(std::memory_order_acquire);
    if (known != nullptr) {
        return *known;
    }
    // Two readers may allocate the same page; the first to publish wins.
    auto fresh = std::make_unique<Page>();
    if (slot.compare_exchange_strong(known, fresh.get(), std::memory_order_acq_rel)) {
        return *fresh.release();
    }
    return *known;
}

const ColumnBounds& ColumnBoundsCache::get(TermId term, const ColumnView& column, std::size_t term_limit) const {
    Slot& slot = page_of(term, term_limit).slots[term % page_terms];
    const ColumnBounds* known = slot.load(std::memory_order_acquire);
    if (known != nullptr) {
        return *known;
    }
    // Two readers may compute the same bounds; the first to publish wins.
    auto computed = std::make_unique<ColumnBounds>(column);
    if (slot.compare_exchange_strong(known, computed.get(), std::memory_order_acq_rel)) {
        return *computed.release();
    }
    return *known;
}

void ColumnBoundsCache::clear() {
    PageSlot* pages = pages_.exchange(nullptr);
    if (pages != nullptr) {
        const std::size_t page_count = (term_count_ + page_terms - 1) / page_terms;
        for (std::size_t i = 0; i < page_count; ++i) {
            delete pages[i].load();
        }
        delete[] pages;
    }
    term_count_ = 0;
}

}  // namespace quillrank
