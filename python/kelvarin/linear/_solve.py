"""The linear solvers: drop-ins for SciPy's ``gmres`` and ``lgmres``, and the
rich :func:`solve` with a convergence record.

All of them stop on the true residual, ‖b − A·x‖ ≤ max(rtol·‖b‖, atol),
recomputed from the x they return; the numerics are native
(``kelvarin._core``), on the same Arnoldi step as the ``_kelvarin`` module.
"""

from __future__ import annotations

import dataclasses
import logging
import math
import time
import warnings
from typing import Any, Callable, Literal, cast

import numpy as np
from numpy.typing import NDArray

from .. import _core
from .._log import LOGGER_NAME, progress_level, progress_logger
from .._system import (Operator, System, apply, get_atol, integer, make_system, norm2, threads_of,
                       tolerances)
from ..distributed._ranks import Distributed
from ._adjoint import adjoint, preconditioner_adjoint
from ._result import Progress, Reason, ResidualHistory, SolveResult, solve_result
from ._view import operator_kind, preconditioner_view, timings_of

from ._many import ManySolveResult, is_many, run_many

# the methods that apply Aᴴ and M⁻ᴴ too (one process only)
LANCZOS_METHODS = ("bicg", "qmr")

_UNLIMITED = 2**31 - 1

# the logger of the progress lines, looked up once: a quiet solve asks it only
# whether it listens at DEBUG level
_LOGGER = logging.getLogger(LOGGER_NAME)

# SciPy's words, to the letter: warning filters are written against them
GMRES_CALLBACK_TYPE_WARNING = (
    "scipy.sparse.linalg.gmres called without specifying `callback_type`. The default value "
    "will be changed in a future release. For compatibility, specify a value for "
    "`callback_type` explicitly, e.g., ``gmres(..., callback_type='pr_norm')``, or to retain "
    "the old behavior ``gmres(..., callback_type='legacy')``")

Side = Literal["left", "right", "flexible"]


def _count(name: str, what: str, value: Any, least: int = 1) -> int:
    """An integer argument, and a huge one capped at what the native loop counts."""
    if type(value) is int and least <= value <= _UNLIMITED:
        return value
    return min(integer(name, what, value, least), _UNLIMITED)


# The native settings of the solves made so far, by everything in them but
# the tolerance and the step budget: a solve without callbacks then passes
# only its arrays (and outer vectors) and those two.
_SETTINGS: dict[tuple[Any, ...], Any] = {}


def _native(system: System, method: str, *, side: str, atol: float, max_steps: int,
            max_cycles: int, threads: int, record: bool, restart: int = 20, inner_m: int = 30,
            outer_k: int = 3, store_outer_Av: bool = True, prepend_outer_v: bool = False,
            skip_zero_guess: bool = False, outer_v: Any = None, value_callback: Any = None,
            x_callback: Any = None, progress_callback: Any = None, cycle_callback: Any = None,
            distributed: Distributed | None = None, orthogonalization: str | None = None,
            reproducible: bool = False, verify: bool = True, shift: float = 0.0,
            adjoints: dict[str, Any] | None = None, recycle_k: int = 0, truncate: str = "oldest",
            discard_C: bool = False) -> dict[str, Any]:
    if orthogonalization is None:
        # CGS2 needs two collectives per step where MGS needs one per column
        orthogonalization = "mgs" if distributed is None else "cgs2"
    if distributed is None and value_callback is None and x_callback is None \
            and progress_callback is None and cycle_callback is None and shift == 0.0 and adjoints is None \
            and method != "gcrotmk":
        key = (method, side, restart, inner_m, outer_k, store_outer_Av, prepend_outer_v, skip_zero_guess,
               max_cycles, threads, record, orthogonalization, reproducible, verify)
        settings = _SETTINGS.get(key)
        if settings is None:
            if len(_SETTINGS) >= 64:
                _SETTINGS.clear()
            settings = _SETTINGS[key] = _core.Settings(
                method, side=side, restart=restart, inner_m=inner_m, outer_k=outer_k, store_outer_Av=store_outer_Av,
                prepend_outer_v=prepend_outer_v, skip_zero_guess=skip_zero_guess, max_cycles=max_cycles,
                threads=threads, record_history=record, orthogonalization=orthogonalization,
                reproducible=reproducible, verify=verify)
        if outer_v is None:
            return _core.solve_with(settings, system.A.native, system.M.native, system.b, system.x0, atol,
                                    max_steps)
        return _core.solve_with(settings, system.A.native, system.M.native, system.b, system.x0, atol,
                                max_steps, outer_v)
    if distributed is not None:
        guard = distributed.guard
        value_callback = None if value_callback is None else guard(value_callback, "callback", None)
        x_callback = None if x_callback is None else guard(x_callback, "callback", None)

    # only what differs from the native defaults: every keyword costs its parsing
    options: dict[str, Any] = {"atol": atol, "max_steps": max_steps, "max_cycles": max_cycles}
    if side != _core.methods[method]:  # the method's own side is the native default
        options["side"] = side
    if restart != 20:
        options["restart"] = restart
    if inner_m != 30:
        options["inner_m"] = inner_m
    if outer_k != 3:
        options["outer_k"] = outer_k
    if threads != 0:
        options["threads"] = threads
    if orthogonalization != "mgs":
        options["orthogonalization"] = orthogonalization
    if store_outer_Av is not True:
        options["store_outer_Av"] = store_outer_Av
    if prepend_outer_v is not False:
        options["prepend_outer_v"] = prepend_outer_v
    if skip_zero_guess is not False:
        options["skip_zero_guess"] = skip_zero_guess
    if record is not True:
        options["record_history"] = record
    if reproducible is not False:
        options["reproducible"] = reproducible
    if verify is not True:
        options["verify"] = verify
    if shift != 0.0:
        options["shift"] = shift
    if outer_v is not None:
        options["outer_v"] = outer_v
    if recycle_k != 0:
        options["recycle_k"] = recycle_k
    if truncate != "oldest":
        options["truncate"] = truncate
    if discard_C is not False:
        options["discard_C"] = discard_C
    if value_callback is not None:
        options["value_callback"] = value_callback
    if x_callback is not None:
        options["x_callback"] = x_callback
    if progress_callback is not None:
        options["progress_callback"] = progress_callback
    if cycle_callback is not None:
        options["cycle_callback"] = cycle_callback
    if adjoints:
        options.update(adjoints)  # Aᴴ and the preconditioners of bicg and qmr

    if distributed is None:
        return _core.solve(method, system.A.native, system.M.native, system.b, system.x0, **options)

    def run() -> dict[str, Any]:
        return _core.solve(method, system.A.native, system.M.native, system.b, system.x0,
                           distribution=distributed.native(), **options)

    out: dict[str, Any] = distributed.run(run, f"kelvarin.{method}")
    return out


