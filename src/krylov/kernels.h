// Dense vector kernels shared by the solvers of both modules.
//
// Vectors are contiguous ranges of double or complex<double> (RealVector,
// ComplexVector, or a column of a Basis); every argument of one call has the
// solver's length n. dot and the triangular solve are serial and
// reproducible; the other O(n) loops fork one OpenMP team per call, each
// thread working on its own contiguous block (see parallel.h).
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <ranges>
#include <vector>

#include "parallel.h"
#include "scalar.h"

namespace kelvarin {

using RealVector = std::vector<double>;
using ComplexVector = std::vector<complex128>;

template <class R>
concept Vector = std::ranges::contiguous_range<R>;

template <Vector R>
using scalar_of = std::remove_cvref_t<std::ranges::range_value_t<R>>;

template <Vector R>
inline index_t length(const R& v) noexcept {
    return static_cast<index_t>(std::ranges::size(v));
}

// Σ conj(x[k])·y[k], one running sum in index order.
template <Vector X, Vector Y>
scalar_of<X> dot(const X& x, const Y& y) {
    const auto* px = std::ranges::data(x);
    const auto* py = std::ranges::data(y);
    const index_t n = length(x);
    scalar_of<X> s{};
    for (index_t k = 0; k < n; ++k) s += mul(conj(px[k]), py[k]);
    return s;
}

// A plain sum of squares that overflowed to inf or fell below the normal
// range has lost the norm (or all its digits); every sum in the normal range
// is kept as it is, bit for bit.
inline bool needs_scaling(double sum_of_squares) noexcept {
    return sum_of_squares == std::numeric_limits<double>::infinity() ||
           sum_of_squares < std::numeric_limits<double>::min();
}

// The largest |re| or |im| of v[0..n); NaN if any element is NaN.
template <class T>
double largest_part(const T* v, index_t n) noexcept {
    double big = 0.0;
    for (index_t k = 0; k < n; ++k) {
        for (double part : parts(v[k])) {
            const double a = std::fabs(part);
            if (std::isnan(a)) return a;
            big = std::max(big, a);
        }
    }
    return big;
}

// ‖v‖ by the two-pass safe method: the largest modulus, then the sum of
// squares of the elements scaled by it, so that no square over- or
// underflows. Serial: only the rare sums that left the normal range get here.
template <class T>
double scaled_norm2(const T* v, index_t n) noexcept {
    const double big = largest_part(v, n);
    if (big == 0.0 || !std::isfinite(big)) return big;  // zero, or an inf or NaN element
    double s = 0.0;
    for (index_t k = 0; k < n; ++k)
        for (double part : parts(v[k])) {
            const double q = part / big;
            s += q * q;
        }
    return big * std::sqrt(s);
}

// True when no element of v[0..n) is inf or NaN.
template <class T>
bool all_finite(const T* v, index_t n) noexcept {
    for (index_t k = 0; k < n; ++k)
        for (double part : parts(v[k]))
            if (!std::isfinite(part)) return false;
    return true;
}

// One partial sum per thread, each on its own cache line so that the threads
// of a team do not write to one line.
struct alignas(64) PartialSum {
    double value;
};

// √(Σ |x[k]|²). Each thread sums its block in index order; the partial sums
// are then added in thread order, so a norm does not change from run to run
// at a given thread count. Teams of up to 64 threads keep their partial sums
// on the stack.
template <Vector X>
double norm2(const X& x) {
    const auto* px = std::ranges::data(x);
    const index_t n = length(x);
    constexpr int on_stack = 64;
    PartialSum local[on_stack];
    std::vector<PartialSum> heap;
    PartialSum* partial = local;
    const int most = omp_get_max_threads();
    if (most > on_stack) {
        heap.resize(static_cast<std::size_t>(most));
        partial = heap.data();
    }
    int teams = 1;
    for_each_block(n, [&](Block blk, int t, int nt) {
        double s = 0.0;
        for (index_t k = blk.begin; k < blk.end; ++k) s += abs2(px[k]);
        partial[t].value = s;
        if (t == 0) teams = nt;
    });
    double total = 0.0;
    for (int t = 0; t < teams; ++t) total += partial[t].value;
    if (needs_scaling(total)) return scaled_norm2(px, n);
    return std::sqrt(total);
}

// dst ← src·alpha: a copy and a scale in one pass, with the same values.
template <Vector S, Vector D, class Tm = ForkedTeam>
void scaled_copy(scalar_of<S> alpha, const S& src, D&& dst, const Tm& team = {}) {
    const auto* ps = std::ranges::data(src);
    auto* pd = std::ranges::data(dst);
    team.for_each_block(length(src), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) pd[k] = mul(ps[k], alpha);
    });
}

// x ← x·alpha.
template <Vector X, class Tm = ForkedTeam>
void scale(scalar_of<X> alpha, X&& x, const Tm& team = {}) {
    auto* px = std::ranges::data(x);
    team.for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) px[k] = mul(px[k], alpha);
    });
}

