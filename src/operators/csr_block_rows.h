// The row loop of a CSR product with several vectors at once,
// out_c[i] = Σ_{k in row i} data[k]·u_c[idx[k]] for c < count: each stored
// element is read once for all of them, and each column's row is still
// summed in storage order from zero, so every column gets the bits of its
// own single product (csr_rows.h).
#pragma once

#include <algorithm>

#include "../krylov/parallel.h"
#include "../krylov/scalar.h"

namespace kelvarin::detail {

// Columns summed side by side in one pass over the rows: their running sums
// stay in registers, and a wider block would spill them.
inline constexpr int csr_block_width = 8;

// Rows [begin, end) for columns u[0..count), count ≤ csr_block_width.
template <class M, class P, class T>
void csr_block_rows(index_t begin, index_t end, const P* __restrict ptr, const index_t* __restrict idx,
                    const M* __restrict data, int count, const T* const* u, T* const* out) {
    for (index_t i = begin; i < end; ++i) {
        T s[csr_block_width] = {};
        for (P k = ptr[i]; k < ptr[i + 1]; ++k) {
            const M a = data[k];
            const index_t j = idx[k];
            for (int c = 0; c < count; ++c) s[c] += mul(a, u[c][j]);
        }
        for (int c = 0; c < count; ++c) out[c][i] = s[c];
    }
}

}  // namespace kelvarin::detail
