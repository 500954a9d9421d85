// The functions registered in the module, one family per source file.
#pragma once

#include "entry_common.h"

namespace kelvarin {

// Declares the solvers with the signatures pybind11 binds: it converts the Python arguments to
// these types before a body runs and turns the returned tuple into a Python one. The py::object
// parameters are taken by value because they hold the references that the operators inside only
// borrow. An ArrayArg may still share the caller's memory, so the bodies copy it before solving.
LinearResult<double> gmres(py::object matvec, ArrayArg<double> x0, ArrayArg<double> b,
                           int restart, int max_iter, double tol, py::object precon);
LinearResult<complex128> gmres_z(py::object matvec, ArrayArg<complex128> x0,
                                 ArrayArg<complex128> b, int restart, int max_iter, double tol,
                                 py::object precon);

LinearResult<double> lgmres(py::object matvec, ArrayArg<double> x0, ArrayArg<double> b,
                            int inner, int k_aug, int max_iter, double tol, py::object precon);
LinearResult<complex128> lgmres_z(py::object matvec, ArrayArg<complex128> x0,
                                  ArrayArg<complex128> b, int inner, int k_aug, int max_iter,
                                  double tol, py::object precon);

using NewtonVectorResult = std::tuple<SolutionArray<double>, bool, int, int, double>;
using NewtonScalarResult = std::tuple<double, bool, int, int, double>;

// The two ints of the result are Newton steps, then inner iterations; swapping them would still
// compile.
NewtonVectorResult kelvarin_vector(py::object F, ArrayArg<double> x0, int max_newton, double tol,
                                   double h_cs, int gmres_restart, int gmres_max_iter,
                                   double gmres_tol, py::object precon, bool use_lgmres,
                                   int lgmres_augment);
// Returning a plain double is what gives Python a float here.
NewtonScalarResult kelvarin_scalar(py::object f, double x0, int max_newton, double tol,
                                   double h_cs, int gmres_restart, int gmres_max_iter,
                                   double gmres_tol);

}  // namespace kelvarin
