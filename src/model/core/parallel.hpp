// Column-parallel loops for the passes over the samples. Each column is
// handled by one thread from start to end, so every column sum keeps its
// order and the result does not depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pca_core {

// Below this many elements a pass runs on the calling thread alone.
constexpr std::size_t kParallelElements = std::size_t{1} << 20;

// Runs body(first, last) over contiguous ranges of at least `min_range`
// columns covering [0, count); `elements` is the size of the whole pass, which
// decides whether threads pay off.
template <class Body>
void for_column_ranges(std::size_t count, std::size_t elements, std::size_t min_range,
                       const Body& body) {
    // Asked once: the library reads it from the file system on every call.
    static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min({cores, std::size_t{8}, count / std::max<std::size_t>(min_range, 1)});
    if (threads < 2 || elements < kParallelElements) {
        body(std::size_t{0}, count);
        return;
    }
    // A failure in any range is kept and rethrown once every worker has
    // joined, so no thread outlives the pass.
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto run = [&](std::size_t first, std::size_t last) noexcept {
        try {
            body(first, last);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            failure = failure ? failure : std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    const std::size_t step = (count + threads - 1) / threads;
    for (std::size_t first = step; first < count; first += step) {
        const std::size_t last = std::min(count, first + step);
        try {
            workers.emplace_back(run, first, last);
        } catch (const std::system_error&) {
            run(first, last);  // no thread to be had: this range runs here
        }
    }
    run(std::size_t{0}, std::min(count, step));
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace pca_core
