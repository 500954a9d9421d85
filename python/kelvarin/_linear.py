"""The linear solvers: drop-ins for SciPy's ``gmres`` and ``lgmres``, and the
rich :func:`solve` with a convergence record.

All of them stop on the true residual, ‖b − A·x‖ ≤ max(rtol·‖b‖, atol),
recomputed from the x they return; the numerics are native
(``kelvarin._core``), on the same Arnoldi step as the ``_kelvarin`` module.
"""

from __future__ import annotations

import math
import time
import warnings
from typing import Any, Callable, Literal, cast

import numpy as np
from numpy.typing import NDArray

from . import _core
from ._mpi import Distributed
from ._result import Progress, Reason, ResidualHistory, SolveResult
from ._system import Operator, System, apply, get_atol, make_system

_UNLIMITED = 2**31 - 1

Side = Literal["left", "right", "flexible"]


def _positive(name: str, value: Any, what: str) -> int:
    number = int(value)
    if number < 1:
        raise ValueError(f"kelvarin.{name}: {what} must be positive, not {number}")
    return min(number, _UNLIMITED)


def _threads(threads: int | None) -> int:
    if threads is None:
        return 0
    if int(threads) < 1:
        raise ValueError(f"threads must be positive, not {threads}")
    return int(threads)


def _native(system: System, method: str, *, side: str, atol: float, max_steps: int,
            max_cycles: int, threads: int, record: bool, restart: int = 20, inner_m: int = 30,
            outer_k: int = 3, store_outer_Av: bool = True, prepend_outer_v: bool = False,
            skip_zero_guess: bool = False, outer_v: Any = None, value_callback: Any = None,
            x_callback: Any = None, progress_callback: Any = None,
            distributed: Distributed | None = None, orthogonalization: str | None = None,
            reproducible: bool = False, verify: bool = True) -> dict[str, Any]:
    if orthogonalization is None:
        # CGS2 needs two collectives per step where MGS needs one per column
        orthogonalization = "mgs" if distributed is None else "cgs2"
    if distributed is not None:
        guard = distributed.guard
        value_callback = None if value_callback is None else guard(value_callback, "callback", None)
        x_callback = None if x_callback is None else guard(x_callback, "callback", None)
        if progress_callback is not None:
            progress_callback = distributed.agreed_stop(progress_callback)

    def run() -> dict[str, Any]:
        return _core.solve(
            method, system.A.native, system.M.native, system.b, system.x0, side=side, restart=restart,
            inner_m=inner_m, outer_k=outer_k, store_outer_Av=store_outer_Av,
            prepend_outer_v=prepend_outer_v, skip_zero_guess=skip_zero_guess, outer_v=outer_v,
            atol=atol, max_steps=max_steps, max_cycles=max_cycles, threads=threads,
            record_history=record, value_callback=value_callback, x_callback=x_callback,
            progress_callback=progress_callback, orthogonalization=orthogonalization,
            reproducible=reproducible, verify=verify,
            distribution=None if distributed is None else distributed.native())

    if distributed is None:
        return run()
    out: dict[str, Any] = distributed.run(run, f"kelvarin.{method}")
    return out


def _norm(v: NDArray[Any], distributed: Distributed | None) -> float:
    return float(np.linalg.norm(v)) if distributed is None else distributed.norm(v)


def _finish(system: System, out: dict[str, Any], atol: float,
            distributed: Distributed | None = None) -> tuple[NDArray[Any], str, float]:
    """x in the output dtype, the exit and ‖b − A·x‖. A solution rounded to a
    lower precision is checked again: the rounding alone may lose the
    tolerance."""
    x = out["x"]
    exit_, rnorm = out["exit"], out["residual_norm"]
    if system.out_dtype != x.dtype:
        x = x.astype(system.out_dtype)
        rounded = x.astype(system.b.dtype)

        def residual() -> float:
            return _norm(system.b - apply(system.A, rounded), distributed)

        rnorm = residual() if distributed is None else distributed.run(residual, "the residual check")
        if exit_ == "converged" and not rnorm <= atol:
            exit_ = "precision"
    return x, exit_, rnorm


