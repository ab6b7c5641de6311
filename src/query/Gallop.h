#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillrank {

// The first index in [from, count) whose value is >= target, or count, in
// ascending `values`. Steps of doubling length from `from`, then a binary
// search in the last step: cheap both for a target a few entries ahead and
// for one far away.
template <class Value>
std::size_t gallop(const Value* values, std::size_t from, std::size_t count, std::uint64_t target) {
    if (from >= count || values[from] >= target) {
        return from;
    }
    std::size_t step = 1;
    while (from + step < count && values[from + step] < target) {
        from += step;
        step <<= 1;
    }
    const std::size_t high = std::min(from + step, count);
    return std::lower_bound(values + from + 1, values + high, target) - values;
}

}  // namespace quillrank
