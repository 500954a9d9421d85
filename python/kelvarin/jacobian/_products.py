"""F as the Newton loop calls it (fresh arrays, sizes checked, calls counted),
and the Jacobian-vector products: the complex step, SciPy's forward
difference, or the user's own."""

from __future__ import annotations

import math
import time
import warnings
from typing import Any, Callable, Literal, NoReturn, Protocol

import numpy as np
from numpy.typing import ArrayLike

from ..distributed._ranks import Norms, Vector

#: ``jvp=``: how J(x)·v is formed.
Jvp = Literal["auto", "complex-step", "forward"] | Callable[[Any, Any], ArrayLike]

#: How the Jacobian-vector products were formed.
JvpKind = Literal["complex-step", "forward", "callable", "assembled"]

_EPS = float(np.finfo(np.float64).eps)
# The complex step, applied to unit vectors: h·v is far below the rounding
# of any x, and h·J·v far above underflow.
_H = 1e-20


def _as_inexact(x: Any) -> Vector:
    a: Vector = np.asarray(x)
    if not np.issubdtype(a.dtype, np.inexact):
        return np.asarray(a, dtype=np.float64)
    return a


def _array_like(x: Vector, x0: Vector) -> Vector:
    """x shaped like x0, and of its array type (SciPy's rule)."""
    x = np.reshape(x, np.shape(x0))
    wrap = getattr(x0, "__array_wrap__", x.__array_wrap__)
    out: Vector = wrap(x)
    return out


class _ComplexValues(Exception):
    """F returned complex values at a real point: the unknowns are complex."""

    def __init__(self, values: Vector) -> None:
        super().__init__()
        self.values = values


class Problem:
    """F on flat vectors: called with fresh arrays shaped like x0, its result
    copied and read flat, its size checked, its calls counted (on `counts`,
    by default itself). F has as many values as unknowns unless `values`
    says otherwise, `of` then saying what they are for in a message."""

    def __init__(self, F: Callable[[Any], ArrayLike], x0: Vector, dtype: np.dtype[Any],
                 values: int | None = None, of: str | None = None, counts: Any = None) -> None:
        self.F = F
        self.x0 = x0
        self.n = int(x0.size) if values is None else int(values)  # the values of F
        self._of = of if of is not None else f"{self.n} unknowns (shape {np.shape(x0)})"
        self.dtype = dtype  # float64, or complex128 for complex unknowns
        self.counts = self if counts is None else counts
        self.nfev_real = 0
        self.nfev_complex = 0
        # seconds in F of the evaluations made through this problem
        self.time_real = 0.0
        self.time_complex = 0.0

    def _call(self, x: Vector) -> Vector:
        out = np.asarray(self.F(_array_like(x, self.x0)))
        if out.size != self.n:
            raise ValueError(f"F returned {out.size} values (shape {out.shape}) for {self._of}")
        if not np.issubdtype(out.dtype, np.inexact):
            out = out.astype(np.float64)
        return out.ravel()

    def real(self, x: Vector) -> Vector:
        """F at a point of the problem's dtype, in that dtype."""
        self.counts.nfev_real += 1
        started = time.perf_counter()
        try:
            out = self._call(x.copy())  # F may keep or change its argument
        finally:
            self.time_real += time.perf_counter() - started
        if out.dtype.kind == "c" and self.dtype.kind != "c":
            if np.any(out.imag != 0):
                raise _ComplexValues(out.copy())
            out = out.real
        # kept across later calls of F, which may reuse its result buffer
        return np.array(out, dtype=self.dtype, order="C", copy=True)

    def complex(self, z: Vector) -> Vector:
        """F at a complex-step point, as F returned it (used at once, not kept)."""
        self.counts.nfev_complex += 1
        started = time.perf_counter()
        try:
            return self._call(z)
        finally:
            self.time_complex += time.perf_counter() - started

    def any_point(self, v: Vector) -> Vector:
        """F at a point of differences, real or complex, as a copy."""
        self.counts.nfev_real += 1
        started = time.perf_counter()
        try:
            return np.array(self._call(v))
        finally:
            self.time_real += time.perf_counter() - started


# ---------------------------------------------------------------------------
# Jacobian-vector products


class Jacobian(Protocol):
    kind: JvpKind
    #: linear in v to rounding, so that an inner solve may end on its estimate
    exact: bool

    def set_point(self, x: Vector, fx: Vector) -> None: ...

    def __call__(self, v: Vector) -> Vector: ...


