// lgmres and lgmres_z: LGMRES through a Python matvec and precon.
#include "solvers/lgmres.h"
#include "entry_points.h"

namespace kelvarin {
namespace {

// Converts, solves, then wraps: the solver works in place on a native copy of x0, so the caller's
// array keeps its values and the result is a new array.
template <class T>
LinearResult<T> run_lgmres(const py::object& matvec, const ArrayArg<T>& x0, const ArrayArg<T>& b,
                           int inner, int k_aug, int max_iter, double tol,
                           const py::object& precon, const char* prefix) {
    // Only element counts are compared: a 2×3 x0 with a b of 6 gives n = 6 and a 1-D result, while
    // unequal counts throw before matvec runs.
    LinearSystem<T> sys = read_linear_system(x0, b, prefix);
    PythonOperator<T> A{matvec, sys.n};
    // The lambda is generic because M's type depends on whether precon is None; both
    // instantiations must return the same type.
    const KrylovResult result = with_preconditioner<T>(precon, sys.n, [&](auto& M) {
        return lgmres_solve<T>(A, M, sys.x, sys.b, inner, k_aug, max_iter, tol);
    });
    return make_linear_result(make_solution_array(sys.x), result);
}

}  // namespace

LinearResult<double> lgmres(py::object matvec, ArrayArg<double> x0, ArrayArg<double> b,
                            int inner, int k_aug, int max_iter, double tol, py::object precon) {
    return run_lgmres(matvec, x0, b, inner, k_aug, max_iter, tol, precon, "lgmres:");
}

LinearResult<complex128> lgmres_z(py::object matvec, ArrayArg<complex128> x0,
                                  ArrayArg<complex128> b, int inner, int k_aug, int max_iter,
                                  double tol, py::object precon) {
    return run_lgmres(matvec, x0, b, inner, k_aug, max_iter, tol, precon, "lgmres_z:");
}

}  // namespace kelvarin
