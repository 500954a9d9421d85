// Preconditioned biconjugate gradients (Fletcher 1976; Barrett et al.,
// Templates, 1994, §2.3.5) with a true-residual stopping test: the BiCG of
// the kelvarin package, with SciPy's recurrences.
//
// Each step applies A to p and Aᴴ to p̃, M⁻¹ to r and M⁻ᴴ to r̃:
//   z = M⁻¹r, z̃ = M⁻ᴴr̃, ρ = r̃ᴴz, β = ρ/ρ_prev,
//   p = z + β·p, p̃ = z̃ + β̄·p̃, q = A·p, q̃ = Aᴴp̃, ε = p̃ᴴq, α = ρ/ε,
//   x += α·p, r −= α·q, r̃ −= ᾱ·q̃.
// The shadow residual starts as r̃ = r. The recurred ‖r‖ is the estimate;
// when it meets atol, r is recomputed from x and decides (residual_replacement.h).
//
// Exits (SolveReport::exit):
//   converged          — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations     — max_steps steps done.
//   breakdown_rho      — ρ = 0: r̃ ⊥ M⁻¹r.
//   breakdown_epsilon  — ε = 0: p̃ ⊥ A·p.
//   stagnated          — a restart from the true residual did not reduce it.
//   non_finite         — an inf or NaN in the recurrence or the residual.
//   stopped            — the observer asked to stop.
// A breakdown ends the cycle; the next starts from the true residual when the
// cycle reduced it, else the breakdown ends the solve. Every exit but
// converged is taken with the true residual of x missing atol; the reported
// norm is that true residual. ‖b‖ = 0 returns x = 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

#include "kernels.h"
#include "residual_replacement.h"
#include "storage.h"
#include "true_residual.h"

namespace kelvarin {

template <class T, class K, class Op, class OpH, class Pre, class PreH, class Observer>
SolveReport bicg_solve(const K& kernels, Op& A, OpH& AH, Pre& M, PreH& MH, std::span<T> x,
                       std::span<const T> b, const StopRule& rule, Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    const double bnorm = kernels.norm2(b);
    if (bnorm == 0.0) {
        std::fill(x.begin(), x.end(), T(0.0));
        observer.true_residual(0, 0.0, std::span<const T>(x));
        return {Exit::converged, 0, 0, 0.0};
    }
    Basis<T>& W = ws.basis(0, n, 8);
    const auto r = W[0], rt = W[1], z = W[2], zt = W[3], p = W[4], pt = W[5], q = W[6], qt = W[7];
    const bool no_M = is_identity(M) && is_identity(MH);
    const std::span<const T> cx(x);

    index_t total = 0, cycles = 0;
    auto report = [&](Exit exit, double rnorm) -> SolveReport {
        if (exit == Exit::converged && !kernels.all_finite(cx)) exit = Exit::non_finite;
        return {exit, total, cycles, rnorm};
    };

    double rnorm = recompute_residual<T>(kernels, A, cx, b, r, q);
    observer.true_residual(0, rnorm / bnorm, cx);
    if (rnorm <= rule.atol) return report(Exit::converged, rnorm);  // exit: initial guess
    if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);

    for (;;) {
        // a cycle: the recurrences start again from r, the shadow r̃ = r
        kernels.copy(std::span<const T>(r), rt);
        ++cycles;
        const double cycle_start = rnorm;
        RunEnd end = RunEnd::budget;
        Exit breakdown = Exit::breakdown;
        T rho_prev(0.0);
        for (index_t j = 0;; ++j) {
            if (total >= rule.max_steps) break;
            // z = M⁻¹r, z̃ = M⁻ᴴr̃ (without M they are r and r̃ themselves)
            std::span<const T> zc(r), ztc(rt);
            if (!no_M) {
                M.apply(r, z);
                MH.apply(rt, zt);
                zc = z;
                ztc = zt;
            }
            const T rho = kernels.dot(rt.data(), zc.data(), n);  // ρ = r̃ᴴz
            if (!std::isfinite(std::abs(rho))) {
                end = RunEnd::non_finite;
                break;
            }
            if (!(std::abs(rho) > 0.0)) {
                end = RunEnd::breakdown;
                breakdown = Exit::breakdown_rho;
                break;
            }
            if (j == 0) {
                kernels.copy(zc, p);
                kernels.copy(ztc, pt);
            } else {
                // p = z + β·p, p̃ = z̃ + β̄·p̃
                const T beta = rho / rho_prev;
                kernels.scale(beta, p);
                kernels.axpy(T(1.0), zc, p);
                kernels.scale(conj(beta), pt);
                kernels.axpy(T(1.0), ztc, pt);
            }
            A.apply(p, q);
            AH.apply(pt, qt);
            const T eps = kernels.dot(pt.data(), q.data(), n);  // ε = p̃ᴴA·p
            if (!(std::abs(eps) > 0.0)) {
                end = RunEnd::breakdown;
                breakdown = Exit::breakdown_epsilon;
                break;
            }
            const T alpha = rho / eps;
            kernels.axpy(alpha, std::span<const T>(p), x);
            kernels.axpy(-alpha, std::span<const T>(q), r);
            kernels.axpy(-conj(alpha), std::span<const T>(qt), rt);
            rho_prev = rho;
            ++total;
            const double est = kernels.norm2(r);
            observer.estimate(total, est / bnorm);
            observer.iterate(cx);
            if (observer.stop()) {
                end = RunEnd::stopped;
                break;
            }
            if (!std::isfinite(est)) {
                end = RunEnd::non_finite;
                break;
            }
            if (est <= rule.atol) {
                end = RunEnd::estimate_met;
                break;
            }
        }

        // the true residual of x decides, and replaces the recurred one
        rnorm = recompute_residual<T>(kernels, A, cx, b, r, q);
        observer.true_residual(total, rnorm / bnorm, cx);
        if (const auto exit = exit_after_run(end, breakdown, rnorm, cycle_start, rule)) return report(*exit, rnorm);
        if (total >= rule.max_steps) return report(Exit::max_iterations, rnorm);
    }
}

}  // namespace kelvarin
