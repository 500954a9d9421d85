// kelvarin: the vector and scalar forms of the Newton–Krylov solver.
#include "solvers/newton.h"
#include "entry_points.h"
#include "residual_function.h"

namespace kelvarin {

// Seeks a root of a Python function, of a vector or of one number. Both forms hand the Newton
// driver a native x that it updates in place, then return x with the convergence flag, both
// iteration counts and the residual. Only the vector form takes a preconditioner and the LGMRES
// choice.
NewtonVectorResult kelvarin_vector(py::object F, ArrayArg<double> x0, int max_newton, double tol,
                                   double h_cs, int gmres_restart, int gmres_max_iter,
                                   double gmres_tol, py::object precon, bool use_lgmres,
                                   int lgmres_augment) {
    const index_t n = native_length(x0, "newton_gmres:");
    if (n == 0) throw std::invalid_argument("newton_gmres: x0 must be non-empty");
    RealVector x = to_vector(x0);
    // F must return exactly n elements on each call; any other count throws std::runtime_error.
    ResidualFunction residual{F, n};
    const NewtonResult result = with_preconditioner<double>(precon, n, [&](auto& M) {
        return newton_solve(residual, M, x, max_newton, tol, h_cs, gmres_restart,
                            gmres_max_iter, gmres_tol, use_lgmres, lgmres_augment);
    });
    return {make_solution_array(x), result.converged, result.newton_iters, result.gmres_iters,
            result.residual};
}

NewtonScalarResult kelvarin_scalar(py::object f, double x0, int max_newton, double tol,
                                   double h_cs, int gmres_restart, int gmres_max_iter,
                                   double gmres_tol) {
    // Braces matter: x0 = 3.0 gives one element holding 3.0, where parentheses would give three
    // zeros.
    RealVector x{x0};
    ScalarResidualFunction residual{f};
    const NewtonResult result = newton_solve_scalar(residual, x, max_newton, tol, h_cs,
                                                    gmres_restart, gmres_max_iter, gmres_tol);
    return {x[0], result.converged, result.newton_iters, result.gmres_iters, result.residual};
}

}  // namespace kelvarin
