// The adjoint of a CSR matrix, Aᴴ, as a CSR matrix of its own: the
// conjugate transpose formed natively once per solve, then applied by the
// same row kernel as A.
//
// A scatter of A's rows would need atomics or per-thread copies of the
// result to run on threads, and its sums would depend on how the rows were
// split; the transpose keeps every element of Aᴴ·u a sum over A's rows in
// increasing row order, the same bits at every thread count. It costs the
// matrix's storage once more for the solve.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../krylov/interrupt.h"
#include "csr.h"

namespace kelvarin {

// Aᴴ of an n×n CSR operator: its structure and its conjugated values (which
// the returned operator reads and `values` owns).
template <class M, class P, class T>
CsrOperator<M, P, T> csr_adjoint(const CsrOperator<M, P, T>& A, std::shared_ptr<std::vector<M>>& values,
                                 int requested_threads) {
    const CsrStructure<P>& s = *A.structure;
    const index_t n = s.rows();
    const std::int64_t nnz = s.stored();
    // row j of Aᴴ holds column j of A: count, then place in row order
    std::vector<std::int64_t> ptr(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t k = 0; k < nnz; ++k) ++ptr[static_cast<std::size_t>(s.indices()[k]) + 1];
    for (index_t j = 0; j < n; ++j) ptr[j + 1] += ptr[j];
    std::vector<std::int64_t> next(ptr.begin(), ptr.end() - 1);
    std::vector<std::int64_t> idx(static_cast<std::size_t>(nnz));
    values = std::make_shared<std::vector<M>>(static_cast<std::size_t>(nnz));
    for (index_t i = 0; i < n; ++i) {
        for (std::int64_t k = s.indptr()[i]; k < s.indptr()[i + 1]; ++k) {
            const std::int64_t at = next[s.indices()[k]]++;
            idx[at] = i;
            (*values)[at] = conj(A.data[k]);
        }
        if (i % interrupt_grain == 0) interruption_point();
    }
    auto structure = std::make_shared<const CsrStructure<P>>(ptr.data(), idx.data(), n, nnz);
    return CsrOperator<M, P, T>(std::move(structure), values->data(), requested_threads);
}

}  // namespace kelvarin
