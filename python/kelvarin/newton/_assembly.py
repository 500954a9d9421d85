"""The assembled Jacobian of a Newton–Krylov solve given ``jac_sparsity``:
built by the coloured complex step, turned into the inner solves'
preconditioner, and rebuilt when the preconditioner has gone stale."""

from __future__ import annotations

import logging
import math
import time
from typing import Any, Callable, Literal

import numpy as np

from .._extras import install_hint, missing
from .._log import LOGGER_NAME
from ..distributed._ranks import Norms, Vector, agree
from ..jacobian._products import JvpKind, Problem, _array_like
from ..jacobian._sparse import SparseJacobian, build_after_trial, shares_trials, trial
from ..jacobian._sparsity import as_pattern, scipy_sparse

#: ``preconditioner=``: how the assembled J becomes the inner solves' M.
PreconditionerChoice = Literal["auto", "ilu", "amg", "lu", "jacobi"] | Callable[[Any], Any] | None
#: ``jac_refresh=``: when J (and M) are built again.
Refresh = Literal["auto"] | int
#: ``jacobian=``: the operator of the inner solves.
JacobianOperator = Literal["matrix-free", "assembled", "auto"]

_NAMES = ("auto", "ilu", "amg", "lu", "jacobi")
# "auto": up to this many unknowns (per rank) a sparse LU is as fast as
# anything; beyond, classical AMG for a nearly symmetric J (ILU(0)'s
# one-cycle inner solves miss their forcing terms), ILU(0) otherwise;
# Ruge–Stüben rather than smoothed aggregation, which sets up slower for no
# fewer iterations (the measurements behind each threshold: the performance
# page)
LU_UP_TO = 5_000
# ... nearly symmetric: ‖J − Jᵀ‖_F ≤ this·‖J‖_F (the convection–diffusion
# problem of bench/newton.py, with AMG as fast as on Bratu, is at 0.055)
AMG_ASYMMETRY = 0.1
# jac_refresh="auto": rebuild once a step needs this many times the inner
# iterations of the first step after the last build (and at least EXTRA more)
GROWTH, EXTRA = 2.0, 4


class UNSET:
    """The default of ``preconditioner=``: "auto" with jac_sparsity, else nothing."""

    def __repr__(self) -> str:
        return "<default>"


_UNSET = UNSET()


def _amg_needed() -> ImportError:
    return missing('preconditioner="amg"', "pyamg", "amg")


def check_options(jac_sparsity: Any, preconditioner: Any, jac_refresh: Any, jacobian: Any,
                  inner_M: Any) -> None:
    """The combinations refused, before anything is evaluated."""
    if not isinstance(jacobian, str) or jacobian not in ("matrix-free", "assembled", "auto"):
        raise ValueError(f"jacobian must be 'matrix-free', 'assembled' or 'auto', not {jacobian!r}")
    if jac_sparsity is None:
        given = [name for name, value, default in (
            ("preconditioner", preconditioner, _UNSET), ("jac_refresh", jac_refresh, "auto"),
            ("jacobian", jacobian, "matrix-free"))
            if not (name == "jacobian" and value == "auto")
            if value is not None and value is not default and not (isinstance(value, str) and value == default)]
        if given:
            raise ValueError(f"{given[0]}= needs jac_sparsity=: the preconditioner and the assembled "
                             "Jacobian are built from the sparsity pattern of J (pass jac_sparsity=, "
                             "e.g. kelvarin.stencil_sparsity(shape), or inner_M= for a preconditioner "
                             "of your own)")
        return
    if inner_M is not None:
        raise ValueError("jac_sparsity= and inner_M= are two preconditioners: with jac_sparsity the "
                         "preconditioner is built from the assembled Jacobian (choose it with "
                         "preconditioner=, which also takes a callable (J) -> M); drop one of them")
    if not (preconditioner is None or preconditioner is _UNSET or callable(preconditioner)
            or (isinstance(preconditioner, str) and preconditioner in _NAMES)):
        raise ValueError("preconditioner must be 'auto', 'ilu', 'amg', 'lu', 'jacobi', None or a "
                         f"callable (J) -> M, not {preconditioner!r}")
    if preconditioner == "amg":
        try:
            import pyamg  # type: ignore[import-untyped]  # noqa: F401
        except ImportError:
            raise _amg_needed() from None
    if isinstance(jac_refresh, bool) or not (
            jac_refresh == "auto" or (isinstance(jac_refresh, (int, np.integer)) and jac_refresh >= 1)):
        raise ValueError(f"jac_refresh must be 'auto' or a positive int (rebuild every k steps), "
                         f"not {jac_refresh!r}")


