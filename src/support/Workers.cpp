#include "support/Workers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace quillrank {

unsigned available_cores() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        const int count = CPU_COUNT(&cores);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

namespace {

class ResultTooLarge : public std::bad_alloc {
public:
    explicit ResultTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The memory the system could hand out now without swapping (the kernel's
// own estimate), else the physical memory.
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

}  // namespace

// Results up to this size are never refused. Reading the kernel's estimate
// opens a file, and two threads that each ask for a small top-k in a loop
// would contend in the kernel on the process's file table every call; a
// machine short of this much memory fails the allocation itself anyway.
constexpr std::uint64_t always_fits_bytes = std::uint64_t{64} << 20;

void check_result_fits(std::uint64_t rows, std::uint64_t columns, std::uint64_t bytes_per_entry) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const bool overflows = rows != 0 && columns > most / rows;
    const std::uint64_t entries = overflows ? most : rows * columns;
    if (!overflows && (entries == 0 || bytes_per_entry <= always_fits_bytes / entries)) {
        return;
    }
    const std::uint64_t memory = available_memory();
    const bool too_large = overflows || bytes_per_entry > memory / entries;
    if (too_large) {
        throw ResultTooLarge("the result of " + std::to_string(rows) + " x " + std::to_string(columns) +
                             " entries needs more than the " + std::to_string(memory) +
                             " bytes of memory available");
    }
}

}  // namespace quillrank
