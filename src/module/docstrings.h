// Docstrings of the registered functions, in registration order. pybind11
// puts the generated signature line in front of each.
#pragma once

namespace kelvarin::docs {

// Holds the help text Python shows for the module and its functions, as constants handed to
// pybind11 at registration. The defaults quoted in the text are typed by hand and have no effect
// on a call, so they must be kept equal to those in the registration table. The function texts
// begin with a newline to stand apart from pybind11's signature line, while the module text has no
// signature and starts directly.
inline constexpr const char* module_doc =
    "Complex-step Newton solver + matrix-free GMRES(m).\n"
    "\n"
    "Squire, W. and Trapp, G. (1998). Using complex variables to estimate derivatives of real "
    "functions. SIAM Review 40(1), 110-112. doi:10.1137/S003614459631241X";

// max_iter counts steps over all cycles, not restarts: with the defaults, 200 steps at 20 per
// cycle make ten full cycles. The results of matvec and precon are cast to float64, which drops an
// imaginary part, so a complex system belongs in gmres_z.
inline constexpr const char* gmres_doc =
    "\n"
    "Solve A*x = b using matrix-free GMRES(m) with restart (real/float64).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec   : callable(v: ndarray) -> ndarray   — computes A*v\n"
    "x0       : ndarray float64                   — initial guess\n"
    "b        : ndarray float64                   — right-hand side\n"
    "restart  : int, default 20                   — Krylov subspace size before restart\n"
    "max_iter : int, default 200                  — max total Arnoldi steps\n"
    "tol      : float, default 1e-8               — relative residual tolerance ||r||/||b||\n"
    "precon   : callable or None                  — optional left preconditioner M^{-1}*v\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n";

// Here the results of both callables are converted to complex128, so a matvec that returns real
// values is accepted and gets zero imaginary parts. A real x0 or b is widened in the same way.
inline constexpr const char* gmres_z_doc =
    "\n"
    "Solve A*x = b using matrix-free GMRES(m) with restart (complex/complex128).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec   : callable(v: ndarray complex128) -> ndarray   — computes A*v\n"
    "x0       : ndarray complex128                           — initial guess\n"
    "b        : ndarray complex128                           — right-hand side\n"
    "restart  : int, default 20\n"
    "max_iter : int, default 200\n"
    "tol      : float, default 1e-8\n"
    "precon   : callable or None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n";

// The tolerance is relative: for a right-hand side of norm 100 the default 1e-8 asks for a
// residual norm of 1e-6. The result tuple is built by the same helper as that of gmres, so a
// caller can switch solver without changing how it unpacks the result.
inline constexpr const char* lgmres_doc =
    "\n"
    "Solve A*x = b using LGMRES (Loose GMRES) with augmented Krylov subspace (real/float64).\n"
    "\n"
    "At each restart cycle the subspace is augmented with k_aug correction vectors\n"
    "retained from previous cycles, preventing information loss at restart.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec  : callable(v: ndarray) -> ndarray   — computes A*v\n"
    "x0      : ndarray float64                   — initial guess\n"
    "b       : ndarray float64                   — right-hand side\n"
    "inner   : int, default 20                   — Arnoldi steps per cycle\n"
    "k_aug   : int, default 2                    — augmentation vectors (0 = standard GMRES)\n"
    "max_iter: int, default 200                  — max total steps\n"
    "tol     : float, default 1e-8               — relative residual tolerance\n"
    "precon  : callable or None                  — optional left preconditioner\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n";

// Parameters and defaults repeat those of lgmres, so a change to one text needs the same change in
// the other. The callables must return as many elements as x0 has; only the count is checked, so a
// column of shape (n, 1) passes.
inline constexpr const char* lgmres_z_doc =
    "\n"
    "Solve A*x = b using LGMRES with augmented Krylov subspace (complex/complex128).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec  : callable(v: ndarray complex128) -> ndarray\n"
    "x0      : ndarray complex128\n"
    "b       : ndarray complex128\n"
    "inner   : int, default 20\n"
    "k_aug   : int, default 2\n"
    "max_iter: int, default 200\n"
    "tol     : float, default 1e-8\n"
    "precon  : callable or None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n";

// The complex step subtracts no nearby values, which is why h_cs can be as small as 1e-20 without
// cancellation. For F(x) = x² at x = 3 with u = 1, F(3 + ih) = 9 − h² + 6ih, and the imaginary
// part over h is 6. F must carry the imaginary part through: an np.abs inside it returns real
// values and loses the derivative. tol is an absolute norm, whereas gmres_tol is relative.
// gmres_iters sums over the Newton steps, so the defaults allow up to 50 · 200 = 10000.
inline constexpr const char* kelvarin_vector_doc =
    "\n"
    "Solve F(x) = 0 using Newton-GMRES (or Newton-LGMRES) with complex-step Jacobian-vector products.\n"
    "\n"
    "The Jacobian-vector product J(x)*u is never formed explicitly; instead it is\n"
    "approximated by the complex step:\n"
    "\n"
    "    J(x)*u  ~=  Im[ F(x + 1j*h_cs*u) ] / h_cs\n"
    "\n"
    "F must work for both float64 and complex128 NumPy arrays.  Any function written\n"
    "with standard NumPy operations (arithmetic, np.sin, np.exp, etc.) satisfies\n"
    "this automatically — no separate complex version is needed.\n"
    "\n"
    "For scalar problems pass x0 as a Python float; the return value x will also\n"
    "be a float.  For vector problems pass x0 as a 1-D ndarray.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "F        : callable(x: ndarray or float) -> ndarray or float\n"
    "               evaluates F for both float64 and complex128 inputs\n"
    "x0       : ndarray float64 or float    initial guess\n"
    "max_newton    : int,   default 50     maximum Newton iterations\n"
    "tol           : float, default 1e-10  ||F(x)||_2 stopping tolerance\n"
    "h_cs          : float, default 1e-20  complex step size\n"
    "gmres_restart : int,   default 20     GMRES/LGMRES inner restart parameter\n"
    "gmres_max_iter: int,   default 200    max iterations per Newton step\n"
    "gmres_tol     : float, default 1e-6   relative residual tolerance\n"
    "precon        : callable or None      optional left preconditioner M^{-1}\n"
    "use_lgmres    : bool,  default False  use LGMRES instead of GMRES\n"
    "lgmres_augment: int,   default 2      number of augmentation vectors (k_aug)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, newton_iters, gmres_iters, residual)\n"
    "  x            float or ndarray float64  — solution (scalar if x0 was scalar)\n"
    "  converged    bool             — True if ||F(x)|| < tol was achieved\n"
    "  newton_iters int              — Newton steps taken\n"
    "  gmres_iters  int              — total GMRES iterations (all Newton steps)\n"
    "  residual     float            — ||F(x_final)||_2\n";

// f's result is read as one number through Python's float or complex conversion, so a plain Python
// number serves as well as a NumPy one. This form takes no preconditioner and no LGMRES options.
inline constexpr const char* kelvarin_scalar_doc =
    "\n"
    "Scalar overload: solve f(x) = 0 for a scalar unknown x.\n"
    "\n"
    "f must accept both a float64 and a complex128 numpy scalar (0-d array).\n"
    "Any function written with standard Python/NumPy arithmetic satisfies this.\n"
    "\n"
    "Returns (x, converged, newton_iters, gmres_iters, residual) where x is a float.\n";

}  // namespace kelvarin::docs
