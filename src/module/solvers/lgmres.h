// LGMRES: restarted GMRES whose search space is augmented with corrections
// kept from earlier cycles (Baker, Jessup and Manteuffel, SIAM J. Matrix
// Anal. Appl. 26, 2005).
//
// Each cycle runs `inner` Arnoldi steps on new Krylov directions of M⁻¹A
// from the preconditioned residual, then one Arnoldi step for each stored
// correction z (newest first) on its stored image M⁻¹A·z, so augmentation
// costs no operator application. The cycle's correction dx = Σ y[j]·W_j, with
// W_j = V[j] for the Krylov columns and Z[j − inner] for the augmentation
// columns, becomes the newest stored correction (raw, not normalised), at most
// k_aug being kept. k_aug = 0 is restarted GMRES with `inner` steps per cycle.
//
// The residual tested at the start of a cycle and reported at every exit is
// the recomputed ‖M⁻¹(b − A·x)‖ / ‖b‖ (‖b‖ = 0 counts as 1); inside a cycle
// the stop test uses the estimate |g[j+1]| / ‖b‖. NaN never passes a test.
// A stop is a reason to end the cycle, not a verdict: with
// Verification::verify the residual recomputed from the updated x decides,
// and when it misses tol but is below the residual the cycle started from,
// the next cycle starts from it.
//
// Exits:
//   start      — the residual at the start of a cycle meets tol: x unchanged.
//   zero_start — a cycle would start from β = 0, an exact solution, which
//                only tol ≤ 0 or NaN lets through: x unchanged, converged.
//   stopped    — the estimate met tol, or the new Arnoldi vector was zero to
//                working precision (an invariant space), and the recomputed
//                residual meets tol (with Verification::trust_estimate:
//                converged whatever it says).
//   stagnated  — a stop whose recomputed residual misses tol, when the cycle
//                did not reduce the residual or no budget is left.
//   singular   — a stop whose rotated pivot is zero to working precision: x
//                takes the columns before it, and converged only if the
//                recomputed residual meets tol.
//   exhausted  — max_iter steps taken: not converged, whatever the
//                recomputed residual says.
// A converged exit also requires every element of x to be finite.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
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
KrylovResult lgmres_solve(Op& A, Pre& M, X& x, const B& b, index_t inner, index_t k_aug,
                          index_t max_iter, double tol,
                          Verification verification = Verification::verify,
                          Observer&& observer = Observer{}) {
    if (inner < 1 || max_iter < 1)
        throw std::invalid_argument("lgmres: inner and max_iter must be positive");
    if (k_aug < 0) throw std::invalid_argument("lgmres: k_aug must be non-negative");
    if (std::ranges::size(x) != std::ranges::size(b))
        throw std::invalid_argument("lgmres: x and b must have the same length");

    const BasicKernels kernels;
    const index_t n = length(b);
    double bnorm = norm2(b);
    if (bnorm == 0.0) bnorm = 1.0;

    std::deque<std::vector<T>> Z;   // corrections, newest first
    std::deque<std::vector<T>> AZ;  // their images M⁻¹A·z
    std::vector<T> t(n), r(n), z(n), w(n);
    index_t total = 0;

    // t = A·x, r = b − t, z = M⁻¹r; returns β = ‖z‖.
    auto residual = [&] {
        A.apply(x, t);
        difference(b, t, r);
        M.apply(r, z);
        return norm2(z);
    };
    // Convergence is claimed only for a finite x.
    auto result = [&](bool met, double res, Exit otherwise) -> KrylovResult {
        const bool finite = all_finite(std::ranges::data(x), n);
        if (met && finite) return {true, total, res, Exit::converged};
        return {false, total, res, met ? Exit::non_finite : otherwise};
    };

    // The cycle's storage; the basis grows with the number of stored
    // corrections and is reused by later cycles.
    std::unique_ptr<Basis<T>> V;
    std::int64_t V_columns = 0;

    double beta = 0.0;
    bool have_residual = false;  // z and β already hold the residual of x
    for (;;) {
        const auto m = static_cast<index_t>(Z.size());
        if (!have_residual) {
            beta = residual();
            observer.recomputed(total, beta / bnorm);
        }
        have_residual = false;
        if (tol > beta / bnorm) return result(true, beta / bnorm, Exit::converged);  // exit: start
        if (beta == 0.0) return result(true, 0.0, Exit::converged);                  // exit: zero_start
        const double cycle_start = beta / bnorm;

        // Columns this cycle can take: inner + m, but never past the budget.
        const auto F = static_cast<index_t>(
            std::min<std::int64_t>(std::int64_t{inner} + m, std::int64_t{max_iter} - total));
        LeastSquares<T> ls(F);
        const std::int64_t rows = std::int64_t{F} + 1;  // F + 1 overflows 32 bits at F = 2^31 − 1
        if (V_columns < rows) {
            V.reset();
            V = std::make_unique<Basis<T>>(n, rows);
            V_columns = rows;
        }
        Basis<T>& Vb = *V;
        scaled_copy(T(1.0 / beta), z, Vb[0]);
        ls.reset(beta);

        bool stop = false;
        bool singular = false;

        // Arnoldi step on column j, w holding M⁻¹A·W_j; true when the stop test fires.
        auto step = [&](index_t j) {
            const StepKind kind = arnoldi_step(kernels, ls, Vb, j, w);
            ++total;
            singular = kind == StepKind::singular;
            const double est = ls.residual(j) / bnorm;
            observer.estimate(total, est);
            return kind != StepKind::estimate || tol > est;
        };

        index_t k = -1;  // last column of the cycle
        const index_t K = std::min(max_iter - total, inner);
        for (index_t j = 0; j < K && !stop; ++j) {
            // Krylov column: w = M⁻¹A·V[j]
            apply_preconditioned(A, M, Vb[j], r, w);
            stop = step(j);
            k = j;
        }
        if (!stop) {
            const index_t K_aug = std::min(max_iter - total, m);
            for (index_t o = 0; o < K_aug && !stop; ++o) {
                // augmentation column: its image was stored with the correction
                copy(AZ[o], w);
                stop = step(inner + o);
                k = inner + o;
            }
        }

        // A singular pivot cannot be divided by: use the columns before it.
        if (singular) --k;
        const std::vector<T> y = ls.solve(k);
        std::vector<T> dx(n);
        augmented_update(k, inner, y, Vb, Z, x, dx);

        if (k_aug >= 1) {
            // store the correction with its image M⁻¹A·dx, dropping the oldest
            std::vector<T> u(n);
            apply_preconditioned(A, M, dx, t, u);
            Z.push_front(std::move(dx));
            AZ.push_front(std::move(u));
            if (static_cast<index_t>(Z.size()) > k_aug) {
                Z.pop_back();
                AZ.pop_back();
            }
        }

        if (stop) {
            beta = residual();
            const double res = beta / bnorm;
            observer.recomputed(total, res);
            if (singular) return result(tol > res, res, Exit::singular);  // exit: singular
            if (verification == Verification::trust_estimate || tol > res)
                return result(true, res, Exit::converged);  // exit: stopped
            if (total >= max_iter) return result(false, res, Exit::max_iterations);
            if (!(res < cycle_start)) return result(false, res, Exit::stagnated);  // exit: stagnated
            have_residual = true;
            continue;
        }
        if (total >= max_iter) {
            const double res = residual() / bnorm;
            observer.recomputed(total, res);
            return result(false, res, Exit::max_iterations);  // exit: exhausted
        }
    }
}

}  // namespace kelvarin
