"""Drop-ins for SciPy's ``bicg`` and ``qmr``: the two-sided Lanczos methods,
which apply the adjoints Aᴴ and M⁻ᴴ besides A and M, with the numerics native.

Both stop on the true residual, ‖b − A·x‖ ≤ max(rtol·‖b‖, atol), recomputed
from the x they return: when the recurred residual meets the tolerance and
the true one does not, or the process breaks down, they start again from the
true one while that gains.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from .._system import Operator, System, as_operator, get_atol, tolerances
from ._adjoint import adjoint, preconditioner_adjoint
from ._solve import _UNLIMITED, _count, _finish, _native, _prepare

# SciPy's info codes for the breakdowns it names
BICG_BREAKDOWNS = {"breakdown_rho": -10, "breakdown_epsilon": -11}
QMR_BREAKDOWNS = {"breakdown_rho": -10, "breakdown_beta": -11, "breakdown_gamma": -12,
                  "breakdown_delta": -13, "breakdown_epsilon": -14, "breakdown_xi": -15}


def _arguments(name: str, rtol: Any, atol: Any, maxiter: Any) -> Callable[[], dict[str, Any]]:
    def arguments() -> dict[str, Any]:
        rtol_, atol_ = tolerances(name, rtol, atol)
        return {"rtol": rtol_, "atol": atol_,
                "maxiter": None if maxiter is None else _count(name, "maxiter", maxiter)}
    return arguments


def _info(exit: str, breakdowns: dict[str, int], maxiter: int) -> int:
    if exit == "converged":
        return 0
    return breakdowns.get(exit, maxiter)


def _run(name: str, system: System, args: dict[str, Any], b_norm: float, adjoints: dict[str, Any],
         callback: Any, breakdowns: dict[str, int]) -> tuple[NDArray[Any], int]:
    atol = get_atol(b_norm, args["atol"], args["rtol"])
    if b_norm == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    maxiter = min(system.n * 10, _UNLIMITED) if args["maxiter"] is None else args["maxiter"]
    out = _native(system, name, side="left", atol=atol, max_steps=maxiter, max_cycles=_UNLIMITED,
                  threads=0, record=False, x_callback=callback, adjoints=adjoints)
    final = _finish(system, out, atol, True)
    return final.x, _info(final.exit, breakdowns, maxiter)


def bicg(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
         maxiter: int | None = None, M: Any = None,
         callback: Callable[[NDArray[Any]], Any] | None = None) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with biconjugate gradients, as ``scipy.sparse.linalg.bicg``.

    The same signature, defaults and meaning as SciPy's, with the numerics
    in native code.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator}
        The n-by-n matrix. Dense arrays, sparse matrices and
        :class:`NativeOperator` are applied natively, with their adjoint; a
        ``LinearOperator`` must define ``rmatvec`` (or ``rmatmat`` or
        ``adjoint``).
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    maxiter : int, optional
        Iterations (default ``10*n``).
    M : {ndarray, sparse matrix, LinearOperator}, optional
        The preconditioner, an approximation of ``inv(A)``; its adjoint is
        applied too (``M.rmatvec`` for a LinearOperator).
    callback : callable, optional
        ``callback(xk)`` with the current iterate after every iteration.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` (the default one when None) when it was
        not reached, -10 when ρ = r̃ᴴM⁻¹r vanished and -11 when p̃ᴴA·p did.

    Raises
    ------
    ValueError
        If b holds an inf or a NaN, the tolerances are invalid (as
        :func:`gmres`) or the shapes disagree.
    TypeError
        If rtol or atol is not a real number, or maxiter not a positive
        integer.
    NotImplementedError
        If A (or M) is an operator without an adjoint: "rmatvec is not
        defined", as SciPy raises at its first adjoint product.

    See Also
    --------
    solve : ``method="bicg"`` with a :class:`SolveResult`.
    qmr : Quasi-minimal residual on the same Lanczos process.

    Notes
    -----
    Converged is tested on the true residual of the returned x. When the
    recurred residual meets the tolerance and the true one does not, the
    iteration starts again from the true residual (within `maxiter`); a
    restart that does not reduce it ends the solve. A breakdown is ρ or
    p̃ᴴA·p exactly zero, whatever the scale of the problem (SciPy compares
    ρ with ε², absolutely); it starts a new cycle from the true residual
    when the cycle reduced it, and ends the solve (a negative info)
    otherwise.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.csr_array([[3, 2, 0], [1, -1, 0], [0, 5, 1.]])
    >>> b = np.array([2., 4., -1.])
    >>> x, info = kelvarin.bicg(A, b, atol=1e-5)
    >>> info
    0
    >>> bool(np.linalg.norm(b - A @ x) <= 1e-5 * np.linalg.norm(b))
    True
    """
    args, system, _, b_norm = _prepare("bicg", None, A, M, x0, b, _arguments("bicg", rtol, atol, maxiter))
    adjoints = {"A_adjoint": adjoint(A, system.A),
                "M_adjoint": preconditioner_adjoint(A, M, system.M)}
    return _run("bicg", system, args, b_norm, adjoints, callback, BICG_BREAKDOWNS)


