"""Inexact Newton–Krylov for F(x) = 0: :func:`newton_krylov`, a drop-in for
``scipy.optimize.newton_krylov``, and :func:`root_krylov`, the same solver
returning a :class:`NewtonResult` instead of raising.

The Newton loop is Python; every inner linear solve is a native
:func:`kelvarin.solve` (or a SciPy solver, for the methods only SciPy has)
of a matrix-free Jacobian: J(x)·v from the complex step Im F(x + i·h·v)/h by
default, exact to rounding.
"""

from __future__ import annotations

import math
import time
from typing import Any, Callable, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._arguments import count, optional_count, tolerance
from ._arguments import rdiff as check_rdiff
from ._forcing import Forcing, ForcingTerms
from ._inner import InnerSolver
from ._jacobian import (_DROPS_IM, _EPS, _NON_FINITE, ComplexStep, ForwardDifference, Jvp,
                        NonFiniteComplexStep, NotComplexSafe, Problem, UserJvp, _array_like,
                        _as_inexact, _ComplexValues, _jacobian, check_jvp)
from ._line_search import LineSearch
from ._log import progress_level, progress_logger
from ._newton_jacobian import (_UNSET, AssembledProducts, JacobianOperator, NewtonJacobian,
                               PreconditionerChoice, Refresh, check_options, preconditioner_kind)
from . import _nonlin_result
from ._nonlin_result import NewtonReason, NewtonResult
from ._norms import DistributedNorms, Norms, Vector
from ._sparse_jacobian import LostComplexStep
from ._warnings import ComplexStepWarning, warn_at_caller


class Termination:
    """SciPy's test, in tol_norm: ‖F‖ ≤ f_tol and ‖F‖ ≤ f_rtol·‖F(x0)‖, and
    ‖dx‖ ≤ x_tol and ‖dx‖ ≤ x_rtol·‖x‖ (dx the last Newton direction, before
    the line search). F = 0 exactly always passes."""

    def __init__(self, f_tol: float, f_rtol: float, x_tol: float, x_rtol: float,
                 norm: Callable[[Vector], float], f0: float) -> None:
        self.f_tol, self.f_rtol, self.x_tol, self.x_rtol = f_tol, f_rtol, x_tol, x_rtol
        self.norm = norm
        self.f0 = f0

    @staticmethod
    def _within(value: float, tol: float, rtol: float, ref: float) -> bool:
        if not value <= tol:
            return False
        if rtol == math.inf:
            return True
        bound = rtol * ref
        if bound == 0.0 and rtol > 0.0 and ref > 0.0:
            return value / rtol <= ref  # the product underflowed
        return value <= bound

    def met(self, f_norm: float, x: Vector, dx_norm: float) -> bool:
        if f_norm == 0.0:
            return True
        return (self._within(f_norm, self.f_tol, self.f_rtol, self.f0)
                and self._within(dx_norm, self.x_tol, self.x_rtol, self.norm(x)))

    @property
    def relaxable(self) -> bool:
        """Whether ‖F‖ alone decides: no x tolerance given."""
        return self.x_tol == math.inf and self.x_rtol == math.inf

    @property
    def target(self) -> float:
        """The ‖F‖ the f tests ask for."""
        return self.f_tol if self.f_rtol == math.inf else min(self.f_tol, self.f_rtol * self.f0)


# ---------------------------------------------------------------------------
# the solver


