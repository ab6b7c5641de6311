/*
 * Compares an estimated table size with the machine's total RAM, not what is free at the moment,
 * and throws with both sizes in the message when the estimate is larger.
 */
#include "storage/DenseBudget.h"

#include <cstdio>

#include <unistd.h>

namespace quillrank {

namespace {

double physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0.0;  // unknown: no limit
    }
    // Converted before multiplying, so the product cannot overflow a long.
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace

// For example, 1e9 entries at 164 bytes each need about 152.7 GiB, which throws on a 64 GiB
// machine.
void check_dense_fits(const char* table, double entries, double bytes_per_entry) {
    const double memory = physical_memory();
    const double needed = entries * bytes_per_entry;
    // A size equal to the memory still passes.
    if (memory > 0.0 && needed > memory) {
        char count[32];
        std::snprintf(count, sizeof count, "%.0f", entries);
        throw DenseTooLarge(std::string("the dense form of ") + table + " holds " + count + " entries (about " +
                            gib(needed) + "), more than this machine's " + gib(memory) +
                            " of memory; model.save(path) writes the compact form instead");
    }
}

}  // namespace quillrank
