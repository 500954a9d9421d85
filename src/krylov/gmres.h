// Restarted GMRES(m) with left preconditioning.
//
// Solves A·x = b for a matrix-free operator A and a left preconditioner M,
// both types offering apply(u, out). Each cycle builds an orthonormal basis
// V of the Krylov space of M⁻¹A from the preconditioned residual
// z = M⁻¹(b − A·x) by Arnoldi with one pass of modified Gram–Schmidt, reduces
// the Hessenberg matrix H with plane rotations, and minimises the rotated
// right-hand side g (Saad and Schultz, SIAM J. Sci. Stat. Comput. 7, 1986).
// A restart after m = restart steps folds the cycle's correction into x and
// starts again from the recomputed residual; only x survives a restart.
//
// The residual tested is the preconditioned one relative to the
// unpreconditioned right-hand side, ‖M⁻¹(b − A·x)‖ / ‖b‖ (‖b‖ = 0 counts as
// 1): inside a cycle its estimate |g[j+1]| / ‖b‖, after a cycle its
// recomputed value. Every test is the strict tol > value, so NaN never
// passes.
//
// Exits:
//   initial      — the initial guess already meets tol: x unchanged.
//   zero_start   — a cycle would start from β = 0 (only reachable with
//                  tol ≤ 0 or NaN): nothing to normalise, x unchanged.
//   breakdown    — the new Arnoldi vector is zero to working precision
//                  (‖w‖ ≤ δ·‖A·v‖): the Krylov space is invariant, the
//                  least-squares solution is exact, residual 0.
//   singular     — a breakdown whose rotated pivot is zero to working
//                  precision: the operator is singular on the Krylov space.
//                  x takes the columns before the pivot and the residual is
//                  recomputed; converged only if that residual meets tol.
//   estimate     — the in-cycle estimate meets tol.
//   recomputed   — the residual recomputed after a cycle meets tol.
//   exhausted    — max_iter steps taken without meeting tol.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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
KrylovResult gmres_solve(Op& A, Pre& M, X& x, const B& b, index_t restart, index_t max_iter,
                         double tol) {
    if (restart < 1 || max_iter < 1)
        throw std::invalid_argument("gmres: restart and max_iter must be positive");
    if (std::ranges::size(x) != std::ranges::size(b))
        throw std::invalid_argument("gmres: x and b must have the same length");

    const index_t n = length(b);
    // A cycle never takes more than max_iter steps, so no more columns are needed.
    const index_t m = std::min(restart, max_iter);

    // m + 1 in 64 bits: it does not fit in 32 when m = 2^31 − 1
    Hessenberg<T> H(std::int64_t{m} + 1, m);
    Basis<T> V(n, std::int64_t{m} + 1);
    std::vector<Rotation<T>> rot(static_cast<std::size_t>(m));
    std::vector<T> g(static_cast<std::size_t>(m) + 1);
    std::vector<T> w(n), r(n), z(n);

    // r = b − A·x, z = M⁻¹r, β = ‖z‖.
    auto residual = [&] {
        A.apply(x, w);
        difference(b, w, r);
        M.apply(r, z);
        return norm2(z);
    };

    double bnorm = norm2(b);
    if (bnorm == 0.0) bnorm = 1.0;
    double beta = residual();
    if (tol > beta / bnorm) return {true, 0, beta / bnorm};  // exit: initial

    index_t total = 0;
    for (;;) {
        if (beta == 0.0) return {true, total, 0.0};  // exit: zero_start

        std::fill(H.data.begin(), H.data.end(), T(0.0));
        std::fill(g.begin(), g.end(), T(0.0));
        g[0] = T(beta);
        scaled_copy(T(1.0 / beta), z, V[0]);

        index_t j = 0;
        while (total < max_iter) {
            // w = M⁻¹A·V[j]
            apply_preconditioned(A, M, V[j], r, w);

            orthogonalise(V, j, w, &H(0, j));
            const double E = norm2(w);
            H(j + 1, j) = T(E);

            const double w0 = arnoldi_input_norm(&H(0, j), j, E);
            if (negligible(E, w0)) {
                for (index_t i = 0; i < j; ++i) apply_givens(rot[i], H(i, j), H(i + 1, j));
                if (modulus(H(j, j)) <= breakdown_delta * w0) {
                    // exit: singular — the pivot of column j cannot be divided by
                    solve_and_update(j - 1, H.ld, H.ptr(), g.data(), V, x);
                    const double res = residual() / bnorm;
                    return {tol > res, total + 1, res};
                }
                solve_and_update(j, H.ld, H.ptr(), g.data(), V, x);
                return {true, total + 1, 0.0};  // exit: breakdown
            }

            scaled_copy(T(1.0 / E), w, V[j + 1]);

            // apply the stored rotations to the new column, then annihilate H(j+1, j)
            for (index_t i = 0; i < j; ++i) apply_givens(rot[i], H(i, j), H(i + 1, j));
            rot[j] = givens(H(j, j), H(j + 1, j));
            apply_givens(rot[j], H(j, j), H(j + 1, j));
            apply_givens(rot[j], g[j], g[j + 1]);

            ++total;
            const double est = modulus(g[j + 1]) / bnorm;
            if (tol > est) {
                solve_and_update(j, H.ld, H.ptr(), g.data(), V, x);
                return {true, total, est};  // exit: estimate
            }
            if (++j == m) break;
        }

        // End of cycle: fold the correction into x and recompute the residual.
        solve_and_update(j - 1, H.ld, H.ptr(), g.data(), V, x);
        beta = residual();
        if (tol > beta / bnorm) return {true, total, beta / bnorm};  // exit: recomputed
        if (total >= max_iter) return {false, total, beta / bnorm};  // exit: exhausted
    }
}

}  // namespace kelvarin