class _CycleReport:
    """The verbose lines of one solve: one per recomputed residual (the
    initial one, then one per restart cycle), called by the native solver
    with the lock taken for it, and a last one for the result."""

    def __init__(self, logger: Any, level: int, name: str) -> None:
        self.logger, self.level, self.name = logger, level, name
        self.start = time.perf_counter()
        self.cycle = 0
        self.previous: tuple[int, float] | None = None

    def __call__(self, iteration: int, estimate: float, true: float) -> None:
        elapsed = time.perf_counter() - self.start
        if self.previous is None:
            self.logger.log(self.level, "%s: cycle 0: 0 iterations, residual %.3e (initial), %.3g s",
                            self.name, true, elapsed)
        else:
            done, before = self.previous
            steps = iteration - done
            rate = (true / before) ** (1.0 / steps) if steps > 0 and before > 0 and math.isfinite(true) else math.nan
            # a cycle that took no step has no estimate
            estimated = "" if math.isnan(estimate) else f", {estimate:.3e} estimate"
            self.logger.log(self.level, "%s: cycle %d: %d iterations, residual %.3e true%s, "
                            "rate %.4g per iteration, %.3g s", self.name, self.cycle, iteration, true, estimated,
                            rate, elapsed)
        self.cycle += 1
        self.previous = (iteration, true)

    def finish(self, exit: str, iterations: int, residual: float, verified: bool) -> None:
        self.logger.log(self.level, "%s: %s after %d iterations, residual %.3e %s, %.3g s", self.name,
                        exit, iterations, residual, "true" if verified else "estimate",
                        time.perf_counter() - self.start)


def _cycle_report(verbose: Any, name: str, distributed: Distributed | None) -> _CycleReport | None:
    """The reporter of a solve, or None when nobody listens (only rank 0
    reports a distributed solve)."""
    if distributed is not None and distributed.rank != 0:
        return None
    if not verbose and not _LOGGER.isEnabledFor(logging.DEBUG):
        return None
    logger = progress_logger(bool(verbose))
    return None if logger is None else _CycleReport(logger, progress_level(bool(verbose)), name)


def _norm(v: NDArray[Any], distributed: Distributed | None) -> float:
    return norm2(v) if distributed is None else distributed.norm(v)


@dataclasses.dataclass
class _Final:
    """What a solve returns: x in the output dtype, the exit, ‖b − A·x‖ and
    ‖b‖ (the native solver's, by which it divided every relative residual it
    reported), and whether x is a rounding of the native iterate whose
    residual had to be recomputed."""

    x: NDArray[Any]
    exit: str
    residual_norm: float
    b_norm: float
    rounded: bool

    @property
    def relative(self) -> float:
        return self.residual_norm / self.b_norm if self.b_norm > 0 else 0.0


def _finish(system: System, out: dict[str, Any], atol: float, verify: bool,
            distributed: Distributed | None = None) -> _Final:
    """The solve's result in the output dtype. A solution rounded to a lower
    precision is tested again, since the rounding alone may lose the
    tolerance; an unverified one (verify False) is rounded and left
    unverified unless it claims convergence."""
    x = out["x"]
    final = _Final(x, out["exit"], out["residual_norm"], out["b_norm"], False)
    if system.out_dtype == x.dtype:
        return final
    final.x = x.astype(system.out_dtype)
    rounded = final.x.astype(system.b.dtype)
    changed = not np.array_equal(rounded, x)
    if distributed is not None:
        changed = not distributed.all(not changed)
    if not changed or not (verify or final.exit == "converged"):
        return final

    def residual() -> float:
        return _norm(system.b - apply(system.A, rounded), distributed)

    final.residual_norm = residual() if distributed is None else distributed.run(residual, "the residual check")
    final.rounded = True
    if not math.isfinite(final.residual_norm):
        final.exit = "non_finite"  # x overflowed the output dtype (on some rank)
    elif final.exit == "converged" and not final.residual_norm <= atol:
        final.exit = "precision"
    return final


def _history(out: dict[str, Any], final: _Final, verify: bool) -> ResidualHistory:
    """The native history, ending with the residual reported for the
    returned x: that of a rounded x appended, and, after a cycle that met a
    non-finite value (its estimates recorded, x left as it was), that of x
    repeated, so that the last entry is always the reported one (for a
    verified result)."""
    iteration, residual, true = out["history"]
    relative = final.relative
    last_is_final = (residual.size > 0 and bool(true[-1])
                     and (residual[-1] == relative or (math.isnan(residual[-1]) and math.isnan(relative))))
    if final.rounded or ((verify or final.exit == "converged") and not last_is_final):
        iteration = np.append(iteration, np.asarray(out["iterations"], iteration.dtype))
        residual = np.append(residual, relative)
        true = np.append(true, True)
    return ResidualHistory(iteration, residual, true)


