// Worker threads for the passes over the samples. Every pass splits its work
// into pieces fixed by the sizes of the problem alone (column ranges whose
// columns keep their order of summation, or runs of row blocks merged in run
// order), so a result never depends on how many threads shared the pieces.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "stop.hpp"

namespace pca_core {

// A pass uses one thread per this many elements (a megabyte of doubles), so
// waking a thread costs little beside its share and its block buffers stay a
// small part of it; below it the pass runs on the calling thread alone.
constexpr std::size_t kElementsPerThread = std::size_t{1} << 17;

// The most threads a pass uses: the passes are bounded by memory bandwidth,
// which eight threads use up on this kind of machine, and every thread that
// calls the BLAS library costs that library a work buffer of its own.
constexpr std::size_t kMaxThreads = 8;

// The most threads a pass bounded by arithmetic rather than by memory uses.
constexpr std::size_t kMaxComputeThreads = 16;

// The cores this process may run on (its affinity mask where the system
// tells it), asked once: the answer comes from the file system.
std::size_t available_cores();

// The number of threads a pass of `elements` values may use, at most `limit`
// and at most `most` (kMaxComputeThreads for a pass bounded by arithmetic).
inline std::size_t pass_threads(std::size_t elements, std::size_t limit,
                                std::size_t most = kMaxThreads) {
    return std::max<std::size_t>(
        1, std::min({available_cores(), most, limit, elements / kElementsPerThread}));
}

// Runs job(worker) for worker = 1 … threads - 1 on other threads and
// job(0) on the calling thread, and returns when all have finished. The
// other threads come from a team that the process keeps once it has started
// it, asleep between passes (starting threads costs more than a small pass);
// while another call uses the team, this one starts threads of its own.
// `job` must not throw.
void run_on_team(std::size_t threads, const std::function<void(std::size_t)>& job);

// Runs body(worker) for worker = 0 … threads - 1, worker 0 on the calling
// thread. A failure in any worker is kept and rethrown once every worker has
// finished, so no worker outlives the call.
template <class Body>
void run_workers(std::size_t threads, const Body& body) {
    if (threads < 2) {
        body(std::size_t{0});
        return;
    }
    std::mutex failure_lock;
    std::exception_ptr failure;
    run_on_team(threads, [&](std::size_t worker) noexcept {
        try {
            body(worker);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            failure = failure ? failure : std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Between two pieces of work: the calling thread (worker 0) polls the stop
// request, the others only read it.
inline bool keep_going(StopRequest& stop, std::size_t worker) {
    return worker == 0 ? !stop.poll() : !stop.requested();
}

// Runs body(piece, worker) for every piece in [0, count), each once, the
// pieces handed out in order to `threads` workers as they come free. Throws
// `Stopped` after the workers joined when a stop was requested on the way.
template <class Body>
void for_each_piece(std::size_t count, std::size_t threads, StopRequest& stop, const Body& body) {
    std::atomic<std::size_t> next{0};
    run_workers(std::min(threads, std::max<std::size_t>(count, 1)), [&](std::size_t worker) {
        while (keep_going(stop, worker)) {
            const std::size_t piece = next.fetch_add(1, std::memory_order_relaxed);
            if (piece >= count) {
                return;
            }
            body(piece, worker);
        }
    });
    stop.throw_if_requested();
}

// Runs body(first, last, worker) over contiguous ranges of at least
// `min_range` columns covering [0, count); `elements` is the size of the
// whole pass, which decides whether threads pay off.
template <class Body>
void for_column_ranges(std::size_t count, std::size_t elements, std::size_t min_range,
                       const Body& body) {
    const std::size_t threads = pass_threads(elements, count / std::max<std::size_t>(min_range, 1));
    if (threads < 2) {
        body(std::size_t{0}, count, std::size_t{0});
        return;
    }
    const std::size_t step = (count + threads - 1) / threads;
    run_workers(threads, [&](std::size_t worker) {
        const std::size_t first = worker * step;
        if (first < count) {
            body(first, std::min(count, first + step), worker);
        }
    });
}

}  // namespace pca_core
