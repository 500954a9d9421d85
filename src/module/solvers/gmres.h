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
// passes. An estimate, or a breakdown, is only a reason to stop the cycle:
// with Verification::verify the residual of the updated x is recomputed (one
// more application of A and M) and decides. When it misses tol but is below
// the residual the cycle started from, a new cycle starts from it.
//
// Exits:
//   initial      — the initial guess already meets tol: x unchanged.
//   zero_start   — a cycle would start from β = 0, an exact solution, which
//                  only tol ≤ 0 or NaN lets through: x unchanged, converged.
//   verified     — an estimate below tol or a breakdown, and the recomputed
//                  residual meets tol.
//   stagnated    — the same, but the recomputed residual misses tol and the
//                  cycle did not reduce it (or no budget is left).
//   singular     — a breakdown whose rotated pivot is zero to working
//                  precision: the operator is singular on the Krylov space.
//                  x takes the columns before the pivot and the residual is
//                  recomputed; converged only if that residual meets tol.
//   recomputed   — the residual recomputed after a cycle meets tol.
//   exhausted    — max_iter steps taken without meeting tol.
// A converged exit also requires every element of x to be finite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../../krylov/arnoldi.h"
#include "../../krylov/identity_preconditioner.h"
#include "../../krylov/kernels.h"
#include "../../krylov/storage.h"
#include "basic_kernels.h"
#include "krylov_result.h"
#include "observer.h"

namespace kelvarin {

template <class T, class Op, class Pre, Vector X, Vector B, class Observer = NoObserver>
KrylovResult gmres_solve(Op& A, Pre& M, X& x, const B& b, index_t restart, index_t max_iter,
                         double tol, Verification verification = Verification::verify,
                         Observer&& observer = Observer{}) {
    if (restart < 1 || max_iter < 1)
        throw std::invalid_argument("gmres: restart and max_iter must be positive");
    if (std::ranges::size(x) != std::ranges::size(b))
        throw std::invalid_argument("gmres: x and b must have the same length");

    const BasicKernels kernels;
    const index_t n = length(b);
    // A cycle never takes more than max_iter steps, so no more columns are needed.
    const index_t m = std::min(restart, max_iter);

    LeastSquares<T> ls(m);
    Basis<T> V(n, std::int64_t{m} + 1);  // m + 1 in 64 bits: it overflows 32 at m = 2^31 − 1
    std::vector<T> w(n), r(n), z(n);

    // r = b − A·x, z = M⁻¹r, β = ‖z‖.
    auto residual = [&] {
        A.apply(x, w);
        difference(b, w, r);
        M.apply(r, z);
        return norm2(z);
    };
    // Convergence is claimed only for a finite x.
    auto result = [&](bool met, index_t iterations, double res, Exit otherwise) -> KrylovResult {
        const bool finite = all_finite(std::ranges::data(x), n);
        if (met && finite) return {true, iterations, res, Exit::converged};
        return {false, iterations, res, met ? Exit::non_finite : otherwise};
    };

    double bnorm = norm2(b);
    if (bnorm == 0.0) bnorm = 1.0;
    double beta = residual();
    observer.recomputed(0, beta / bnorm);
    if (tol > beta / bnorm) return result(true, 0, beta / bnorm, Exit::converged);  // exit: initial

    index_t total = 0;
    for (;;) {
        if (beta == 0.0) return result(true, total, 0.0, Exit::converged);  // exit: zero_start

        const double cycle_start = beta / bnorm;
        ls.reset(beta);
        scaled_copy(T(1.0 / beta), z, V[0]);

        index_t j = 0;
        bool stop = false;  // an estimate below tol or a breakdown ended the cycle
        while (total < max_iter) {
            // w = M⁻¹A·V[j]
            apply_preconditioned(A, M, V[j], r, w);
            const StepKind kind = arnoldi_step(kernels, ls, V, j, w);
            ++total;

            if (kind == StepKind::singular) {
                // exit: singular — the pivot of column j cannot be divided by
                solve_and_update(j - 1, ls.H.ld, ls.H.ptr(), ls.g.data(), V, x);
                const double res = residual() / bnorm;
                observer.recomputed(total, res);
                return result(tol > res, total, res, Exit::singular);
            }
            const double est = ls.residual(j) / bnorm;
            observer.estimate(total, est);
            if (kind == StepKind::breakdown || tol > est) {
                solve_and_update(j, ls.H.ld, ls.H.ptr(), ls.g.data(), V, x);
                if (verification == Verification::trust_estimate)
                    return result(true, total, kind == StepKind::breakdown ? 0.0 : est, Exit::converged);
                stop = true;
                break;
            }
            if (++j == m) break;
        }

        // End of cycle: fold the correction into x (already done when the
        // cycle stopped) and recompute the residual.
        if (!stop) solve_and_update(j - 1, ls.H.ld, ls.H.ptr(), ls.g.data(), V, x);
        beta = residual();
        const double res = beta / bnorm;
        observer.recomputed(total, res);
        if (tol > res) return result(true, total, res, Exit::converged);  // exit: verified / recomputed
        if (total >= max_iter) return result(false, total, res, Exit::max_iterations);  // exit: exhausted
        // exit: stagnated — the estimate promised what x does not have
        if (stop && !(res < cycle_start)) return result(false, total, res, Exit::stagnated);
    }
}

}  // namespace kelvarin