def _psolve_side(A: Any, method: str, side: str) -> Operator:
    function = getattr(A, method)
    return Operator(("callable", lambda v: function(v, side)), None, None)


def qmr_operators(A: Any, M1: Any, M2: Any, system: System, name: str) -> dict[str, Any]:
    """M₁ in system.M (replaced), and the descriptions of Aᴴ, M₁⁻ᴴ, M₂⁻¹ and
    M₂⁻ᴴ: those of M1 and M2, or without either those of A's ``psolve`` and
    ``rpsolve`` with ``"left"`` and ``"right"``, as SciPy's qmr takes them."""
    identity = Operator(("identity",), None, None)
    if M1 is None and M2 is None:
        if hasattr(A, "psolve"):
            system.M = _psolve_side(A, "psolve", "left")
            return {"A_adjoint": adjoint(A, system.A), "M2": _psolve_side(A, "psolve", "right").native,
                    "M_adjoint": _psolve_side(A, "rpsolve", "left").native,
                    "M2_adjoint": _psolve_side(A, "rpsolve", "right").native}
        system.M = identity
        return {"A_adjoint": adjoint(A, system.A)}
    descriptions: dict[str, Any] = {"A_adjoint": adjoint(A, system.A)}
    for role, given, keys in (("M1", M1, (None, "M_adjoint")), ("M2", M2, ("M2", "M2_adjoint"))):
        op = identity if given is None else as_operator(given, name, role)
        if op.shape is not None and op.shape != (system.n, system.n):
            raise ValueError(f"matrix and preconditioner have different shapes: A {(system.n, system.n)}, "
                             f"{role} {op.shape}")
        if keys[0] is None:
            system.M = op
        else:
            descriptions[keys[0]] = op.native
        descriptions[keys[1]] = ("identity",) if given is None else adjoint(given, op)
    return descriptions


def qmr(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
        maxiter: int | None = None, M1: Any = None, M2: Any = None,
        callback: Callable[[NDArray[Any]], Any] | None = None) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with the quasi-minimal residual method, as ``scipy.sparse.linalg.qmr``.

    The same signature, defaults and meaning as SciPy's, with the numerics
    in native code.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator}
        The n-by-n matrix, applied natively with its adjoint when a matrix;
        a ``LinearOperator`` must define ``rmatvec``. Without M1 and M2, A's
        ``psolve(v, "left")``, ``psolve(v, "right")`` and ``rpsolve`` are
        the preconditioners when A has them.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from A's
        ``psolve(b)`` when A has one, else from b (as SciPy's).
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    maxiter : int, optional
        Iterations (default ``10*n``).
    M1, M2 : {ndarray, sparse matrix, LinearOperator}, optional
        The left and right preconditioners (``M1 @ v`` and ``M2 @ v``
        applied, with their adjoints); one of them alone leaves the other
        the identity.
    callback : callable, optional
        ``callback(xk)`` with the current iterate after every iteration.

    Returns
    -------
    x : ndarray
        The solution, in the dtype of b and A.
    info : int
        0 on convergence, `maxiter` when it was not reached, or SciPy's
        breakdown codes: -10 ρ, -11 β, -12 γ, -13 δ, -14 ε, -15 ξ.

    Raises
    ------
    ValueError
        If b holds an inf or a NaN, the tolerances are invalid or the shapes
        disagree.
    TypeError
        If rtol or atol is not a real number, or maxiter not a positive
        integer.
    NotImplementedError
        If A, M1 or M2 is an operator without an adjoint ("rmatvec is not
        defined").

    See Also
    --------
    solve : ``method="qmr"`` with a :class:`SolveResult`.
    bicg : Biconjugate gradients on the same Lanczos process.

    Notes
    -----
    Converged is tested on the true residual of the returned x, with a
    restart from it when the recurred residual met the tolerance alone (as
    :func:`bicg`). A breakdown is its quantity exactly zero (SciPy compares
    it with machine epsilon, absolutely); as in :func:`bicg`, it ends the
    solve only when its cycle did not reduce the true residual.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.csr_array([[3, 2, 0], [1, -1, 0], [0, 5, 1.]])
    >>> b = np.array([2., 4., -1.])
    >>> x, info = kelvarin.qmr(A, b, atol=1e-5)
    >>> info
    0
    """
    args, system, _, b_norm = _prepare("qmr", None, A, None, x0, b, _arguments("qmr", rtol, atol, maxiter))
    adjoints = qmr_operators(A, M1, M2, system, "qmr")
    return _run("qmr", system, args, b_norm, adjoints, callback, QMR_BREAKDOWNS)
