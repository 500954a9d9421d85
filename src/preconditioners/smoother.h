// The smoothers of a multigrid cycle, each x ← x + (a correction from the
// residual b − A·x), in place:
//   jacobi        x ← x + ω·D⁻¹(b − A·x), `iterations` times;
//   gauss_seidel  sweeps over groups of `block_size` rows, forward, backward
//                 or symmetric (forward then backward): x_I ← D_I⁻¹(b_I −
//                 Σ_{J≠I} A_IJ·x_J) with D_I⁻¹ the inverse of the diagonal
//                 block (1/a_ii for single rows), in level order
//                 (level_schedule.h), so the bits do not depend on the team;
//   polynomial    x ← x + p(A)(b − A·x), p's coefficients highest first,
//                 by Horner's rule (Chebyshev smoothing).
// All are stationary: the same linear map of (x, b) on every call.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "level_schedule.h"

namespace kelvarin::preconditioners {

enum class SmootherKind { none, jacobi, gauss_seidel, polynomial };

template <class M>
struct Smoother {
    SmootherKind kind = SmootherKind::none;
    int iterations = 1;
    M omega{1.0};
    std::vector<M> inverse_diagonal;  // jacobi
    index_t block_size = 1;           // gauss_seidel
    std::vector<M> block_inverse;     // block_size² per group, row-major
    // S = D⁻¹(A − D), D the block diagonal (shared by a level's smoothers):
    // x_I = D_I⁻¹b_I − S_I·x makes each row wait on one product of the rows
    // before it, where (b_I − Σ A_IJ·x_J) then D_I⁻¹ would wait on two
    std::shared_ptr<const SparseMatrix<M>> scaled;
    bool sweep_forward = true, sweep_backward = false;
    LevelSchedule forward, backward;
    std::vector<M> coefficients;      // polynomial, highest power first
    Team team;

    // x ← smoothed x; s0, s1, s2 are work vectors of A's size.
    template <class T>
    void smooth(const SparseMatrix<M>& A, T* x, const T* b, T* s0, T* s1, T* s2) const {
        const index_t n = A.rows;
        for (int it = 0; it < iterations; ++it) {
            switch (kind) {
                case SmootherKind::none: return;
                case SmootherKind::jacobi:
                    A.residual(b, x, s0);
                    team.for_each_block(n, [&](Block blk, int, int) {
                        for (index_t i = blk.begin; i < blk.end; ++i) x[i] += mul(mul(omega, inverse_diagonal[i]), s0[i]);
                    });
                    break;
                case SmootherKind::gauss_seidel:
                    if (sweep_forward) forward.run([&](index_t g) { relax(A, g, x, b); });
                    if (sweep_backward) backward.run([&](index_t g) { relax(A, g, x, b); });
                    break;
                case SmootherKind::polynomial: {
                    // h = c₀·r; h ← c·r + A·h for the others; x ← x + h
                    A.residual(b, x, s0);
                    team.for_each_block(n, [&](Block blk, int, int) {
                        for (index_t i = blk.begin; i < blk.end; ++i) s1[i] = mul(coefficients[0], s0[i]);
                    });
                    for (std::size_t c = 1; c < coefficients.size(); ++c) {
                        A.apply(s1, s2);
                        team.for_each_block(n, [&](Block blk, int, int) {
                            for (index_t i = blk.begin; i < blk.end; ++i) s1[i] = mul(coefficients[c], s0[i]) + s2[i];
                        });
                    }
                    team.for_each_block(n, [&](Block blk, int, int) {
                        for (index_t i = blk.begin; i < blk.end; ++i) x[i] += s1[i];
                    });
                    break;
                }
            }
        }
    }

private:
    // one group of a Gauss–Seidel sweep: x_I = D_I⁻¹b_I − S_I·x, S = D⁻¹(A − D)
    // having no element in the group's own columns, so its rows are
    // independent of each other
    template <class T>
    void relax(const SparseMatrix<M>&, index_t g, T* x, const T* b) const {
        const SparseMatrix<M>& S = *scaled;
        const index_t bs = block_size, first = g * bs;
        const M* d = block_inverse.data() + static_cast<std::size_t>(g) * bs * bs;
        for (index_t q = 0; q < bs; ++q) {
            const index_t i = first + q;
            T s = mul(d[q * bs], b[first]);
            for (index_t p = 1; p < bs; ++p) s += mul(d[q * bs + p], b[first + p]);
            for (std::int64_t k = S.indptr[i]; k < S.indptr[i + 1]; ++k) s -= mul(S.data[k], x[S.indices[k]]);
            x[i] = s;
        }
    }
};

// S = D⁻¹(A − D) for the block diagonal D of `bs`-row groups, with inverse
// blocks `inverse` (row-major, bs² per group): each row of a group on the
// union of the group's columns outside the group.
template <class M>
SparseMatrix<M> scaled_off_diagonal(const SparseMatrix<M>& A, index_t bs, const std::vector<M>& inverse) {
    SparseMatrix<M> S;
    S.rows = A.rows;
    S.cols = A.cols;
    S.indptr.assign(static_cast<std::size_t>(A.rows) + 1, 0);
    S.indices.reserve(static_cast<std::size_t>(A.nnz()));
    S.data.reserve(static_cast<std::size_t>(A.nnz()));
    std::vector<M> dense(static_cast<std::size_t>(A.cols) * bs, M(0.0));  // column j of row p at j·bs + p
    std::vector<char> seen(static_cast<std::size_t>(A.cols), 0);
    std::vector<index_t> cols;
    for (index_t g = 0; g * bs < A.rows; ++g) {
        const index_t first = g * bs;
        cols.clear();
        for (index_t p = 0; p < bs; ++p)
            for (std::int64_t k = A.indptr[first + p]; k < A.indptr[first + p + 1]; ++k) {
                const index_t j = A.indices[k];
                if (j >= first && j < first + bs) continue;
                if (!seen[j]) {
                    seen[j] = 1;
                    cols.push_back(j);
                }
                dense[static_cast<std::size_t>(j) * bs + p] = A.data[k];
            }
        std::sort(cols.begin(), cols.end());
        const M* d = inverse.data() + static_cast<std::size_t>(g) * bs * bs;
        for (index_t q = 0; q < bs; ++q) {
            for (index_t j : cols) {
                M v = mul(d[q * bs], dense[static_cast<std::size_t>(j) * bs]);
                for (index_t p = 1; p < bs; ++p) v += mul(d[q * bs + p], dense[static_cast<std::size_t>(j) * bs + p]);
                S.indices.push_back(j);
                S.data.push_back(v);
            }
            S.indptr[first + q + 1] = static_cast<std::int64_t>(S.indices.size());
        }
        for (index_t j : cols) {
            seen[j] = 0;
            std::fill(dense.begin() + static_cast<std::ptrdiff_t>(j) * bs, dense.begin() + static_cast<std::ptrdiff_t>(j + 1) * bs, M(0.0));
        }
    }
    S.set_team(A.team.threads);
    return S;
}

}  // namespace kelvarin::preconditioners
