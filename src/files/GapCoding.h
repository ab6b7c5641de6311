#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillrank {

// LEB128 unsigned integers: seven bits per byte, least significant group
// first, the high bit set on every byte but the last. Gaps between posting
// documents and most counts take one or two bytes this way.
constexpr std::size_t max_varint_bytes = 10;
// A gap between documents is below 2^32.
constexpr std::size_t max_document_bytes = 5;

// The bytes put_varint writes for `value`.
inline std::size_t varint_size(std::uint64_t value) {
    // Seven bits per byte, counted without a loop: a save sizes every gap.
    const std::size_t bits = 64 - static_cast<std::size_t>(__builtin_clzll(value | 1));
    return (bits + 6) / 7;
}

// Writes one varint at `out`, which has room for max_varint_bytes, and
// returns the end of what it wrote: writers size their buffer for the worst
// case once instead of growing it byte by byte.
inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// Ascending documents as gaps: the first document itself, then each
// document minus the one before it, minus one (so that a gap of 0 is the
// next document). `out` has room for max_document_bytes per document;
// returns the end of what was written.
inline std::uint8_t* put_documents(std::uint8_t* out, const std::uint32_t* documents, std::size_t count) {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out = put_varint(out, documents[i] - next);
        next = std::uint64_t{documents[i]} + 1;
    }
    return out;
}
// Appends the documents to `out` as put_documents writes them.
inline void put_documents(std::vector<std::uint8_t>& out, const std::uint32_t* documents, std::size_t count) {
    const std::size_t first = out.size();
    out.resize(first + count * max_document_bytes);
    out.resize(put_documents(out.data() + first, documents, count) - out.data());
}

// Reads one varint from [at, end), advancing `at`. False when the bytes end
// within the number or the number exceeds 64 bits; the caller names the
// section in its error.
inline bool get_varint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value) {
    if (at != end && *at < 0x80) {
        value = *at++;
        return true;
    }
    std::uint64_t result = 0;
    for (unsigned shift = 0; at != end && shift < 64; shift += 7) {
        const std::uint8_t byte = *at++;
        // The tenth byte holds bit 63 alone.
        if (shift == 63 && byte > 1) {
            return false;
        }
        result |= std::uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) {
            value = result;
            return true;
        }
    }
    return false;
}

// Writes the eight documents that follow `next` by the one-byte gaps of
// `word` to out[0..8) and returns the document after the last. A document
// past 2^32 is written cut to 32 bits: the caller refuses the list then.
inline std::uint64_t put_eight_small_gaps(std::uint64_t word, std::uint64_t next, std::uint32_t* out) {
#if defined(__SSE2__)
    // Each document is `next` plus a running sum of gap + 1, less one: the
    // running sum of eight 16-bit lanes takes three shifted additions
    // instead of a chain of eight dependent ones. A lane holds at most
    // 8 * 128, and 32-bit lanes wrap as the scalar cut to 32 bits does.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(word)), zero);
    sums = _mm_add_epi16(sums, _mm_set1_epi16(1));
    sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 2));
    sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 4));
    sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 8));
    const __m128i before = _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(next - 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(_mm_unpacklo_epi16(sums, zero), before));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_add_epi32(_mm_unpackhi_epi16(sums, zero), before));
    return next + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 7));
#else
    for (std::size_t i = 0; i < 8; ++i) {
        // The host is little-endian (CompactLayout.h): the first byte is the lowest.
        const std::uint64_t gap = (word >> (8 * i)) & 0xFF;
        out[i] = static_cast<std::uint32_t>(next + gap);
        next += gap + 1;
    }
    return next;
#endif
}

// How decoding a list of documents ended.
enum class GapResult { done, broken_number, beyond_limit };

// Writes the documents of [at, end) from `out` on, advancing it; each must
// lie below `limit` (at most 2^32), which ascending gaps make strictly
// ascending. A document ends in the one byte of its number below 0x80, so
// room for one per such byte is enough; `room_end` guards it all the same.
inline GapResult get_documents(const std::uint8_t* at, const std::uint8_t* end, std::uint64_t limit,
                               std::uint32_t*& out, const std::uint32_t* room_end) {
    constexpr std::size_t word_bytes = 8;
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::uint64_t next = 0;
    while (at != end) {
        // Most gaps of a large list take one byte: eight of them read as one
        // word need no per-byte test of a continuation bit, and since the
        // documents ascend, the limit holds for all eight when it holds for
        // the last.
        std::uint64_t word;
        if (end - at >= static_cast<std::ptrdiff_t>(word_bytes) &&
            room_end - out >= static_cast<std::ptrdiff_t>(word_bytes) &&
            (std::memcpy(&word, at, word_bytes), (word & high_bits) == 0)) {
            next = put_eight_small_gaps(word, next, out);
            if (next > limit) {
                return GapResult::beyond_limit;
            }
            at += word_bytes;
            out += word_bytes;
            continue;
        }
        std::uint64_t gap;
        if (out == room_end || !get_varint(at, end, gap)) {
            return GapResult::broken_number;
        }
        if (next >= limit || gap >= limit - next) {
            return GapResult::beyond_limit;
        }
        *out++ = static_cast<std::uint32_t>(next + gap);
        next += gap + 1;
    }
    return GapResult::done;
}

// Appends the documents of [at, end) to `out`. A document takes at least a
// byte, so `out` grows by at most end - at.
inline GapResult get_documents(const std::uint8_t* at, const std::uint8_t* end, std::uint64_t limit,
                               std::vector<std::uint32_t>& out) {
    const std::size_t first = out.size();
    out.resize(first + (end - at));
    std::uint32_t* written = out.data() + first;
    const GapResult result = get_documents(at, end, limit, written, out.data() + out.size());
    out.resize(written - out.data());
    return result;
}

// The number of varints that end in [at, end): one per byte below 0x80.
inline std::size_t varints_ending_in(const std::uint8_t* at, const std::uint8_t* end) {
    constexpr std::size_t word_bytes = 8;
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t count = 0;
    // Eight bytes at a time: the clear high bits of a word, moved to the
    // bottom of their bytes, summed into its top byte by one multiplication.
    for (; end - at >= static_cast<std::ptrdiff_t>(word_bytes); at += word_bytes) {
        std::uint64_t word;
        std::memcpy(&word, at, word_bytes);
        count += (((~word & high_bits) >> 7) * 0x0101010101010101u) >> 56;
    }
    for (; at != end; ++at) {
        count += *at < 0x80;
    }
    return count;
}

}  // namespace quillrank