def preconditioner_kind(preconditioner: Any) -> str | None:
    """The choice as every rank must agree on it."""
    if preconditioner is _UNSET:
        return "auto"
    if preconditioner is None or isinstance(preconditioner, str):
        return preconditioner
    return "callable"


class AssembledProducts:
    """J·v from the assembled J, a native operator: no evaluation of F."""

    kind: JvpKind = "assembled"
    exact = True

    def __init__(self, operator: Any) -> None:
        self.native = operator

    def set_point(self, x: Vector, fx: Vector) -> None:
        pass

    def __call__(self, v: Vector) -> Vector:
        return np.asarray(self.native.matvec(np.asarray(v).ravel())).ravel()


class _SuperLU:
    """M⁻¹v by the sparse LU factors of J (scipy.sparse.linalg.splu)."""

    def __init__(self, A: Any) -> None:
        import scipy.sparse.linalg as spla

        self.dtype = np.dtype(np.complex128 if A.dtype.kind == "c" else np.float64)
        self.lu = spla.splu(A.tocsc().astype(self.dtype))
        self.shape = A.shape

    def matvec(self, v: Vector) -> Vector:
        v = np.asarray(v).ravel()
        out: Vector = self.lu.solve(v.astype(np.result_type(v.dtype, self.dtype), copy=False))
        return out


class RefreshPolicy:
    """jac_refresh: when J and its preconditioner are built again.

    "auto": the preconditioner is built before the first step and again once
    a step took more than GROWTH times the inner iterations of the first step
    after the last build (plus EXTRA), or failed to reach its forcing term
    when that first step did not. An int k rebuilds before steps 0, k, 2k,
    ... With jacobian="assembled" J is the inner operator itself, which a
    stale J would make a chord method: J is then built every step, and only
    the preconditioner follows jac_refresh."""

    def __init__(self, refresh: Refresh, assembled: bool) -> None:
        self.refresh: Refresh = "auto" if refresh == "auto" else int(refresh)
        self.assembled = assembled
        self._baseline: int | None = None
        self._baseline_missed = False
        self._stale = False

    def due(self, step: int, built: bool) -> tuple[bool, bool]:
        """Whether to build J, and the preconditioner, before this step
        (`built`: whether anything was built before)."""
        if not built:
            return True, True
        if self.refresh == "auto":
            fresh = self._stale
        else:
            fresh = step % int(self.refresh) == 0
        return fresh or self.assembled, fresh

    def rebuilt(self) -> None:
        """A new preconditioner: the next step's inner solve is the new baseline."""
        self._baseline = None
        self._stale = False

    def observe(self, iterations: int, ratio: float | None, rtol: float) -> None:
        """The inner solve of the step just made."""
        missed = ratio is not None and not ratio <= rtol * (1.0 + 1e-12)
        if self._baseline is None:
            self._baseline, self._baseline_missed = iterations, missed
        self._stale = ((missed and not self._baseline_missed)
                       or iterations > GROWTH * self._baseline + EXTRA)


