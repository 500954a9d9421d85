// The functions registered in the module, one family per source file.
#pragma once

#include "entry_common.h"

namespace kelvarin {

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

}  // namespace kelvarin
