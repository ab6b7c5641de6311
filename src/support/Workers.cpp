/*
 * Counts the cores the calling thread may be scheduled on, falling back to the hardware's count
 * and finally to 1.
 */
#include "support/Workers.h"

#include <sched.h>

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

}  // namespace quillrank
