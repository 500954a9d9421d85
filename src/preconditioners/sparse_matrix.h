// A sparse matrix in compressed sparse row form that owns its arrays: the
// storage of every preconditioner, copied and checked once at set-up, so that
// applying a preconditioner without the interpreter lock reads nothing a
// user's thread could change.
//
// Rows may have any length and columns any count (the prolongations and
// restrictions of a multigrid hierarchy are rectangular). The columns of each
// row are strictly increasing: the factorizations and sweeps find a row's
// diagonal and its lower and upper parts by position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/kernels.h"
#include "../krylov/reproducible.h"

namespace kelvarin::preconditioners {

template <class M>
struct SparseMatrix {
    using scalar = M;
    index_t rows = 0, cols = 0;
    std::vector<std::int64_t> indptr{0};  // rows + 1 offsets
    std::vector<index_t> indices;         // strictly increasing within a row
    std::vector<M> data;
    Team team;
    std::vector<index_t> splits{0, 0};  // thread t takes rows [splits[t], splits[t+1])

    SparseMatrix() = default;

    // From CSR arrays of any index type, copied; the checks are those of a
    // product that may not read out of bounds.
    template <class I, class V>
    SparseMatrix(index_t n_rows, index_t n_cols, const I* ptr, const I* idx, const V* values, std::int64_t stored,
                 int requested_threads)
        : rows(n_rows), cols(n_cols) {
        if (ptr[0] != 0) throw std::invalid_argument("CSR row pointers must start at 0");
        indptr.assign(ptr, ptr + std::int64_t{rows} + 1);
        for (index_t i = 0; i < rows; ++i)
            if (indptr[i + 1] < indptr[i]) throw std::invalid_argument("CSR row pointers must not decrease");
        if (indptr[rows] > stored) throw std::invalid_argument("CSR row pointers reach past the stored elements");
        indices.assign(idx, idx + indptr[rows]);
        data.assign(values, values + indptr[rows]);
        InterruptionMeter meter;
        for (index_t i = 0; i < rows; ++i) {
            meter(indptr[i + 1] - indptr[i] + 1);
            for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k) {
                if (indices[k] < 0 || indices[k] >= cols) throw std::invalid_argument("CSR column index out of range");
                if (k > indptr[i] && indices[k] <= indices[k - 1])
                    throw std::invalid_argument("CSR columns must be sorted and unique within a row");
            }
        }
        set_team(requested_threads);
    }

    std::int64_t nnz() const { return indptr[rows]; }

    // The team of a product, sized from the rows as the solver's vector
    // kernels are, and the rows split between its threads by their elements.
    void set_team(int requested_threads) {
        team = team_for<M>(std::max(rows, cols), requested_threads);
        const int nt = team.serial() ? 1 : team.threads;
        splits.assign(static_cast<std::size_t>(nt) + 1, rows);
        splits[0] = 0;
        for (int t = 1; t < nt; ++t) {
            const std::int64_t target = nnz() * t / nt;
            splits[t] = static_cast<index_t>(std::lower_bound(indptr.begin(), indptr.end(), target) - indptr.begin());
            splits[t] = std::min(splits[t], rows);
        }
    }

    // Position of (i, j) in data, or −1.
    std::int64_t find(index_t i, index_t j) const {
        const auto first = indices.begin() + indptr[i], last = indices.begin() + indptr[i + 1];
        const auto at = std::lower_bound(first, last, j);
        return at != last && *at == j ? at - indices.begin() : -1;
    }

    // Σ_{k in row i} data[k]·u[indices[k]] in storage order.
    template <class T>
    T row_dot(index_t i, const T* u) const {
        T s{};
        for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k) s += mul(data[k], u[indices[k]]);
        return s;
    }

    // out ← A·u, each row summed in storage order by one thread.
    template <class T>
    void apply(const T* u, T* out) const {
        run_rows([&](index_t begin, index_t end) {
            for (index_t i = begin; i < end; ++i) out[i] = row_dot(i, u);
        });
    }

    // out ← b − A·u
    template <class T>
    void residual(const T* b, const T* u, T* out) const {
        run_rows([&](index_t begin, index_t end) {
            for (index_t i = begin; i < end; ++i) out[i] = b[i] - row_dot(i, u);
        });
    }

    // out ← out + A·u
    template <class T>
    void add_product(const T* u, T* out) const {
        run_rows([&](index_t begin, index_t end) {
            for (index_t i = begin; i < end; ++i) out[i] += row_dot(i, u);
        });
    }

    template <class Body>
    void run_rows(Body&& body) const {
        const int nt = static_cast<int>(splits.size()) - 1;
        if (nt == 1 || openmp_unusable()) {
            body(0, rows);
            return;
        }
#pragma omp parallel num_threads(nt)
        {
            const int got = omp_get_num_threads();
            for (int s = omp_get_thread_num(); s < nt; s += got) body(splits[s], splits[s + 1]);
        }
    }
};

// The diagonal of a square matrix, zero where none is stored.
template <class M>
std::vector<M> diagonal(const SparseMatrix<M>& a) {
    std::vector<M> d(static_cast<std::size_t>(a.rows), M(0.0));
    for (index_t i = 0; i < a.rows; ++i)
        if (const std::int64_t k = a.find(i, i); k >= 0) d[i] = a.data[k];
    return d;
}

// The strictly lower (lower = true) or strictly upper part of a square matrix.
template <class M>
SparseMatrix<M> strict_part(const SparseMatrix<M>& a, bool lower) {
    SparseMatrix<M> s;
    s.rows = s.cols = a.rows;
    s.indptr.assign(static_cast<std::size_t>(a.rows) + 1, 0);
    for (index_t i = 0; i < a.rows; ++i) {
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k)
            if (lower ? a.indices[k] < i : a.indices[k] > i) {
                s.indices.push_back(a.indices[k]);
                s.data.push_back(a.data[k]);
            }
        s.indptr[i + 1] = static_cast<std::int64_t>(s.indices.size());
    }
    s.set_team(a.team.threads);
    return s;
}

// The largest |a_ij| of row i (0 for an empty row).
template <class M>
double row_max(const SparseMatrix<M>& a, index_t i) {
    double big = 0.0;
    for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) big = std::max(big, modulus(a.data[k]));
    return big;
}

}  // namespace kelvarin::preconditioners
