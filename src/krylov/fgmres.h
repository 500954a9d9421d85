// Restarted GMRES with a true-residual stopping test and left, right or
// flexible preconditioning: the GMRES of the kelvarin package.
//
// Each cycle starts from r = b − A·x, recomputed from x, and stops when
// ‖b − A·x‖ ≤ atol. Inside a cycle the Arnoldi process runs on M⁻¹A (left:
// the basis starts from M⁻¹r, and the least-squares residual |g[j+1]|
// estimates ‖M⁻¹r‖), on A·M⁻¹ (right: the estimate is of ‖r‖ itself, and x
// takes M⁻¹ of the cycle's combination of basis vectors) or on A·Z with
// z_j = M⁻¹v_j kept for each step (flexible, FGMRES: M may be a different
// operator at every step, an inner solve or a multigrid cycle).
//
// A cycle ends when its estimate falls to the inner tolerance, which adapts
// as SciPy's does: it starts at ‖M⁻¹b‖·min(1, atol/‖b‖) (left) or atol, and
// after each cycle becomes estimate·min(f, atol/‖r‖), the safety factor f
// shrinking when a cycle met it but its x did not meet atol and growing back
// otherwise. A breakdown or a singular pivot ends the cycle too; x is updated
// and the true residual decides. The budget is both steps and cycles (SciPy
// counts cycles, or steps with its legacy callback).
//
// Exits (SolveReport::exit):
//   converged           — ‖b − A·x‖ ≤ atol at the start or after a cycle, x finite.
//   max_iterations      — the step or cycle budget is spent.
//   breakdown, singular — the cycle broke down (with a zero pivot: singular)
//                         and its x did not reduce the residual.
//   null_preconditioner — M⁻¹ mapped a non-zero residual to zero, to working
//                         precision relative to ‖M⁻¹b‖/‖b‖ (left).
//   non_finite          — an inf or NaN in a residual or in the cycle's solution.
//   stopped             — the observer asked to stop.
//   estimated           — (StopRule::verify false) a cycle's estimate met the
//                         inner tolerance: x updated, not verified; the
//                         reported norm is the estimate (as it is when such a
//                         solve spends its budget: max_iterations).
// ‖b‖ = 0 returns x = 0 at once, as SciPy does.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "arnoldi.h"
#include "kernels.h"
#include "storage.h"
#include "true_residual.h"

