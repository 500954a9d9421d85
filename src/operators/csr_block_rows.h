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

// Rows [begin, end) for the W columns u[0..W): W a constant, so that the
// sums live in registers and the column loop unrolls.
template <int W, class M, class P, class T>
void csr_block_rows_of(index_t begin, index_t end, const P* __restrict ptr, const index_t* __restrict idx,
                       const M* __restrict data, const T* const* u, T* const* out) {
    const T* col[W];
    for (int c = 0; c < W; ++c) col[c] = u[c];
    for (index_t i = begin; i < end; ++i) {
        T s[W] = {};
        for (P k = ptr[i]; k < ptr[i + 1]; ++k) {
            const M a = data[k];
            const index_t j = idx[k];
            for (int c = 0; c < W; ++c) s[c] += mul(a, col[c][j]);
        }
        for (int c = 0; c < W; ++c) out[c][i] = s[c];
    }
}

// Rows [begin, end) for columns u[0..count), 2 ≤ count ≤ csr_block_width
// (one column takes the single product's own loops).
template <class M, class P, class T>
void csr_block_rows(index_t begin, index_t end, const P* ptr, const index_t* idx, const M* data, int count,
                    const T* const* u, T* const* out) {
    switch (count) {
        case 2: return csr_block_rows_of<2>(begin, end, ptr, idx, data, u, out);
        case 3: return csr_block_rows_of<3>(begin, end, ptr, idx, data, u, out);
        case 4: return csr_block_rows_of<4>(begin, end, ptr, idx, data, u, out);
        case 5: return csr_block_rows_of<5>(begin, end, ptr, idx, data, u, out);
        case 6: return csr_block_rows_of<6>(begin, end, ptr, idx, data, u, out);
        case 7: return csr_block_rows_of<7>(begin, end, ptr, idx, data, u, out);
        default: return csr_block_rows_of<8>(begin, end, ptr, idx, data, u, out);
    }
}

}  // namespace kelvarin::detail
