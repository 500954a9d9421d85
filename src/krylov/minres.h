// MINRES (Paige and Saunders) for Hermitian, possibly indefinite A − σI,
// with M⁻¹ applied as a Hermitian positive definite preconditioner: the
// Lanczos process on M⁻¹(A − σI) in the M-inner product, its tridiagonal
// matrix reduced by Givens rotations, x updated by the three-term recurrence
// of the directions w. The steps follow SciPy's minres.
//
// The estimate is φ̄, the residual's M⁻¹-norm (‖r‖ without M); a cycle's
// tolerance is converted by β₁/‖r‖ and the true residual decides
// (short_recurrence.h).
//
// Exits (SolveReport::exit):
//   converged      — ‖b − (A − σI)·x‖ ≤ atol for the returned x, x finite.
//   max_iterations — the step or cycle budget is spent.
//   stagnated      — a cycle whose estimate met atol did not reduce the residual.
//   breakdown      — β = 0 (an invariant Krylov space) and x misses atol.
//   indefinite_preconditioner — rᴴM⁻¹r < 0: M is not positive definite.
//   null_preconditioner — rᴴM⁻¹r = 0 for r ≠ 0.
//   non_finite     — an inf or NaN in a residual or a step.
//   stopped        — the observer asked to stop.
//   estimated      — (StopRule::verify false) the estimate met atol, x not verified.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <span>

#include "kernels.h"
#include "short_recurrence.h"
#include "storage.h"

namespace kelvarin {

// A − σI, as the residual of MINRES is taken.
template <class T, class K, class Op>
struct Shifted {
    const K& kernels;
    Op& A;
    double shift;
    void apply(std::span<const T> v, std::span<T> out) {
        A.apply(v, out);
        if (shift != 0.0) kernels.axpy(T(-shift), v, out);
    }
};

template <class T, class K, class Op, class Pre, class Observer>
SolveReport minres_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b, double shift,
                         const StopRule& rule, Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    const bool no_M = is_identity(M);
    const double eps = std::numeric_limits<double>::epsilon();
    Basis<T>& V = ws.basis(0, n, 8);
    const std::span<T> v = V[3], t = V[7];
    // the three residual vectors of the Lanczos recurrence and the three
    // directions, rotated by pointer
    std::span<T> R[3] = {V[0], V[1], V[2]};
    std::span<T> W[3] = {V[4], V[5], V[6]};
    Shifted<T, K, Op> B{kernels, A, shift};
    Recurrence<T, K, Shifted<T, K, Op>, Observer> rec(kernels, B, x, b, rule, observer, t);
    if (auto done = rec.start(R[0])) return *done;

    // a buffer of R other than a and b
    auto other = [&](std::span<T> a, std::span<T> c) {
        for (std::span<T>& e : R)
            if (e.data() != a.data() && e.data() != c.data()) return e;
        return R[0];
    };
    // y = M⁻¹r2 and β² = r2ᴴy; no M: y is r2 itself
    auto precondition = [&](std::span<T> r1, std::span<T> r2, std::span<T>& y) -> double {
        if (no_M) {
            y = r2;
        } else {
            y = other(r1, r2);
            M.apply(std::span<const T>(r2), y);
        }
        return std::real(kernels.dot(r2.data(), y.data(), n));
    };
    std::span<T> r = R[0];  // where the true residual is recomputed
    for (;;) {
        std::span<T> r1 = r, r2 = r, y;
        double est = rec.residual();
        Halt halt = Halt::exit;
        Exit named = Exit::breakdown;
        const double beta1_2 = precondition(r1, r2, y);
        if (!(beta1_2 > 0.0)) {
            named = beta1_2 < 0.0 ? Exit::indefinite_preconditioner
                  : std::isnan(beta1_2) ? Exit::non_finite : Exit::null_preconditioner;
        } else {
            const double beta1 = std::sqrt(beta1_2);
            const double tol = rec.tolerance(beta1);
            double oldb = 0.0, beta = beta1, dbar = 0.0, epsln = 0.0, phibar = beta1, cs = -1.0, sn = 0.0;
            std::span<T> w = W[0], w1 = W[1], w2 = W[2];
            std::fill(w.begin(), w.end(), T(0.0));
            std::fill(w2.begin(), w2.end(), T(0.0));
            for (index_t itn = 1;; ++itn) {
                if (rec.spent()) {
                    halt = Halt::spent;
                    break;
                }
                // v = y/β, then the Lanczos step y = (A − σI)·v − (β/β₋)·r1 − (α/β)·r2
                kernels.scaled_copy(T(1.0 / beta), std::span<const T>(y), v);
                const std::span<T> Y = no_M ? other(r1, r2) : y;
                B.apply(std::span<const T>(v), Y);
                if (itn >= 2) kernels.axpy(T(-beta / oldb), std::span<const T>(r1), Y);
                const double alfa = std::real(kernels.dot(v.data(), Y.data(), n));
                kernels.axpy(T(-alfa / beta), std::span<const T>(r2), Y);
                r1 = r2;
                r2 = Y;
                oldb = beta;
                const double beta_2 = precondition(r1, r2, y);
                if (beta_2 < 0.0) {
                    named = Exit::indefinite_preconditioner;
                    break;
                }
                beta = std::sqrt(beta_2);
                if (!std::isfinite(alfa) || !std::isfinite(beta)) {
                    halt = Halt::non_finite;
                    break;
                }
                // the next rotation, applied to the new column of the tridiagonal matrix
                const double oldeps = epsln;
                const double delta = cs * dbar + sn * alfa;
                const double gbar = sn * dbar - cs * alfa;
                epsln = sn * beta;
                dbar = -cs * beta;
                const double gamma = std::max(std::hypot(gbar, beta), eps);
                cs = gbar / gamma;
                sn = beta / gamma;
                const double phi = cs * phibar;
                phibar = sn * phibar;
                // w ← (v − ε₋·w1 − δ·w2)/γ with (w1, w2) ← (w2, w), then x ← x + φ·w
                std::span<T> next = w1;
                w1 = w2;
                w2 = w;
                w = next;
                kernels.scaled_copy(T(1.0 / gamma), std::span<const T>(v), w);
                kernels.axpy(T(-oldeps / gamma), std::span<const T>(w1), w);
                kernels.axpy(T(-delta / gamma), std::span<const T>(w2), w);
                rec.add(T(phi), w);
                est = std::fabs(phibar);
                if (const auto decided = rec.stepped(est, tol)) {
                    halt = *decided;
                    break;
                }
                // an invariant space: x is the space's best, the residual decides
                if (beta == 0.0) break;
            }
            // recompute into a buffer the cycle no longer needs
            r = R[0];
        }
        if (named == Exit::non_finite) halt = Halt::non_finite;
        if (auto done = rec.finish(halt, est, r, named)) return *done;
    }
}

}  // namespace kelvarin
