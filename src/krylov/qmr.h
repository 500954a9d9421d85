// The quasi-minimal residual method without look-ahead (Freund and
// Nachtigal 1991; Barrett et al., Templates, 1994, §2.3.6) with a split
// preconditioner M = M₁·M₂ and a true-residual stopping test: the QMR of the
// kelvarin package, with SciPy's recurrences.
//
// The two-sided Lanczos process builds v and w with ρ = ‖M₁⁻¹ṽ‖ and
// ξ = ‖M₂⁻ᴴw̃‖; each step applies A to p and Aᴴ to q, M₁⁻¹ and M₂⁻ᴴ to the
// new Lanczos vectors, M₂⁻¹ to y and M₁⁻ᴴ to z:
//   δ = zᴴy, p = M₂⁻¹y − (ξδ/ε)·p, q = M₁⁻ᴴz − ρ·conj(δ/ε)·q,
//   p̃ = A·p, ε = qᴴp̃, β = ε/δ, ṽ = p̃ − β·v, w̃ = Aᴴq − β̄·w,
//   θ = ρ/(γ_prev·|β|), γ = 1/√(1 + θ²), η = −η·(ρ_prev/β)·(γ/γ_prev)²,
//   d = (θ_prev·γ)²·d + η·p, s = (θ_prev·γ)²·s + η·p̃, x += d, r −= s.
// The recurred ‖r‖ is the estimate; when it meets atol, r is recomputed from
// x and decides (residual_replacement.h).
//
// Exits (SolveReport::exit):
//   converged          — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations     — max_steps steps done.
//   breakdown_rho, breakdown_xi, breakdown_delta, breakdown_epsilon,
//   breakdown_beta, breakdown_gamma
//                      — that quantity became zero (γ: underflowed).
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

