// CGS, the conjugate gradient squared method (Sonneveld), with right
// preconditioning (A·M⁻¹: M⁻¹p and M⁻¹(u + q) kept for x) or left (M⁻¹A,
// the residual M⁻¹r), as SciPy's cgs steps.
//
// The estimate is the recurred ‖r‖ (‖M⁻¹r‖ on the left); the true residual
// decides (short_recurrence.h). A step is one iteration: two products with A.
//
// Exits (SolveReport::exit):
//   converged         — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations    — the step or cycle budget is spent.
//   stagnated         — a cycle whose estimate met atol did not reduce the residual.
//   breakdown_rho     — r̂ᴴr = 0, and a restart gained nothing.
//   breakdown_epsilon — r̂ᴴA·p̂ = 0, the same.
//   null_preconditioner — M⁻¹ mapped a non-zero residual to zero (left).
//   non_finite        — an inf or NaN in a residual or a step.
//   stopped           — the observer asked to stop.
//   estimated         — (StopRule::verify false) the estimate met atol, x not verified.
#pragma once

#include <cmath>
#include <span>

#include "kernels.h"
#include "short_recurrence.h"
#include "storage.h"

namespace kelvarin {

template <class T, class K, class Op, class Pre, class Observer>
SolveReport cgs_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b, Side side,
                      const StopRule& rule, Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    Basis<T>& V = ws.basis(0, n, 9);
    const std::span<T> r = V[0], rhat = V[1], p = V[2], u = V[3], q = V[4], v = V[5], uq = V[6],
                       hat = V[7], scratch = V[8];
    Recurrence<T, K, Op, Observer> rec(kernels, A, x, b, rule, observer, scratch);
    Preconditioned<T, K, Op, Pre> B{kernels, A, M, side, is_identity(M), scratch};
    if (auto done = rec.start(r)) return *done;

    for (;;) {
        B.precondition(r);
        double est = kernels.norm2(r);
        Halt halt = Halt::exit;
        Exit named = Exit::null_preconditioner;
        if (est > 0.0) {
            const double tol = rec.tolerance(est);
            kernels.copy(r, rhat);  // the shadow residual r̂ = r₀
            T rho(1.0);
            for (bool first = true;; first = false) {
                if (rec.spent()) {
                    halt = Halt::spent;
                    break;
                }
                const T rho_next = kernels.dot(rhat.data(), r.data(), n);
                if (rho_next == T(0.0)) {
                    halt = Halt::restartable;
                    named = Exit::breakdown_rho;
                    break;
                }
                // u = r + β·q, p = u + β·(q + β·p), β = ρ₊/ρ
                if (first) {
                    kernels.copy(r, u);
                    kernels.copy(r, p);
                } else {
                    const T beta = rho_next / rho;
                    kernels.waxpy(beta, std::span<const T>(q), std::span<const T>(r), u);
                    kernels.xpay(beta, std::span<const T>(q), p);
                    kernels.xpay(beta, std::span<const T>(u), p);
                }
                rho = rho_next;
                B.apply(p, hat, v);
                const T sigma = kernels.dot(rhat.data(), v.data(), n);
                if (sigma == T(0.0)) {
                    halt = Halt::restartable;
                    named = Exit::breakdown_epsilon;
                    break;
                }
                const T alpha = rho / sigma;
                if (!finite(alpha)) {
                    halt = Halt::non_finite;
                    break;
                }
                // q = u − α·v; x ← x + α·M⁻¹(u + q), r ← r − α·A·M⁻¹(u + q)
                kernels.waxpy(-alpha, std::span<const T>(v), std::span<const T>(u), q);
                kernels.waxpy(T(1.0), std::span<const T>(q), std::span<const T>(u), uq);
                const std::span<const T> uqh = B.apply(uq, hat, v);
                rec.add(alpha, uqh);
                est = kernels.axpy_norm2(-alpha, std::span<const T>(v), r);
                if (const auto decided = rec.stepped(est, tol)) {
                    halt = *decided;
                    break;
                }
            }
        } else if (std::isnan(est)) {
            halt = Halt::non_finite;
        }
        if (auto done = rec.finish(halt, est, r, named)) return *done;
    }
}

}  // namespace kelvarin