class Preconditioning:
    """preconditioner=: what the assembled J becomes. The kind is chosen once,
    at the first build ("auto": LU up to LU_UP_TO unknowns per rank, then
    AMG for a nearly symmetric J when pyamg imports, else ILU(0)), the same
    on every rank; with comm, every kind is block Jacobi over the ranks."""

    def __init__(self, choice: Any, norms: Norms, offsets: list[int] | None) -> None:
        self.choice, self.norms, self.offsets = choice, norms, offsets
        self.comm = norms.comm  # for the preconditioners' own comm=
        self.kind: str | None = None  # the preconditioner used
        self.reason: str | None = None  # why "auto" chose it

    def __call__(self, J: Any, last: Any = None) -> Any:
        """The inner solves' M for J (last: the M it replaces, if any)."""
        from .. import preconditioners as pc  # needs SciPy

        if self.kind is None:
            self.kind = self._resolve(J)  # chosen once, at the first build
        kind = self.kind
        if kind is None:
            return None
        if kind == "ilu":
            # a refreshed J keeps its pattern: the last factors' symbolic phase serves again
            reuse = last if isinstance(last, pc.Preconditioner) and last.kind == "ilu" else None
            return pc.ilu(J, comm=self.comm, offsets=self.offsets, reuse=reuse)
        if kind == "amg":
            try:
                # across ranks one smoothed-aggregation hierarchy (real only: each rank's block for a
                # complex J); on one process pyamg's classical AMG, whose interpolation is real only
                method = ("local" if J.dtype.kind == "c" else "sa") if self.comm is not None else \
                    "sa" if J.dtype.kind == "c" else "rs"
                return pc.amg(J, method=method, comm=self.comm,
                              offsets=self.offsets)
            except ImportError:
                raise _amg_needed() from None
        block = self._block(J)
        if kind == "jacobi":
            return self.norms.call("the jacobi preconditioner", pc.jacobi, block)
        if kind == "lu":
            return self.norms.call("the lu preconditioner", _SuperLU, block)
        assert callable(self.choice)
        return self.norms.call("preconditioner", self.choice, block)

    def _block(self, J: Any) -> Any:
        """This rank's diagonal block: the matrix of block Jacobi over ranks."""
        if self.offsets is None:
            return J
        rank = self.norms.rank
        return J[:, self.offsets[rank]:self.offsets[rank + 1]]

    def _resolve(self, J: Any) -> str | None:
        choice = self.choice
        if choice is not None and not isinstance(choice, str):
            return "callable"
        if choice != "auto":
            return choice
        # "auto": on this rank's diagonal block (all of J in one process),
        # the same choice on every rank
        block = self._block(J)
        largest = int(self.norms.largest(block.shape[0]))
        rows = f"{largest} unknowns" + ("" if self.comm is None else " on the largest rank")
        if largest <= LU_UP_TO:
            self.reason = f"{rows}: a sparse LU, as fast as anything up to {LU_UP_TO}"
            return "lu"
        norm = math.sqrt(float(np.vdot(block.data, block.data)))
        skew = (block - block.T).tocsr()
        ratio = self.norms.largest(math.sqrt(float(np.vdot(skew.data, skew.data))) / norm if norm > 0.0 else 0.0)
        asymmetry = f"‖J − Jᵀ‖_F/‖J‖_F = {ratio:.2g}"
        if ratio > AMG_ASYMMETRY:
            self.reason = f"{rows}, J far from symmetric ({asymmetry} > {AMG_ASYMMETRY:g}): ILU(0)"
            return "ilu"
        try:
            import pyamg  # noqa: F401
            absent = False
        except ImportError:
            absent = True
        if self.norms.any(absent):
            hint = install_hint("amg")
            self.reason = (f"{rows}, J nearly symmetric ({asymmetry}): ILU(0) in place of AMG, because "
                           f"pyamg is not installed; {hint}")
            if self.norms.rank == 0:
                logging.getLogger(LOGGER_NAME).info(
                    'preconditioner="auto": ILU(0) in place of algebraic multigrid for %s with a nearly '
                    "symmetric J, because pyamg is not installed; AMG takes a fraction of ILU(0)'s inner "
                    "iterations on such problems: %s", rows, hint)
            return "ilu"
        self.reason = f"{rows}, J nearly symmetric ({asymmetry} ≤ {AMG_ASYMMETRY:g}): AMG (pyamg)"
        return "amg"


