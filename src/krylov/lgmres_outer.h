// LGMRES with outer vectors and a true-residual stopping test: the LGMRES of
// the kelvarin package, with SciPy's meaning of every parameter (Baker,
// Jessup and Manteuffel, SIAM J. Matrix Anal. Appl. 26, 2005).
//
// Each outer iteration recomputes r = b − A·x and stops when
// ‖r‖ ≤ atol. Otherwise it runs one flexible Arnoldi cycle of
// inner_m + p columns from v₀ = M⁻¹r/‖M⁻¹r‖ (left) or r/‖r‖ (right,
// flexible): inner_m Krylov directions and the p stored outer vectors, after
// them or, with `prepend`, before them. An outer vector is a normalised
// correction dx/‖dx‖ of an earlier iteration (or of an earlier solve: the
// store is the caller's), with its image M⁻¹A·dx/‖dx‖ (A·dx/‖dx‖ for the
// right side) when known, so that it costs no operator application. The
// image of a new correction comes from the Arnoldi relation M⁻¹A·W = V·H̄:
// V·(H̄·y) needs no application either. At most outer_k vectors are kept, the
// oldest dropped first.
//
// The cycle ends when the normalised least-squares residual drops below
// min(f, atol/‖r‖), f the safety factor SciPy adapts from cycle to cycle, or
// at a breakdown; a singular pivot drops its column.
//
// Exits (SolveReport::exit):
//   converged           — ‖b − A·x‖ ≤ atol at the start of an outer iteration
//                         (also after the last one), x finite.
//   max_iterations      — max_cycles outer iterations (or max_steps steps) done.
//   breakdown, singular — the last cycle broke down (with a zero pivot:
//                         singular) and its x did not reduce the residual.
//   null_preconditioner — M⁻¹ mapped a non-zero residual to zero.
//   non_finite          — an inf or NaN in a residual or in the cycle's solution.
//   stopped             — the observer asked to stop.
//   estimated           — (StopRule::verify false) the cycle's estimate met
//                         the inner tolerance: x updated, not verified; the
//                         reported norm is the estimate (as it is when such a
//                         solve spends its budget: max_iterations).
// ‖b‖ = 0 returns x = 0 at once, as SciPy does.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "arnoldi.h"
#include "kernels.h"
#include "storage.h"
#include "true_residual.h"

