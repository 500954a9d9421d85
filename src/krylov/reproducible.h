// Vector kernels whose results do not depend on the number of threads.
//
// A reduction (a dot product, a norm) is formed over fixed blocks of
// `reduction_block` elements: inside a block eight accumulators take the
// elements in turn and are added in a fixed pairwise order; the block sums
// are then combined by a fixed pairwise tree over the block index. Threads
// only decide who computes which block, never the order of any addition, so
// every thread count gives the same bits, and the eight independent sums keep
// the loop from waiting on the latency of one running sum.
//
// The team is sized from the work: vectors too short for threads to pay for
// their start-up run on the calling thread without a parallel region, and a
// whole modified Gram–Schmidt sweep runs in one region with one barrier per
// basis vector instead of two regions per vector.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kernels.h"
#include "parallel.h"
#include "scalar.h"
#include "true_residual.h"

namespace kelvarin {

inline constexpr index_t reduction_block = 1024;

// Doubles of streamed work per thread of a team. A region and a barrier
// cost a few microseconds on an idle machine, but a thread descheduled on a
// shared one stalls every barrier of the team: measured over n = 1e3 … 1e6,
// 2^17 (1 MiB per thread) picks a team within 12% of the best one at every
// n, where 2^15 was up to 7× slower than the best (bench/linear.py).
inline constexpr std::int64_t work_per_thread = std::int64_t{1} << 17;

// The most threads a team takes unless told: the runtime's limit when the
// user set one (OMP_NUM_THREADS, or threadpoolctl, which lowers it), else two
// fewer than the processors, because on a shared machine a team of every
// processor loses a thread to other work at every barrier.
inline int default_team_limit() {
    const int limit = omp_get_max_threads();
    if (std::getenv("OMP_NUM_THREADS") != nullptr || limit < omp_get_num_procs()) return limit;
    return std::max(1, std::min(limit, omp_get_num_procs() - 2));
}

// The team for kernels over vectors of n scalars of type T: `requested`
// threads when given (> 0), else one per work_per_thread doubles, at most
// default_team_limit().
template <class T>
Team team_for(index_t n, int requested) {
    if (requested > 0) return Team{requested};
    const std::int64_t doubles = std::int64_t{n} * (is_complex_v<T> ? 2 : 1);
    const std::int64_t wanted = std::max<std::int64_t>(1, doubles / work_per_thread);
    return Team{static_cast<int>(std::min<std::int64_t>(wanted, default_team_limit()))};
}

namespace detail {

inline index_t block_count(index_t n) { return (n + reduction_block - 1) / reduction_block; }

// The blocks [begin, end) of thread t of nt.
inline Block blocks_of(index_t nb, int t, int nt) { return static_block(nb, t, nt); }

// Σ conj(x[k])·y[k] over one block, eight lanes added pairwise.
inline double block_dot(const double* x, const double* y, index_t len) {
    double acc[8] = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += x[k + l] * y[k + l];
    for (int l = 0; k < len; ++k, ++l) acc[l] += x[k] * y[k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

inline complex128 block_dot(const complex128* x, const complex128* y, index_t len) {
    double re[4] = {}, im[4] = {};
    index_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (int l = 0; l < 4; ++l) {
            const complex128 a = x[k + l], b = y[k + l];
            re[l] += a.real() * b.real() + a.imag() * b.imag();
            im[l] += a.real() * b.imag() - a.imag() * b.real();
        }
    for (int l = 0; k < len; ++k, ++l) {
        const complex128 a = x[k], b = y[k];
        re[l] += a.real() * b.real() + a.imag() * b.imag();
        im[l] += a.real() * b.imag() - a.imag() * b.real();
    }
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

// Σ |x[k]|² over one block.
template <class T>
double block_abs2(const T* x, index_t len) {
    const auto* d = reinterpret_cast<const double*>(x);
    return block_dot(d, d, len * (is_complex_v<T> ? 2 : 1));
}

// The sum of p[0..count) by a fixed pairwise tree.
template <class T>
T pairwise_sum(const T* p, index_t count) {
    if (count <= 8) {
        T s{};
        for (index_t i = 0; i < count; ++i) s += p[i];
        return s;
    }
    const index_t half = count / 2;
    return pairwise_sum(p, half) + pairwise_sum(p + half, count - half);
}

// Partial sums of the calling thread's solves, reused from call to call;
// `slot` keeps buffers that are used together apart.
template <class T, int slot = 0>
std::vector<T>& scratch(std::size_t size) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

}  // namespace detail

// The kernel set of the kelvarin package's solvers: reproducible reductions
// and a team sized once per solve from the vector length.
template <class T>
struct ReproducibleKernels {
    Team team;

    ReproducibleKernels(index_t n, int requested_threads) : team(team_for<T>(n, requested_threads)) {}

    int threads() const { return team.serial() ? 1 : team.threads; }

    // the length of the whole vector of which this process holds n elements
    index_t size(index_t n) const { return n; }
    bool all_zero(std::span<const T> v) const { return kelvarin::all_zero<T>(v); }
    bool all_finite(std::span<const T> v) const {
        return kelvarin::all_finite(v.data(), length(v));
    }

    // Σ conj(x[k])·y[k].
    T dot(const T* x, const T* y, index_t n) const {
        const index_t nb = detail::block_count(n);
        auto& partial = detail::scratch<T>(static_cast<std::size_t>(nb));
        team.run([&](int t, int nt, auto&&) {
            const Block mine = detail::blocks_of(nb, t, nt);
            for (index_t b = mine.begin; b < mine.end; ++b) {
                const index_t off = b * reduction_block;
                partial[b] = detail::block_dot(x + off, y + off, std::min(reduction_block, n - off));
            }
        });
        return detail::pairwise_sum(partial.data(), nb);
    }

    // ‖x‖, redone with scaling when the sum of squares leaves the normal range.
    double norm2(const T* x, index_t n) const {
        const index_t nb = detail::block_count(n);
        auto& partial = detail::scratch<double>(static_cast<std::size_t>(nb));
        team.run([&](int t, int nt, auto&&) {
            const Block mine = detail::blocks_of(nb, t, nt);
            for (index_t b = mine.begin; b < mine.end; ++b) {
                const index_t off = b * reduction_block;
                partial[b] = detail::block_abs2(x + off, std::min(reduction_block, n - off));
            }
        });
        const double total = detail::pairwise_sum(partial.data(), nb);
        return needs_scaling(total) ? scaled_norm2(x, n) : std::sqrt(total);
    }

    template <Vector X>
    double norm2(const X& x) const {
        return norm2(std::ranges::data(x), length(x));
    }

    // Modified Gram–Schmidt of w against V[0..j] in one parallel region:
    // h[i] = V[i]ᴴw with the w already updated for the earlier columns, then
    // w ← w − h[i]·V[i]. Each thread sweeps its own blocks, fusing the update
    // by V[i] with the partial dot product against V[i+1] while the block is
    // in cache; one barrier per column makes the partial sums complete, and
    // every thread combines them in the same order. Returns ‖w‖ afterwards.
    template <class Basis, Vector W>
    double orthogonalise(const Basis& V, index_t j, W& w, T* h) const {
        T* pw = std::ranges::data(w);
        const index_t n = length(w);
        const index_t nb = detail::block_count(n);
        // two buffers of dot partials, alternating with the column, and the
        // squares of the final w
        auto& dots = detail::scratch<T>(2 * static_cast<std::size_t>(nb));
        auto& squares = detail::scratch<double, 1>(static_cast<std::size_t>(nb));
        team.run([&](int t, int nt, auto&& barrier) {
            const Block mine = detail::blocks_of(nb, t, nt);
            auto length_of = [&](index_t b) { return std::min(reduction_block, n - b * reduction_block); };
            for (index_t b = mine.begin; b < mine.end; ++b)
                dots[b] = detail::block_dot(V.column(0) + b * reduction_block, pw + b * reduction_block,
                                            length_of(b));
            for (index_t i = 0; i <= j; ++i) {
                barrier();
                T* current = dots.data() + (i % 2) * nb;
                T* next = dots.data() + ((i + 1) % 2) * nb;
                const T hi = detail::pairwise_sum(current, nb);
                if (t == 0) h[i] = hi;
                const T* vi = V.column(i);
                for (index_t b = mine.begin; b < mine.end; ++b) {
                    const index_t off = b * reduction_block, len = length_of(b);
                    T* wb = pw + off;
                    const T* vb = vi + off;
                    for (index_t k = 0; k < len; ++k) wb[k] = mul(vb[k], -hi) + wb[k];
                    if (i < j) next[b] = detail::block_dot(V.column(i + 1) + off, wb, len);
                    else squares[b] = detail::block_abs2(wb, len);
                }
            }
        });
        const double total = detail::pairwise_sum(squares.data(), nb);
        return needs_scaling(total) ? scaled_norm2(pw, n) : std::sqrt(total);
    }

    template <Vector S, Vector D>
    void scaled_copy(T alpha, const S& src, D&& dst) const {
        kelvarin::scaled_copy(alpha, src, dst, team);
    }
    template <Vector X, Vector Y>
    void axpy(T alpha, const X& x, Y&& y) const {
        kelvarin::axpy(alpha, x, y, team);
    }
    template <Vector X>
    void scale(T alpha, X&& x) const {
        kelvarin::scale(alpha, x, team);
    }
    // out ← x − y
    template <Vector X, Vector Y, Vector O>
    void difference(const X& x, const Y& y, O&& out) const {
        kelvarin::difference(x, y, out, team);
    }
    // dst ← src
    template <Vector S, Vector D>
    void copy(const S& src, D&& dst) const {
        const T* ps = std::ranges::data(src);
        T* pd = std::ranges::data(dst);
        team.for_each_block(length(src), [&](Block blk, int, int) {
            std::copy(ps + blk.begin, ps + blk.end, pd + blk.begin);
        });
    }
    // x ← x + Σ_{i≤k} y[i]·W[i] (and dx ← dx + the same when dx is given)
    void add_combination(index_t n, index_t k, const T* const* W, const T* y, T* x,
                         T* dx = nullptr) const {
        kelvarin::add_combination<T>(n, k, W, y, x, dx, team);
    }
};

}  // namespace kelvarin
