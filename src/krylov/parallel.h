// Fork-safe OpenMP loops for the vector kernels.
//
// Every parallel kernel forks one OpenMP team and splits [0, n) into one
// contiguous block per thread, exactly as `schedule(static)` without a chunk
// size does. The kernels receive their block and do their own inner loop, so
// they can keep per-element operation order while still vectorising.
//
// libgomp never recovers in a child created by fork() once the parent has run
// a parallel region: the child's first region waits forever for threads that
// do not exist there. A pthread_atfork child handler therefore switches the
// kernels of that process to plain loops over the whole range, the same work
// a team of one thread does.
#pragma once

#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace kelvarin {

// Lengths, indices and counters of the solvers are 32-bit signed.
using index_t = std::int32_t;

namespace detail {

inline std::atomic<bool> in_forked_child{false};

inline void mark_forked_child() noexcept {
    in_forked_child.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any solve can fork a team.
inline const bool fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0;

}  // namespace detail

// True in a process forked from one that may have started OpenMP threads.
inline bool openmp_unusable() noexcept {
    return detail::in_forked_child.load(std::memory_order_relaxed);
}

// The block [begin, end) that static scheduling gives thread t of nt.
struct Block {
    index_t begin;
    index_t end;
};

inline Block static_block(index_t n, int t, int nt) noexcept {
    const index_t q = n / nt;
    const index_t r = n % nt;
    const index_t begin = t < r ? t * (q + 1) : t * q + r;
    return {begin, begin + (t < r ? q + 1 : q)};
}

// Runs body(block, t, nt) on every thread of one team; always forks the team,
// whatever n is, except in a forked child, where the calling thread takes
// the whole range as a team of one.
template <class Body>
inline void for_each_block(index_t n, Body&& body) {
    if (openmp_unusable()) {
        body(Block{0, n}, 0, 1);
        return;
    }
#pragma omp parallel
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
        body(static_block(n, t, nt), t, nt);
    }
}

// How a vector kernel runs its loop over [0, n):
//   ForkedTeam — forks the runtime's default team on every call (the kernels
//                of the _kelvarin module);
//   Team       — a team of a given size, chosen by the caller from the work;
//                a team of one runs on the calling thread without a region.
struct ForkedTeam {
    template <class Body>
    void for_each_block(index_t n, Body&& body) const {
        kelvarin::for_each_block(n, body);
    }
};

struct Team {
    int threads = 1;

    bool serial() const noexcept { return threads <= 1 || openmp_unusable(); }

    template <class Body>
    void for_each_block(index_t n, Body&& body) const {
        if (serial()) {
            body(Block{0, n}, 0, 1);
            return;
        }
#pragma omp parallel num_threads(threads)
        {
            const int t = omp_get_thread_num();
            const int nt = omp_get_num_threads();
            body(static_block(n, t, nt), t, nt);
        }
    }

    // body(t, nt, barrier) once per thread of one region, barrier() being
    // the team's barrier (nothing for a team of one).
    template <class Body>
    void run(Body&& body) const {
        if (serial()) {
            body(0, 1, [] {});
            return;
        }
#pragma omp parallel num_threads(threads)
        {
            body(omp_get_thread_num(), omp_get_num_threads(), [] {
#pragma omp barrier
            });
        }
    }
};

}  // namespace kelvarin