def _prepare(name: str, comm: Any, A: Any, M: Any, x0: Any, b: Any,
             arguments: Callable[[], dict[str, Any]]
             ) -> tuple[dict[str, Any], System, Distributed | None, float]:
    """The checked arguments and system, with comm the ranks of the solve,
    and ‖b‖. Every rank checks its own, then one collective raises on every
    rank if any rank failed, if the ranks' arguments differ or if any rank's
    b holds an inf or a NaN."""
    if comm is None:
        checked = make_system(A, M, x0, b, name)
        b_norm = norm2(checked.b)
        # a finite norm is of a finite b: the scan is needed only otherwise
        if not math.isfinite(b_norm) and not np.isfinite(checked.b).all():
            raise ValueError("RHS must contain only finite numbers")
        return arguments(), checked, None, b_norm
    # M·b for x0 = 'Mb' waits until every rank is known to take it: M may
    # exchange halos
    from_M = isinstance(x0, str) and x0 == "Mb"
    system: System | None = None
    args: dict[str, Any] = {}
    error: BaseException | None = None
    try:
        system = make_system(A, M, None if from_M else x0, b, name)
        for op in (system.A, system.M):
            _check_structure(op)
        args = arguments()
    except Exception as e:
        error = e
    agreed = {key: value for key, value in args.items() if not key.startswith("_")}
    agreed["x0"] = "Mb" if from_M else "an array or None"
    agreed["dtype"] = None if system is None else system.out_dtype.name
    distributed = Distributed.start(comm, 0 if system is None else system.n, error, agreed,
                                    system is None or bool(np.isfinite(system.b).all()), f"kelvarin.{name}")
    assert system is not None
    for role in ("A", "M"):
        op = getattr(system, role)
        distributed.watch(op)
        if op.is_callable:
            setattr(system, role, Operator(("callable", distributed.guard(op.native[1], role, system.b.dtype)),
                                           op.shape, op.dtype))
    if from_M:
        pre = system.M
        system.x0 = np.asarray(distributed.run(lambda: apply(pre, system.b.copy()), f"kelvarin.{name}"),
                               dtype=system.b.dtype)
    return args, system, distributed, distributed.norm(system.b)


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


def _outer_pattern(outer: OuterVectors | None) -> str:
    """How many outer vectors are given and which come with their image:
    what decides the products (and so the collectives) of a cycle."""
    pairs = ["(v, None)" if av is None else "(v, Av)" for _, av in outer or []]
    return f"[{', '.join(pairs)}]"


def _outer_list(outer: OuterVectors, dtype: np.dtype[Any]) -> OuterVectors:
    return [(v.astype(dtype, copy=False), None if av is None else av.astype(dtype, copy=False))
            for v, av in outer]


