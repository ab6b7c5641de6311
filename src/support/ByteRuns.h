#pragma once

#include <cstdint>
#include <cstring>

namespace quillrank {

// The first byte of [from, end) other than `value`, or `end`. Count bytes
// are nearly all 1, and a pass that looks for the others went byte by byte
// over every posting: eight bytes are compared at once, and the first that
// differs is found from the lowest set bit of their difference, since a
// loop over the few bytes between two such was mispredicted at every one.
inline const std::uint8_t* skip_bytes_of(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value) {
    const std::uint64_t repeated = std::uint64_t{value} * 0x0101010101010101u;
    while (end - from >= 8) {
        std::uint64_t word;
        std::memcpy(&word, from, sizeof word);
        const std::uint64_t differing = word ^ repeated;
        if (differing != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return from + (__builtin_ctzll(differing) >> 3);
#else
            break;
#endif
        }
        from += 8;
    }
    while (from != end && *from == value) {
        ++from;
    }
    return from;
}

}  // namespace quillrank
