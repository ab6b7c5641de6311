#pragma once

#include <cstdint>

namespace quillrank {

// A result that is built whole before its caller sees it (scores, rankings,
// the dense form of a table) is refused with a memory error (MemoryError in
// Python) when it would need more than the memory the system can hand out
// now, before anything is allocated, rather than left to the operating
// system to kill the process while it fills.
//
// A result's size counts the C++ values the model builds and the copies its
// caller gets of them. What a copy costs is the business of the module that
// hands results over (the Python binding, by the objects it makes), which
// sets it once, when it loads; until then a copy costs nothing.
struct CopyCosts {
    std::uint64_t listed_number = 0;  // a number in a list: its object and its slot
    std::uint64_t keyed_number = 0;   // a token and a number in a dict: their objects and the entry
};
void set_copy_costs(const CopyCosts& costs);
const CopyCosts& copy_costs();

// Refuses a result of rows x columns values of `bytes_per_value` bytes each.
void check_result_fits(std::uint64_t rows, std::uint64_t columns, std::uint64_t bytes_per_value);
// Refuses the dense form of a table (`table` names it) of `entries` values
// of `bytes_per_value` bytes each, pointing to the compact form instead.
void check_dense_fits(const char* table, std::uint64_t entries, std::uint64_t bytes_per_value);

}  // namespace quillrank