namespace kelvarin {

template <class T, class K, class Op, class Pre, class Observer>
SolveReport fgmres_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b,
                         index_t restart, Side side, const StopRule& rule, Observer& observer,
                         Workspace<T>& ws) {
    const index_t n = length(b);
    const double bnorm = kernels.norm2(b);
    if (bnorm == 0.0) {
        std::fill(x.begin(), x.end(), T(0.0));
        observer.true_residual(0, 0.0, std::span<const T>(x));
        return {Exit::converged, 0, 0, 0.0};
    }
    // no cycle needs more columns than the space has or the budget allows
    const index_t m = std::max<index_t>(1, std::min({restart, kernels.size(n), rule.max_steps}));
    LeastSquares<T> ls(m);
    Basis<T>& V = ws.basis(0, n, std::int64_t{m} + 1);
    // the flexible directions M_j⁻¹v_j (V's own columns with no preconditioner)
    const bool no_M = is_identity(M);
    Basis<T>* Z = side == Side::flexible && !no_M ? &ws.basis(1, n, m) : nullptr;
    std::vector<T>& r = ws.vector(0, n);
    std::vector<T>& w = ws.vector(1, n);
    std::vector<T>& t = ws.vector(2, n);
    const double eps = std::numeric_limits<double>::epsilon();

    // r = b − A·x, ‖r‖
    auto residual = [&] {
        A.apply(x, t);
        kernels.difference(b, t, r);
        return kernels.norm2(r);
    };
    index_t total = 0, cycles = 0;
    auto report = [&](Exit exit, double rnorm) -> SolveReport {
        if (exit == Exit::converged && !kernels.all_finite(std::span<const T>(x))) exit = Exit::non_finite;
        return {exit, total, cycles, rnorm};
    };

    // the inner tolerance, in the units of the estimate, and how much M⁻¹
    // scales a vector (‖M⁻¹b‖/‖b‖)
    double ptol = rule.atol;
    double m_scale = 1.0;
    if (side == Side::left) {
        if (!no_M) M.apply(b, t);
        const double Mb = no_M ? bnorm : kernels.norm2(t);
        ptol = Mb * std::min(1.0, rule.atol / bnorm);
        m_scale = Mb / bnorm;
    }

    double rnorm;
    if (kernels.all_zero(std::span<const T>(x))) {
        kernels.copy(b, r);  // r = b without applying A to zero
        rnorm = bnorm;
    } else {
        rnorm = residual();
    }
    observer.true_residual(0, rnorm / bnorm, std::span<const T>(x));
    if (rnorm <= rule.atol) return report(Exit::converged, rnorm);  // exit: initial guess
    if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);

    double factor = 1.0;
    for (;;) {
        if (cycles >= rule.max_cycles || total >= rule.max_steps)
            return report(Exit::max_iterations, rnorm);

        // the cycle's first basis vector: M⁻¹r (left) or r
        double beta = rnorm;
        const T* start = r.data();
        if (side == Side::left && !no_M) {
            M.apply(r, w);
            beta = kernels.norm2(w);
            start = w.data();
        }
        if (!std::isfinite(beta)) return report(Exit::non_finite, rnorm);
        // M⁻¹ annihilates r to working precision (a singular preconditioner):
        // there is nothing left for a Krylov space to find
        if (beta == 0.0 || beta <= breakdown_delta * m_scale * rnorm)
            return report(Exit::null_preconditioner, rnorm);
        kernels.scaled_copy(T(1.0 / beta), std::span<const T>(start, n), V[0]);
        ls.reset(beta);
        ++cycles;
        const double cycle_start = rnorm;

        index_t k = -1;  // last column of the cycle's solution
        StepKind kind = StepKind::estimate;
        double est = beta;
        bool inner_met = false, stop = false;
        for (index_t j = 0; j < m && total < rule.max_steps; ++j) {
            // v_{j+1} ← M⁻¹A·v_j (left), A·M⁻¹v_j (right) or A·z_j with
            // z_j = M_j⁻¹v_j, then orthogonalised and normalised in place
            const auto next = V[j + 1];
            if (no_M) A.apply(V[j], next);
            else switch (side) {
                case Side::left: A.apply(V[j], t); M.apply(t, next); break;
                case Side::right: M.apply(V[j], t); A.apply(t, next); break;
                case Side::flexible: M.apply(V[j], (*Z)[j]); A.apply((*Z)[j], next); break;
            }
            kind = arnoldi_step_in_place(kernels, ls, V, j);
            ++total;
            if (kind == StepKind::singular) break;  // column j cannot be solved for
            k = j;
            est = ls.residual(j);
            observer.estimate(total, est / bnorm);
            if (observer.stop()) {
                stop = true;
                break;
            }
            if (kind == StepKind::breakdown || !std::isfinite(est)) break;
            if (est <= ptol) {
                inner_met = true;
                break;
            }
        }

        // x ← x + Σ y_c·W_c, with W_c = v_c, M⁻¹v_c or z_c
        const std::vector<T> y = ls.solve(k);
        if (!all_finite(y.data(), k + 1)) return report(Exit::non_finite, rnorm);
        if (k >= 0) {
            std::vector<const T*> columns(static_cast<std::size_t>(k) + 1);
            for (index_t c = 0; c <= k; ++c) columns[c] = Z ? Z->column(c) : V.column(c);
            if (side == Side::right && !no_M) {
                std::fill(t.begin(), t.end(), T(0.0));
                kernels.add_combination(n, k, columns.data(), y.data(), t.data());
                M.apply(t, w);
                kernels.axpy(T(1.0), w, x);
            } else {
                kernels.add_combination(n, k, columns.data(), y.data(), x.data());
            }
        }

        // unverified, a cycle that met its tolerance or spent the budget ends
        // the solve on its estimate
        if (!rule.verify && (inner_met || cycles >= rule.max_cycles || total >= rule.max_steps))
            return report(inner_met ? Exit::estimated : Exit::max_iterations, est);
        rnorm = residual();
        observer.true_residual(total, rnorm / bnorm, std::span<const T>(x));
        observer.iterate(std::span<const T>(x));
        if (rnorm <= rule.atol) return report(Exit::converged, rnorm);
        if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);
        if (stop || observer.stop()) return report(Exit::stopped, rnorm);
        // an invariant space that did not help will not help next time
        if (kind != StepKind::estimate && !(rnorm < cycle_start))
            return report(kind == StepKind::singular ? Exit::singular : Exit::breakdown, rnorm);

        factor = inner_met ? std::max(eps, 0.25 * factor) : std::min(1.0, 1.5 * factor);
        ptol = est * std::min(factor, rule.atol / rnorm);
    }
}

}  // namespace kelvarin