def gmres(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
          restart: int | None = None, maxiter: int | None = None, M: Any = None,
          callback: Callable[..., Any] | None = None,
          callback_type: Literal["x", "pr_norm", "legacy"] | None = None,
          comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with restarted GMRES, as ``scipy.sparse.linalg.gmres``.

    The same signature, defaults and meaning as SciPy's, with the numerics
    in native code; ``comm`` splits the vectors between MPI ranks and
    ``verbose`` reports progress.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one
        (``scipy.sparse.linalg.aslinearoperator``), or a callable ``A(v)``.
        Dense arrays, sparse matrices and :class:`NativeOperator` are
        applied natively.
    b : ndarray, shape (n,) or (n, 1)
        The right-hand side.
    x0 : ndarray, shape (n,), or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    restart : int, optional
        The Krylov dimension of a cycle (default 20, at most n).
    maxiter : int, optional
        Restart cycles (default ``10*n``), or inner iterations with the
        legacy callback.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``, applied on the
        left (kelvarin's preconditioners natively).
    callback : callable, optional
        ``callback(rk)`` with the preconditioned relative residual estimate
        (``callback_type`` ``"pr_norm"`` or ``"legacy"``) or ``callback(xk)``
        with the current iterate after each cycle (``"x"``).
    callback_type : {"x", "pr_norm", "legacy"}, optional
        What the callback receives, as SciPy's; None with a callback means
        ``"legacy"`` and warns as SciPy does.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`: `b`, `x0` and the
        vectors the callables take and return are this rank's slices, and
        `x` is this rank's slice of the solution.
    verbose : bool, default False
        Log one line per restart cycle (iterations, true and estimated
        residual, reduction per iteration, time) and one for the result, to
        the ``"kelvarin"`` logger at INFO level; shown on stderr when the
        program configured no logging. With `comm`, only rank 0 reports.

    Returns
    -------
    x : ndarray
        The solution (this rank's slice with `comm`), in the dtype of b and A.
    info : int
        0 on convergence, else `maxiter` (the default one when None).

    Raises
    ------
    ValueError
        If b holds an inf or a NaN ("RHS must contain only finite numbers"),
        rtol is negative or NaN, atol is None, ``"legacy"``, negative or NaN,
        the shapes disagree, or `callback_type` is unknown; with `comm`, if
        the ranks pass different rtol, atol, restart, maxiter,
        callback_type or dtype (every rank raises, naming the argument).
    TypeError
        If rtol or atol is not a real number, or restart or maxiter is not a
        positive integer (a float, a str or a bool).
    DistributedError
        With `comm`, on every rank when a callable or operator raised on
        another rank.

    See Also
    --------
    solve : The same solver with a :class:`SolveResult`, right and flexible
        preconditioning and a stopping callback.
    lgmres : GMRES with augmentation.

    Notes
    -----
    Converged is tested on the true residual of the returned x, recomputed
    after each cycle (left preconditioning inside the cycles). Unlike
    SciPy's gmres:

    - a b holding an inf or a NaN is a ValueError (as SciPy's lgmres), and
      so is a negative or NaN rtol or a NaN atol;
    - rtol and atol must be real numbers, restart and maxiter positive
      integers (a float, a str or a bool is a TypeError);
    - a solve whose operators are all native runs without the interpreter
      lock.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> b = np.ones(100)
    >>> x, info = kelvarin.gmres(A, b, rtol=1e-8)
    >>> info
    0
    >>> bool(np.linalg.norm(b - A @ x) <= 1e-8 * np.linalg.norm(b))
    True
    """
    if callback is not None and callback_type is None:
        warnings.warn(
            GMRES_CALLBACK_TYPE_WARNING,
            category=DeprecationWarning, stacklevel=2)

    def arguments() -> dict[str, Any]:
        kind = "legacy" if callback_type is None else callback_type
        if kind not in ("x", "pr_norm", "legacy"):
            raise ValueError(f"Unknown callback_type: {callback_type!r}")
        rtol_, atol_ = tolerances("gmres", rtol, atol)
        return {"rtol": rtol_, "atol": atol_,
                "restart": None if restart is None else _count("gmres", "restart", restart),
                "maxiter": None if maxiter is None else _count("gmres", "maxiter", maxiter),
                "callback": None if callback is None else f"callback_type={kind!r}"}

    args, system, distributed, bnrm2 = _prepare("gmres", comm, A, M, x0, b, arguments)
    n = system.n if distributed is None else distributed.offsets[-1]
    atol = get_atol(bnrm2, args["atol"], args["rtol"])
    if bnrm2 == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    cycles = min(n * 10, _UNLIMITED) if args["maxiter"] is None else args["maxiter"]
    restart_ = min(20 if args["restart"] is None else args["restart"], n)
    kind = None if callback is None else "legacy" if callback_type is None else callback_type
    legacy = kind == "legacy"
    value_callback = None
    if callback is not None and kind in ("legacy", "pr_norm"):
        user = callback

        def value_callback(r: float) -> Any:
            # SciPy passes a NumPy float64 (a float, with .ndim and so on)
            return user(np.float64(r))

    report = _cycle_report(verbose, "kelvarin.gmres", distributed)
    out = _native(system, "gmres", side="left", atol=atol, restart=restart_,
                  max_steps=cycles if legacy else _UNLIMITED,
                  max_cycles=_UNLIMITED if legacy else cycles, threads=0, record=False,
                  value_callback=value_callback,
                  x_callback=callback if kind == "x" else None, cycle_callback=report,
                  distributed=distributed)
    final = _finish(system, out, atol, True, distributed)
    if report is not None:
        report.finish(final.exit, out["iterations"], final.relative, True)
    return final.x, 0 if final.exit == "converged" else cycles


def lgmres(A: Any, b: Any, x0: Any = None, *, rtol: float = 1e-5, atol: float = 0.0,
           maxiter: int = 1000, M: Any = None, callback: Callable[..., Any] | None = None,
           inner_m: int = 30, outer_k: int = 3, outer_v: OuterVectors | None = None,
           store_outer_Av: bool = True, prepend_outer_v: bool = False,
           comm: Any = None, verbose: bool = False) -> tuple[NDArray[Any], int]:
    """Solve ``A @ x = b`` with LGMRES, as ``scipy.sparse.linalg.lgmres``.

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
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    maxiter : int, default 1000
        Outer iterations.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``, applied on the
        left.
    callback : callable, optional
        ``callback(xk)`` at the start of every outer iteration.
    inner_m : int, default 30
        Inner GMRES steps per outer iteration.
    outer_k : int, default 3
        Outer vectors kept between outer iterations.
    outer_v : list of (ndarray, ndarray or None), optional
        ``(v, Av)`` pairs (``Av`` may be None), augmented in place: pass the
        list to the next solve of a similar system.
    store_outer_Av : bool, default True
        Keep ``A @ v`` with every new outer vector.
    prepend_outer_v : bool, default False
        Put the outer vectors before the Krylov directions.
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm` (slices, as
        :func:`gmres`).
    verbose : bool, default False
        Log one line per outer iteration and one for the result to the
        ``"kelvarin"`` logger, as :func:`gmres`.

    Returns
    -------
    x : ndarray
        The solution (this rank's slice with `comm`).
    info : int
        0 on convergence, `maxiter` when the outer iterations ran out, and
        the number of the outer iteration that met a non-finite value.

    Raises
    ------
    ValueError
        If b holds an inf or a NaN, the tolerances are invalid (as
        :func:`gmres`) or the shapes disagree; with `comm`, if the ranks
        pass different scalar arguments or outer vectors.
    TypeError
        If maxiter or inner_m is not a positive integer, or outer_k not a
        non-negative one (a float, a str or a bool).
    RuntimeError
        If the preconditioner returned a zero vector (as SciPy's).
    DistributedError
        With `comm`, on every rank when a callable raised on another rank.

    See Also
    --------
    solve : ``method="lgmres"`` with a :class:`SolveResult`.
    gmres : Restarted GMRES.

    Notes
    -----
    Converged is tested on the true residual at the start of every outer
    iteration and once more after the last one. Unlike SciPy's lgmres,
    outer_k must be an integer (SciPy takes a float), and a solve whose
    operators are all native runs without the interpreter lock.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> outer = []
    >>> x, info = kelvarin.lgmres(A, np.ones(100), outer_v=outer)
    >>> info, len(outer) > 0
    (0, True)
    >>> bool(np.linalg.norm(np.ones(100) - A @ x) <= 1e-5 * np.linalg.norm(np.ones(100)))
    True
    """
    def arguments() -> dict[str, Any]:
        rtol_, atol_ = tolerances("lgmres", rtol, atol)
        return {"rtol": rtol_, "atol": atol_, "maxiter": _count("lgmres", "maxiter", maxiter),
                "inner_m": _count("lgmres", "inner_m", inner_m),
                "outer_k": _count("lgmres", "outer_k", outer_k, 0),
                "store_outer_Av": bool(store_outer_Av), "prepend_outer_v": bool(prepend_outer_v),
                "outer_v": _outer_pattern(outer_v), "callback": callback is not None}

    args, system, distributed, b_norm = _prepare("lgmres", comm, A, M, x0, b, arguments)
    atol = get_atol(b_norm, args["atol"], args["rtol"])
    if b_norm == 0:
        return np.zeros(system.n, dtype=system.out_dtype), 0
    if outer_v is None:
        outer_v = []
    maxiter = args["maxiter"]
    report = _cycle_report(verbose, "kelvarin.lgmres", distributed)
    # the history's true residuals, one per outer iteration begun, number the
    # one that met a non-finite value
    out = _native(system, "lgmres", side="left", atol=atol, max_steps=_UNLIMITED,
                  max_cycles=maxiter, threads=0, record=True, inner_m=args["inner_m"],
                  outer_k=args["outer_k"], store_outer_Av=args["store_outer_Av"],
                  prepend_outer_v=args["prepend_outer_v"], outer_v=outer_v, x_callback=callback,
                  cycle_callback=report, distributed=distributed)
    outer_v[:] = _outer_list(out["outer_v"], system.out_dtype)
    if out["exit"] == "null_preconditioner":
        raise RuntimeError("Preconditioner returned a zero vector; "
                           f"|v| ~ {out['residual_norm']:.1g}, |M v| = 0")
    final = _finish(system, out, atol, True, distributed)
    if report is not None:
        report.finish(final.exit, out["iterations"], final.relative, True)
    if final.exit == "converged":
        return final.x, 0
    if final.exit == "non_finite":
        # the outer iteration that met it, counted from 1, as SciPy's
        return final.x, max(1, int(np.count_nonzero(out["history"][2])))
    return final.x, maxiter


def _recycled_pattern(CU: Any) -> str:
    """Which recycled pairs come with their c: what decides a solve's products."""
    return "[" + ", ".join("(None, u)" if c is None else "(c, u)" for c, _ in CU or []) + "]"


def _many(A: Any, B: Any, x0: Any, M: Any, args: dict[str, Any], *, comm: Any, callback: Any,
          outer_v: Any) -> ManySolveResult:
    """solve with b of shape (n, k): what a block of systems cannot take, refused."""
    if comm is not None:
        raise ValueError("several right-hand sides are solved in one process: comm must be None")
    if callback is not None:
        raise ValueError("callback takes a single right-hand side")
    if args["method"] not in ("gmres", "fgmres", "cg") or outer_v is not None:
        raise ValueError("several right-hand sides take method 'gmres', 'fgmres' or 'cg'")
    if args["orthogonalization"] == "cgs2":
        raise ValueError("several right-hand sides take orthogonalization 'mgs' or 'cgs'")
    return run_many(A, B, x0, method=args["method"], side=args["side"], rtol=args["rtol"], atol=args["atol"],
                      M=M, restart=args["restart"], steps=args["maxiter"],
                      max_cycles=_UNLIMITED if args["max_cycles"] is None else args["max_cycles"],
                      threads=args["_threads"], orthogonalization=args["orthogonalization"],
                      verify=args["verify"])


Method = Literal["gmres", "lgmres", "fgmres", "gcrotmk", "cg", "minres", "bicgstab", "cgs", "tfqmr", "bicg", "qmr"]

# the short recurrences: M symmetric (cg, minres) or on either side
_SYMMETRIC = ("cg", "minres")
_TWO_SIDED = ("bicgstab", "cgs", "tfqmr")


def solve(A: Any, b: Any, x0: Any = None, *, method: Method = "gmres",
          rtol: float = 1e-5, atol: float = 0.0, M: Any = None, side: Side | None = None,
          restart: int = 20, maxiter: int | None = None,
          callback: Callable[[Progress], Any] | None = None,
          inner_m: int = 30, outer_k: int = 3, outer_v: OuterVectors | None = None,
          store_outer_Av: bool = True, prepend_outer_v: bool = False,
          threads: int | None = None, history: bool = True, comm: Any = None,
          orthogonalization: Literal["mgs", "cgs", "cgs2", "cgs_selective"] | None = None,
          reproducible: bool = False, max_cycles: int | None = None,
          verify: bool = True, verbose: bool = False, CU: list[Any] | None = None,
          recycle: int | None = None, truncate: Literal["oldest", "smallest"] = "oldest",
          discard_C: bool = False) -> SolveResult:
    """Solve ``A @ x = b`` and say how: the solution with a full account.

    Restarted GMRES, LGMRES or flexible GMRES in native code, returning a
    :class:`SolveResult` with the stop reason, the iteration and operator
    counts, the true final residual, the residual history and the time.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, or anything SciPy takes as one, or a callable
        ``A(v)``. Dense arrays, sparse matrices, :class:`NativeOperator` and
        :class:`DistributedOperator` are applied natively.
    b : ndarray, shape (n,), (n, 1) or (n, k)
        The right-hand side; k > 1 columns are solved together and give a
        :class:`ManySolveResult` (as :func:`solve_many`, which says what that
        form takes: no `comm`, callback, history or LGMRES).
    x0 : ndarray or "Mb", optional
        The initial guess (default zero); ``"Mb"`` starts from ``M @ b``.
    method : {"gmres", "lgmres", "fgmres", "gcrotmk", "cg", "minres", "bicgstab", "cgs", "tfqmr", "bicg", "qmr"}, default "gmres"
        Restarted GMRES(`restart`), LGMRES with `inner_m` Krylov steps and
        up to `outer_k` outer vectors per cycle, or flexible GMRES (M may
        change from step to step: an inner solve or a multigrid cycle),
        flexible GCROT(m, k) with m = `restart` and k = `recycle` pairs
        recycled (`CU`); or
        a short recurrence: conjugate gradients (Hermitian positive definite
        A and M), MINRES (Hermitian A, positive definite M), BiCGStab, CGS
        or TFQMR (an iteration of these is two products with A, a TFQMR
        step one). A short recurrence restarts from the true residual when
        its recurred one claims a convergence x does not have. BiCG or QMR
        (one process, M on the left) apply Aᴴ and M⁻ᴴ too: natively for
        matrices, else the operators' ``rmatvec``; their `matvecs` counts
        the products with A and Aᴴ, `psolves` those with M⁻¹ and M⁻ᴴ.
    rtol : float, default 1e-5
        The relative tolerance: converged is
        ``norm(b - A @ x) <= max(rtol*norm(b), atol)`` for the returned x.
    atol : float, default 0.0
        The absolute tolerance.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, an approximation of ``inv(A)``; kelvarin's
        preconditioners are applied natively.
    side : {"left", "right", "flexible"}, optional
        Where M acts: ``"left"`` (default for gmres and lgmres, as SciPy; the
        in-cycle estimates are of ‖M⁻¹r‖), ``"right"`` (the estimates are of
        the true residual) or ``"flexible"`` (the default, and only side, of
        fgmres). bicgstab, cgs and tfqmr take ``"right"`` (the default, as
        SciPy's) or ``"left"``; cg and minres none (M is applied as a
        symmetric preconditioner).
    restart : int, default 20
        The Krylov dimension of a gmres or fgmres cycle.
    maxiter : int, optional
        The budget of Arnoldi steps (short recurrences: iterations) over all
        cycles (default
        ``max(1000, 10*n)``).
    callback : callable, optional
        ``callback(progress)`` with a :class:`Progress` after every step
        (``true`` False: an estimate) and every recomputed residual (``true``
        True, with a copy of x). A true return value stops the solve, with
        reason ``"callback"``.
    inner_m : int, default 30
        LGMRES: Krylov steps per cycle.
    outer_k : int, default 3
        LGMRES: outer vectors kept.
    outer_v : list of (ndarray, ndarray or None), optional
        LGMRES: outer vectors to start from, replaced in place by those the
        solve ends with (also ``SolveResult.outer_v``).
    store_outer_Av : bool, default True
        LGMRES: keep ``A @ v`` with every new outer vector.
    prepend_outer_v : bool, default False
        LGMRES: put the outer vectors before the Krylov directions.
    threads : int, optional
        The team of the vector kernels; by default it grows with n from a
        single thread for short vectors (see :func:`show_config`). Capped at
        the processors this process may run on; ``SolveResult.threads`` is
        the team that ran.
    history : bool, default True
        Keep the residual history (``SolveResult.history``).
    comm : mpi4py.MPI.Comm, optional
        Split the solve between the ranks of `comm`: b, x0 and the vectors
        the callables take and return are this rank's slices, and every
        reduction is over the ranks.
    orthogonalization : {"mgs", "cgs", "cgs2", "cgs_selective"}, optional
        Modified Gram–Schmidt (the default in one process); classical
        Gram–Schmidt in one pass (PETSc's refinement "never"); classical
        Gram–Schmidt run twice (two reductions per step, the default with
        `comm`; PETSc's "always"); or classical Gram–Schmidt run a second
        time only when the first pass left the new vector with less than
        1/√2 of its norm (the test of Daniel, Gragg, Kaufman and Stewart;
        PETSc's "ifneeded"). The GMRES methods' only.
    reproducible : bool, default False
        With `comm`: reductions over fixed global blocks combined in a fixed
        order, so that x is bitwise identical for every number of ranks (and
        threads), at the cost of gathering the block sums.
    max_cycles : int, optional
        A budget of restart cycles (LGMRES: outer iterations) as well.
    verify : bool, default True
        False ends the solve as soon as a cycle's estimate meets the
        tolerance, without recomputing the true residual (as an inner solve
        of Newton's method may): the reason is then ``"estimated"``,
        `converged` False and `residual` the estimate. Only for an exact
        linear operator.
    verbose : bool, default False
        Log one line per restart cycle (cycle, iterations so far, true and
        estimated residual, reduction per iteration, elapsed time) and one
        for the result to the ``"kelvarin"`` logger at INFO level, shown on
        stderr when the program configured no logging. Without it the same
        lines are DEBUG records, made only when that logger is enabled for
        DEBUG. With `comm`, only rank 0 reports.
    CU : list of (ndarray or None, ndarray), optional
        GCROT: the recycled pairs ``(c, u)``, ``c = A @ u`` (None: recomputed),
        replaced in place by those the solve ends with, as SciPy's gcrotmk.
    recycle : int, optional
        GCROT: the pairs kept (SciPy's k; default `restart`).
    truncate : {"oldest", "smallest"}, default "oldest"
        GCROT: SciPy's truncation of the pairs.
    discard_C : bool, default False
        GCROT: keep only the u of the pairs, before and after (for a new
        matrix: each c is recomputed as ``A @ u``).

    Returns
    -------
    SolveResult
        The solution `x`, `converged`, `reason`, the counts, the residual of
        the returned x, the history and the times.

    Raises
    ------
    ValueError
        If b holds an inf or a NaN, rtol or atol is negative or NaN, the
        shapes disagree, or `method`, `side` or `orthogonalization` is
        unknown (fgmres with a side other than ``"flexible"`` too, bicg and
        qmr with one other than ``"left"`` or with `comm`); with
        `comm`, if the ranks differ in method, side, restart, inner_m,
        outer_k, orthogonalization, reproducible, verify, rtol, atol,
        maxiter, max_cycles, history, the dtype or whether a callback is
        given (every rank raises, naming the argument and each rank's value).
    NotImplementedError
        With bicg or qmr, if A or M is an operator without an adjoint
        ("rmatvec is not defined", SciPy's words).
    TypeError
        If rtol or atol is not a real number, or restart, inner_m, maxiter,
        max_cycles or threads is not a positive integer, or outer_k not a
        non-negative one (a float, a str or a bool).
    DistributedError
        With `comm`, on every rank when a callable or operator raised on
        another rank.

    See Also
    --------
    gmres, lgmres : SciPy's signatures, returning ``(x, info)``.
    kelvarin.preconditioners : Native preconditioners for M.

    Notes
    -----
    Convergence is tested on the true residual of the returned x, whatever
    the side, with norms that neither overflow nor underflow; `residual` is
    the last entry of the history and the last true residual a callback
    saw. A solution returned in float32 or complex64 is rounded from the
    double-precision iterate and tested again: when rounding changed it,
    its own residual is reported, and a solve that met the tolerance only
    before rounding ends with reason ``"precision"``.

    SciPy has no counterpart; compared with its gmres, `maxiter` counts
    Arnoldi steps rather than cycles, and right and flexible preconditioning
    are available.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> n = 200
    >>> A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
    >>> b = np.ones(n)
    >>> r = kelvarin.solve(A, b, rtol=1e-10, restart=30)
    >>> r.converged, r.reason
    (True, 'converged')
    >>> bool(np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b))
    True
    >>> bool(r.history.true[-1] and r.history.residual[-1] == r.residual)
    True

    A preconditioner on the right, and a stop asked for by the callback:

    >>> M = kelvarin.preconditioners.jacobi(A)
    >>> r = kelvarin.solve(A, b, M=M, side="right", callback=lambda p: p.iteration >= 5)
    >>> r.reason, r.iterations
    ('callback', 5)
    """
    start = time.perf_counter()

    def arguments() -> dict[str, Any]:
        if method not in ("gmres", "lgmres", "fgmres", "gcrotmk") + _SYMMETRIC + _TWO_SIDED + LANCZOS_METHODS:
            raise ValueError("method must be 'gmres', 'lgmres', 'fgmres', 'gcrotmk', 'cg', 'minres', 'bicgstab', "
                             f"'cgs', 'tfqmr', 'bicg' or 'qmr', not {method!r}")
        if method in LANCZOS_METHODS:
            if comm is not None:
                raise ValueError(f"method {method!r} runs in one process: comm is not supported")
            if side not in (None, "left"):
                raise ValueError(f"{method} preconditions from the left: side must be 'left'")
        chosen = side
        if chosen is None:
            chosen = "flexible" if method in ("fgmres", "gcrotmk") else "right" if method in _TWO_SIDED else "left"
        if chosen not in ("left", "right", "flexible"):
            raise ValueError(f"side must be 'left', 'right' or 'flexible', not {chosen!r}")
        if method in ("fgmres", "gcrotmk") and chosen != "flexible":
            raise ValueError(f"{method} preconditions flexibly: side must be 'flexible'")
        if truncate not in ("oldest", "smallest"):
            raise ValueError(f"Invalid value for 'truncate': {truncate!r}")
        if method in _SYMMETRIC and side is not None:
            raise ValueError(f"{method} applies M as a symmetric positive definite preconditioner: "
                             "side must be None")
        if method in _TWO_SIDED and chosen == "flexible":
            raise ValueError(f"{method} cannot precondition flexibly: side must be 'left' or 'right'")
        if orthogonalization not in (None, "mgs", "cgs", "cgs2", "cgs_selective"):
            raise ValueError("orthogonalization must be 'mgs', 'cgs', 'cgs2' or 'cgs_selective', "
                             f"not {orthogonalization!r}")
        rtol_, atol_ = tolerances("solve", rtol, atol)
        return {"method": method, "side": chosen, "rtol": rtol_, "atol": atol_,
                "restart": _count("solve", "restart", restart),
                "maxiter": None if maxiter is None else _count("solve", "maxiter", maxiter),
                "max_cycles": None if max_cycles is None else _count("solve", "max_cycles", max_cycles),
                "inner_m": _count("solve", "inner_m", inner_m),
                "outer_k": _count("solve", "outer_k", outer_k, 0),
                "store_outer_Av": bool(store_outer_Av), "prepend_outer_v": bool(prepend_outer_v),
                "outer_v": _outer_pattern(outer_v) if method == "lgmres" else (),
                "orthogonalization": orthogonalization, "reproducible": bool(reproducible),
                "verify": bool(verify), "history": bool(history), "callback": callback is not None,
                "recycle": None if recycle is None else _count("solve", "recycle", recycle),
                "truncate": truncate, "CU": _recycled_pattern(CU) if method == "gcrotmk" else (),
                "discard_C": bool(discard_C),
                "_threads": threads_of("solve", threads)}

    if is_many(b):
        return _many(A, b, x0, M, arguments(), comm=comm, callback=callback, outer_v=outer_v)

    args, system, distributed, b_norm = _prepare("solve", comm, A, M, x0, b, arguments)
    n = system.n if distributed is None else distributed.offsets[-1]
    atol = get_atol(b_norm, args["atol"], args["rtol"])
    steps = min(max(1000, 10 * n), _UNLIMITED) if args["maxiter"] is None else args["maxiter"]
    verify_ = args["verify"]

    progress: Callable[[int, float, bool, Any], Any] | None = None
    if callback is not None:
        user = callback

        def report(iteration: int, residual: float, true: bool, x: Any) -> Any:
            if x is not None and x.dtype != system.out_dtype:
                x = x.astype(system.out_dtype)
            return user(Progress(iteration, residual, true, x))

        progress = report if distributed is None else distributed.agreed_stop(report)

    lgmres_run = method == "lgmres"
    gcrot_run = method == "gcrotmk"
    side_ = args["side"]
    if lgmres_run and side_ == "right":
        side_ = "flexible"  # the directions are kept either way
    user_outer = outer_v if outer_v is not None else []
    report_ = _cycle_report(verbose, f"kelvarin.solve({method})", distributed)
    adjoints = None
    if method in LANCZOS_METHODS:
        adjoints = {"A_adjoint": adjoint(A, system.A), "M_adjoint": preconditioner_adjoint(A, M, system.M)}
    user_CU = CU if CU is not None else []
    native_method = "lgmres" if lgmres_run else method if gcrot_run or method in _SYMMETRIC + _TWO_SIDED + \
        LANCZOS_METHODS else "gmres"
    out = _native(system, native_method, side=side_, atol=atol,
                  max_steps=steps, max_cycles=_UNLIMITED if args["max_cycles"] is None else args["max_cycles"],
                  threads=args["_threads"], record=args["history"], restart=args["restart"],
                  inner_m=args["inner_m"], outer_k=args["outer_k"],
                  store_outer_Av=args["store_outer_Av"], prepend_outer_v=args["prepend_outer_v"],
                  skip_zero_guess=True,
                  outer_v=user_outer if lgmres_run else user_CU if gcrot_run else None,
                  recycle_k=0 if args["recycle"] is None else args["recycle"], truncate=args["truncate"],
                  discard_C=args["discard_C"],
                  progress_callback=progress, cycle_callback=report_, distributed=distributed,
                  orthogonalization=None if adjoints else orthogonalization, reproducible=args["reproducible"],
                  verify=verify_, adjoints=adjoints)
    final = _finish(system, out, atol, verify_, distributed)
    if progress is not None and final.rounded:
        # the callback's last true residual is then of the rounded x too
        last = progress
        arguments_ = (out["iterations"], final.relative, True, final.x.copy())
        if distributed is None:
            last(*arguments_)
        else:
            distributed.run(lambda: last(*arguments_), "kelvarin.solve")
    outer = None
    if lgmres_run:
        outer = _outer_list(out["outer_v"], system.out_dtype)
        if outer_v is not None:
            outer_v[:] = outer
    if gcrot_run and CU is not None:
        CU[:] = [(None if c is None else c.astype(system.out_dtype, copy=False), u.astype(system.out_dtype, copy=False))
                 for c, u in out["CU"]]
    reason = cast(Reason, "callback" if final.exit == "stopped" else final.exit)
    if report_ is not None:
        on_estimate = not verify_ and final.exit in ("estimated", "max_iterations")
        report_.finish(reason, out["iterations"], final.relative, not on_estimate)
    return solve_result(
        x=final.x, converged=final.exit == "converged", reason=reason,
        iterations=out["iterations"], cycles=out["cycles"], matvecs=out["matvecs"],
        psolves=out["psolves"], residual=final.relative, residual_norm=final.residual_norm,
        history=_history(out, final, verify_) if args["history"] else None,
        time=time.perf_counter() - start, threads=out["threads"], outer_v=outer,
        setup_time=float(getattr(M, "setup_time", 0.0)) if hasattr(M, "_kelvarin_native") else 0.0,
        timings=timings_of(out["timings"]),
        settings={"method": method, "side": args["side"], "restart": args["restart"],
                  "inner_m": args["inner_m"], "outer_k": args["outer_k"],
                  "orthogonalization": orthogonalization or ("mgs" if distributed is None else "cgs2"),
                  "operator": operator_kind(system.A), "n": n, "lock_released": out["lock_released"],
                  "preconditioner": preconditioner_view(M, system.M)})


def solve_many(A: Any, B: Any, x0: Any = None, *, method: Literal["gmres", "fgmres", "cg"] = "gmres",
               rtol: float = 1e-5, atol: float = 0.0, M: Any = None, side: Side | None = None,
               restart: int = 20, maxiter: int | None = None, threads: int | None = None,
               orthogonalization: Literal["mgs", "cgs"] | None = None, max_cycles: int | None = None,
               verify: bool = True) -> ManySolveResult:
    """Solve ``A @ X = B`` for the k columns of B together.

    :func:`solve` with B of shape (n, k), typed for that case: the k
    systems run together, every round applying A to one vector of each
    system still running in one block product (a native matrix is read once
    for all of them), and each column is the single solve of its system to
    the bit: the same x, counts and reason as ``solve(A, B[:, c], X0[:, c])``
    with the same settings. A column that converged leaves the block.

    Parameters
    ----------
    A : {ndarray, sparse matrix or array, LinearOperator, callable}
        The n-by-n matrix, as for :func:`solve`; dense arrays and sparse
        matrices are applied natively, to several vectors at once.
    B : ndarray, shape (n, k)
        The right-hand sides, one a column.
    x0 : ndarray, shape (n, k), or "Mb", optional
        The initial guesses (default zero).
    method : {"gmres", "fgmres", "cg"}, default "gmres"
        Restarted or flexible GMRES, as :func:`solve`, each column the
        single solve of its system; or block CG for Hermitian positive
        definite A and M, every column moving in the space all of them
        span, which takes fewer steps than k separate CG solves (the
        columns are then not single solves; side must be None and restart,
        orthogonalization and max_cycles do not apply).
    rtol : float, default 1e-5
        The relative tolerance of each column: column c converged is
        ``norm(B[:, c] - A @ x[:, c]) <= max(rtol*norm(B[:, c]), atol)``.
    atol : float, default 0.0
        The absolute tolerance.
    M : {ndarray, sparse matrix, LinearOperator, callable}, optional
        The preconditioner, applied to each column.
    side : {"left", "right", "flexible"}, optional
        As :func:`solve`.
    restart : int, default 20
        The Krylov dimension of a cycle.
    maxiter : int, optional
        Each column's budget of Arnoldi steps (default ``max(1000, 10*n)``).
    threads : int, optional
        The team of the vector kernels, as :func:`solve`.
    orthogonalization : {"mgs", "cgs"}, optional
        As :func:`solve`.
    max_cycles : int, optional
        Each column's budget of restart cycles as well.
    verify : bool, default True
        As :func:`solve`.

    Returns
    -------
    ManySolveResult
        The (n, k) solution with each column's reason, counts and residual.

    Raises
    ------
    ValueError
        As :func:`solve`, and if B is not of shape (n, k) with k ≥ 1, or x0
        not of B's shape.
    TypeError
        As :func:`solve`.

    See Also
    --------
    solve : One right-hand side, with a history and a callback.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> B = np.random.default_rng(0).standard_normal((100, 4))
    >>> r = kelvarin.solve_many(A, B, rtol=1e-8)
    >>> r.all_converged, r.x.shape
    (True, (100, 4))
    >>> one = kelvarin.solve(A, B[:, 1], rtol=1e-8)
    >>> bool(np.array_equal(one.x, r.x[:, 1])), one.iterations == int(r.iterations[1])
    (True, True)
    """
    B = np.asanyarray(B)
    if B.ndim != 2:
        raise ValueError(f"B must be of shape (n, k), not {B.shape}")
    if B.shape[1] == 0:
        raise ValueError("b has no columns: give at least one right-hand side")

    def arguments() -> dict[str, Any]:
        if method not in ("gmres", "fgmres", "cg"):
            raise ValueError(f"method must be 'gmres', 'fgmres' or 'cg', not {method!r}")
        if method == "cg" and side is not None:
            raise ValueError("cg applies M as a symmetric positive definite preconditioner: side must be None")
        chosen = side
        if chosen is None:
            chosen = "flexible" if method == "fgmres" else "left"
        if chosen not in ("left", "right", "flexible"):
            raise ValueError(f"side must be 'left', 'right' or 'flexible', not {chosen!r}")
        if method == "fgmres" and chosen != "flexible":
            raise ValueError("fgmres preconditions flexibly: side must be 'flexible'")
        if orthogonalization not in (None, "mgs", "cgs"):
            raise ValueError(f"orthogonalization must be 'mgs' or 'cgs', not {orthogonalization!r}")
        rtol_, atol_ = tolerances("solve", rtol, atol)
        return {"method": method, "side": chosen, "rtol": rtol_, "atol": atol_,
                "restart": _count("solve", "restart", restart),
                "maxiter": None if maxiter is None else _count("solve", "maxiter", maxiter),
                "max_cycles": None if max_cycles is None else _count("solve", "max_cycles", max_cycles),
                "orthogonalization": orthogonalization, "verify": bool(verify),
                "_threads": threads_of("solve", threads)}

    return _many(A, B, x0, M, arguments(), comm=None, callback=None, outer_v=None)
