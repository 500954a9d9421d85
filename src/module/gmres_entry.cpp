// gmres and gmres_z: GMRES(m) through a Python matvec and precon.
#include "solvers/gmres.h"
#include "entry_points.h"

namespace kelvarin {
namespace {

// Copies x0 and b into native vectors, lets the solver overwrite the copy of x0 while it calls
// back into Python, and returns that copy as a new 1-D array with the convergence flag, iteration
// count and residual. The real and complex entry points differ only in the element type and the
// error prefix.
template <class T>
LinearResult<T> run_gmres(const py::object& matvec, const ArrayArg<T>& x0, const ArrayArg<T>& b,
                          int restart, int max_iter, double tol, const py::object& precon,
                          const char* prefix) {
    LinearSystem<T> sys = read_linear_system(x0, b, prefix);
    // A only borrows matvec, so the entry point's by-value argument has to outlive the solve.
    PythonOperator<T> A{matvec, sys.n};
    const KrylovResult result = with_preconditioner<T>(precon, sys.n, [&](auto& M) {
        return gmres_solve<T>(A, M, sys.x, sys.b, restart, max_iter, tol);
    });
    return make_linear_result(make_solution_array(sys.x), result);
}

}  // namespace

LinearResult<double> gmres(py::object matvec, ArrayArg<double> x0, ArrayArg<double> b,
                           int restart, int max_iter, double tol, py::object precon) {
    return run_gmres(matvec, x0, b, restart, max_iter, tol, precon, "gmres:");
}

LinearResult<complex128> gmres_z(py::object matvec, ArrayArg<complex128> x0,
                                 ArrayArg<complex128> b, int restart, int max_iter, double tol,
                                 py::object precon) {
    return run_gmres(matvec, x0, b, restart, max_iter, tol, precon, "gmres_z:");
}

}  // namespace kelvarin
