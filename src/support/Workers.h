#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quillrank {

// The number of cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// Calls work(i) for every i in [0, count) on up to `threads` threads, the
// calling one included; each i runs exactly once, so results written by
// index do not depend on the thread count. An exception stops the threads
// from starting new items; every item below it was started and runs to its
// end, so the exception of the lowest item that threw is rethrown here: the
// one a single thread would meet first, whatever the threads' timing.
template <class Work>
void run_on_threads(std::size_t count, std::uint64_t threads, Work&& work) {
    if (threads > count) {
        threads = count;
    }
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::size_t failed_item = count;
    std::mutex failure_lock;
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_lock);
                if (i < failed_item) {
                    failed_item = i;
                    failure = std::current_exception();
                }
                next = count;
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        // Reserved first: a vector that failed to grow would leave a started
        // thread unjoined, which ends the process.
        helpers.reserve(threads - 1);
        for (std::uint64_t t = 1; t < threads; ++t) {
            helpers.emplace_back(worker);
        }
    } catch (const std::system_error&) {
        // no more threads to be had: the ones started and this one do the work
    } catch (const std::bad_alloc&) {
        // no memory for another thread: likewise
    }
    worker();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quillrank