_MESSAGES: dict[NewtonReason, str] = {
    "converged": "A solution was found at the specified tolerance.",
    "iter": "The requested number of iterations was made.",
    "maxiter": "The maximum number of iterations allowed has been reached.",
    "line_search": ("The line search found no step along the Newton direction that decreases "
                    "|F| enough: |F| is at its rounding floor, or F is too nonlinear along dx."),
    "singular": ("The inner solve could not reduce |F + J dx| below |F|: the Jacobian is "
                 "singular, or the inner solver stalled (try inner_M or a larger inner_inner_m)."),
    "non_finite": "F(x + dx) is not finite; line_search='armijo' would have stepped back.",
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


def _output_dtype(x0: Vector) -> np.dtype[Any]:
    """The dtype SciPy's newton_krylov returns for xin: its own for float32,
    float64, complex64, complex128 and the long doubles; float64 for float16
    (which SciPy's inner solvers promote)."""
    return np.dtype(np.float64) if x0.dtype == np.float16 else x0.dtype


def _settings(F: Any, xin: Any, iter: Any, rdiff: Any, method: Any, inner_maxiter: Any,
              outer_k: Any, maxiter: Any, f_tol: Any, f_rtol: Any, x_tol: Any, x_rtol: Any,
              tol_norm: Any, line_search: Any, callback: Any, inner_M: Any, jvp: Any,
              forcing: Any, jac_sparsity: Any = None, preconditioner: Any = _UNSET,
              jac_refresh: Any = "auto", jacobian: Any = "matrix-free") -> dict[str, Any]:
    """Every argument checked, as strict as SciPy's where SciPy raises."""
    if not callable(F):
        raise TypeError(f"F must be callable, not {type(F).__name__}")
    if line_search is True:
        line_search = "armijo"
    elif line_search is False:
        line_search = None
    if line_search not in (None, "armijo"):
        # SciPy's words first: code may match them
        raise ValueError(f"Invalid line search {line_search!r}: line_search must be 'armijo' or "
                         "None ('wolfe' is SciPy's only)")
    check_jvp(jvp)
    check_options(jac_sparsity, preconditioner, jac_refresh, jacobian, inner_M)
    return dict(
        x0=_as_inexact(xin), f_tol=tolerance("f_tol", f_tol, _EPS ** (1.0 / 3.0)),
        f_rtol=tolerance("f_rtol", f_rtol, math.inf), x_tol=tolerance("x_tol", x_tol, math.inf),
        x_rtol=tolerance("x_rtol", x_rtol, math.inf), iter=optional_count("iter", iter),
        maxiter=optional_count("maxiter", maxiter), outer_k=count("outer_k", outer_k),
        rdiff=check_rdiff(rdiff), line_search=line_search, forcing=ForcingTerms(forcing),
        forcing_kind=forcing if isinstance(forcing, str) else float(forcing),
        # what every rank must agree on, besides the values above
        method=method if isinstance(method, str) else "callable",
        jvp=jvp if isinstance(jvp, str) else "callable", callback=callback is not None,
        tol_norm=tol_norm is not None, inner_M=inner_M is not None,
        inner_maxiter=inner_maxiter if isinstance(inner_maxiter, (int, type(None))) else None,
        jac_sparsity=jac_sparsity is not None, preconditioner=preconditioner_kind(preconditioner),
        jac_refresh=jac_refresh if isinstance(jac_refresh, str) else int(jac_refresh),
        jacobian=jacobian)


_AGREED = ("f_tol", "f_rtol", "x_tol", "x_rtol", "iter", "maxiter", "outer_k", "rdiff",
           "line_search", "forcing_kind", "method", "jvp", "callback", "tol_norm", "inner_M",
           "inner_maxiter", "jac_sparsity", "preconditioner", "jac_refresh", "jacobian")


def root_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                maxiter: int | None = None, f_tol: float | None = None,
                f_rtol: float | None = None, x_tol: float | None = None,
                x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                line_search: Literal["armijo"] | bool | None = "armijo",
                callback: Callable[[Any, Any], Any] | None = None, *,
                jvp: Jvp = "auto", forcing: Forcing = "ew2", comm: Any = None,
                jac_sparsity: Any = None, preconditioner: PreconditionerChoice | Any = _UNSET,
                jac_refresh: Refresh = "auto", jacobian: JacobianOperator = "matrix-free",
                **kw: Any) -> NewtonResult:
    """Find a root of F by inexact Newton–Krylov, and say how it went.

    The arguments are those of :func:`newton_krylov`. Instead of raising
    :class:`NoConvergence`, the solver returns a :class:`NewtonResult` in any
    case: look at ``converged`` and ``reason`` (``"converged"``, ``"iter"``,
    ``"maxiter"``, ``"line_search"``, ``"singular"``, ``"non_finite"`` or
    ``"precision"``), with the counts of the solve: Newton steps, inner
    iterations, F evaluations split into real and complex-step ones, step
    lengths, ‖F‖₂ after every step, forcing terms, which Jacobian products
    were used (and why the complex step was given up, if it was), and wall
    time. Bad arguments, and exceptions raised by F, the preconditioner or
    the callback, are raised as usual.

    Parameters
    ----------
    F, xin, iter, rdiff, method, inner_maxiter, inner_M, outer_k, verbose, maxiter, f_tol, f_rtol, x_tol, x_rtol, tol_norm, line_search, callback, jvp, forcing, comm, jac_sparsity, preconditioner, jac_refresh, jacobian, **kw : as for newton_krylov
        Their types, defaults and meaning are those of :func:`newton_krylov`.

    Returns
    -------
    NewtonResult
        ``x`` shaped like `xin`, in the dtype :func:`newton_krylov` returns;
        ``fun`` and ``fun_norm`` are F there, recomputed when x was rounded
        to a lower precision.

    Raises
    ------
    TypeError, ValueError
        Bad arguments, as :func:`newton_krylov`.
    kelvarin.DistributedError
        With `comm`: on every rank but the failing one, when F, the callback,
        `tol_norm` or the preconditioner raised on one rank.

    Examples
    --------
    >>> import numpy as np
    >>> import kelvarin
    >>> r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
    >>> r.converged, r.reason, r.jvp
    (True, 'converged', 'complex-step')
    >>> bool(np.allclose(r.x, 2.0))
    True

    With the sparsity of J, its coloured complex-step Jacobian preconditions
    the inner solves (here a sparse LU, the choice of "auto" at this size):

    >>> def F(u):                        # -u'' + u³ - 1 on 200 points
    ...     r = 2 * u + u**3 - 1.0
    ...     r[1:] -= u[:-1]
    ...     r[:-1] -= u[1:]
    ...     return r
    >>> r = kelvarin.root_krylov(F, np.zeros(200),
    ...                          jac_sparsity=kelvarin.stencil_sparsity((200,), "3-point"))
    >>> r.converged, r.colors, r.preconditioner
    (True, 3, 'lu')
    >>> set(r.jacobian_nfev)              # 3 evaluations of F per build
    {3}
    >>> bool(np.abs(F(r.x)).max() <= 6.1e-6)
    True
    """
    start = time.perf_counter()
    norms = Norms() if comm is None else DistributedNorms(comm)
    error: BaseException | None = None
    opts: dict[str, Any] = {}
    try:
        opts = _settings(F, xin, iter, rdiff, method, inner_maxiter, outer_k, maxiter, f_tol,
                         f_rtol, x_tol, x_rtol, tol_norm, line_search, callback, inner_M, jvp, forcing,
                         jac_sparsity, preconditioner, jac_refresh, jacobian)
    except Exception as e:
        error = e
    norms.agree(error, tuple((name, opts.get(name)) for name in _AGREED))
    x0: Vector = opts["x0"]
    iter_, maxiter_ = opts["iter"], opts["maxiter"]
    forcing_terms: ForcingTerms = opts["forcing"]
    if norms.size(x0.size) == 0:
        raise ValueError("xin must have at least one element")
    out_dtype = _output_dtype(x0)
    dtype = np.dtype(np.complex128 if x0.dtype.kind == "c" else np.float64)
    n = int(x0.size)
    x = np.array(x0, dtype=dtype).ravel()  # our own copy: xin is never written
    problem = Problem(F, x0, dtype)

    def first_value() -> tuple[Vector, Vector | None]:
        try:
            return problem.real(x), None
        except _ComplexValues as complex_values:
            return complex_values.values.real, complex_values.values

    fx, values = norms.call("F", first_value)
    if norms.any(values is not None):
        # complex values at a real point (on any rank): the unknowns are complex
        dtype = problem.dtype = np.dtype(np.complex128)
        x = x.astype(dtype)
        fx = np.ascontiguousarray(fx if values is None else values, dtype=dtype)
    if not math.isfinite(norms.two(fx)):
        raise ValueError("F(xin) contains inf or NaN: Newton needs a finite residual to start from")

    if maxiter_ is None:
        maxiter_ = iter_ + 1 if iter_ is not None else 100 * (norms.size(n) + 1)
    budget = maxiter_ if iter_ is None else min(iter_, maxiter_)

    J = _jacobian(jvp, problem, norms, opts["rdiff"])
    fallback: str | None = None
    assembly: NewtonJacobian | None = None
    if jac_sparsity is not None:
        choice = "auto" if preconditioner is _UNSET else preconditioner
        assembly = NewtonJacobian(jac_sparsity, choice, jac_refresh, jacobian, problem, norms, comm,
                                  n, forward=J.kind != "complex-step")
        if isinstance(method, str) and method in ("lgmres", "gmres") and choice is not None:
            # right-preconditioned, the cycle's estimate is of ‖F + J·dx‖ itself:
            # an exact J·v lets the solve end on it, as without M
            kw.setdefault("inner_side", "right")
        if isinstance(method, str) and method in ("lgmres", "gmres", "fgmres") and jacobian == "assembled":
            # products of the assembled J cost no F: cycles until the forcing
            # term is met save Newton steps (Bratu N = 256 with ILU(0): 4
            # steps and 25 F evaluations instead of 7 and 43 in one cycle)
            kw.setdefault("inner_max_cycles", 10)
    inner = norms.call("newton_krylov", InnerSolver, method, inner_maxiter, inner_M,
                       opts["outer_k"], kw, n, dtype, norms, comm)
    M = inner_M
    if M is not None and callable(getattr(M, "setup", None)):
        norms.call("inner_M.setup", M.setup, x.copy(), fx.copy(), problem.real)
    search = LineSearch(problem, norms) if opts["line_search"] == "armijo" else None
    # the trial at the full step also gives J·z for the next cycle's first outer vector z
    carry = (isinstance(J, ComplexStep) and inner.outer_v is not None
             and (assembly is None or not assembly.assembled))
    # with vectors split between ranks, every rank must give up the complex step together
    probe = isinstance(J, ComplexStep) and not J.strict and norms.distributed

    def measure(v: Vector) -> float:
        if tol_norm is None:
            return norms.max(v)
        return float(np.asarray(norms.call("tol_norm", tol_norm, v)).real)

    def differences(cause: str) -> ForwardDifference:
        nonlocal fallback, carry
        fallback = cause
        carry = False
        if assembly is not None:
            assembly.to_forward()
        warn_at_caller(f"{cause}: {_DROPS_IM} Newton-Krylov goes on with forward differences "
                       "(jvp='forward'), as SciPy's.", ComplexStepWarning)
        forward = ForwardDifference(problem, norms, opts["rdiff"])
        forward.set_point(x, fx)
        return forward

    log = progress_logger(bool(verbose)) if comm is None or comm.Get_rank() == 0 else None
    fnorm = norms.two(fx)
    tnorm = measure(fx)
    cond = Termination(opts["f_tol"], opts["f_rtol"], opts["x_tol"], opts["x_rtol"], measure, tnorm)
    dx_norm = math.inf
    history = [fnorm]
    steps: list[float] = []
    inner_its: list[int] = []
    etas: list[float] = []
    linear: list[float] = []
    reason: NewtonReason

    while True:
        # with `iter`, the tolerances do not end the loop; an exact zero does
        if (tnorm == 0.0) if iter_ is not None else cond.met(tnorm, x, dx_norm):
            reason = "converged"
            break
        if len(steps) >= budget:
            reason = "iter" if iter_ is not None and budget == iter_ else "maxiter"
            break
        rtol = forcing_terms.rtol(cond.target / tnorm if cond.relaxable else 0.0)
        J.set_point(x, fx)
        if probe:
            probe = False
            assert isinstance(J, ComplexStep)
            cause = J.probe(-fx / fnorm)
            if cause is not None:
                J = differences(cause)
        jac_due, pc_due = (False, False) if assembly is None else assembly.due(len(steps))
        if assembly is not None and (assembly.choice is not None or assembly.assembled) and jac_due:
            try:
                assembly.build(len(steps), x, fx, pc_due)
            except (LostComplexStep, NonFiniteComplexStep) as unsafe:
                # F lost the complex step at the first build: a verdict the
                # same on every rank (a rank's own failure is raised as such);
                # with comm, non-finite values are an error on every rank
                if not (jvp == "auto" and isinstance(J, ComplexStep) and assembly.builds == 0) or (
                        norms.distributed and isinstance(unsafe, NonFiniteComplexStep)):
                    raise
                J = differences(_NON_FINITE if isinstance(unsafe, NonFiniteComplexStep) else unsafe.cause)
                assembly.build(len(steps), x, fx, pc_due)
            inner.set_preconditioner(assembly.M)
            if assembly.assembled:
                J = AssembledProducts(assembly.operator)
        try:
            step = inner(J, -fx, rtol)
        except NotComplexSafe as unsafe:
            # at the first product: this step's direction comes from differences
            J = differences(unsafe.cause)
            step = inner(J, -fx, rtol)
        dx = step.dx
        etas.append(float(inner.opts.get("rtol", rtol)))
        if assembly is not None:
            assembly.observe(step.iterations, step.ratio, etas[-1])
        inner_its.append(step.iterations)
        linear.append(math.nan if step.ratio is None else step.ratio)
        dx_size = norms.two(dx)
        if dx_size == 0.0 or not math.isfinite(dx_size):
            reason = "singular"
            break

        z = inner.newest if carry else None
        image: list[Vector | None] = [None]

        def full_step(xt: Vector) -> Vector:
            assert isinstance(J, ComplexStep) and z is not None
            f, image[0] = J.value_and_product(xt, z)
            return f

        full = (full_step if z is not None else
                assembly.trial if assembly is not None and assembly.shares_trials else None)
        if search is not None:
            found = search(x, fnorm, dx, full)
            if found is None:
                no_descent = step.ratio is not None and not step.ratio < 1.0
                reason = "singular" if no_descent or step.reason == "singular" else "line_search"
                break
            s, x_new, f_new, fnorm_new = found
        else:
            s, x_new = 1.0, x + dx
            f_new = full(x_new) if full is not None else norms.call("F", problem.real, x_new)
            fnorm_new = norms.two(f_new)
            if not math.isfinite(fnorm_new):
                reason = "non_finite"
                break
        if s == 1.0 and z is not None and image[0] is not None:
            inner.carried = (z, image[0])

        dx_norm = measure(dx)
        fnorm_old = fnorm
        x, fx, fnorm = x_new, f_new, fnorm_new
        tnorm = measure(fx)
        steps.append(s)
        history.append(fnorm)
        if M is not None and callable(getattr(M, "update", None)):
            norms.call("inner_M.update", M.update, x.copy(), fx.copy())
        if callback is not None:
            norms.call("callback", callback, x.copy(), fx.copy())
        forcing_terms.update(fnorm, fnorm_old, None if step.ratio is None else step.ratio * fnorm_old)
        if log is not None:
            log.log(progress_level(bool(verbose)),
                    "newton step %d: |F| = %.3e (tol_norm %.3e), inner iterations %d, rate %.3g, "
                    "step length %g, %.3f s", len(steps), fnorm, tnorm, inner_its[-1],
                    fnorm / fnorm_old if fnorm_old > 0 else math.nan, s, time.perf_counter() - start)

    if iter_ is not None and cond.met(tnorm, x, dx_norm):
        reason = "converged"  # including a line search that failed at the rounding floor
    # back in xin's precision, unless F made real unknowns complex
    x_out = x.astype(out_dtype) if out_dtype.kind == dtype.kind else x
    if norms.any(not np.array_equal(x_out, x)):
        # rounded: the tolerances are tested again on F at the x returned
        fx = norms.call("F", problem.real, x_out)
        tnorm = measure(fx)
        if reason == "converged" and not cond.met(tnorm, x_out.astype(dtype), dx_norm):
            reason = "precision"
    message = _MESSAGES[reason].format(dtype=out_dtype)
    if reason in ("maxiter", "line_search", "singular", "non_finite") and assembly is not None \
            and assembly.assembled:
        # the inner solves used only the assembled J: a wrong pattern shows in no residual
        gap = assembly.pattern_gap()
        if gap is not None and gap > _PATTERN_GAP:
            message += _MISSED_ENTRIES.format(gap=gap)
    return NewtonResult(
        x=_array_like(x_out, x0), converged=reason == "converged", reason=reason,
        message=message,
        nit=len(steps), inner_iterations=tuple(inner_its), nfev_real=problem.nfev_real,
        nfev_complex=problem.nfev_complex, njev=J.calls if isinstance(J, UserJvp) else 0,
        step_lengths=tuple(steps), residual_norms=tuple(history), forcing=tuple(etas),
        linear_residuals=tuple(linear),
        fun=fx, fun_norm=tnorm, jvp=J.kind, jvp_fallback=fallback,
        time=time.perf_counter() - start,
        colors=None if assembly is None else assembly.colors,
        jacobian_builds=0 if assembly is None else assembly.builds,
        jacobian_steps=() if assembly is None else tuple(assembly.built_at),
        jacobian_nfev=() if assembly is None else tuple(assembly.nfev),
        jacobian_time=0.0 if assembly is None else float(sum(assembly.build_times)),
        preconditioner=None if assembly is None else assembly.kind,
        preconditioner_setup_times=() if assembly is None else tuple(assembly.setup_times),
        preconditioner_steps=() if assembly is None else tuple(assembly.refreshed_at),
        preconditioner_reason=None if assembly is None else assembly.reason)