_DROPS_IM = ("the complex step needs F to carry imaginary parts through (NumPy arithmetic "
             "and ufuncs do; abs, .real, .conj, float(), math.*, astype(float) and float64 "
             "output buffers do not). Write F for complex input, or pass jvp='forward' "
             "for finite differences.")


# The check of the first complex-step product: one forward difference with
# a step long enough that F's rounding (of intermediates far larger than F,
# too) stays small, short enough that its truncation σ·‖F''‖/2 stays below
# 1% of ‖J·v‖ but for extreme curvature; a lost imaginary part is off by O(1)
_CHECK_STEP = 1e-5
_FD_AGREEMENT = 1e-2

_SILENT = ("F(x + i·h·v) disagrees with a forward difference of F along v (relative "
           "difference {gap:.1e}, beyond the difference's error), without a NumPy warning: "
           "F loses imaginary parts silently (abs, np.sign, comparisons or branches on "
           "complex values)")

_NON_FINITE = ("F returned non-finite values at the complex-step point x + i·h·v, "
               "where F(x) is finite")


class NonFiniteComplexStep(ValueError):
    """F is finite at x but not at a complex-step point x + i·h·v."""


class NotComplexSafe(Exception):
    """F cannot be differentiated by the complex step (jvp="auto"): `cause`
    says how it showed."""

    def __init__(self, cause: str) -> None:
        super().__init__(cause)
        self.cause = cause