def _prepare(A: Any, M: Any, x0: Any, b: Any, name: str, comm: Any) -> tuple[System, Distributed | None]:
    """The checked system, and with comm the ranks of the solve: every rank
    checks its own arguments, then all of them raise if any rank failed."""
    if comm is None:
        return make_system(A, M, x0, b, name), None
    system: System | None = None
    error: BaseException | None = None
    try:
        system = make_system(A, M, x0, b, name)
        for op in (system.A, system.M):
            _check_structure(op)
    except Exception as e:
        error = e
    distributed = Distributed(comm, 0 if system is None else system.n)
    distributed.agree(error, f"kelvarin.{name}")
    assert system is not None
    dtypes = comm.allgather(system.out_dtype.char)
    if len(set(dtypes)) > 1:
        raise ValueError(f"kelvarin.{name}: the ranks' systems have different dtypes {dtypes}")
    for role in ("A", "M"):
        op = getattr(system, role)
        if op.is_callable:
            setattr(system, role, Operator(("callable", distributed.guard(op.native[1], role, system.b.dtype)),
                                           op.shape, op.dtype))
    return system, distributed


def _check_structure(op: Operator) -> None:
    """A CSR structure the native operator would reject, rejected here first,
    before any rank enters a collective."""
    if op.native[0] != "csr":
        return
    _, data, indices, indptr = op.native
    n = indptr.size - 1
    if indptr[0] < 0 or np.any(np.diff(indptr) < 0) or indptr[-1] > data.size or \
            (indices.size and (indices.min() < 0 or indices.max() >= n)):
        raise ValueError("CSR structure invalid: row pointers or column indices out of range")


OuterVectors = list[tuple[NDArray[Any], NDArray[Any] | None]]


def _outer_list(outer: OuterVectors, dtype: np.dtype[Any]) -> OuterVectors:
    return [(v.astype(dtype, copy=False), None if av is None else av.astype(dtype, copy=False))
            for v, av in outer]


def gmres(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
          restart: int | None = None, maxiter: int | None = None, M: Any = None,
          callback: Callable[..., Any] | None = None,
          callback_type: Literal["x", "pr_norm", "legacy"] | None = None,
          comm: Any = None) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with restarted GMRES: ``scipy.sparse.linalg.gmres``
    with the same signature, defaults and meaning (``comm``, an
    ``mpi4py.MPI.Comm``, splits the vectors between its ranks).

    Converged means ``norm(b - A @ x) <= max(rtol*norm(b), atol)`` for the
    returned x (left preconditioning inside the cycles; the final test is on
    the true residual). ``maxiter`` counts restart cycles (default ``10*n``),
    or inner iterations with the legacy callback. ``info`` is 0 on success and
    ``maxiter`` otherwise. Dense arrays and sparse matrices are applied
    natively, and the solve then runs without the interpreter lock.
    """
    if callback is not None and callback_type is None:
        warnings.warn(
            "kelvarin.gmres called without specifying `callback_type`. The default value "
            "may change in a future release, as in SciPy. For compatibility, specify a "
            "value for `callback_type` explicitly, e.g., ``gmres(..., callback_type='pr_norm')``, "
            "or to retain the old behavior ``gmres(..., callback_type='legacy')``",
            category=DeprecationWarning, stacklevel=2)
    if callback_type is None:
        callback_type = "legacy"
    if callback_type not in ("x", "pr_norm", "legacy"):
        raise ValueError(f"Unknown callback_type: {callback_type!r}")
    if callback is None:
        callback_type = None

    system, distributed = _prepare(A, M, x0, b, "gmres", comm)
    n = system.n if distributed is None else distributed.offsets[-1]
    bnrm2 = _norm(system.b, distributed)
    atol = get_atol("gmres", bnrm2, atol, rtol)
    if bnrm2 == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    maxiter = _positive("gmres", n * 10 if maxiter is None else maxiter, "maxiter")
    restart = min(_positive("gmres", 20 if restart is None else restart, "restart"), n)
    legacy = callback_type == "legacy"
    value_callback = None
    if callback is not None and callback_type in ("legacy", "pr_norm"):
        user = callback

        def value_callback(r: float) -> Any:
            # SciPy passes a NumPy float64 (a float, with .ndim and so on)
            return user(np.float64(r))

    out = _native(system, "gmres", side="left", atol=atol, restart=restart,
                  max_steps=maxiter if legacy else _UNLIMITED,
                  max_cycles=_UNLIMITED if legacy else maxiter, threads=0, record=False,
                  value_callback=value_callback,
                  x_callback=callback if callback_type == "x" else None, distributed=distributed)
    x, exit_, _ = _finish(system, out, atol, distributed)
    return x, 0 if exit_ == "converged" else maxiter


def lgmres(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
           maxiter: int = 1000, M: Any = None, callback: Callable[..., Any] | None = None,
           inner_m: int = 30, outer_k: int = 3, outer_v: OuterVectors | None = None,
           store_outer_Av: bool = True, prepend_outer_v: bool = False,
           comm: Any = None) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with LGMRES: ``scipy.sparse.linalg.lgmres`` with the
    same signature, defaults and meaning (``comm``, an ``mpi4py.MPI.Comm``,
    splits the vectors between its ranks).

    ``outer_v`` (a list of ``(v, Av)`` pairs, ``Av`` possibly None) is
    augmented in place and may be passed to the next solve of a similar
    system; ``callback(x)`` is called at the start of every outer iteration.
    Converged means ``norm(b - A @ x) <= max(rtol*norm(b), atol)``, tested at
    the start of every outer iteration and once more after the last one.
    ``info`` is 0 on success, ``maxiter`` when the outer iterations ran out,
    and the number of the outer iteration that met a non-finite value.
    """
    system, distributed = _prepare(A, M, x0, b, "lgmres", comm)
    finite = bool(np.isfinite(system.b).all())
    if not (finite if distributed is None else distributed.all(finite)):
        raise ValueError("RHS must contain only finite numbers")
    b_norm = _norm(system.b, distributed)
    atol = get_atol("lgmres", b_norm, atol, rtol)
    if b_norm == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    if outer_v is None:
        outer_v = []
    maxiter = _positive("lgmres", maxiter, "maxiter")
    out = _native(system, "lgmres", side="left", atol=atol, max_steps=_UNLIMITED,
                  max_cycles=maxiter, threads=0, record=False,
                  inner_m=_positive("lgmres", inner_m, "inner_m"),
                  outer_k=max(0, int(outer_k)), store_outer_Av=bool(store_outer_Av),
                  prepend_outer_v=bool(prepend_outer_v), outer_v=outer_v, x_callback=callback,
                  distributed=distributed)
    outer_v[:] = _outer_list(out["outer_v"], system.out_dtype)
    if out["exit"] == "null_preconditioner":
        raise RuntimeError("Preconditioner returned a zero vector; "
                           f"|v| ~ {out['residual_norm']:.1g}, |M v| = 0")
    x, exit_, rnorm = _finish(system, out, atol, distributed)
    if exit_ == "converged":
        return x, 0
    if exit_ == "non_finite":
        # the outer iteration that met it, counted from 1
        return x, out["cycles"] + (0 if math.isfinite(out["residual_norm"]) else 1)
    return x, maxiter


