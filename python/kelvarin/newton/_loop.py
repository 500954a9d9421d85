"""The Newton loop of :func:`kelvarin.root_krylov`, in named phases as
PETSc's SNESSolve_NEWTONLS reads: start (F at x0, the budget, the
directions), then, until a test or a phase ends it, test → direction →
step, and finish (x back in xin's precision, the result)."""

from __future__ import annotations

import dataclasses
import math
import time
from typing import Any, Callable

import numpy as np

from .._log import progress_level, progress_logger
from ..distributed._ranks import Norms, Vector
from ..jacobian._products import Problem, _array_like, _ComplexValues
from ._direction import Directions
from ._forcing import ForcingTerms
from ._inner import InnerStep
from ._line_search import LineSearch
from ._scipy_search import ScipyArmijo, ScipyWolfe
from ._options import _output_dtype
from ._result import NewtonReason, NewtonResult
from ._termination import Termination, ToleranceNorm

_MESSAGES: dict[NewtonReason, str] = {
    "converged": "A solution was found at the specified tolerance.",
    "iter": "The requested number of iterations was made.",
    "maxiter": "The maximum number of iterations allowed has been reached.",
    "line_search": ("The line search found no step along the Newton direction that decreases "
                    "|F| enough: |F| is at its rounding floor, or F is too nonlinear along dx."),
    "singular": ("The inner solve could not reduce |F + J dx| below |F|: the Jacobian is "
                 "singular, or the inner solver stalled (try inner_M or a larger inner_inner_m)."),
    "non_finite": ("F(x + dx) is not finite at the full step, taken without a line search or "
                   "after one that found no step."),
    "precision": ("A solution was found at the specified tolerance, but not once rounded to "
                  "{dtype}, the dtype of xin: pass xin in double precision."),
}

# J·u of the assembled J against the complex-step product: both exact to
# rounding, they differ by orders of magnitude more only if J lacks entries
_PATTERN_GAP = 1e-8
_MISSED_ENTRIES = (" The assembled Jacobian disagrees with the complex-step product J·v at a "
                   "random v (relative difference {gap:.1e}): jac_sparsity misses entries of J, "
                   "and jacobian='assembled' solved a different linear system. Pass the full "
                   "pattern (e.g. kelvarin.stencil_sparsity(shape, ...)) or "
                   "jacobian='matrix-free'.")


@dataclasses.dataclass
class Point:
    """An iterate: x, F there, ‖F‖₂ and ‖F‖ in the tolerance norm."""

    x: Vector
    fx: Vector
    fnorm: float
    tnorm: float


class Record:
    """What the result reports of the steps: ‖F‖₂ at x0 and after every
    step, the step lengths, and per inner solve its forcing term, iterations
    and final ‖F + J·dx‖/‖F‖."""

    def __init__(self, fnorm: float) -> None:
        self.history = [fnorm]
        self.steps: list[float] = []
        self.inner_iterations: list[int] = []
        self.etas: list[float] = []
        self.linear: list[float] = []
        self.fallbacks: list[int] = []  # the steps where the search gave up and took the full step

    def solved(self, step: InnerStep, eta: float) -> None:
        self.etas.append(eta)
        self.inner_iterations.append(step.iterations)
        self.linear.append(math.nan if step.ratio is None else step.ratio)

    def took(self, s: float, fnorm: float) -> None:
        self.steps.append(s)
        self.history.append(fnorm)


