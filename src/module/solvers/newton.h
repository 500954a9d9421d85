// Newton–Krylov for F(x) = 0 with complex-step Jacobian-vector products.
//
// Each step solves J(x)·dx = F(x) from dx = 0 with GMRES(m) or LGMRES on the
// ComplexStepOperator at the current x, left-preconditioned by M, and takes
// the full step x ← x − dx: no damping, no line search. The inner solve's
// converged flag and residual are ignored; a step is taken whatever it
// reached, and only its iteration count is kept.
//
// The stopping test is ‖F(x)‖₂ < tol, strict, so a NaN residual never
// passes and a diverging iteration runs to max_newton.
//
// Exits:
//   initial   — ‖F(x0)‖ < tol: no step, x unchanged.
//   converged — ‖F(x)‖ < tol after step k.
//   exhausted — max_newton steps taken (none when max_newton ≤ 0).
#pragma once

#include <limits>
#include <stdexcept>

#include "../../krylov/identity_preconditioner.h"
#include "../../krylov/kernels.h"
#include "basic_kernels.h"
#include "complex_step.h"
#include "gmres.h"
#include "lgmres.h"

namespace kelvarin {

struct NewtonResult {
    bool converged;
    index_t newton_iters;
    index_t gmres_iters;  // inner iterations summed over all steps
    double residual;      // ‖F(x)‖₂ at the final iterate
};

// a + b, held at the largest count instead of wrapping around.
inline index_t saturating_add(index_t a, index_t b) {
    return a > std::numeric_limits<index_t>::max() - b ? std::numeric_limits<index_t>::max()
                                                       : a + b;
}

template <class Residual, class Pre>
NewtonResult newton_solve(Residual& F, Pre& M, RealVector& x, index_t max_newton, double tol,
                          double h_cs, index_t gmres_restart, index_t gmres_max_iter,
                          double gmres_tol, bool use_lgmres, index_t lgmres_augment) {
    const index_t n = length(x);
    if (n == 0) throw std::invalid_argument("kelvarin: x must be non-empty");

    RealVector Fx = F.evaluate(x);
    double res = norm2(Fx);
    if (res < tol) return {true, 0, 0, res};  // exit: initial

    index_t total = 0;
    for (index_t k = 1; k <= max_newton; ++k) {
        // J·dx = F(x) from dx = 0
        ComplexStepOperator<Residual> J{n, x, h_cs, F};
        RealVector dx(static_cast<std::size_t>(n));
        // the step is taken whatever the inner solve reached, so its
        // convergence is not verified
        constexpr auto trust = Verification::trust_estimate;
        const KrylovResult inner =
            use_lgmres ? lgmres_solve<double>(J, M, dx, Fx, gmres_restart, lgmres_augment,
                                              gmres_max_iter, gmres_tol, trust)
                       : gmres_solve<double>(J, M, dx, Fx, gmres_restart, gmres_max_iter,
                                             gmres_tol, trust);

        subtract_in_place(x, dx);
        Fx = F.evaluate(x);
        total = saturating_add(total, inner.iterations);
        res = norm2(Fx);
        if (res < tol) return {true, k, total, res};  // exit: converged
    }
    return {false, max_newton, total, res};  // exit: exhausted
}

// The same loop for one real unknown: always GMRES, never preconditioned.
template <class ScalarResidual>
NewtonResult newton_solve_scalar(ScalarResidual& f, RealVector& x, index_t max_newton, double tol,
                                 double h_cs, index_t gmres_restart, index_t gmres_max_iter,
                                 double gmres_tol) {
    IdentityPreconditioner M;
    return newton_solve(f, M, x, max_newton, tol, h_cs, gmres_restart, gmres_max_iter, gmres_tol,
                        false, 0);
}

}  // namespace kelvarin