def solve(A: Any, b: Any, x0: Any = None, *, method: Literal["gmres", "lgmres", "fgmres"] = "gmres",
          rtol: float = 1e-5, atol: float = 0.0, M: Any = None, side: Side | None = None,
          restart: int = 20, maxiter: int | None = None,
          callback: Callable[[Progress], Any] | None = None,
          inner_m: int = 30, outer_k: int = 3, outer_v: OuterVectors | None = None,
          store_outer_Av: bool = True, prepend_outer_v: bool = False,
          threads: int | None = None, history: bool = True, comm: Any = None,
          orthogonalization: Literal["mgs", "cgs2"] | None = None,
          reproducible: bool = False, max_cycles: int | None = None,
          verify: bool = True) -> SolveResult:
    """Solve ``A @ x = b`` and say how: a :class:`SolveResult` with the stop
    reason, the iteration and operator counts, the true final residual, the
    residual history and the time.

    method
        ``"gmres"`` (restarted GMRES(``restart``)), ``"lgmres"`` (LGMRES with
        ``inner_m`` Krylov steps and up to ``outer_k`` outer vectors per cycle)
        or ``"fgmres"`` (flexible GMRES: M may change from step to step, an
        inner solve or a multigrid cycle).
    side
        Where M acts: ``"left"`` (default for gmres and lgmres, as SciPy:
        the in-cycle estimates are of ‖M⁻¹r‖), ``"right"`` (the estimates are
        of the true residual itself) or ``"flexible"`` (the default, and the
        only side, of fgmres).
    maxiter
        The budget of Arnoldi steps over all cycles (default ``max(1000,
        10*n)``).
    callback
        ``callback(Progress(iteration, residual, true, x))`` after every step
        (``true`` False: an estimate) and every recomputed residual (``true``
        True, with a copy of x). A true return value stops the solve, with
        reason ``"callback"``.
    threads
        The team of the vector kernels; by default it grows with n from a
        single thread for short vectors.
    comm
        An ``mpi4py.MPI.Comm``: b, x0 and the vectors the callables take and
        return are this rank's slices, and every reduction is over the ranks.
    orthogonalization
        ``"mgs"`` (modified Gram–Schmidt, the default in one process) or
        ``"cgs2"`` (classical Gram–Schmidt run twice: two reductions per step,
        the default with ``comm``).
    reproducible
        With ``comm``: reductions over fixed global blocks combined in a
        fixed order, so that x is bitwise identical for every number of ranks
        (and threads), at the cost of gathering the block sums.
    max_cycles
        A budget of restart cycles (LGMRES: outer iterations) as well.
    verify
        ``False`` ends the solve as soon as a cycle's estimate meets the
        tolerance, without the product that would recompute the true
        residual (as an inner solve of Newton's method may): the reason is
        then ``"estimated"``, ``converged`` is False and ``residual`` is the
        estimate (of ‖M⁻¹r‖/‖b‖ with a left preconditioner); a solve that
        spends its budget in a cycle ends the same way, with reason
        ``"max_iterations"``. Only for an exact linear operator: an inexact
        one (finite differences) makes the estimate untrustworthy.

    Convergence is ``norm(b - A @ x) <= max(rtol*norm(b), atol)`` for the
    returned x, whatever the side.
    """
    if method not in ("gmres", "lgmres", "fgmres"):
        raise ValueError(f"method must be 'gmres', 'lgmres' or 'fgmres', not {method!r}")
    if side is None:
        side = "flexible" if method == "fgmres" else "left"
    if side not in ("left", "right", "flexible"):
        raise ValueError(f"side must be 'left', 'right' or 'flexible', not {side!r}")
    if method == "fgmres" and side != "flexible":
        raise ValueError("fgmres preconditions flexibly: side must be 'flexible'")
    if orthogonalization not in (None, "mgs", "cgs2"):
        raise ValueError(f"orthogonalization must be 'mgs' or 'cgs2', not {orthogonalization!r}")
    start = time.perf_counter()
    system, distributed = _prepare(A, M, x0, b, "solve", comm)
    n = system.n if distributed is None else distributed.offsets[-1]
    b_norm = _norm(system.b, distributed)
    atol = get_atol("solve", b_norm, atol, rtol)
    steps = _positive("solve", max(1000, 10 * n) if maxiter is None else maxiter, "maxiter")

    progress: Callable[[int, float, bool, Any], Any] | None = None
    if callback is not None:
        user = callback

        def report(iteration: int, residual: float, true: bool, x: Any) -> Any:
            if x is not None and x.dtype != system.out_dtype:
                x = x.astype(system.out_dtype)
            return user(Progress(iteration, residual, true, x))

        progress = report

    lgmres_run = method == "lgmres"
    if lgmres_run and side == "right":
        side = "flexible"  # the directions are kept either way
    user_outer = outer_v if outer_v is not None else []
    cycles = _UNLIMITED if max_cycles is None else _positive("solve", max_cycles, "max_cycles")
    out = _native(system, "lgmres" if lgmres_run else "gmres", side=side, atol=atol,
                  max_steps=steps, max_cycles=cycles, threads=_threads(threads),
                  record=history, restart=_positive("solve", restart, "restart"),
                  inner_m=_positive("solve", inner_m, "inner_m"), outer_k=max(0, int(outer_k)),
                  store_outer_Av=bool(store_outer_Av), prepend_outer_v=bool(prepend_outer_v),
                  skip_zero_guess=True, outer_v=user_outer if lgmres_run else None,
                  progress_callback=progress, distributed=distributed,
                  orthogonalization=orthogonalization, reproducible=bool(reproducible),
                  verify=bool(verify))
    x, exit_, rnorm = _finish(system, out, atol, distributed)
    outer = None
    if lgmres_run:
        outer = _outer_list(out["outer_v"], system.out_dtype)
        if outer_v is not None:
            outer_v[:] = outer
    hist = None
    if history:
        iteration, residual, true = out["history"]
        hist = ResidualHistory(iteration, residual, true)
    reason = cast(Reason, "callback" if exit_ == "stopped" else exit_)
    return SolveResult(
        x=x, converged=exit_ == "converged", reason=reason,
        iterations=out["iterations"], cycles=out["cycles"], matvecs=out["matvecs"],
        psolves=out["psolves"], residual=rnorm / b_norm if b_norm > 0 else 0.0,
        residual_norm=rnorm, history=hist, time=time.perf_counter() - start,
        threads=out["threads"], outer_v=outer)
