#include "support/MemoryBudget.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <string>

namespace quillrank {

namespace {

class OverBudget : public std::bad_alloc {
public:
    explicit OverBudget(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

CopyCosts current_copy_costs;

// The memory the system could hand out now without swapping (the kernel's
// own estimate), else the physical memory, else no limit.
std::uint64_t available_memory() {
    if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, info) != nullptr) {
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        }
        std::fclose(info);
        if (found) {
            return static_cast<std::uint64_t>(kib) * 1024;
        }
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Results up to this size are never refused. Reading the kernel's estimate
// opens a file, and two threads that each ask for a small top-k in a loop
// would contend in the kernel on the process's file table every call; a
// machine short of this much memory fails the allocation itself anyway.
constexpr std::uint64_t always_fits_bytes = std::uint64_t{64} << 20;

// The memory available when rows x columns values of `bytes_per_value`
// bytes each need more; none when they fit.
std::optional<std::uint64_t> memory_short_of(std::uint64_t rows, std::uint64_t columns,
                                             std::uint64_t bytes_per_value) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const bool overflows = rows != 0 && columns > most / rows;
    const std::uint64_t values = overflows ? most : rows * columns;
    if (!overflows && (values == 0 || bytes_per_value <= always_fits_bytes / values)) {
        return std::nullopt;
    }
    const std::uint64_t memory = available_memory();
    if (overflows || bytes_per_value > memory / values) {
        return memory;
    }
    return std::nullopt;
}

std::string gib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

}  // namespace

void set_copy_costs(const CopyCosts& costs) {
    current_copy_costs = costs;
}

const CopyCosts& copy_costs() {
    return current_copy_costs;
}

void check_result_fits(std::uint64_t rows, std::uint64_t columns, std::uint64_t bytes_per_value) {
    if (const std::optional<std::uint64_t> memory = memory_short_of(rows, columns, bytes_per_value)) {
        throw OverBudget("the result of " + std::to_string(rows) + " x " + std::to_string(columns) +
                         " entries needs more than the " + std::to_string(*memory) + " bytes of memory available");
    }
}

void check_dense_fits(const char* table, std::uint64_t entries, std::uint64_t bytes_per_value) {
    if (const std::optional<std::uint64_t> memory = memory_short_of(entries, 1, bytes_per_value)) {
        const double needed = static_cast<double>(entries) * static_cast<double>(bytes_per_value);
        throw OverBudget(std::string("the dense form of ") + table + " holds " + std::to_string(entries) +
                         " entries (about " + gib(needed) + "), more than the " +
                         gib(static_cast<double>(*memory)) +
                         " of memory available; model.save(path) writes the compact form instead");
    }
}

}  // namespace quillrank