class NewtonLoop:
    """One solve: start, then test → direction → step until a test or a
    phase ends it, then finish."""

    def __init__(self, F: Callable[[Any], Any], opts: dict[str, Any], norms: Norms, started: float,
                 verbose: bool, tol_norm: Callable[[Any], Any] | None,
                 callback: Callable[[Any, Any], Any] | None, inner_M: Any) -> None:
        self.F = F
        self.opts = opts
        self.norms = norms
        self.started = started
        self.verbose = verbose
        self.tol_norm = tol_norm
        self.callback = callback
        self.inner_M = inner_M
        self.forcing: ForcingTerms = opts["forcing"]
        self.exact_iter: int | None = opts["iter"]  # `iter`: the tolerances do not end the loop
        self.dx_norm = math.inf
        # seconds of the phases the loop itself times
        self.start_time = self.search_time = self.callback_time = 0.0

    def run(self, point: Point) -> NewtonResult:
        """From the start's point: test → direction → step until a test or a
        phase ends the solve, then finish."""
        while True:
            reason = self.test(point)
            if reason is not None:
                break
            step = self.direction(point)
            if isinstance(step, str):
                reason = step
                break
            taken = self.step(point, step)
            if isinstance(taken, str):
                reason = taken
                break
            point = self.accept(point, step, taken)
        return self.finish(reason, point)

    # --- start ----------------------------------------------------------------

    def start(self, method: Any, inner_maxiter: Any, jvp: Any, jac_sparsity: Any, preconditioner: Any,
              jac_refresh: Any, jacobian: Any, kw: dict[str, Any]) -> Point:
        """F at x0 (complex values at a real x0 make the unknowns complex),
        the step budget, the directions (from the choices of the inner
        solver and of the Jacobian), the line search and the tests."""
        started = time.perf_counter()
        try:
            return self._start(method, inner_maxiter, jvp, jac_sparsity, preconditioner, jac_refresh, jacobian, kw)
        finally:
            self.start_time = time.perf_counter() - started

    def _start(self, method: Any, inner_maxiter: Any, jvp: Any, jac_sparsity: Any, preconditioner: Any,
               jac_refresh: Any, jacobian: Any, kw: dict[str, Any]) -> Point:
        norms, opts = self.norms, self.opts
        x0: Vector = opts["x0"]
        if norms.size(x0.size) == 0:
            raise ValueError("xin must have at least one element")
        self.out_dtype = _output_dtype(x0)
        dtype = np.dtype(np.complex128 if x0.dtype.kind == "c" else np.float64)
        n = int(x0.size)
        x = np.array(x0, dtype=dtype).ravel()  # our own copy: xin is never written
        problem = self.problem = Problem(self.F, x0, dtype)
        fx, values = norms.call("F", _first_value, problem, x)
        if norms.any(values is not None):
            # complex values at a real point (on any rank): the unknowns are complex
            dtype = problem.dtype = np.dtype(np.complex128)
            x = x.astype(dtype)
            fx = np.ascontiguousarray(fx if values is None else values, dtype=dtype)
        self.dtype = dtype
        if not math.isfinite(norms.two(fx)):
            raise ValueError("F(xin) contains inf or NaN: Newton needs a finite residual to start from")

        maxiter = opts["maxiter"]
        if maxiter is None:
            maxiter = self.exact_iter + 1 if self.exact_iter is not None else 100 * (norms.size(n) + 1)
        self.budget = maxiter if self.exact_iter is None else min(self.exact_iter, maxiter)

        self.directions = Directions.of(problem, self.norms, opts["rdiff"], n, x, fx, jvp, method, inner_maxiter,
                                        self.inner_M, opts["outer_k"], kw, jac_sparsity, preconditioner,
                                        jac_refresh, jacobian)
        self.search = _search(opts["line_search"], opts["on_search_failure"], problem, norms)
        self.full_step_on_failure = opts["on_search_failure"] == "full-step"
        self.measure = ToleranceNorm(norms, self.tol_norm)
        self.log = progress_logger(bool(self.verbose)) if norms.rank == 0 else None
        fnorm = norms.two(fx)
        tnorm = self.measure(fx)
        self.cond = Termination(opts["f_tol"], opts["f_rtol"], opts["x_tol"], opts["x_rtol"], self.measure,
                                tnorm)
        self.record = Record(fnorm)
        return Point(x, fx, fnorm, tnorm)

    # --- test -----------------------------------------------------------------

    def test(self, point: Point) -> NewtonReason | None:
        """Converged, or the budget spent: the reason; else None."""
        # with `iter`, the tolerances do not end the loop; an exact zero does
        if ((point.tnorm == 0.0) if self.exact_iter is not None
                else self.cond.met(point.tnorm, point.x, self.dx_norm)):
            return "converged"
        if len(self.record.steps) >= self.budget:
            return "iter" if self.exact_iter is not None and self.budget == self.exact_iter else "maxiter"
        return None

    # --- direction ------------------------------------------------------------

    def direction(self, point: Point) -> InnerStep | NewtonReason:
        """dx with ‖F + J·dx‖ ≤ η·‖F‖, or "singular" when there is none."""
        cond = self.cond
        rtol = self.forcing.rtol(cond.target / point.tnorm if cond.relaxable else 0.0)
        step, eta = self.directions.solve(len(self.record.steps), point.x, point.fx, point.fnorm, rtol)
        self.record.solved(step, eta)
        dx_size = self.norms.two(step.dx)
        if dx_size == 0.0 or not math.isfinite(dx_size):
            return "singular"
        return step

    # --- step -----------------------------------------------------------------

    def step(self, point: Point, step: InnerStep) -> tuple[float, Vector, Vector, float] | NewtonReason:
        """The step along dx: the line search's, or the full one; the
        reason the loop ends when there is none."""
        started = time.perf_counter()
        try:
            return self._step(point, step)
        finally:
            self.search_time += time.perf_counter() - started

    def _step(self, point: Point, step: InnerStep) -> tuple[float, Vector, Vector, float] | NewtonReason:
        dx = step.dx
        full = self.directions.full_step()
        if self.search is not None:
            found = self.search(point.x, point.fnorm, dx, full)
            if found is None and self.full_step_on_failure:
                # SciPy's loop takes the full step and goes on
                found = self.search.first if self.search.first is not None else self._full(point.x + dx, full)
                self.record.fallbacks.append(len(self.record.steps))
                if not math.isfinite(found[3]):
                    return "non_finite"
            if found is None:
                no_descent = step.ratio is not None and not step.ratio < 1.0
                return "singular" if no_descent or step.reason == "singular" else "line_search"
            s, x_new, f_new, fnorm_new = found
        else:
            s, x_new, f_new, fnorm_new = self._full(point.x + dx, full)
            if not math.isfinite(fnorm_new):
                return "non_finite"
        self.directions.took(s, full)
        return s, x_new, f_new, fnorm_new

    def _full(self, x: Vector, full: Any) -> tuple[float, Vector, Vector, float]:
        f = full(x) if full is not None else self.norms.call("F", self.problem.real, x)
        return 1.0, x, f, self.norms.two(f)

    def accept(self, point: Point, step: InnerStep, taken: tuple[float, Vector, Vector, float]) -> Point:
        """The new iterate, and what follows a step: inner_M.update, the
        callback, the next forcing term, the progress line."""
        norms = self.norms
        s, x, fx, fnorm = taken
        self.dx_norm = self.measure(step.dx)
        new = Point(x, fx, fnorm, self.measure(fx))
        self.record.took(s, fnorm)
        M = self.inner_M
        started = time.perf_counter()
        if M is not None and callable(getattr(M, "update", None)):
            norms.call("inner_M.update", M.update, x.copy(), fx.copy())
        if self.callback is not None:
            norms.call("callback", self.callback, x.copy(), fx.copy())
        self.callback_time += time.perf_counter() - started
        fnorm_old = point.fnorm
        self.forcing.update(fnorm, fnorm_old, None if step.ratio is None else step.ratio * fnorm_old)
        if self.log is not None:
            self.log.log(progress_level(bool(self.verbose)),
                         "newton step %d: |F| = %.3e (tol_norm %.3e), inner iterations %d, rate %.3g, "
                         "step length %g, %.3f s", len(self.record.steps), fnorm, new.tnorm,
                         self.record.inner_iterations[-1], fnorm / fnorm_old if fnorm_old > 0 else math.nan,
                         s, time.perf_counter() - self.started)
        return new

    # --- finish ---------------------------------------------------------------

    def finish(self, reason: NewtonReason, point: Point) -> NewtonResult:
        """x back in xin's precision, tested again once rounded, and the result."""
        norms, cond, record = self.norms, self.cond, self.record
        x, fx, tnorm = point.x, point.fx, point.tnorm
        if self.exact_iter is not None and cond.met(tnorm, x, self.dx_norm):
            reason = "converged"  # including a line search that failed at the rounding floor
        out_dtype, dtype = self.out_dtype, self.dtype
        # back in xin's precision, unless F made real unknowns complex
        x_out = x.astype(out_dtype) if out_dtype.kind == dtype.kind else x
        if norms.any(not np.array_equal(x_out, x)):
            # rounded: the tolerances are tested again on F at the x returned
            fx = norms.call("F", self.problem.real, x_out)
            tnorm = self.measure(fx)
            if reason == "converged" and not cond.met(tnorm, x_out.astype(dtype), self.dx_norm):
                reason = "precision"
        problem, directions = self.problem, self.directions
        assembly = directions.assembly
        message = _MESSAGES[reason].format(dtype=out_dtype)
        if reason in ("maxiter", "line_search", "singular", "non_finite") and assembly is not None \
                and assembly.assembled:
            # the inner solves used only the assembled J: a wrong pattern shows in no residual
            gap = assembly.pattern_gap()
            if gap is not None and gap > _PATTERN_GAP:
                message += _MISSED_ENTRIES.format(gap=gap)
        elapsed = time.perf_counter() - self.started
        return NewtonResult(
            timings=self.timings(elapsed),
            settings={"method": self.opts["method"], "forcing": self.opts["forcing_kind"],
                      "line_search": self.opts["line_search"],
                      "on_search_failure": self.opts["on_search_failure"]},
            x=_array_like(x_out, self.opts["x0"]), converged=reason == "converged", reason=reason,
            message=message,
            nit=len(record.steps), inner_iterations=tuple(record.inner_iterations),
            nfev_real=problem.nfev_real, nfev_complex=problem.nfev_complex, njev=directions.njev,
            step_lengths=tuple(record.steps), residual_norms=tuple(record.history),
            forcing=tuple(record.etas), linear_residuals=tuple(record.linear),
            fun=fx, fun_norm=tnorm, jvp=directions.kind, search_fallbacks=tuple(record.fallbacks), jvp_fallback=directions.fallback,
            time=elapsed,
            colors=None if assembly is None else assembly.colors,
            jacobian_builds=0 if assembly is None else assembly.builds,
            jacobian_steps=() if assembly is None else tuple(assembly.built_at),
            jacobian_nfev=() if assembly is None else tuple(assembly.nfev),
            jacobian_time=0.0 if assembly is None else float(sum(assembly.build_times)),
            preconditioner=None if assembly is None else assembly.kind,
            preconditioner_setup_times=() if assembly is None else tuple(assembly.setup_times),
            preconditioner_steps=() if assembly is None else tuple(assembly.refreshed_at),
            preconditioner_reason=None if assembly is None else assembly.reason)


    def timings(self, total: float) -> dict[str, float]:
        """Seconds per phase: the start (F(x0), the inner solver; the
        colouring apart), the colouring, the Jacobian builds, the
        preconditioners' set-ups, the inner solves, the line search (the
        full step's F without one), the callbacks, what none of them holds,
        and the total; then, across them, the seconds in F itself at real
        and at complex-step points (the builds' evaluations apart)."""
        directions, assembly = self.directions, self.directions.assembly
        coloring = 0.0 if assembly is None else assembly.coloring_time
        phases = {"start": max(0.0, self.start_time - coloring), "coloring": coloring,
                  "jacobian": 0.0 if assembly is None else float(sum(assembly.build_times)),
                  "preconditioner_setup": 0.0 if assembly is None else float(sum(assembly.setup_times)),
                  "inner_solves": directions.inner_time, "line_search": self.search_time,
                  "callbacks": self.callback_time}
        phases["other"] = max(0.0, total - sum(phases.values()))
        phases["total"] = total
        phases["F_real"] = self.problem.time_real
        phases["F_complex"] = self.problem.time_complex
        return phases


def _search(kind: str | None, on_failure: str, problem: Problem, norms: Norms) -> Any:
    """The line search: SciPy's, when the loop follows a failure with the full
    step as SciPy's does, or kelvarin's longer Armijo search when a failure
    ends the solve ("wolfe" is SciPy's either way)."""
    if kind is None:
        return None
    if kind == "wolfe":
        return ScipyWolfe(problem, norms)
    if on_failure == "full-step":
        return ScipyArmijo(problem, norms)
    return LineSearch(problem, norms)


def _first_value(problem: Problem, x: Vector) -> tuple[Vector, Vector | None]:
    """F(x0), and its complex values when F returned some at a real x0."""
    try:
        return problem.real(x), None
    except _ComplexValues as complex_values:
        return complex_values.values.real, complex_values.values
