#pragma once

#include <cstddef>
#include <cstdint>

namespace quillrank {

// CRC-32C (Castagnoli polynomial, reflected, initial and final XOR of all
// ones): the checksum of every part of a compact model file. `crc32c(b, n)`
// of "123456789" is 0xE3069283.
std::uint32_t crc32c(const void* data, std::size_t size);

}  // namespace quillrank