class ComplexStep:
    """J(x)·v = ‖v‖·Im F(x + i·h·v/‖v‖)/h. The direction is normalised, so
    that h·v is tiny whatever v's scale, and the product scaled back.

    The first product is watched for the ways F loses the imaginary part:
    `strict` (jvp="complex-step") makes them a TypeError for the user,
    otherwise (jvp="auto") a NotComplexSafe for the Newton loop, which goes
    on with differences."""

    kind: JvpKind = "complex-step"
    exact = True

    def __init__(self, problem: Problem, norms: Norms, strict: bool = True, verify: bool = True) -> None:
        self.problem = problem
        self.norms = norms
        self.strict = strict
        self.checked = False
        #: compare the first product with a forward difference (one real F)
        self.verify = verify
        #: the first product agreed with the forward difference
        self.verified = False
        self.x: Vector = np.zeros(problem.n)
        self.fx: Vector | None = None

    def _unsafe(self, cause: str, exc: BaseException | None = None) -> NoReturn:
        if self.strict:
            raise TypeError(f"{cause}: {_DROPS_IM}") from exc
        raise NotComplexSafe(cause) from exc

    def set_point(self, x: Vector, fx: Vector) -> None:
        self.x = x
        self.fx = fx

    def _evaluate(self, x: Vector, u: Vector) -> Vector:
        """F(x + i·h·u), checked to be complex."""
        z = np.empty(x.size, dtype=np.complex128)  # F's own: it may keep it
        z.real = x
        z.imag = u
        z.imag *= _H
        fz = self.problem.complex(z) if self.checked else self.first_evaluation(z)
        if fz.dtype.kind != "c":
            self._unsafe(f"F returned a real {fz.dtype} array for a complex argument "
                         "x + i·h·v, which makes every derivative zero")
        return fz

    def first_evaluation(self, z: Vector) -> Vector:
        """The first complex evaluation, watched for the usual ways of losing
        Im: an exception, or NumPy's ComplexWarning (float(), astype(float),
        a float64 buffer)."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", np.exceptions.ComplexWarning)
            try:
                fz = self.problem.complex(z)
            except Exception as exc:
                failure: Exception | None = exc
            else:
                failure = None
        lost = None
        for w in caught:
            if issubclass(w.category, np.exceptions.ComplexWarning):
                lost = lost or w
            else:
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        if failure is not None:
            self._unsafe(f"F raised {type(failure).__name__} ({failure}) on a complex "
                         "argument x + i·h·v", failure)
        if lost is not None:
            self._unsafe(f"F discarded imaginary parts of a complex argument x + i·h·v "
                         f"(NumPy: {lost.message}, at {lost.filename}:{lost.lineno}), so "
                         "its derivatives would be wrong")
        return fz

    def __call__(self, v: Vector) -> Vector:
        v = np.asarray(v, dtype=np.float64).ravel()
        if self.norms.distributed:
            # h is fixed and the inner solvers' directions have unit norm over
            # all ranks: the product needs no collective
            nv = 1.0
        else:
            nv = self.norms.two(v)
            if nv == 0.0:
                return np.zeros(self.problem.n)
            if not math.isfinite(nv):
                return np.full(self.problem.n, np.nan)
        u = v / nv
        fz = self._evaluate(self.x, u)
        jv: Vector = fz.imag * (nv / _H) if nv < 1e280 else (fz.imag / _H) * nv
        # (the first product checks F's values there too: a real part that is
        # inf or NaN beside a finite Im is not F's either)
        if not (np.isfinite(jv).all() and (self.checked or np.isfinite(fz).all())):
            if not (self.checked or self.strict):
                # F finite at x but not at x + i·h·v: its complex extension is
                # not F's, and differences may still serve
                self._unsafe(_NON_FINITE)
            raise NonFiniteComplexStep("F returned non-finite values at the complex-step point "
                                       "x + i·h·v (its real part is finite)")
        if not self.checked:
            self.checked = True
            # (a zero product on one rank says nothing about the others)
            if not self.norms.distributed:
                if not np.any(jv):
                    self.confirm_zero(u)
                elif self.verify:
                    self.compare_forward(u, fz.imag / _H)
        return jv

    def value_and_product(self, x: Vector, u: Vector) -> tuple[Vector, Vector | None]:
        """F(x) and J(x)·u from one evaluation F(x + i·h·u), u of unit norm:
        the real part is F(x) to rounding (the h² term is 1e-40 relative).

        Outside the real domain of F (log, sqrt or a fractional power of a
        negative number) the complex evaluation continues F off the real
        line, where F itself gives NaN: an imaginary part far beyond h·J·u
        gives that away, and F is then evaluated at the real point. The
        product is None unless it came from the complex evaluation and is
        finite. Every evaluation of F is made through norms.call: an
        exception on one rank raises on all."""
        fz = self.norms.call("F", self._evaluate, x, u)
        re, im = fz.real, fz.imag
        if self.norms.any(bool(np.any(np.abs(im) > 1e-8 * np.maximum(1.0, np.abs(re))))):
            return self.norms.call("F", self.problem.real, x), None
        ju = im / _H
        return np.ascontiguousarray(re, dtype=np.float64), (ju if np.all(np.isfinite(ju)) else None)

    def probe(self, u: Vector) -> str | None:
        """With vectors split between ranks: the first complex evaluation
        F(x + i·h·u), made before the first inner solve so that every rank
        learns whether F is complex-safe, and finite there, on all of them.
        The cause found on the first rank where it is not, or None; the
        product itself is not kept (one evaluation more than in one
        process)."""
        def first() -> str | None:
            try:
                fz = self._evaluate(self.x, u)
            except NotComplexSafe as unsafe:
                return unsafe.cause
            with np.errstate(over="ignore", invalid="ignore"):
                finite = bool(np.isfinite(fz).all() and np.isfinite(fz.imag / _H).all())
            return None if finite else _NON_FINITE

        cause: str | None = self.norms.call("F", first)
        self.checked = True
        return self.norms.first(cause)

    def compare_forward(self, u: Vector, jv: Vector) -> None:
        """The first product J·u (u of unit norm) against one forward
        difference along u: an F
        that drops Im without a warning (abs, np.sign, a branch on a complex
        comparison) gives a product that differences contradict."""
        self.verify = False
        fx = self.fx
        if fx is None:
            return
        norms = self.norms
        sigma = _CHECK_STEP * max(1.0, norms.max(self.x))
        f_sigma = self.problem.real(self.x + sigma * u)
        with np.errstate(over="ignore", invalid="ignore"):
            fd = (f_sigma - fx) / sigma
            gap = norms.max(jv - fd)
            scale = max(norms.max(jv), norms.max(fd))
            rounding = 4.0 * _EPS * max(norms.max(fx), norms.max(f_sigma)) / sigma
        if not (math.isfinite(gap) and math.isfinite(scale)):
            return  # F is not finite along u: no verdict from differences
        if gap > _FD_AGREEMENT * scale + rounding:
            self._unsafe(_SILENT.format(gap=gap / scale))
        self.verified = True

    def confirm_zero(self, u: Vector) -> None:
        """The first product came out exactly zero: either F(x + t·u) is even
        in t (all odd derivatives zero, as for x² at 0) or F lost Im on the
        way. A central difference, whose leading term is the odd part, tells
        which."""
        omega = math.sqrt(_EPS) * max(1.0, self.norms.max(self.x))
        f_plus = self.problem.real(self.x + omega * u)
        f_minus = self.problem.real(self.x - omega * u)
        odd = self.norms.max(f_plus - f_minus) / (2.0 * omega)
        noise = 1e3 * _EPS * max(self.norms.max(f_plus), self.norms.max(f_minus)) / omega
        if odd > noise:
            self._unsafe("F(x + i·h·v) has no imaginary part at all, while a finite "
                         "difference says J·v is not zero")


class ForwardDifference:
    """SciPy's finite difference: (F(x + σ·v) − F(x))/σ with
    σ = rdiff·max(1, ‖x‖∞)/max(1, ‖F(x)‖∞)/‖v‖₂."""

    kind: JvpKind = "forward"
    exact = False

    def __init__(self, problem: Problem, norms: Norms, rdiff: float | None) -> None:
        self.problem = problem
        self.norms = norms
        self.rdiff = math.sqrt(_EPS) if rdiff is None else float(rdiff)
        if not (math.isfinite(self.rdiff) and self.rdiff > 0.0):
            raise ValueError(f"rdiff must be a positive number, not {rdiff!r}")
        self.x: Vector = np.zeros(problem.n, dtype=problem.dtype)
        self.fx = self.x
        self.omega = self.rdiff

    def set_point(self, x: Vector, fx: Vector) -> None:
        self.x, self.fx = x, fx
        self.omega = self.rdiff * max(1.0, self.norms.max(x)) / max(1.0, self.norms.max(fx))

    def __call__(self, v: Vector) -> Vector:
        v = np.asarray(v).ravel()
        nv = self.norms.two(v)
        if nv == 0.0:
            return np.zeros(self.problem.n, dtype=self.problem.dtype)
        sc = self.omega / nv
        r: Vector = (self.problem.real(self.x + sc * v) - self.fx) / sc
        if not np.all(np.isfinite(r)) and np.all(np.isfinite(v)):
            raise ValueError("F returned non-finite values at a finite-difference point x + σ·v")
        return r


class UserJvp:
    """The user's jvp(x, v) → J(x)·v, called with fresh arrays shaped like x0."""

    kind: JvpKind = "callable"
    exact = True

    def __init__(self, jvp: Callable[[Any, Any], ArrayLike], problem: Problem) -> None:
        self.jvp = jvp
        self.problem = problem
        self.calls = 0
        self.x: Vector = np.zeros(problem.n, dtype=problem.dtype)

    def set_point(self, x: Vector, fx: Vector) -> None:
        self.x = x

    def __call__(self, v: Vector) -> Vector:
        p = self.problem
        self.calls += 1
        out = np.asarray(self.jvp(_array_like(self.x.copy(), p.x0),
                                  _array_like(np.array(v, dtype=p.dtype), p.x0)))
        if out.size != p.n:
            raise ValueError(f"jvp returned {out.size} values (shape {out.shape}) for {p.n} unknowns")
        if out.dtype.kind == "c" and p.dtype.kind != "c":
            out = out.real
        r = np.array(out, dtype=p.dtype).ravel()
        if not np.all(np.isfinite(r)) and np.all(np.isfinite(v)):
            raise ValueError("jvp returned non-finite values")
        return r


def check_jvp(jvp: Any) -> None:
    if not callable(jvp) and jvp not in ("auto", "complex-step", "forward"):
        raise ValueError("jvp must be 'auto', 'complex-step', 'forward' or a callable "
                         f"jvp(x, v), not {jvp!r}")


def _jacobian(jvp: Jvp, problem: Problem, norms: Norms, rdiff: float | None) -> Jacobian:
    check_jvp(jvp)
    if callable(jvp):
        return UserJvp(jvp, problem)
    # F: Cⁿ → Cⁿ has no imaginary direction to spare for the complex step
    if jvp == "forward" or problem.dtype.kind == "c":
        return ForwardDifference(problem, norms, rdiff)
    return ComplexStep(problem, norms, strict=jvp == "complex-step")
