"""Drop-ins for SciPy's short-recurrence solvers: ``cg``, ``minres``,
``bicgstab``, ``cgs`` and ``tfqmr``, natively, stopping on the true residual
of the x they return, ‖b − A·x‖ ≤ max(rtol·‖b‖, atol)."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from .._system import apply, get_atol, tolerances
from ._solve import _UNLIMITED, _count, _cycle_report, _finish, _native, _prepare

# SciPy's negative info codes, by the reason a method broke down
_BREAKDOWN_INFO = {
    "bicgstab": {"breakdown_rho": -10, "breakdown_epsilon": -11, "breakdown_omega": -11},
    "cgs": {"breakdown_rho": -10, "breakdown_epsilon": -11},
    "tfqmr": {"breakdown_rho": -1, "breakdown_epsilon": -1},
    "cg": {"indefinite": -1, "indefinite_preconditioner": -1, "null_preconditioner": -1},
    "minres": {"null_preconditioner": -1},
}


def _run(name: str, A: Any, b: Any, x0: Any, rtol: Any, atol: Any, maxiter: Any, M: Any,
         callback: Callable[..., Any] | None, comm: Any, verbose: bool,
         default_maxiter: Callable[[int], int], shift: float = 0.0,
         check: Callable[[Any], None] | None = None) -> tuple[NDArray[Any], int, dict[str, Any]]:
    """One drop-in solve: x, SciPy's info and the native result."""
    def arguments() -> dict[str, Any]:
        rtol_, atol_ = tolerances(name, rtol, atol)
        return {"rtol": rtol_, "atol": atol_,
                "maxiter": None if maxiter is None else _count(name, "maxiter", maxiter),
                "shift": float(shift), "callback": callback is not None}

    args, system, distributed, b_norm = _prepare(name, comm, A, M, x0, b, arguments)
    n = system.n if distributed is None else distributed.offsets[-1]
    atol_ = get_atol(b_norm, args["atol"], args["rtol"])
    if b_norm == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0, {}
    if check is not None:
        check(system)
    steps = min(default_maxiter(n), _UNLIMITED) if args["maxiter"] is None else args["maxiter"]
    report = _cycle_report(verbose, f"kelvarin.{name}", distributed)
    out = _native(system, name, side="left" if name in ("cg", "minres") else "right", atol=atol_,
                  max_steps=steps, max_cycles=_UNLIMITED, threads=0, record=False, x_callback=callback,
                  cycle_callback=report, distributed=distributed, shift=float(shift))
    final = _finish(system, out, atol_, True, distributed)
    if report is not None:
        report.finish(final.exit, out["iterations"], final.relative, True)
    if final.exit == "converged":
        return final.x, 0, out
    return final.x, _BREAKDOWN_INFO[name].get(final.exit, steps), out


