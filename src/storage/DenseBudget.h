#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace quillrank {

// Raised (as MemoryError) before a table is expanded into its dense
// dictionary form when that form cannot fit in this machine's memory:
// otherwise the expansion would grow until the system kills the process.
class DenseTooLarge : public std::bad_alloc {
public:
    explicit DenseTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Fails with DenseTooLarge when `entries` values of about `bytes_per_entry`
// bytes each (counting their Python objects) exceed the physical memory.
void check_dense_fits(const char* table, double entries, double bytes_per_entry);

}  // namespace quillrank