def newton_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                  rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                  inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                  maxiter: int | None = None, f_tol: float | None = None,
                  f_rtol: float | None = None, x_tol: float | None = None,
                  x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                  line_search: Literal["armijo"] | bool | None = "armijo",
                  callback: Callable[[Any, Any], Any] | None = None, *,
                  jvp: Jvp = "auto", forcing: Forcing = "ew2", comm: Any = None,
                  jac_sparsity: Any = None, preconditioner: PreconditionerChoice | Any = _UNSET,
                  jac_refresh: Refresh = "auto", jacobian: JacobianOperator = "matrix-free",
                  **kw: Any) -> NDArray[Any]:
    """Find a root of F(x) = 0 by inexact Newton–Krylov: a drop-in for
    ``scipy.optimize.newton_krylov``, with exact Jacobian-vector products.

    Each Newton step solves J(x)·dx = −F(x) with a Krylov method, only to the
    accuracy the forcing term asks for, then searches along dx for a step
    that decreases ‖F‖. J is never formed: J(x)·v comes from the complex
    step Im F(x + i·h·v)/h (h = 1e-20 on a unit v), exact to rounding
    whatever the scaling of F, when F accepts complex arrays and carries
    their imaginary parts through (NumPy arithmetic and ufuncs do; ``abs``,
    ``.real``, ``float()``, ``math.*`` and float64 buffers do not). An F that
    does not is found out at the first product, and the solve goes on with
    SciPy's forward differences after one :class:`ComplexStepWarning`.

    Parameters
    ----------
    F : callable ``F(x) -> array_like``
        The residual, called with arrays shaped like `xin` (float64, and
        complex128 at complex-step points); its result is read flat and must
        have ``xin.size`` elements.
    xin : array_like
        The initial guess, of any shape; the solution comes back in the same
        shape, array type and floating dtype, as SciPy's (integers and
        float16 become float64). The solve runs in double precision; a
        float32 or complex64 solution is tested again once rounded, and
        reported unconverged (reason ``"precision"``) if the rounding loses
        the tolerance.
        A complex `xin` makes the unknowns complex: F: Cⁿ → Cⁿ analytic in x,
        whose Jacobian-vector products are then finite differences (the
        complex step needs the imaginary direction for itself), unless `jvp`
        is a callable.
    iter : int, optional
        Make exactly this many Newton steps (fewer only if F becomes exactly
        0) and return without raising, whatever the tolerances say.
    rdiff : float, optional
        The relative step of the finite differences (``jvp="forward"`` and
        complex unknowns): σ = rdiff·max(1, ‖x‖∞)/max(1, ‖F(x)‖∞)/‖v‖₂, as
        SciPy. Default √eps. Unused by the complex step.
    method : str or callable, optional
        The inner Krylov method: ``"lgmres"`` (default), ``"gmres"`` or
        ``"fgmres"``, run natively by :func:`kelvarin.solve`; ``"bicgstab"``,
        ``"cgs"``, ``"minres"``, ``"tfqmr"`` or ``"gcrotmk"``, SciPy's; or a
        callable ``method(A, b, rtol=..., maxiter=..., M=..., **inner_kw) ->
        (x, info)`` with the interface of ``scipy.sparse.linalg``'s solvers.
    inner_maxiter : int, optional
        The inner iterations of a step: GMRES runs one cycle of this many
        steps. LGMRES ignores it, as in SciPy: it runs one cycle of
        ``inner_m`` (default 30) Krylov steps plus the outer vectors.
    inner_M : optional
        The preconditioner of the inner solves, approximating J⁻¹: anything
        :func:`kelvarin.solve` takes as M. If it has ``setup(x, f, func)``
        and ``update(x, f)`` methods, they are called at the start and after
        every step, as SciPy does (so SciPy's
        ``InverseJacobian(BroydenFirst())`` works). Applied on the left (as
        SciPy), its in-cycle estimates are of ‖M·(F + J·dx)‖, so the inner
        solve verifies ‖F + J·dx‖ itself and may use a second cycle within
        the same step budget: one J·v more per step than without M.
    outer_k : int, optional
        The LGMRES outer vectors carried from one Newton step to the next
        (default 10): the corrections of earlier steps, whose images are
        formed anew for each Jacobian. Pass ``inner_outer_v=list`` to keep
        them yourself (the list is updated in place).
    verbose : bool, optional
        Report every step through ``logging.getLogger("kelvarin")`` at INFO:
        the step, ‖F‖₂ (and ‖F‖ in `tol_norm`), the inner iterations, the
        rate ‖F_k‖/‖F_{k−1}‖, the step length and the time so far. When the
        program configured no logging, the lines go to stderr; the logger's
        level is lowered to INFO if it was higher. With `comm`, rank 0
        reports.
    maxiter : int, optional
        At most this many Newton steps (default ``100*(xin.size + 1)``);
        `NoConvergence` when they do not suffice. The iterate after the last
        step is tested too.
    f_tol, f_rtol : float, optional
        Converged when ‖F‖ ≤ f_tol (default eps^(1/3) ≈ 6e-6) and
        ‖F‖ ≤ f_rtol·‖F(xin)‖ (default: not used), in `tol_norm`.
    x_tol, x_rtol : float, optional
        Also require ‖dx‖ ≤ x_tol and ‖dx‖ ≤ x_rtol·‖x‖ for the last Newton
        direction dx (default: not used). Tolerances must be non-negative;
        0 is met only by an exact 0.
    tol_norm : callable, optional
        The norm of the tolerance tests; default the max-norm ‖·‖∞.
    line_search : {"armijo", None}, optional
        ``"armijo"`` (default, also ``True``): backtracking on ‖F‖₂ from the
        full step until ‖F(x + s·dx)‖² ≤ (1 − 1e-4·s)·‖F(x)‖²; a trial where
        F, or ‖F‖ squared, is inf or NaN is rejected like any other. The
        solve ends (``reason="line_search"``) if no s ≥ 1e-4 passes (for a
        direction longer than max(1, ‖x‖₂), no step s·‖dx‖ ≥
        1e-4·max(1, ‖x‖₂)). ``None`` (or ``False``): full steps.
    callback : callable, optional
        ``callback(x, f)`` after every step, with copies of the flat iterate
        and of F there.
    jvp : {"auto", "complex-step", "forward"} or callable, keyword-only
        How J(x)·v is formed. ``"auto"`` (default): the complex step, unless
        F loses the imaginary part at the first product (raises on a complex
        argument, makes NumPy warn that it casts it away, returns a real
        array, returns no imaginary part where a central difference sees
        a derivative, or returns inf or NaN there while F(x) is finite);
        then one :class:`ComplexStepWarning` names the cause,
        and that step's inner solve and all later ones use forward
        differences (``NewtonResult.jvp == "forward"``, ``jvp_fallback`` the
        cause; the evaluations spent finding out are counted). With `comm`,
        the test is one complex evaluation before the first inner solve, so
        that all ranks choose together. ``"complex-step"``: the same causes
        raise a TypeError (a ValueError for inf or NaN). ``"forward"``: SciPy's forward difference. A
        callable: your ``jvp(x, v) -> J(x)·v`` (x and v shaped like `xin`).
    forcing : {"ew2", "ew1"} or float, keyword-only
        The inner tolerance η of each step, ‖F + J·dx‖ ≤ η·‖F‖:
        Eisenstat–Walker choice 2 (default), choice 1, or a constant in
        (0, 1). An ``inner_rtol=`` fixes it instead, as in SciPy.
    comm : mpi4py.MPI.Comm, keyword-only
        Split the unknowns between the ranks of comm: `xin`, the x given to
        F and the F it returns are this rank's slices (F does its own halo
        exchange), and every norm of the line search, the forcing terms and
        the tolerances is over all ranks. The complex step itself needs no
        collective. The native inner methods only; a `tol_norm` must return
        the same value on every rank.
    jac_sparsity : SciPy sparse matrix, bool array or SparseJacobian, keyword-only
        Where J(x) may have non-zero entries (SciPy's name, as in
        ``least_squares``), e.g. ``kelvarin.stencil_sparsity(shape)``: then
        J is assembled by the coloured complex step (one complex evaluation
        of F per colour, :class:`kelvarin.SparseJacobian`; forward
        differences when the products are differences) and made the inner
        solves' preconditioner, applied on the right, so that the inner
        solves need far fewer iterations. A :class:`SparseJacobian` is used
        as it is (its colouring reused). With `comm`: this rank's rows of
        the pattern with global columns, or the whole pattern (this rank's
        rows are taken), or a SparseJacobian made with the same comm; every
        rank colours its own rows and one complex evaluation per colour
        serves all ranks. Not with `inner_M`.
    preconditioner : {"auto", "ilu", "amg", "lu", "jacobi"}, callable or None, keyword-only
        What the assembled J becomes (needs `jac_sparsity`). ``"auto"``
        (the default): ``"lu"`` up to 5 000 unknowns (per rank), then
        ``"amg"`` when pyamg imports and J is nearly symmetric
        (‖J − Jᵀ‖_F ≤ 0.1·‖J‖_F), else ``"ilu"`` — measured on Bratu and a
        convection–diffusion–reaction problem (bench/newton.py): from
        16 000 unknowns AMG took half the time of LU or less, and a third
        of ILU(0)'s. ``"ilu"``: :func:`kelvarin.preconditioners.ilu`
        (ILU(0)); ``"amg"``: :func:`kelvarin.preconditioners.amg` with
        ``method="rs"`` (classical Ruge–Stüben, which set up faster and
        needed fewer iterations than smoothed aggregation here; smoothed
        aggregation for a complex J; needs pyamg);
        ``"lu"``: ``scipy.sparse.linalg.splu`` (small and medium n);
        ``"jacobi"``: :func:`kelvarin.preconditioners.jacobi`; a callable
        ``(J) -> M`` given the CSR J, returning anything `inner_M` takes;
        None: no preconditioner (nothing is assembled unless
        ``jacobian="assembled"``). With `comm` every choice is block Jacobi
        over the ranks: each rank's diagonal block (its rows and its own
        columns) is factored, or given to the callable.
        ``NewtonResult.preconditioner`` names the one used.
    jac_refresh : "auto" or int, keyword-only
        When J and its preconditioner are built again (needs
        `jac_sparsity`). ``"auto"`` (default): before the first step, and
        again when a step needed more than 2× (+4) the inner iterations of
        the first step after the last build, or missed its forcing term
        when that step did not. On Bratu and the convection–diffusion
        problem of bench/newton.py one build serves the whole solve. An int
        k: before steps 0, k, 2k, ... (1: every step).
    jacobian : {"matrix-free", "assembled"}, keyword-only
        The inner solves' operator (needs `jac_sparsity` for
        ``"assembled"``). ``"matrix-free"`` (default): the exact complex-step
        products, one complex evaluation of F each. ``"assembled"``: the
        assembled J itself, as a native operator
        (:func:`kelvarin.aslinearoperator`): the inner solve runs natively
        and its products cost no F; J is then built at every step (a stale
        one would make the directions inexact), the preconditioner as
        `jac_refresh` says, and the inner solve may run up to 10 cycles
        (``inner_max_cycles``) to meet its forcing term. In one process, the
        line search's trial at the full step is the complex evaluation
        F(x + i·h·s₀) along the first group's seed s₀: its real part is F
        there, its imaginary part the first group's columns of the next J,
        so that a step taken costs ``colors`` evaluations in all. When the
        solve fails, J·v is compared with one complex-step product at a
        random v, and the message says whether `jac_sparsity` misses
        entries of J.
    **kw
        ``inner_<name>=value`` is passed to the inner solver as ``name``
        (for the native methods, any keyword of :func:`kelvarin.solve`,
        e.g. ``inner_inner_m``, ``inner_side``, ``inner_threads``), unchanged,
        so that the solver checks it; an unknown name warns (UserWarning, in
        SciPy's words) and is ignored; a keyword without the prefix is a
        ValueError. ``inner_callback`` receives what SciPy's inner solver
        passes: for ``"lgmres"`` the iterate at the start of every outer
        iteration (the zero initial guess: SciPy runs one); for ``"gmres"``,
        by ``inner_callback_type``, the residual estimate ‖M·r‖/‖b‖ after
        every inner iteration (``"pr_norm"``, and ``"legacy"``, the
        default, announced by SciPy's DeprecationWarning, with which SciPy,
        and so kelvarin, runs one inner iteration per step) or the iterate
        after the cycle (``"x"``); for ``"fgmres"`` a
        :class:`kelvarin.Progress` after every step and true residual.

    Returns
    -------
    ndarray
        The solution, shaped like `xin`.

    Raises
    ------
    NoConvergence
        When no solution was found; ``args[0]`` is the last iterate and
        ``result`` the :class:`NewtonResult` (see :func:`root_krylov`). A
        subclass of ``scipy.optimize.NoConvergence`` when SciPy is installed.
    TypeError, ValueError
        Bad arguments; F returning the wrong number of values, or non-finite
        values at `xin`; F losing the imaginary part of a complex step.

    Notes
    -----
    Where SciPy differs: the iterate after the last allowed step is tested
    (SciPy raises without looking at it); a line search that fails, and a
    zero Newton direction, end the solve (SciPy takes the full step anyway,
    or raises ValueError); ``line_search="wolfe"`` is not offered; with
    ``line_search=None`` a non-finite F ends the solve; the Jacobian
    products are exact (the complex step) when F allows; the solve runs in
    double precision for float32 `xin` (SciPy's runs in float32); negative
    `maxiter`, `iter` or tolerances and a non-positive `rdiff` are errors
    (SciPy raises NoConvergence, or accepts them).

    Examples
    --------
    >>> import numpy as np
    >>> import kelvarin
    >>> def F(x):
    ...     return [x[0] + 0.5 * x[1] - 1.0, 0.5 * (x[1] - x[0]) ** 2]
    >>> x = kelvarin.newton_krylov(F, [0.0, 0.0])
    >>> bool(np.abs(F(x)).max() <= 6.1e-6)
    True
    """
    result = root_krylov(F, xin, iter, rdiff, method, inner_maxiter, inner_M, outer_k, verbose,
                         maxiter, f_tol, f_rtol, x_tol, x_rtol, tol_norm, line_search, callback,
                         jvp=jvp, forcing=forcing, comm=comm, jac_sparsity=jac_sparsity,
                         preconditioner=preconditioner, jac_refresh=jac_refresh, jacobian=jacobian,
                         **kw)
    if result.reason in ("converged", "iter"):
        return result.x
    raise _nonlin_result.NoConvergence(result.x, result)