namespace kelvarin {

// One vector of the outer store, with its image when it is known.
template <class T>
struct OuterVector {
    std::vector<T> v;
    std::vector<T> image;  // empty when unknown: M⁻¹A·v is applied when used
};

struct LgmresShape {
    index_t inner_m;      // Krylov directions per cycle
    index_t outer_k;      // outer vectors kept
    bool store_image;     // keep M⁻¹A·v with each new outer vector
    bool prepend;         // outer vectors before the Krylov directions
    bool skip_zero_guess; // r = b for x = 0, without applying A (SciPy applies it)
};

template <class T, class K, class Op, class Pre, class Observer>
SolveReport lgmres_outer_solve(const K& kernels, Op& A, Pre& M, std::span<T> x,
                               std::span<const T> b, const LgmresShape& shape, Side side,
                               const StopRule& rule, std::deque<OuterVector<T>>& outer,
                               Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    const double bnorm = kernels.norm2(b);
    if (bnorm == 0.0) {
        std::fill(x.begin(), x.end(), T(0.0));
        observer.true_residual(0, 0.0, std::span<const T>(x));
        return {Exit::converged, 0, 0, 0.0};
    }
    const bool left = side == Side::left;
    const bool no_M = is_identity(M);
    std::vector<T>& r = ws.vector(0, n);
    std::vector<T>& w = ws.vector(1, n);
    std::vector<T>& t = ws.vector(2, n);
    std::vector<T>& dx = ws.vector(3, n);
    index_t total = 0, cycles = 0;
    auto report = [&](Exit exit, double rnorm) -> SolveReport {
        if (exit == Exit::converged && !kernels.all_finite(std::span<const T>(x))) exit = Exit::non_finite;
        return {exit, total, cycles, rnorm};
    };

    // No cycle takes more Krylov directions than the space has: the
    // (N + 1)-th would be dependent, and storage sized by inner_m alone
    // could exceed memory for a small system.
    const std::int64_t inner = std::min<std::int64_t>(shape.inner_m, kernels.size(n));
    // storage for the widest cycle there can be (the Krylov directions and
    // every outer vector, the caller's first store included), made once:
    // growing it cycle by cycle would fault fresh pages in each time
    const std::int64_t widest = std::min<std::int64_t>(
        inner + std::max<std::int64_t>(std::min<std::int64_t>(shape.outer_k, kernels.size(n)),
                                       static_cast<std::int64_t>(outer.size())),
        rule.max_steps);
    Basis<T>* V = nullptr;
    Basis<T>* Z = nullptr;
    std::unique_ptr<LeastSquares<T>> ls;
    std::vector<const T*> direction;
    std::int64_t width = 0;
    double factor = 1.0;

    bool zero = shape.skip_zero_guess && kernels.all_zero(std::span<const T>(x));
    // how the last cycle ended, and the residual it started from
    StepKind last = StepKind::estimate;
    double previous = std::numeric_limits<double>::infinity();
    for (;;) {
        // r = b − A·x
        if (zero) {
            kernels.copy(b, r);
            zero = false;
        } else {
            A.apply(x, t);
            kernels.difference(b, t, r);
        }
        const double rnorm = kernels.norm2(r);
        if (cycles < rule.max_cycles) observer.iterate(std::span<const T>(x));
        observer.true_residual(total, rnorm / bnorm, std::span<const T>(x));
        if (rnorm <= rule.atol) return report(Exit::converged, rnorm);
        if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);
        if (observer.stop()) return report(Exit::stopped, rnorm);
        // an invariant space that did not help will not help next time
        if (last != StepKind::estimate && !(rnorm < previous))
            return report(last == StepKind::singular ? Exit::singular : Exit::breakdown, rnorm);
        if (cycles >= rule.max_cycles || total >= rule.max_steps)
            return report(Exit::max_iterations, rnorm);
        previous = rnorm;

        // v₀ = M⁻¹r/‖M⁻¹r‖ (left) or r/‖r‖
        double beta = rnorm;
        const T* start = r.data();
        if (left && !no_M) {
            M.apply(r, w);
            beta = kernels.norm2(w);
            start = w.data();
        }
        if (!std::isfinite(beta)) return report(Exit::non_finite, rnorm);
        if (beta == 0.0) return report(Exit::null_preconditioner, rnorm);

        const auto p = static_cast<index_t>(outer.size());
        const auto columns = static_cast<index_t>(std::min<std::int64_t>(
            inner + p, std::int64_t{rule.max_steps} - total));
        if (width < columns) {
            width = std::max<std::int64_t>(columns, widest);
            V = &ws.basis(0, n, width + 1);
            if (!left && !no_M) Z = &ws.basis(1, n, width);
            ls.reset();  // the old problem goes before the new one is made
            ls = std::make_unique<LeastSquares<T>>(width);
            direction.resize(static_cast<std::size_t>(width));
        }
        kernels.scaled_copy(T(1.0 / beta), std::span<const T>(start, n), (*V)[0]);
        ls->reset(1.0);  // the normalised problem: residuals relative to β
        ++cycles;
        const double ptol = std::min(factor, rule.atol / rnorm);

        // candidate c of the cycle's sequence of directions (Krylov, then the
        // outer vectors, or the reverse) becomes least-squares column j, with
        // W_j its direction and V[j+1] = M⁻¹A·W_j (left) or A·W_j. An outer vector
        // already in the span gives a singular pivot: its column is dropped
        // and the next candidate takes its place.
        const auto first_outer = static_cast<index_t>(shape.prepend ? 0 : inner);
        auto outer_slot = [&](index_t c) -> index_t {
            const index_t o = c - first_outer;
            return o >= 0 && o < p ? o : -1;
        };
        index_t k = -1;
        double res = 1.0;
        bool stop = false;
        last = StepKind::estimate;
        for (index_t c = 0, j = 0; c < columns; ++c) {
            const index_t o = outer_slot(c);
            const auto next = (*V)[j + 1];  // the new vector is made here, then reduced in place
            if (o >= 0) {
                const OuterVector<T>& ov = outer[static_cast<std::size_t>(o)];
                direction[j] = ov.v.data();
                if (!ov.image.empty()) {
                    kernels.copy(ov.image, next);
                } else if (left && !no_M) {
                    A.apply(ov.v, t);
                    M.apply(t, next);
                } else {
                    A.apply(ov.v, next);
                }
            } else {
                // the Krylov direction: v₀ first after prepended vectors, else
                // the newest basis vector
                const index_t source = shape.prepend && c == p ? 0 : j;
                if (no_M) {
                    direction[j] = V->column(source);
                    A.apply((*V)[source], next);
                } else if (left) {
                    direction[j] = V->column(source);
                    A.apply((*V)[source], t);
                    M.apply(t, next);
                } else {
                    M.apply((*V)[source], (*Z)[j]);
                    direction[j] = Z->column(j);
                    A.apply((*Z)[j], next);
                }
            }
            const StepKind kind = arnoldi_step_in_place(kernels, *ls, *V, j);
            ++total;
            if (kind == StepKind::singular && o >= 0) {
                std::fill(ls->column(j), ls->column(j) + j + 2, T(0.0));
                continue;
            }
            last = kind;
            if (kind == StepKind::singular) break;
            k = j++;
            res = ls->residual(k);
            observer.estimate(total, res * beta / bnorm);
            if (observer.stop()) {
                stop = true;
                break;
            }
            if (kind == StepKind::breakdown || !(res >= ptol)) break;  // NaN ends it too
        }

        std::vector<T> y = ls->solve(k);
        for (T& c : y) c = mul(c, T(beta));
        if (!all_finite(y.data(), k + 1)) return report(Exit::non_finite, rnorm);
        factor = res > ptol ? std::min(1.0, 1.5 * factor) : std::max(1e-16, 0.25 * factor);

        if (k >= 0) {
            // dx = Σ y_c·W_c
            std::fill(dx.begin(), dx.end(), T(0.0));
            kernels.add_combination(n, k, direction.data(), y.data(), dx.data());
            const double nx = kernels.norm2(dx);
            if (nx > 0.0) {
                // the oldest vector's storage, when it is about to be dropped
                OuterVector<T> ov;
                if (shape.outer_k >= 1 && static_cast<index_t>(outer.size()) >= shape.outer_k) {
                    ov = std::move(outer.front());
                    outer.pop_front();
                    ov.image.clear();
                }
                ov.v.resize(static_cast<std::size_t>(n));
                kernels.scaled_copy(T(1.0 / nx), dx, ov.v);
                if (shape.store_image) {
                    // M⁻¹A·dx = V·(H̄·y), from the basis vectors already made
                    std::vector<T> u = ls->image(k, y);
                    const index_t rows = std::min<index_t>(k + 1, ls->rotations) + 1;
                    for (T& c : u) c = mul(c, T(1.0 / nx));
                    std::vector<const T*> basis(static_cast<std::size_t>(rows));
                    for (index_t i = 0; i < rows; ++i) basis[i] = V->column(i);
                    ov.image.resize(static_cast<std::size_t>(n));
                    std::fill(ov.image.begin(), ov.image.end(), T(0.0));
                    kernels.add_combination(n, rows - 1, basis.data(), u.data(), ov.image.data());
                }
                outer.push_back(std::move(ov));
                while (static_cast<index_t>(outer.size()) > shape.outer_k) outer.pop_front();
            }
            kernels.axpy(T(1.0), dx, x);
        }
        // unverified, a cycle that met its tolerance or spent the budget ends
        // the solve on its estimate
        if (!rule.verify && (res < ptol || cycles >= rule.max_cycles || total >= rule.max_steps))
            return report(res < ptol ? Exit::estimated : Exit::max_iterations, res * beta);
        if (stop) {
            // the residual of the updated x is reported, not tested
            A.apply(x, t);
            kernels.difference(b, t, r);
            const double final_norm = kernels.norm2(r);
            observer.true_residual(total, final_norm / bnorm, std::span<const T>(x));
            return report(final_norm <= rule.atol ? Exit::converged : Exit::stopped, final_norm);
        }
    }
}

}  // namespace kelvarin
