// BiCGStab (van der Vorst) with right preconditioning (A·M⁻¹, the residual
// the true one, p̂ = M⁻¹p and ŝ = M⁻¹s kept for x) or left (M⁻¹A, the
// residual M⁻¹r), as SciPy's bicgstab steps.
//
// The estimate is the recurred ‖r‖ (‖M⁻¹r‖ on the left), tested after each
// half step on s as well; the true residual decides (short_recurrence.h). A
// step counts one iteration: two products with A.
//
// Exits (SolveReport::exit):
//   converged         — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations    — the step or cycle budget is spent.
//   stagnated         — a cycle whose estimate met atol did not reduce the residual.
//   breakdown_rho     — r̂ᴴr = 0, and a restart gained nothing.
//   breakdown_epsilon — r̂ᴴA·p̂ = 0, the same.
//   breakdown_omega   — ω = tᴴs/tᴴt = 0 (or t = 0), the same.
//   null_preconditioner — M⁻¹ mapped a non-zero residual to zero (left).
//   non_finite        — an inf or NaN in a residual or a step.
//   stopped           — the observer asked to stop.
//   estimated         — (StopRule::verify false) the estimate met atol, x not verified.
#pragma once

#include <cmath>
#include <complex>
#include <span>

#include "kernels.h"
#include "short_recurrence.h"
#include "storage.h"

namespace kelvarin {

template <class T, class K, class Op, class Pre, class Observer>
SolveReport bicgstab_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b, Side side,
                           const StopRule& rule, Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    Basis<T>& V = ws.basis(0, n, 8);
    // s = r − α·v is formed in r itself, as r = s − ω·t after it
    const std::span<T> r = V[0], rhat = V[1], p = V[2], v = V[3], t = V[4], p_hat = V[5], s_hat = V[6],
                       scratch = V[7];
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
            T rho(1.0), alpha(1.0), omega(1.0);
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
                // p ← r + β·(p − ω·v), β = (ρ₊/ρ)(α/ω)
                if (first) {
                    kernels.copy(r, p);
                } else {
                    const T beta = (rho_next / rho) * (alpha / omega);
                    kernels.axpy(-omega, std::span<const T>(v), p);
                    kernels.xpay(beta, std::span<const T>(r), p);
                }
                rho = rho_next;
                const std::span<const T> ph = B.apply(p, p_hat, v);
                const T sigma = kernels.dot(rhat.data(), v.data(), n);
                if (sigma == T(0.0)) {
                    halt = Halt::restartable;
                    named = Exit::breakdown_epsilon;
                    break;
                }
                alpha = rho / sigma;
                if (!finite(alpha)) {
                    halt = Halt::non_finite;
                    break;
                }
                // s = r − α·v; a small enough s ends the step at its half
                est = kernels.axpy_norm2(-alpha, std::span<const T>(v), r);
                if (est <= tol) {
                    rec.add(alpha, ph);
                    halt = rec.step(est) ? Halt::stopped : Halt::met;
                    break;
                }
                // ω = tᴴs/tᴴt with t = B·s
                const std::span<const T> sh = B.apply(r, s_hat, t);
                const double tt = std::real(kernels.dot(t.data(), t.data(), n));
                omega = tt > 0.0 ? kernels.dot(t.data(), r.data(), n) / tt : T(0.0);
                if (!finite(omega)) {
                    halt = Halt::non_finite;
                    break;
                }
                rec.add(alpha, ph);
                if (omega == T(0.0)) {  // x's residual is s, in r
                    halt = Halt::restartable;
                    named = Exit::breakdown_omega;
                    break;
                }
                // x ← x + α·p̂ + ω·ŝ, r ← s − ω·t
                rec.add(omega, sh);
                est = kernels.axpy_norm2(-omega, std::span<const T>(t), r);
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