def cg(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
       maxiter: int | None = None, M: Any = None, callback: Callable[[Any], Any] | None = None,
       comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` by conjugate gradients, as ``scipy.sparse.linalg.cg``.

    A must be Hermitian positive definite, and M (an approximation of
    ``inv(A)``) too; the numerics are native.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n Hermitian positive definite matrix, or anything SciPy
        takes as one, or a callable ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol, atol : float, default 1e-5 and 0.0
        Converged is ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    maxiter : int, optional
        Iterations (default ``10*n``).
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The Hermitian positive definite preconditioner.
    callback : callable, optional
        ``callback(xk)`` after every iteration.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm` (slices, as
        :func:`gmres`).
    verbose : bool, default False
        Log the recomputed residuals and the result (as :func:`gmres`).

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when the iterations ran out, -1 when A
        or M proved not positive definite.

    Raises
    ------
    ValueError, TypeError
        As :func:`gmres`, for b, the tolerances, maxiter and the shapes.

    See Also
    --------
    solve : ``method="cg"`` with a :class:`SolveResult`.
    minres : For Hermitian indefinite A.

    Notes
    -----
    When the recurred residual meets the tolerance, the residual of x is
    recomputed; converged only if it meets the tolerance too (else the
    recurrence restarts from it). Unlike SciPy's cg, pᴴA·p ≤ 0 or
    rᴴM⁻¹r ≤ 0 ends the solve with info -1.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> b = np.ones(100)
    >>> x, info = kelvarin.cg(A, b, rtol=1e-10)
    >>> info, bool(np.linalg.norm(b - A @ x) <= 1e-10 * np.linalg.norm(b))
    (0, True)
    """
    x, info, _ = _run("cg", A, b, x0, rtol, atol, maxiter, M, callback, comm, verbose, lambda n: 10 * n)
    return x, info


def bicgstab(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
             maxiter: int | None = None, M: Any = None, callback: Callable[[Any], Any] | None = None,
             comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` by BiCGStab, as ``scipy.sparse.linalg.bicgstab``.

    Right-preconditioned as SciPy's (the recurred residual is the true one),
    with native numerics.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one, or ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol, atol : float, default 1e-5 and 0.0
        Converged is ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    maxiter : int, optional
        Iterations, two products with A each (default ``10*n``).
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``.
    callback : callable, optional
        ``callback(xk)`` after every iteration.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`.
    verbose : bool, default False
        Log the recomputed residuals and the result.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when the iterations ran out, -10 on a
        ρ breakdown and -11 on an ω or r̂ᴴA·p̂ breakdown (as SciPy's).

    Raises
    ------
    ValueError, TypeError
        As :func:`gmres`, for b, the tolerances, maxiter and the shapes.

    See Also
    --------
    solve : ``method="bicgstab"`` with a :class:`SolveResult`.

    Notes
    -----
    Converged is decided by the recomputed residual of x. A breakdown
    (ρ, ω or r̂ᴴA·p̂ exactly zero) restarts from the true residual when the
    cycle gained on the last one; the info codes are then only for a
    breakdown that a restart did not cure.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -0.5], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> x, info = kelvarin.bicgstab(A, np.ones(100), rtol=1e-10)
    >>> info
    0
    """
    x, info, _ = _run("bicgstab", A, b, x0, rtol, atol, maxiter, M, callback, comm, verbose, lambda n: 10 * n)
    return x, info


def cgs(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
        maxiter: int | None = None, M: Any = None, callback: Callable[[Any], Any] | None = None,
        comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` by conjugate gradients squared, as ``scipy.sparse.linalg.cgs``.

    Right-preconditioned as SciPy's, with native numerics.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one, or ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol, atol : float, default 1e-5 and 0.0
        Converged is ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    maxiter : int, optional
        Iterations, two products with A each (default ``10*n``).
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``.
    callback : callable, optional
        ``callback(xk)`` after every iteration.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`.
    verbose : bool, default False
        Log the recomputed residuals and the result.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when the iterations ran out, -10 on a
        ρ breakdown and -11 on an r̂ᴴA·p̂ breakdown (as SciPy's).

    Raises
    ------
    ValueError, TypeError
        As :func:`gmres`, for b, the tolerances, maxiter and the shapes.

    See Also
    --------
    solve : ``method="cgs"`` with a :class:`SolveResult`.

    Notes
    -----
    SciPy's cgs recomputes ``b - A @ x`` at every iteration (three products
    with A); this one recurs the residual (two) and recomputes it when the
    recurrence claims convergence, which the recomputed one then decides.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -0.5], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> x, info = kelvarin.cgs(A, np.ones(100), rtol=1e-10)
    >>> info
    0
    """
    x, info, _ = _run("cgs", A, b, x0, rtol, atol, maxiter, M, callback, comm, verbose, lambda n: 10 * n)
    return x, info


def tfqmr(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
          maxiter: int | None = None, M: Any = None, callback: Callable[[Any], Any] | None = None,
          show: bool = False, comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` by transpose-free QMR, as ``scipy.sparse.linalg.tfqmr``.

    Right-preconditioned, with native numerics.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one, or ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol, atol : float, default 1e-5 and 0.0
        Converged is ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    maxiter : int, optional
        Half iterations, one product with A each (default
        ``min(10000, 10*n)``), as SciPy counts them.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``.
    callback : callable, optional
        ``callback(xk)`` after every half iteration.
    show : bool, default False
        Print the outcome, as SciPy's.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`.
    verbose : bool, default False
        Log the recomputed residuals and the result.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when the iterations ran out, -1 on a
        breakdown (as SciPy's).

    Raises
    ------
    ValueError, TypeError
        As :func:`gmres`, for b, the tolerances, maxiter and the shapes.

    See Also
    --------
    solve : ``method="tfqmr"`` with a :class:`SolveResult`.

    Notes
    -----
    SciPy's tfqmr tests Freund's bound τ·√(m+1) against rtol·‖b − A·x0‖;
    this one takes the bound as the cue to recompute ‖b − A·x‖, which must
    meet ``max(rtol*norm(b), atol)``.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -0.5], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> x, info = kelvarin.tfqmr(A, np.ones(100), rtol=1e-10)
    >>> info
    0
    """
    x, info, out = _run("tfqmr", A, b, x0, rtol, atol, maxiter, M, callback, comm, verbose,
                        lambda n: min(10000, 10 * n))
    if show:
        steps = out.get("iterations", 0)
        if info == 0:
            print(f"TFQMR: Linear solve converged due to reach TOL iterations {steps}")
        else:
            print(f"TFQMR: Linear solve not converged due to reach MAXIT iterations {steps}")
    return x, info


def _symmetry(system: Any) -> None:
    """SciPy's minres check: raise when A or M is visibly not symmetric."""
    eps = np.finfo(system.b.dtype).eps
    for op, message in ((system.A, "non-symmetric matrix"), (system.M, "non-symmetric preconditioner")):
        if op.native[0] == "identity":
            continue
        y = apply(system.M, system.b.copy())
        w = apply(op, y)
        r2 = apply(op, w)
        s = np.vdot(w, w)
        t = np.vdot(y, r2)
        if abs(s - t) > (abs(s) + eps) * eps ** (1.0 / 3.0):
            raise ValueError(message)


def minres(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, shift: float = 0.0,
           maxiter: int | None = None, M: Any = None, callback: Callable[[Any], Any] | None = None,
           show: bool = False, check: bool = False, comm: Any = None,
           verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``(A - shift*I) @ x = b`` by MINRES, as ``scipy.sparse.linalg.minres``.

    A must be Hermitian (it may be indefinite), M Hermitian positive
    definite; the numerics are native.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n Hermitian matrix, or anything SciPy takes as one, or
        ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol : float, default 1e-5
        Converged is ``norm(b - (A - shift*I) @ x) <= rtol*norm(b)``.
    shift : float, default 0.0
        Solve with ``A - shift*I``.
    maxiter : int, optional
        Iterations (default ``5*n``).
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The Hermitian positive definite preconditioner.
    callback : callable, optional
        ``callback(xk)`` after every iteration.
    show : bool, default False
        Print the outcome.
    check : bool, default False
        Test A and M for symmetry first, as SciPy's.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`.
    verbose : bool, default False
        Log the recomputed residuals and the result.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when the iterations ran out.

    Raises
    ------
    ValueError
        ``"indefinite preconditioner"`` when rᴴM⁻¹r < 0, ``"non-symmetric
        matrix"`` or ``"non-symmetric preconditioner"`` from `check`, and as
        :func:`gmres` for b, rtol, maxiter and the shapes.

    See Also
    --------
    solve : ``method="minres"`` with a :class:`SolveResult`.
    cg : For Hermitian positive definite A.

    Notes
    -----
    SciPy's minres stops on its estimates (of ‖r‖ relative to ‖A‖·‖x‖ + ‖b‖,
    or of ‖A·r‖); this one on the recomputed ``norm(b - (A - shift*I) @ x)``
    against ``rtol*norm(b)``, which may take more iterations.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 0.5, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> b = np.ones(100)
    >>> x, info = kelvarin.minres(A, b, rtol=1e-10)
    >>> info, bool(np.linalg.norm(b - A @ x) <= 1e-10 * np.linalg.norm(b))
    (0, True)
    """
    if show:
        print("Enter minres.   Solution of symmetric Ax = b")
    x, info, out = _run("minres", A, b, x0, rtol, 0.0, maxiter, M, callback, comm, verbose,
                        lambda n: 5 * n, shift=shift, check=_symmetry if check else None)
    if out.get("exit") == "indefinite_preconditioner":
        raise ValueError("indefinite preconditioner")
    if show:
        print(f"Exit  minres.   info   =  {info:3g}               itn   ={out.get('iterations', 0):5g}")
    return x, info
