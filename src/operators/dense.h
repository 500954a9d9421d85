// A dense n×n matrix applied natively: out = A·u, A in row-major order.
//
// Each element of out is one row's dot product, computed by one thread with
// eight accumulators in a fixed order, so the result does not depend on the
// number of threads. The matrix may be real while the vectors are complex.
#pragma once

#include <cstdint>

#include "../krylov/kernels.h"
#include "../krylov/reproducible.h"

namespace kelvarin {

namespace detail {

// Σ_j a[j]·u[j] over one row: the eight-lane loop of the reproducible dot for
// real rows, four lanes for complex ones.
inline double row_dot(const double* a, const double* u, index_t n) { return block_dot(a, u, n); }

template <class M>
complex128 row_dot(const M* a, const complex128* u, index_t n) {
    double re[4] = {}, im[4] = {};
    index_t k = 0;
    for (; k + 4 <= n; k += 4)
        for (int l = 0; l < 4; ++l) {
            const complex128 p = mul(a[k + l], u[k + l]);
            re[l] += p.real();
            im[l] += p.imag();
        }
    for (int l = 0; k < n; ++k, ++l) {
        const complex128 p = mul(a[k], u[k]);
        re[l] += p.real();
        im[l] += p.imag();
    }
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

}  // namespace detail

// M is the matrix's scalar (double or complex128), T the vectors'.
template <class M, class T>
struct DenseOperator {
    const M* a;  // n·n elements, row i at a + i·n; owned by the caller
    index_t n;
    Team team;

    DenseOperator(const M* matrix, index_t size, int requested_threads)
        : a(matrix), n(size), team(team_for<M>(static_cast<index_t>(std::min<std::int64_t>(
                                       std::int64_t{size} * size, std::int64_t{1} << 30)),
                                   requested_threads)) {}

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const T* pu = std::ranges::data(u);
        T* po = std::ranges::data(out);
        team.for_each_block(n, [&](Block rows, int, int) {
            for (index_t i = rows.begin; i < rows.end; ++i)
                po[i] = detail::row_dot(a + static_cast<std::ptrdiff_t>(i) * n, pu, n);
        });
    }

    // out[c] = A·u[c] for c < count: each row read from memory once and
    // reused from cache for every column; each column's bits are those of apply.
    void apply_block(int count, const T* const* u, T* const* out) const {
        team.for_each_block(n, [&](Block rows, int, int) {
            for (index_t i = rows.begin; i < rows.end; ++i) {
                const M* row = a + static_cast<std::ptrdiff_t>(i) * n;
                for (int c = 0; c < count; ++c) out[c][i] = detail::row_dot(row, u[c], n);
            }
        });
    }
};

}  // namespace kelvarin
