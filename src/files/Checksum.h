#pragma once

#include <cstddef>
#include <cstdint>

namespace quillrank {

// CRC-32C (Castagnoli polynomial, reflected, initial and final XOR of all
// ones): the checksum of every part of a compact model file. `crc32c(b, n)`
// of "123456789" is 0xE3069283.
std::uint32_t crc32c(const void* data, std::size_t size);

// The same by lookup tables alone, as machines without the CRC-32C
// instruction compute it (crc32c takes the instruction where there is one),
// for the tests to hold the two paths equal.
std::uint32_t crc32c_by_tables(const void* data, std::size_t size);

}  // namespace quillrank
