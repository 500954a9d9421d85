// The adjoint of a dense n×n matrix applied natively: out = Aᴴ·u, A in
// row-major order, without forming Aᴴ.
//
// Each thread owns a block of columns of A (elements of out) and streams the
// rows past them, so that every element of out adds its terms in row order
// whatever the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../krylov/kernels.h"
#include "../krylov/reproducible.h"

namespace kelvarin {

// M is the matrix's scalar (double or complex128), T the vectors'.
template <class M, class T>
struct DenseAdjointOperator {
    const M* a;  // n·n elements, row i at a + i·n; owned by the caller
    index_t n;
    Team team;

    DenseAdjointOperator(const M* matrix, index_t size, int requested_threads)
        : a(matrix), n(size), team(team_for<M>(static_cast<index_t>(std::min<std::int64_t>(
                                       std::int64_t{size} * size, std::int64_t{1} << 30)),
                                   requested_threads)) {}

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const T* pu = std::ranges::data(u);
        T* po = std::ranges::data(out);
        team.for_each_block(n, [&](Block cols, int, int) {
            // out[j] = Σ_i conj(a[i][j])·u[i], a column block at a time in L1
            constexpr index_t width = 256;
            for (index_t j0 = cols.begin; j0 < cols.end; j0 += width) {
                const index_t j1 = std::min(cols.end, j0 + width);
                T acc[width];
                std::fill(acc, acc + (j1 - j0), T(0.0));
                for (index_t i = 0; i < n; ++i) {
                    const M* row = a + static_cast<std::ptrdiff_t>(i) * n;
                    const T ui = pu[i];
                    for (index_t j = j0; j < j1; ++j) acc[j - j0] = acc[j - j0] + mul(conj(row[j]), ui);
                }
                std::copy(acc, acc + (j1 - j0), po + j0);
            }
        });
    }
};

}  // namespace kelvarin
