"""The drop-in for SciPy's ``gcrotmk``: GCROT(m, k) in native code, with the
recycled pairs ``CU`` kept in the caller's list between solves."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from .._system import get_atol, tolerances
from ._solve import _count, _cycle_report, _finish, _native, _prepare, _recycled_pattern

RecycledPairs = list[tuple[NDArray[Any] | None, NDArray[Any]]]


def recycled_list(pairs: Any, dtype: np.dtype[Any]) -> RecycledPairs:
    return [(None if c is None else c.astype(dtype, copy=False), u.astype(dtype, copy=False)) for c, u in pairs]


def gcrotmk(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0, maxiter: int = 1000,
            M: Any = None, callback: Callable[..., Any] | None = None, m: int = 20, k: int | None = None,
            CU: RecycledPairs | None = None, discard_C: bool = False, truncate: str = "oldest",
            comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with flexible GCROT(m, k), as ``scipy.sparse.linalg.gcrotmk``.

    The same signature, defaults and meaning as SciPy's, with the numerics
    in native code; ``comm`` splits the vectors between MPI ranks and
    ``verbose`` reports progress.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one, or a callable
        ``A(v)``.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero).
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    maxiter : int, default 1000
        Outer iterations.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``; GCROT is
        flexible, so M may change from one application to the next.
    callback : callable, optional
        ``callback(xk)`` at the start of every outer iteration.
    m : int, default 20
        Inner FGMRES steps per outer iteration.
    k : int, optional
        Pairs carried between outer iterations (default `m`).
    CU : list of (ndarray or None, ndarray), optional
        The pairs ``(c, u)`` of the recycled space, ``c = A @ u``; a None c
        is recomputed. The list is replaced in place by the pairs the solve
        ends with, the solution appended as ``(None, x)``: pass it to the
        next solve of a related system.
    discard_C : bool, default False
        Keep only the u of the pairs (for a sequence of different matrices).
    truncate : {"oldest", "smallest"}, default "oldest"
        Drop the oldest pair, or compress the pairs to the directions the
        last cycle used most.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm` (slices, as :func:`gmres`).
    verbose : bool, default False
        Log one line per outer iteration and one for the result, as
        :func:`gmres`.

    Returns
    -------
    x : ndarray
        The solution (this rank's slice with `comm`).
    info : int
        0 on convergence, else the outer iterations done (`maxiter` when
        they ran out).

    Raises
    ------
    ValueError
        If b holds an inf or a NaN, the tolerances are invalid, `truncate`
        is unknown or the shapes disagree.
    TypeError
        If maxiter, m or k is not a positive integer.

    See Also
    --------
    solve : ``method="gcrotmk"`` with a :class:`SolveResult`.
    lgmres : Augmentation by earlier corrections, without recycling.

    Notes
    -----
    Convergence is the true residual of the returned x: when the recursive
    residual meets the tolerance it is recomputed from x (as SciPy does),
    and only that residual ends the solve; after the last outer iteration
    the residual is tested once more. When the given pairs are
    re-orthonormalised, U is transformed by the full back-substitution
    ``U·P·R⁻¹``, so that ``A @ u = c`` holds for every pair.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -1.2], [-1, 0, 1], shape=(200, 200), format="csr")
    >>> CU = []
    >>> x, info = kelvarin.gcrotmk(A, np.ones(200), rtol=1e-8, m=10, k=5, CU=CU)
    >>> info, CU[-1][0] is None  # the solution joins the pairs, without its c
    (0, True)
    >>> bool(np.linalg.norm(np.ones(200) - A @ x) <= 1e-8 * np.sqrt(200))
    True
    """
    if truncate not in ("oldest", "smallest"):
        raise ValueError(f"Invalid value for 'truncate': {truncate!r}")

    def arguments() -> dict[str, Any]:
        rtol_, atol_ = tolerances("gcrotmk", rtol, atol)
        return {"rtol": rtol_, "atol": atol_, "maxiter": _count("gcrotmk", "maxiter", maxiter),
                "m": _count("gcrotmk", "m", m), "k": None if k is None else _count("gcrotmk", "k", k),
                "CU": _recycled_pattern(CU), "discard_C": bool(discard_C), "truncate": truncate,
                "callback": callback is not None}

    args, system, distributed, b_norm = _prepare("gcrotmk", comm, A, M, x0, b, arguments)
    atol_ = get_atol(b_norm, args["atol"], args["rtol"])
    if b_norm == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    if CU is None:
        CU = []
    report = _cycle_report(verbose, "kelvarin.gcrotmk", distributed)
    m_ = args["m"]
    out = _native(system, "gcrotmk", side="flexible", atol=atol_, max_steps=2**31 - 1,
                  max_cycles=args["maxiter"], threads=0, record=False, restart=m_,
                  recycle_k=m_ if args["k"] is None else args["k"], truncate=truncate,
                  discard_C=args["discard_C"], outer_v=CU, x_callback=callback, cycle_callback=report,
                  distributed=distributed)
    CU[:] = recycled_list(out["CU"], system.out_dtype)
    final = _finish(system, out, atol_, True, distributed)
    if report is not None:
        report.finish(final.exit, out["iterations"], final.relative, True)
    if final.exit == "converged":
        return final.x, 0
    if final.exit == "max_iterations":
        return final.x, args["maxiter"]
    return final.x, int(out["cycles"])