template <class T, class K, class Op, class OpH, class Pre1, class Pre1H, class Pre2, class Pre2H, class Observer>
SolveReport qmr_solve(const K& kernels, Op& A, OpH& AH, Pre1& M1, Pre1H& M1H, Pre2& M2, Pre2H& M2H,
                      std::span<T> x, std::span<const T> b, const StopRule& rule, Observer& observer,
                      Workspace<T>& ws) {
    const index_t n = length(b);
    const double bnorm = kernels.norm2(b);
    if (bnorm == 0.0) {
        std::fill(x.begin(), x.end(), T(0.0));
        observer.true_residual(0, 0.0, std::span<const T>(x));
        return {Exit::converged, 0, 0, 0.0};
    }
    Basis<T>& W = ws.basis(0, n, 14);
    const auto r = W[0], vt = W[1], y = W[2], wt = W[3], z = W[4], v = W[5], w = W[6];
    const auto yt = W[7], zt = W[8], p = W[9], q = W[10], pt = W[11], d = W[12], s = W[13];
    const std::span<const T> cx(x);
    auto c = [](std::span<T> u) { return std::span<const T>(u); };

    index_t total = 0, cycles = 0;
    auto report = [&](Exit exit, double rnorm) -> SolveReport {
        if (exit == Exit::converged && !kernels.all_finite(cx)) exit = Exit::non_finite;
        return {exit, total, cycles, rnorm};
    };
    auto vanished = [](auto value) { return !(std::abs(value) > 0.0); };

    double rnorm = recompute_residual<T>(kernels, A, cx, b, r, pt);
    observer.true_residual(0, rnorm / bnorm, cx);
    if (rnorm <= rule.atol) return report(Exit::converged, rnorm);  // exit: initial guess
    if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);

    for (;;) {
        // a cycle: the Lanczos process starts again from ṽ = w̃ = r
        ++cycles;
        const double cycle_start = rnorm;
        kernels.copy(c(r), vt);
        M1.apply(vt, y);
        double rho = kernels.norm2(y);
        kernels.copy(c(r), wt);
        M2H.apply(wt, z);
        double xi = kernels.norm2(z);
        double gamma = 1.0, theta = 0.0;
        T eta(-1.0), epsilon(0.0);

        RunEnd end = RunEnd::budget;
        Exit breakdown = Exit::breakdown;
        auto broke = [&](Exit which) {
            end = RunEnd::breakdown;
            breakdown = which;
        };
        for (index_t j = 0;; ++j) {
            if (total >= rule.max_steps) break;
            if (!std::isfinite(rho) || !std::isfinite(xi)) {
                end = RunEnd::non_finite;
                break;
            }
            if (vanished(rho)) { broke(Exit::breakdown_rho); break; }
            if (vanished(xi)) { broke(Exit::breakdown_xi); break; }
            // v = ṽ/ρ, y /= ρ, w = w̃/ξ, z /= ξ
            kernels.scaled_copy(T(1.0 / rho), c(vt), v);
            kernels.scale(T(1.0 / rho), y);
            kernels.scaled_copy(T(1.0 / xi), c(wt), w);
            kernels.scale(T(1.0 / xi), z);
            const T delta = kernels.dot(z.data(), y.data(), n);  // δ = zᴴy
            if (vanished(delta)) { broke(Exit::breakdown_delta); break; }
            M2.apply(y, yt);
            M1H.apply(z, zt);
            if (j == 0) {
                kernels.copy(c(yt), p);
                kernels.copy(c(zt), q);
            } else {
                const T ratio = delta / epsilon;
                kernels.scale(-(xi * ratio), p);
                kernels.axpy(T(1.0), c(yt), p);
                kernels.scale(-(rho * conj(ratio)), q);
                kernels.axpy(T(1.0), c(zt), q);
            }
            A.apply(p, pt);
            epsilon = kernels.dot(q.data(), pt.data(), n);  // ε = qᴴA·p
            if (vanished(epsilon)) { broke(Exit::breakdown_epsilon); break; }
            const T beta = epsilon / delta;
            if (vanished(beta)) { broke(Exit::breakdown_beta); break; }
            // ṽ = p̃ − β·v, y = M₁⁻¹ṽ
            kernels.copy(c(pt), vt);
            kernels.axpy(-beta, c(v), vt);
            M1.apply(vt, y);
            const double rho_prev = rho;
            rho = kernels.norm2(y);
            // w̃ = Aᴴq − β̄·w, z = M₂⁻ᴴw̃
            AH.apply(q, wt);
            kernels.axpy(-conj(beta), c(w), wt);
            M2H.apply(wt, z);
            xi = kernels.norm2(z);
            const double gamma_prev = gamma, theta_prev = theta;
            theta = rho / (gamma_prev * std::abs(beta));
            gamma = 1.0 / std::sqrt(1.0 + theta * theta);
            if (vanished(gamma)) { broke(Exit::breakdown_gamma); break; }
            const double ratio = gamma / gamma_prev;
            eta = -eta * (rho_prev / beta) * T(ratio * ratio);
            if (j == 0) {
                kernels.scaled_copy(eta, c(p), d);
                kernels.scaled_copy(eta, c(pt), s);
            } else {
                const double shrink = (theta_prev * gamma) * (theta_prev * gamma);
                kernels.scale(T(shrink), d);
                kernels.axpy(eta, c(p), d);
                kernels.scale(T(shrink), s);
                kernels.axpy(eta, c(pt), s);
            }
            kernels.axpy(T(1.0), c(d), x);
            kernels.axpy(T(-1.0), c(s), r);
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
        rnorm = recompute_residual<T>(kernels, A, cx, b, r, pt);
        observer.true_residual(total, rnorm / bnorm, cx);
        if (const auto exit = exit_after_run(end, breakdown, rnorm, cycle_start, rule)) return report(*exit, rnorm);
        if (total >= rule.max_steps) return report(Exit::max_iterations, rnorm);
    }
}

}  // namespace kelvarin
