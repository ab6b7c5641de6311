#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quillrank {

// Ascending offsets into an array (where each token or list starts), held
// in 32 bits each: half the memory of the per-term arrays. The indices from
// which the offsets pass each further 2^32 are listed aside, which no array
// of ordinary size needs.
class NarrowOffsets {
public:
    NarrowOffsets() = default;
    explicit NarrowOffsets(const std::vector<std::uint64_t>& offsets) {
        low_.reserve(offsets.size());
        for (std::uint64_t offset : offsets) {
            push_back(offset);
        }
    }

    std::uint64_t operator[](std::size_t index) const {
        const std::uint64_t low = low_[index];
        return wraps_.empty() ? low : low + (wrapped_before(index) << 32);
    }
    std::size_t size() const { return low_.size(); }
    void push_back(std::uint64_t offset) {
        while ((offset >> 32) > wraps_.size()) {
            wraps_.push_back(low_.size());
        }
        low_.push_back(static_cast<std::uint32_t>(offset));
    }
    void reserve(std::size_t count) { low_.reserve(count); }
    void shrink_to_fit() { low_.shrink_to_fit(); }

private:
    std::uint64_t wrapped_before(std::size_t index) const {
        return static_cast<std::uint64_t>(std::upper_bound(wraps_.begin(), wraps_.end(), index) - wraps_.begin());
    }

    std::vector<std::uint32_t> low_;
    std::vector<std::uint64_t> wraps_;  // ascending
};

}  // namespace quillrank
