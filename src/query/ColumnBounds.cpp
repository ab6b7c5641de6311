#include "query/ColumnBounds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillrank {

static bool prunable_weight(double weight) {
    return std::isfinite(weight) && !(weight < 0.0);
}

ColumnBounds::ColumnBounds(const ColumnView& column) {
    prunable = column.fallback == 0.0;
    const double* exception_weights = column.exceptions.weights;
    prunable = prunable && std::all_of(exception_weights, exception_weights + column.exceptions.count,
                                       [](double w) { return w == 0.0; });
    const std::size_t blocks = (column.posting_count + block_size - 1) / block_size;
    block_last.reserve(blocks);
    block_max.reserve(blocks);
    for (std::size_t start = 0; start < column.posting_count; start += block_size) {
        const std::size_t end = std::min(start + block_size, column.posting_count);
        double largest = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            const double weight = column.posting_weight(i);
            prunable = prunable && prunable_weight(weight);
            largest = std::max(largest, weight);
        }
        block_last.push_back(column.documents[end - 1]);
        block_max.push_back(largest);
        max_weight = std::max(max_weight, largest);
    }
}

const ColumnBounds& ColumnBoundsCache::get(TermId term, const ColumnView& column, std::size_t term_limit) const {
    Slot* slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) {
        std::lock_guard<std::mutex> sizing(sizing_);
        slots = slots_.load(std::memory_order_relaxed);
        if (slots == nullptr) {
            slots = new Slot[term_limit];
            for (std::size_t i = 0; i < term_limit; ++i) {
                slots[i].store(nullptr, std::memory_order_relaxed);
            }
            slot_count_ = term_limit;
            slots_.store(slots, std::memory_order_release);
        }
    }
    if (term >= slot_count_) {
        throw std::logic_error("a query term outside the vocabulary the bounds were sized for");
    }
    const ColumnBounds* known = slots[term].load(std::memory_order_acquire);
    if (known != nullptr) {
        return *known;
    }
    // Two readers may compute the same bounds; the first to publish wins.
    auto computed = std::make_unique<ColumnBounds>(column);
    if (slots[term].compare_exchange_strong(known, computed.get(), std::memory_order_acq_rel)) {
        return *computed.release();
    }
    return *known;
}

void ColumnBoundsCache::clear() {
    Slot* slots = slots_.exchange(nullptr);
    if (slots != nullptr) {
        for (std::size_t i = 0; i < slot_count_; ++i) {
            delete slots[i].load();
        }
        delete[] slots;
    }
    slot_count_ = 0;
}

}  // namespace quillrank
