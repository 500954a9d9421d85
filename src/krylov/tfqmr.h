// TFQMR, the transpose-free QMR method (Freund), with right preconditioning
// (A·M⁻¹) or left (M⁻¹A), in the steps of SciPy's tfqmr. A step is a half
// iteration (m of Freund's paper). With M on the right the direction d is
// kept as M⁻¹d, its recurrence over M⁻¹u, which the product B·u computes
// anyway: one M⁻¹ per step instead of SciPy's two.
//
// The estimate is Freund's bound τ·√(m + 1) on ‖r‖ (‖M⁻¹r‖ on the left);
// the true residual decides (short_recurrence.h).
//
// Exits (SolveReport::exit):
//   converged         — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations    — the step or cycle budget is spent.
//   stagnated         — a cycle whose estimate met atol did not reduce the residual.
//   breakdown_rho     — r̂ᴴw = 0, and a restart gained nothing.
//   breakdown_epsilon — r̂ᴴv = 0, the same.
//   null_preconditioner — M⁻¹ mapped a non-zero residual to zero (left).
//   non_finite        — an inf or NaN in a residual or a step.
//   stopped           — the observer asked to stop.
//   estimated         — (StopRule::verify false) the estimate met atol, x not verified.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "kernels.h"
#include "short_recurrence.h"
#include "storage.h"

namespace kelvarin {

template <class T, class K, class Op, class Pre, class Observer>
SolveReport tfqmr_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b, Side side,
                        const StopRule& rule, Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    Basis<T>& V = ws.basis(0, n, 10);
    std::span<T> u = V[2], u_next = V[3];
    const std::span<T> r = V[0], w = V[1], v = V[4], Au = V[5], u_hat = V[6], d = V[7], rstar = V[8],
                       scratch = V[9];
    Recurrence<T, K, Op, Observer> rec(kernels, A, x, b, rule, observer, scratch);
    Preconditioned<T, K, Op, Pre> B{kernels, A, M, side, is_identity(M), scratch};
    if (auto done = rec.start(r)) return *done;

    for (;;) {
        B.precondition(r);
        double tau = kernels.norm2(r);
        double est = tau;
        Halt halt = Halt::exit;
        Exit named = Exit::null_preconditioner;
        if (tau > 0.0) {
            const double tol = rec.tolerance(tau);
            kernels.copy(r, w);
            kernels.copy(r, u);
            kernels.copy(r, rstar);
            // Au = B·u, uh = M⁻¹u (right) or u; v = Au
            std::span<const T> uh = B.apply(u, u_hat, Au);
            kernels.copy(Au, v);
            std::fill(d.begin(), d.end(), T(0.0));
            double theta = 0.0;
            T eta(0.0), alpha(0.0);
            T rho = kernels.dot(rstar.data(), r.data(), n), rho_last = rho;
            for (index_t m = 0;; ++m) {
                if (rec.spent()) {
                    halt = Halt::spent;
                    break;
                }
                const bool even = m % 2 == 0;
                if (even) {
                    // α = ρ / r̂ᴴv, u₊ = u − α·v
                    const T vr = kernels.dot(rstar.data(), v.data(), n);
                    if (vr == T(0.0)) {
                        halt = Halt::restartable;
                        named = Exit::breakdown_epsilon;
                        break;
                    }
                    alpha = rho / vr;
                    if (!finite(alpha)) {
                        halt = Halt::non_finite;
                        break;
                    }
                    kernels.waxpy(-alpha, std::span<const T>(v), std::span<const T>(u), u_next);
                }
                // w ← w − α·Au, d ← uh + (θ²η/α)·d
                const double wnorm = kernels.axpy_norm2(-alpha, std::span<const T>(Au), w);
                kernels.xpay(theta * theta * eta / alpha, uh, d);
                // the quasi-minimal residual's rotation: θ, c, τ, η
                theta = wnorm / tau;
                const double c = 1.0 / std::sqrt(1.0 + theta * theta);
                tau *= theta * c;
                eta = (c * c) * alpha;
                if (!std::isfinite(theta) || !finite(eta)) {
                    halt = Halt::non_finite;
                    break;
                }
                rec.add(eta, d);
                est = tau * std::sqrt(static_cast<double>(m) + 1.0);
                if (rec.step(est)) {
                    halt = Halt::stopped;
                    break;
                }
                if (est <= tol) {
                    halt = Halt::met;
                    break;
                }
                if (!even) {
                    // ρ = r̂ᴴw, β = ρ/ρ₋; u = w + β·u, v = β·Au + β²·v, Au = B·u, v += Au
                    rho = kernels.dot(rstar.data(), w.data(), n);
                    if (rho == T(0.0)) {
                        halt = Halt::restartable;
                        named = Exit::breakdown_rho;
                        break;
                    }
                    const T beta = rho / rho_last;
                    if (!finite(beta)) {
                        halt = Halt::non_finite;
                        break;
                    }
                    kernels.xpay(beta, std::span<const T>(w), u);
                    kernels.scale(beta * beta, v);
                    kernels.axpy(beta, std::span<const T>(Au), v);
                    uh = B.apply(u, u_hat, Au);
                    kernels.axpy(T(1.0), std::span<const T>(Au), v);
                } else {
                    uh = B.apply(u_next, u_hat, Au);
                    std::swap(u, u_next);
                    rho_last = rho;
                }
            }
        } else if (std::isnan(tau)) {
            halt = Halt::non_finite;
        }
        if (auto done = rec.finish(halt, est, r, named)) return *done;
    }
}

}  // namespace kelvarin
