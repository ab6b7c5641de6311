#include "files/Checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define QUILLRANK_CRC32C_INSTRUCTION 1
#endif

namespace quillrank {

namespace {

constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;

// Eight tables: table[0] is the classic byte-at-a-time table, table[j]
// advances a byte that stands j places earlier, so that eight input bytes
// are folded per step (slicing by eight).
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

Tables make_tables() {
    Tables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? (crc >> 1) ^ reflected_polynomial : crc >> 1;
        }
        tables[0][byte] = crc;
    }
    for (std::size_t byte = 0; byte < 256; ++byte) {
        for (std::size_t slice = 1; slice < 8; ++slice) {
            const std::uint32_t previous = tables[slice - 1][byte];
            tables[slice][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

const Tables& tables() {
    static const Tables built = make_tables();
    return built;
}

}  // namespace

std::uint32_t crc32c_by_tables(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const Tables& table = tables();
    std::uint32_t crc = 0xFFFFFFFFu;
    while (size >= 8) {
        // Little-endian assembly of the word, whatever the host's byte order.
        const std::uint32_t low = crc ^ (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
        crc = table[7][low & 0xFFu] ^ table[6][(low >> 8) & 0xFFu] ^ table[5][(low >> 16) & 0xFFu] ^
              table[4][low >> 24] ^ table[3][bytes[4]] ^ table[2][bytes[5]] ^ table[1][bytes[6]] ^
              table[0][bytes[7]];
        bytes += 8;
        size -= 8;
    }
    while (size-- > 0) {
        crc = (crc >> 8) ^ table[0][(crc ^ *bytes++) & 0xFFu];
    }
    return crc ^ 0xFFFFFFFFu;
}

namespace {

#ifdef QUILLRANK_CRC32C_INSTRUCTION
// SSE 4.2 computes this very polynomial, eight bytes per instruction: a
// full load of a model file then spends about a millisecond per 8 MB on
// its checksums instead of several.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_by_instruction(const unsigned char* bytes,
                                                                       std::size_t size) {
    std::uint64_t crc = 0xFFFFFFFFu;
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        crc = _mm_crc32_u64(crc, word);
        bytes += 8;
        size -= 8;
    }
    auto crc32 = static_cast<std::uint32_t>(crc);
    while (size-- > 0) {
        crc32 = _mm_crc32_u8(crc32, *bytes++);
    }
    return crc32 ^ 0xFFFFFFFFu;
}

bool has_crc32c_instruction() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef QUILLRANK_CRC32C_INSTRUCTION
    if (has_crc32c_instruction()) {
        return crc32c_by_instruction(bytes, size);
    }
#endif
    return crc32c_by_tables(bytes, size);
}

}  // namespace quillrank