class NewtonJacobian:
    """J(x) on a sparsity pattern, built by the coloured complex step (or
    forward differences), the preconditioner made from it, and the records
    of the builds; when to build follows the RefreshPolicy, what M is the
    Preconditioning."""

    def __init__(self, sparsity: Any, preconditioner: Any, refresh: Refresh, operator: JacobianOperator,
                 problem: Problem, norms: Norms, n_local: int, forward: bool) -> None:
        self.problem, self.norms = problem, norms
        self.comm = comm = norms.comm
        self.assembled = operator == "assembled"
        # "auto": matrix-free until an inner solve needs more products than a build costs
        self.auto = operator == "auto"
        self.policy = RefreshPolicy(refresh, self.assembled)
        # the distribution of x, made once for the solve
        self.ranks = norms.layout()
        self.offsets: list[int] | None = None if self.ranks is None else self.ranks.offsets
        n = n_local if comm is None else self.offsets[-1]  # type: ignore[index]
        method: Literal["forward", "complex-step"] = "forward" if forward else "complex-step"

        given = isinstance(sparsity, SparseJacobian)
        error: BaseException | None = None
        try:
            if given:
                shape = sparsity.shape
                if comm is not None and sparsity.comm is None and shape == (n, n) and n != n_local:
                    raise ValueError("with comm, jac_sparsity as a SparseJacobian must be made with the same "
                                     "comm, from this rank's rows of the pattern")
            else:
                pattern = as_pattern(sparsity)
                shape = pattern.shape
                if comm is not None and shape == (n, n) and n != n_local:
                    # the whole pattern: this rank's rows of it
                    assert self.offsets is not None
                    rank = norms.rank
                    sparse = scipy_sparse()
                    whole = sparse.csr_array((np.ones(pattern.nnz, dtype=bool), pattern.indices,
                                              pattern.indptr), shape=pattern.shape)
                    sparsity = whole[self.offsets[rank]:self.offsets[rank + 1]]
                    shape = sparsity.shape
            if shape != (n_local, n):
                raise ValueError(f"jac_sparsity has shape {shape}; F has {n} unknowns"
                                 + (f", {n_local} of them on this rank" if comm is not None else ""))
        except Exception as exc:
            if comm is None:
                raise
            error = exc
        if comm is not None:
            # a SparseJacobian made here is a collective; one given was made before
            agree(comm, "newton_krylov", error, {"jac_sparsity": "a SparseJacobian" if given else "a pattern"})
        started = time.perf_counter()
        self.jac = sparsity if given else SparseJacobian(sparsity, method=method, comm=comm)
        self.coloring_time = 0.0 if given else time.perf_counter() - started
        self.choice = preconditioner
        self.preconditioning = Preconditioning(preconditioner, norms, self.offsets)
        self.J: Any = None
        self.M: Any = None
        self.operator: Any = None
        self.builds = 0
        self.built_at: list[int] = []
        self.refreshed_at: list[int] = []
        self.nfev: list[int] = []
        self.setup_times: list[float] = []
        self.build_times: list[float] = []
        # F at a line search's full step, evaluated along the first group's
        # seed: the point and the group's products, for the next build
        self._pending: tuple[Vector, Vector] | None = None
        self._point: Vector | None = None  # the x of the last build

    @property
    def kind(self) -> str | None:
        """The preconditioner used (None before the first build, or none)."""
        return self.preconditioning.kind

    @property
    def reason(self) -> str | None:
        """Why preconditioner="auto" chose it (None unless "auto" chose)."""
        return self.preconditioning.reason

    @property
    def colors(self) -> int:
        return int(self.jac.groups.count)

    def to_forward(self) -> None:
        """F lost the complex step: the same colouring, by forward differences."""
        if self.jac.method != "forward":
            self.jac = SparseJacobian(self.jac.pattern, colors=self.jac.groups, method="forward",
                                      comm=self.comm)

    # --- the policy --------------------------------------------------------

    def due(self, step: int) -> tuple[bool, bool]:
        """Whether to build J, and the preconditioner, before this step."""
        return self.policy.due(step, not (self.M is None and self.J is None))

    def observe(self, iterations: int, ratio: float | None, rtol: float) -> None:
        """The inner solve of the step just made."""
        self.policy.observe(iterations, ratio, rtol)

    # --- a build -----------------------------------------------------------

    def assemble_from_now(self) -> None:
        """jacobian="auto" chose the assembled J: built every step from the next on."""
        self.auto = False
        self.assembled = self.policy.assembled = True

    @property
    def shares_trials(self) -> bool:
        """Whether the line search's full step can be the next build's first
        evaluation: J is rebuilt every step (jacobian="assembled"), by the
        complex step, in one process, after a first build checked F."""
        return self.assembled and shares_trials(self.jac)

    def trial(self, x: Vector) -> Vector:
        """F(x), from F(x + i·h·s₀) with s₀ the first group's seed: its real
        part is F(x) to rounding (h² relative), its imaginary part h·J(x)·s₀,
        kept for the build at x should the step be taken. Outside F's real
        domain (an imaginary part far beyond h·J·s₀) F is evaluated at x."""
        self._pending = None
        f, product = trial(self.jac, self.problem, x)
        if product is not None:
            self._pending = (x.copy(), product)
        return f

    def build(self, step: int, x: Vector, fx: Vector, preconditioner: bool = True) -> None:
        jac, problem = self.jac, self.problem
        started = time.perf_counter()
        if self._pending is not None and np.array_equal(self._pending[0], x):
            # the line search's evaluation at x was the first group's
            first = self._pending[1]
            self._pending = None
            self.J = build_after_trial(jac, problem, x, first)
            self.nfev.append(jac.groups.count)
        else:
            self._pending = None
            before = jac.nfev_complex + jac.nfev_real
            real_before, complex_before = jac.nfev_real, jac.nfev_complex
            try:
                self.J = jac(problem.F, _array_like(x, problem.x0), fx=fx)
            finally:
                problem.nfev_real += jac.nfev_real - real_before
                problem.nfev_complex += jac.nfev_complex - complex_before
            self.nfev.append(jac.nfev_complex + jac.nfev_real - before)
        self._point = x
        self.builds += 1
        self.built_at.append(step)
        self.build_times.append(time.perf_counter() - started)
        if preconditioner and self.choice is not None:
            self.policy.rebuilt()
            self.refreshed_at.append(step)
            started = time.perf_counter()
            self.M = self.preconditioning(self.J, self.M)
            setup = getattr(self.M, "setup_time", None)
            self.setup_times.append(float(setup) if setup is not None and self.kind != "callable"
                                    else time.perf_counter() - started)
        if self.assembled:
            from ..linear._operator import aslinearoperator  # needs SciPy

            self.operator = aslinearoperator(self.J, comm=self.comm)

    # --- after a failed solve ------------------------------------------------

    def pattern_gap(self) -> float | None:
        """‖J·u − Im F(x + i·h·u)/h‖/‖Im F(x + i·h·u)/h‖ for the last J built
        by the complex step (at its x) and a random unit u, at the cost of
        one complex evaluation of F. Both are exact to rounding: a gap far
        beyond it says that the pattern misses entries of J (dropped by the
        build, or summed into another column's entry). None when nothing
        can be said: no such J, F raised, or values not finite. Collective."""
        if self._point is None or self.operator is None or self.jac.method != "complex-step":
            return None
        x, h = self._point, self.jac.h
        seed = [0] if self.comm is None else [0, self.norms.rank]
        v = np.random.default_rng(seed).standard_normal(x.size)
        u = v / self.norms.two(v)
        z = x.astype(np.complex128)
        z.imag = h * u
        try:
            fz = self.norms.call("F", self.problem.complex, z)
        except Exception:
            return None  # on every rank: a diagnosis is no reason to raise
        exact = np.asarray(fz).imag / h
        product = np.asarray(self.operator.matvec(u)).ravel()
        if self.norms.any(not (np.all(np.isfinite(exact)) and np.all(np.isfinite(product)))):
            return None
        size = self.norms.two(exact)
        gap = self.norms.two(product - exact)
        return gap / size if size > 0.0 else (math.inf if gap > 0.0 else 0.0)

