// The sparse kernels of the set-up: C = A·B row by row and the (conjugate)
// transpose. A row of C sums A's row against B's rows in increasing column
// order of A, so every entry's sum order is fixed by the operands alone and
// the product does not depend on the thread count.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/parallel.h"
#include "hierarchy.h"

namespace kelvarin::multigrid {

template <class M>
M conjugate(const M& v) {
    if constexpr (std::is_same_v<M, std::complex<double>>) return std::conj(v);
    else return v;
}

// C = A·B for a one-process A (columns are rows of B); with `base`, row i
// of C is base_i − scale[i]·(A·B)_i instead (the Jacobi step of a prolongator).
template <class M>
RowBlock<M> multiply(const RowBlock<M>& A, const RowBlock<M>& B, const Team& team, const RowBlock<M>* base = nullptr,
                     const M* scale = nullptr) {
    const index_t n = static_cast<index_t>(A.local_rows());
    struct Part {
        std::vector<std::int64_t> lengths, indices;
        std::vector<M> data;
    };
    std::vector<Part> parts(static_cast<std::size_t>(std::max(team.threads, 1)));
    InterruptCheck* check = interrupt_check();
    team.for_each_block(n, [&](Block blk, int t, int) {
        Part& part = parts[t];
        std::vector<std::int64_t> marker(static_cast<std::size_t>(B.cols), -1), row;
        std::vector<M> sum(static_cast<std::size_t>(B.cols)), first(base ? static_cast<std::size_t>(B.cols) : 0);
        part.lengths.reserve(static_cast<std::size_t>(blk.end - blk.begin));
        part.indices.reserve(static_cast<std::size_t>(blk.end - blk.begin) * 8);
        part.data.reserve(part.indices.capacity());
        in_pieces(blk.begin, blk.end, 4096, check, t == 0, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) {
                row.clear();
                if (base)
                    for (std::int64_t q = base->indptr[i]; q < base->indptr[i + 1]; ++q) {
                        const std::int64_t c = base->indices[q];
                        marker[c] = i;
                        sum[c] = M(0.0);
                        first[c] = base->data[q];
                        row.push_back(c);
                    }
                for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
                    const std::int64_t r = A.indices[k];
                    const M a = A.data[k];
                    for (std::int64_t q = B.indptr[r]; q < B.indptr[r + 1]; ++q) {
                        const std::int64_t c = B.indices[q];
                        if (marker[c] != i) {
                            marker[c] = i;
                            sum[c] = a * B.data[q];
                            if (base) first[c] = M(0.0);
                            row.push_back(c);
                        } else {
                            sum[c] += a * B.data[q];
                        }
                    }
                }
                std::sort(row.begin(), row.end());
                part.lengths.push_back(static_cast<std::int64_t>(row.size()));
                for (std::int64_t c : row) {
                    part.indices.push_back(c);
                    part.data.push_back(base ? first[c] - scale[i] * sum[c] : sum[c]);
                }
            }
        });
    });
    throw_if_interrupted(check);
    RowBlock<M> C;
    C.rows = A.rows;
    C.cols = B.cols;
    C.offsets = A.offsets;
    C.indptr.assign(1, 0);
    C.indptr.reserve(static_cast<std::size_t>(n) + 1);
    std::size_t total = 0;
    for (const Part& p : parts) total += p.indices.size();
    C.indices.reserve(total);
    C.data.reserve(total);
    for (Part& p : parts) {
        for (std::int64_t len : p.lengths) C.indptr.push_back(C.indptr.back() + len);
        C.indices.insert(C.indices.end(), p.indices.begin(), p.indices.end());
        C.data.insert(C.data.end(), p.data.begin(), p.data.end());
        p = Part{};
    }
    return C;
}

// Aᴴ (the transpose for real A) of a one-process matrix.
template <class M>
RowBlock<M> adjoint(const RowBlock<M>& A) {
    RowBlock<M> T;
    T.rows = A.cols;
    T.cols = A.rows;
    T.offsets = {0, A.cols};
    T.indptr.assign(static_cast<std::size_t>(A.cols) + 1, 0);
    for (std::int64_t k = 0; k < A.nnz(); ++k) ++T.indptr[A.indices[k] + 1];
    for (std::int64_t c = 0; c < A.cols; ++c) T.indptr[c + 1] += T.indptr[c];
    T.indices.resize(static_cast<std::size_t>(A.nnz()));
    T.data.resize(static_cast<std::size_t>(A.nnz()));
    std::vector<std::int64_t> next(T.indptr.begin(), T.indptr.end() - 1);
    // rows in increasing order: each column of Aᴴ comes out sorted
    for (std::int64_t i = 0; i < A.local_rows(); ++i)
        for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
            const std::int64_t at = next[A.indices[k]]++;
            T.indices[at] = i;
            T.data[at] = conjugate(A.data[k]);
        }
    return T;
}

}  // namespace kelvarin::multigrid
