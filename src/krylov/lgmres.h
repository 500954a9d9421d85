// LGMRES: restarted GMRES whose search space is augmented with corrections
// kept from earlier cycles (Baker, Jessup and Manteuffel, SIAM J. Matrix
// Anal. Appl. 26, 2005).
//
// Each cycle runs `inner` Arnoldi steps on new Krylov directions of M⁻¹A
// from the preconditioned residual, then one Arnoldi step for each stored
// correction z (newest first) on its stored image M⁻¹A·z, so augmentation
// costs no operator application. The cycle's correction dx = Σ y[j]·W_j, with
// W_j = V[j] for the Krylov columns and Z[j − inner] for the augmentation
// columns, becomes the newest stored correction (raw, not normalised), at most
// k_aug being kept. k_aug = 0 is restarted GMRES with `inner` steps per cycle.
//
// The residual tested at the start of a cycle and reported at every exit is
// the recomputed ‖M⁻¹(b − A·x)‖ / ‖b‖ (‖b‖ = 0 counts as 1); inside a cycle
// the stop test uses the estimate |g[j+1]| / ‖b‖. NaN never passes a test.
//
// Exits:
//   start      — the residual at the start of a cycle meets tol: x unchanged.
//   zero_start — a cycle would start from β = 0 (only reachable with tol ≤ 0
//                or NaN): x unchanged, residual 0.
//   stopped    — the estimate met tol, or the new Arnoldi vector was zero to
//                working precision (an invariant space): converged, whatever
//                the recomputed residual says, since the two differ only by
//                rounding.
//   singular   — a stop whose rotated pivot is zero to working precision: x
//                takes the columns before it, and converged only if the
//                recomputed residual meets tol.
//   exhausted  — max_iter steps taken: not converged, whatever the
//                recomputed residual says.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include "arnoldi.h"
#include "identity_preconditioner.h"
#include "kernels.h"
#include "krylov_result.h"
#include "rotations.h"
#include "storage.h"

namespace kelvarin {

template <class T, class Op, class Pre, Vector X, Vector B>
KrylovResult lgmres_solve(Op& A, Pre& M, X& x, const B& b, index_t inner, index_t k_aug,
                          index_t max_iter, double tol) {
    if (inner < 1 || max_iter < 1)
        throw std::invalid_argument("lgmres: inner and max_iter must be positive");
    if (k_aug < 0) throw std::invalid_argument("lgmres: k_aug must be non-negative");
    if (std::ranges::size(x) != std::ranges::size(b))
        throw std::invalid_argument("lgmres: x and b must have the same length");

    const index_t n = length(b);
    double bnorm = norm2(b);
    if (bnorm == 0.0) bnorm = 1.0;

    std::deque<std::vector<T>> Z;   // corrections, newest first
    std::deque<std::vector<T>> AZ;  // their images M⁻¹A·z
    std::vector<T> t(n), r(n), z(n), w(n);
    index_t total = 0;

    // t = A·x, r = b − t, z = M⁻¹r; returns β = ‖z‖.
    auto residual = [&] {
        A.apply(x, t);
        difference(b, t, r);
        M.apply(r, z);
        return norm2(z);
    };

    // The cycle's storage; the basis grows with the number of stored
    // corrections and is reused by later cycles.
    std::vector<T> g;
    std::vector<Rotation<T>> rot;
    std::unique_ptr<Basis<T>> V;
    std::int64_t V_columns = 0;

    for (;;) {
        const auto m = static_cast<index_t>(Z.size());
        const double beta = residual();
        if (tol > beta / bnorm) return {true, total, beta / bnorm};  // exit: start
        if (beta == 0.0) return {true, total, 0.0};                  // exit: zero_start

        // Columns this cycle can take: inner + m, but never past the budget.
        const auto F = static_cast<index_t>(
            std::min<std::int64_t>(std::int64_t{inner} + m, std::int64_t{max_iter} - total));
        const std::int64_t rows = std::int64_t{F} + 1;  // F + 1 overflows 32 bits at F = 2^31 − 1
        Hessenberg<T> H(rows, F);
        g.assign(static_cast<std::size_t>(rows), T(0.0));
        rot.resize(static_cast<std::size_t>(F));
        if (V_columns < rows) {
            V.reset();
            V = std::make_unique<Basis<T>>(n, rows);
            V_columns = rows;
        }
        Basis<T>& Vb = *V;
        scaled_copy(T(1.0 / beta), z, Vb[0]);
        g[0] = T(beta);

        bool stop = false;
        bool singular = false;

        // Arnoldi step on column j, w holding M⁻¹A·W_j; true when the stop test fires.
        auto arnoldi_step = [&](index_t j) {
            orthogonalise(Vb, j, w, &H(0, j));
            double hn = norm2(w);
            const double w0 = arnoldi_input_norm(&H(0, j), j, hn);
            const bool breakdown = negligible(hn, w0);
            if (breakdown) hn = 0.0;  // the rounding-level remainder is dropped
            H(j + 1, j) = T(hn);
            if (hn > 0.0) {
                scaled_copy(T(1.0 / hn), w, Vb[j + 1]);
            } else {
                std::fill(Vb[j + 1].begin(), Vb[j + 1].end(), T(0.0));
            }
            // apply the stored rotations to the new column, then annihilate H(j+1, j)
            for (index_t i = 0; i < j; ++i) apply_givens(rot[i], H(i, j), H(i + 1, j));
            rot[j] = givens(H(j, j), H(j + 1, j));
            apply_givens(rot[j], H(j, j), H(j + 1, j));
            apply_givens(rot[j], g[j], g[j + 1]);
            if (breakdown && modulus(H(j, j)) <= breakdown_delta * w0) singular = true;
            return breakdown || tol > modulus(g[j + 1]) / bnorm;
        };

        index_t k = -1;  // last column of the cycle
        const index_t K = std::min(max_iter - total, inner);
        for (index_t j = 0; j < K && !stop; ++j) {
            // Krylov column: w = M⁻¹A·V[j]
            apply_preconditioned(A, M, Vb[j], r, w);
            stop = arnoldi_step(j);
            ++total;
            k = j;
        }
        if (!stop) {
            const index_t K_aug = std::min(max_iter - total, m);
            for (index_t o = 0; o < K_aug && !stop; ++o) {
                // augmentation column: its image was stored with the correction
                copy(AZ[o], w);
                stop = arnoldi_step(inner + o);
                ++total;
                k = inner + o;
            }
        }

        // A singular pivot cannot be divided by: use the columns before it.
        if (singular) --k;
        std::vector<T> y;
        if (k >= 0) y = back_substitute(k, H.ld, H.ptr(), g.data());
        std::vector<T> dx(n);
        augmented_update(k, inner, y, Vb, Z, x, dx);

        if (k_aug >= 1) {
            // store the correction with its image M⁻¹A·dx, dropping the oldest
            std::vector<T> u(n);
            apply_preconditioned(A, M, dx, t, u);
            Z.push_front(std::move(dx));
            AZ.push_front(std::move(u));
            if (static_cast<index_t>(Z.size()) > k_aug) {
                Z.pop_back();
                AZ.pop_back();
            }
        }

        if (stop) {
            const double res = residual() / bnorm;
            return {singular ? tol > res : true, total, res};  // exit: stopped / singular
        }
        if (total >= max_iter) return {false, total, residual() / bnorm};  // exit: exhausted
    }
}

}  // namespace kelvarin