// y ← x·alpha + y.
template <Vector X, Vector Y, class Tm = ForkedTeam>
void axpy(scalar_of<X> alpha, const X& x, Y&& y, const Tm& team = {}) {
    const auto* px = std::ranges::data(x);
    auto* py = std::ranges::data(y);
    team.for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) py[k] = mul(px[k], alpha) + py[k];
    });
}

// y ← x + beta·y (the short recurrences' direction update, one pass).
template <Vector X, Vector Y, class Tm = ForkedTeam>
void xpay(scalar_of<X> beta, const X& x, Y&& y, const Tm& team = {}) {
    const auto* px = std::ranges::data(x);
    auto* py = std::ranges::data(y);
    team.for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) py[k] = px[k] + mul(py[k], beta);
    });
}

// out ← x·alpha + y, one pass where a copy and an axpy take two.
template <Vector X, Vector Y, Vector O, class Tm = ForkedTeam>
void waxpy(scalar_of<X> alpha, const X& x, const Y& y, O&& out, const Tm& team = {}) {
    const auto* px = std::ranges::data(x);
    const auto* py = std::ranges::data(y);
    auto* po = std::ranges::data(out);
    team.for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) po[k] = mul(px[k], alpha) + py[k];
    });
}

// out ← x − y.
template <Vector X, Vector Y, Vector O, class Tm = ForkedTeam>
void difference(const X& x, const Y& y, O&& out, const Tm& team = {}) {
    const auto* px = std::ranges::data(x);
    const auto* py = std::ranges::data(y);
    auto* po = std::ranges::data(out);
    team.for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) po[k] = px[k] - py[k];
    });
}

// dst ← src, serial. An empty vector may have no storage at all, and memcpy
// must not be given a null pointer even for zero bytes.
template <Vector S, Vector D>
void copy(const S& src, D&& dst) {
    const std::size_t count = std::ranges::size(src);
    if (count == 0) return;
    std::memcpy(std::ranges::data(dst), std::ranges::data(src), count * sizeof(scalar_of<S>));
}

// Solves R·y = g[0..k] with the upper triangle of the column-major H
// (H(i, j) at j·ld + i) by back-substitution. No test for a zero diagonal:
// the solvers only call it with pivots they have checked.
template <class T>
std::vector<T> back_substitute(index_t k, index_t ld, const T* H, const T* g) {
    std::vector<T> y(g, g + (k + 1));
    for (index_t i = k; i >= 0; --i) {
        y[i] = y[i] / H[static_cast<std::ptrdiff_t>(i) * ld + i];
        for (index_t q = 0; q < i; ++q)
            y[q] = y[q] - mul(H[static_cast<std::ptrdiff_t>(i) * ld + q], y[i]);
    }
    return y;
}

// Elements per inner block of the solution update: x stays in L1 while the
// columns stream past, and each element still adds its terms in column order.
inline constexpr index_t update_block = 256;

// Columns per pass of the update: more columns streamed side by side than the
// memory system follows well cost more than the extra passes over x.
inline constexpr index_t update_columns = 8;

// x[e] ← x[e] + Σ_{i=0..k} W[i][e]·y[i] in increasing i for every element,
// where W[i] are column pointers. Also adds the same terms into dx when dx is
// not null (the LGMRES correction). The columns go in groups of
// update_columns, each group one pass over x; an element's terms are added
// in the same order whatever the grouping.
template <class T, class Tm = ForkedTeam>
void add_combination(index_t n, index_t k, const T* const* W, const T* y, T* x, T* dx,
                     const Tm& team = {}) {
    team.for_each_block(n, [&](Block blk, int, int) {
        T acc[update_block];
        T part[update_block];
        for (index_t g = 0; g <= k; g += update_columns) {
            const index_t last = std::min(k, g + update_columns - 1);
            for (index_t e0 = blk.begin; e0 < blk.end; e0 += update_block) {
                const index_t len = std::min(update_block, blk.end - e0);
                for (index_t e = 0; e < len; ++e) acc[e] = x[e0 + e];
                if (dx)
                    for (index_t e = 0; e < len; ++e) part[e] = dx[e0 + e];
                for (index_t i = g; i <= last; ++i) {
                    const T* wi = W[i] + e0;
                    const T yi = y[i];
                    for (index_t e = 0; e < len; ++e) acc[e] = mul(wi[e], yi) + acc[e];
                    if (dx)
                        for (index_t e = 0; e < len; ++e) part[e] = part[e] + mul(wi[e], yi);
                }
                for (index_t e = 0; e < len; ++e) x[e0 + e] = acc[e];
                if (dx)
                    for (index_t e = 0; e < len; ++e) dx[e0 + e] = part[e];
            }
        }
    });
}

}  // namespace kelvarin

