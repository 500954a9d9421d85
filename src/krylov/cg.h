// The conjugate gradient method (Hestenes and Stiefel) for Hermitian positive
// definite A, with M⁻¹ applied as a Hermitian positive definite
// preconditioner (z = M⁻¹r, ρ = rᴴz).
//
// The recurred ‖r‖ is the estimate, formed in the pass that updates r
// (without M, ρ = ‖r‖²); when it meets atol the true residual decides
// (short_recurrence.h).
//
// Exits (SolveReport::exit):
//   converged      — ‖b − A·x‖ ≤ atol for the returned x, x finite.
//   max_iterations — the step or cycle budget is spent.
//   stagnated      — a cycle whose estimate met atol did not reduce the residual.
//   indefinite     — pᴴA·p ≤ 0: A is not positive definite on the Krylov space.
//   indefinite_preconditioner — rᴴM⁻¹r < 0: M is not positive definite.
//   null_preconditioner — rᴴM⁻¹r = 0 for r ≠ 0.
//   non_finite     — an inf or NaN in a residual or a step.
//   stopped        — the observer asked to stop.
//   estimated      — (StopRule::verify false) the estimate met atol, x not verified.
// ‖b‖ = 0 returns x = 0 at once, as SciPy does.
#pragma once

#include <cmath>
#include <complex>
#include <span>

#include "kernels.h"
#include "short_recurrence.h"
#include "storage.h"

namespace kelvarin {

template <class T, class K, class Op, class Pre, class Observer>
SolveReport cg_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b, const StopRule& rule,
                     Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    const bool no_M = is_identity(M);
    Basis<T>& V = ws.basis(0, n, no_M ? 4 : 5);
    const std::span<T> r = V[0], p = V[1], q = V[2], t = V[3];
    const std::span<T> z = no_M ? r : V[4];
    Recurrence<T, K, Op, Observer> rec(kernels, A, x, b, rule, observer, t);
    if (auto done = rec.start(r)) return *done;

    // ρ = rᴴz with z = M⁻¹r: why a cycle cannot go on when it is not positive
    auto precondition = [&](double& rho) -> std::optional<Exit> {
        if (!no_M) M.apply(std::span<const T>(r), z);
        rho = std::real(kernels.dot(r.data(), z.data(), n));
        if (rho > 0.0) return std::nullopt;
        if (rho < 0.0) return Exit::indefinite_preconditioner;
        return std::isnan(rho) ? Exit::non_finite : Exit::null_preconditioner;
    };
    for (;;) {
        double est = rec.residual();
        const double tol = rec.tolerance(est);
        double rho = 0.0;
        Halt halt = Halt::exit;
        std::optional<Exit> named = precondition(rho);
        if (!named) {
            kernels.copy(z, p);
            for (;;) {
                if (rec.spent()) {
                    halt = Halt::spent;
                    break;
                }
                // α = ρ / pᴴA·p
                A.apply(std::span<const T>(p), q);
                const double pq = std::real(kernels.dot(p.data(), q.data(), n));
                if (!(pq > 0.0)) {
                    halt = std::isnan(pq) ? Halt::non_finite : Halt::exit;
                    named = Exit::indefinite;
                    break;
                }
                const double alpha = rho / pq;
                if (!std::isfinite(alpha)) {
                    halt = Halt::non_finite;
                    break;
                }
                // x ← x + α·p, r ← r − α·A·p
                rec.add(T(alpha), p);
                est = kernels.axpy_norm2(T(-alpha), std::span<const T>(q), r);
                double rho_next = est * est;  // rᴴz without M
                if (const auto decided = rec.stepped(est, tol)) {
                    halt = *decided;
                    break;
                }
                if (!no_M && (named = precondition(rho_next))) break;
                // p ← z + β·p, β = ρ₊/ρ
                const double beta = rho_next / rho;
                rho = rho_next;
                kernels.xpay(T(beta), std::span<const T>(z), p);
            }
        }
        if (named && halt == Halt::exit && *named == Exit::non_finite) halt = Halt::non_finite;
        if (auto done = rec.finish(halt, est, r, named.value_or(Exit::breakdown))) return *done;
    }
}

}  // namespace kelvarin
