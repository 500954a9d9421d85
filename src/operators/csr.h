// A sparse matrix in compressed sparse row form applied natively:
// out[i] = Σ_{k in row i} data[k]·u[indices[k]], with 32- or 64-bit indices.
//
// The rows are split between threads by their number of non-zeros, once, when
// the operator is made; each row is summed by one thread in storage order, so
// the result does not depend on the number of threads. The structure is
// checked once as well: an index outside [0, n) or a decreasing row pointer
// is an error, never an out-of-bounds read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../krylov/kernels.h"
#include "../krylov/reproducible.h"

namespace kelvarin {

template <class M, class I, class T>
struct CsrOperator {
    const I* indptr;   // n + 1 row offsets
    const I* indices;  // column of each stored element
    const M* data;     // stored elements
    index_t n;
    Team team;
    std::vector<index_t> splits;  // thread t takes rows [splits[t], splits[t+1])

    CsrOperator(const I* ptr, const I* idx, const M* values, index_t rows, std::int64_t stored,
                int requested_threads)
        : indptr(ptr), indices(idx), data(values), n(rows) {
        if (indptr[0] < 0) throw std::invalid_argument("CSR row pointer must start at 0 or above");
        for (index_t i = 0; i < n; ++i)
            if (indptr[i + 1] < indptr[i])
                throw std::invalid_argument("CSR row pointers must not decrease");
        if (static_cast<std::int64_t>(indptr[n]) > stored)
            throw std::invalid_argument("CSR row pointers reach past the stored elements");
        for (std::int64_t k = indptr[0]; k < static_cast<std::int64_t>(indptr[n]); ++k)
            if (indices[k] < 0 || static_cast<std::int64_t>(indices[k]) >= n)
                throw std::invalid_argument("CSR column index out of range");
        // the team of the solver's vector kernels: sized from the vector
        // length, so that a product never asks for more threads than the
        // rest of the step
        const std::int64_t nnz = static_cast<std::int64_t>(indptr[n]) - indptr[0];
        team = team_for<M>(n, requested_threads);
        const int nt = team.serial() ? 1 : team.threads;
        splits.assign(static_cast<std::size_t>(nt) + 1, n);
        splits[0] = 0;
        for (int t = 1; t < nt; ++t) {
            const auto target = static_cast<I>(indptr[0] + nnz * t / nt);
            splits[t] = static_cast<index_t>(std::lower_bound(indptr, indptr + n + 1, target) - indptr);
            splits[t] = std::min(splits[t], n);
        }
    }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const T* pu = std::ranges::data(u);
        T* po = std::ranges::data(out);
        const int nt = static_cast<int>(splits.size()) - 1;
        // Four rows side by side: four independent chains of additions, where
        // one row alone waits on the latency of each; every row still adds
        // its elements in storage order.
        auto row = [&](index_t i) {
            T s{};
            for (I k = indptr[i]; k < indptr[i + 1]; ++k) s += mul(data[k], pu[indices[k]]);
            po[i] = s;
        };
        auto rows = [&](index_t begin, index_t end) {
            index_t i = begin;
            for (; i + 4 <= end; i += 4) {
                T s[4] = {};
                I k[4], stop[4];
                for (int r = 0; r < 4; ++r) {
                    k[r] = indptr[i + r];
                    stop[r] = indptr[i + r + 1];
                }
                while (k[0] < stop[0] && k[1] < stop[1] && k[2] < stop[2] && k[3] < stop[3])
                    for (int r = 0; r < 4; ++r) {
                        s[r] += mul(data[k[r]], pu[indices[k[r]]]);
                        ++k[r];
                    }
                for (int r = 0; r < 4; ++r) {
                    for (; k[r] < stop[r]; ++k[r]) s[r] += mul(data[k[r]], pu[indices[k[r]]]);
                    po[i + r] = s[r];
                }
            }
            for (; i < end; ++i) row(i);
        };
        if (nt == 1 || openmp_unusable()) {
            rows(0, n);
            return;
        }
        // the runtime may grant fewer threads than asked: each takes every
        // got-th range
#pragma omp parallel num_threads(nt)
        {
            const int got = omp_get_num_threads();
            for (int s = omp_get_thread_num(); s < nt; s += got) rows(splits[s], splits[s + 1]);
        }
    }
};

}  // namespace kelvarin
