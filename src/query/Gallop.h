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

// The same for a range short enough to halve at once, such as a block of
// postings known to hold the answer (or to end before it): the halving's
// steps are conditional moves, where galloping's comparisons are branches
// that a walk mispredicts about every other time.
template <class Value>
std::size_t lower_bound_short(const Value* values, std::size_t from, std::size_t end, std::uint64_t target) {
    if (from >= end) {
        return from;
    }
    // Every value before `base` is below the target; the answer lies in
    // [base, base + length].
    const Value* base = values + from;
    for (std::size_t length = end - from; length > 1;) {
        const std::size_t half = length / 2;
        base = base[half] < target ? base + half : base;
        length -= half;
    }
    return static_cast<std::size_t>(base - values) + (*base < target ? 1 : 0);
}

}  // namespace quillrank
