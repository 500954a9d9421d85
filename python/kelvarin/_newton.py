"""Inexact Newton–Krylov for F(x) = 0: :func:`newton_krylov`, a drop-in for
``scipy.optimize.newton_krylov``, and :func:`root_krylov`, the same solver
returning a :class:`NewtonResult` instead of raising.

The Newton loop is Python; every inner linear solve is a native
:func:`kelvarin.solve` (or a SciPy solver, for the methods only SciPy has)
of a matrix-free Jacobian: J(x)·v from the complex step Im F(x + i·h·v)/h by
default, exact to rounding.
"""

from __future__ import annotations

import difflib
import functools
import inspect
import math
import os
import sys
import time
import warnings
from typing import Any, Callable, Literal, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._linear import solve
from ._nonlin_result import JvpKind, NewtonReason, NewtonResult, NoConvergence

Vector = NDArray[Any]
#: ``jvp=``: how J(x)·v is formed.
Jvp = Literal["complex-step", "forward"] | Callable[[Any, Any], ArrayLike]
#: ``forcing=``: Eisenstat–Walker choice 1 or 2, or a constant η in (0, 1).
Forcing = Literal["ew1", "ew2"] | float

_EPS = float(np.finfo(np.float64).eps)
# The complex step, applied to unit vectors: h·v is far below the rounding
# of any x, and h·J·v far above underflow.
_H = 1e-20
_HERE = os.path.dirname(__file__)


# ---------------------------------------------------------------------------
# norms


class Norms:
    """Every norm the Newton loop takes, of the local vectors. Distributed
    vectors need only these to reduce over the processes."""

    def two(self, v: Vector) -> float:
        """‖v‖₂, scaled so that it neither overflows nor underflows; inf when
        v holds an inf or a NaN."""
        squares = float(np.vdot(v, v).real)
        if 1e-290 < squares < 1e290:
            return math.sqrt(squares)  # no element can have over- or underflowed
        if v.size == 0:
            return 0.0
        big = float(np.max(np.abs(v)))
        if not math.isfinite(big):
            return math.inf
        if big == 0.0:
            return 0.0
        w = v / big
        return big * math.sqrt(float(np.vdot(w, w).real))

    def max(self, v: Vector) -> float:
        """‖v‖∞ (NaN when v holds a NaN)."""
        return float(np.max(np.abs(v))) if v.size else 0.0

    #: vectors split between processes
    distributed = False

    def any(self, flag: bool) -> bool:
        """Whether any process has flag set."""
        return flag

    def size(self, n: int) -> int:
        """The length of the whole vector of which this process holds n."""
        return n


class DistributedNorms(Norms):
    """The norms of vectors split between the ranks of an mpi4py
    communicator: every rank gets the same value, so every rank takes the
    same decisions."""

    distributed = True

    def __init__(self, comm: Any) -> None:
        from mpi4py import MPI

        self.comm, self.MPI = comm, MPI

    def _sum(self, values: list[float]) -> NDArray[np.float64]:
        buffer = np.array(values, dtype=np.float64)
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.SUM)
        return buffer

    def two(self, v: Vector) -> float:
        squares = float(np.vdot(v, v).real)
        total, bad = self._sum([squares if math.isfinite(squares) else 0.0,
                                0.0 if math.isfinite(squares) else 1.0])
        if bad > 0:
            return math.inf
        if 1e-290 < total < 1e290 or total == 0.0:
            return math.sqrt(total)
        big = self.max(v)
        if big == 0.0 or not math.isfinite(big):
            return big
        w = v / big
        return big * math.sqrt(float(self._sum([float(np.vdot(w, w).real)])[0]))

    def max(self, v: Vector) -> float:
        local = float(np.max(np.abs(v))) if v.size else 0.0
        nan = self.any(math.isnan(local))
        if nan:
            return math.nan
        buffer = np.array([local])
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.MAX)
        return float(buffer[0])

    def any(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=self.MPI.LOR))

    def size(self, n: int) -> int:
        return int(self.comm.allreduce(int(n), op=self.MPI.SUM))


# ---------------------------------------------------------------------------
# F with its checks and counts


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
    copied and read flat, its size checked, its calls counted."""

    def __init__(self, F: Callable[[Any], ArrayLike], x0: Vector, dtype: np.dtype[Any]) -> None:
        self.F = F
        self.x0 = x0
        self.n = int(x0.size)
        self.dtype = dtype  # float64, or complex128 for complex unknowns
        self.nfev_real = 0
        self.nfev_complex = 0

    def _call(self, x: Vector) -> Vector:
        out = np.asarray(self.F(_array_like(x, self.x0)))
        if out.size != self.n:
            raise ValueError(f"F returned {out.size} values (shape {out.shape}) for "
                             f"{self.n} unknowns (shape {np.shape(self.x0)})")
        if not np.issubdtype(out.dtype, np.inexact):
            out = out.astype(np.float64)
        return out.ravel()

    def real(self, x: Vector) -> Vector:
        """F at a point of the problem's dtype, in that dtype."""
        self.nfev_real += 1
        out = self._call(x.copy())  # F may keep or change its argument
        if out.dtype.kind == "c" and self.dtype.kind != "c":
            if np.any(out.imag != 0):
                raise _ComplexValues(out.copy())
            out = out.real
        # kept across later calls of F, which may reuse its result buffer
        return np.array(out, dtype=self.dtype, order="C", copy=True)

    def complex(self, z: Vector) -> Vector:
        """F at a complex-step point, as F returned it (used at once, not kept)."""
        self.nfev_complex += 1
        return self._call(z)


# ---------------------------------------------------------------------------
# Jacobian-vector products


class Jacobian(Protocol):
    kind: JvpKind

    def set_point(self, x: Vector, fx: Vector) -> None: ...

    def __call__(self, v: Vector) -> Vector: ...


_DROPS_IM = ("the complex step needs F to carry imaginary parts through (NumPy arithmetic "
             "and ufuncs do; abs, .real, .conj, float(), math.*, astype(float) and float64 "
             "output buffers do not). Write F for complex input, or pass jvp='forward' "
             "for finite differences.")


class ComplexStep:
    """J(x)·v = ‖v‖·Im F(x + i·h·v/‖v‖)/h. The direction is normalised, so
    that h·v is tiny whatever v's scale, and the product scaled back."""

    kind: JvpKind = "complex-step"

    def __init__(self, problem: Problem, norms: Norms) -> None:
        self.problem = problem
        self.norms = norms
        self.checked = False
        self.x: Vector = np.zeros(problem.n)

    def set_point(self, x: Vector, fx: Vector) -> None:
        self.x = x

    def _evaluate(self, x: Vector, u: Vector) -> Vector:
        """F(x + i·h·u), checked to be complex."""
        z = np.empty(x.size, dtype=np.complex128)  # F's own: it may keep it
        z.real = x
        z.imag = u
        z.imag *= _H
        fz = self.problem.complex(z) if self.checked else self._first(z)
        if fz.dtype.kind != "c":
            raise TypeError(f"F returned a real {fz.dtype} array for a complex argument "
                            f"x + i·h·v, which makes every derivative zero: {_DROPS_IM}")
        return fz

    def _first(self, z: Vector) -> Vector:
        """The first complex evaluation, watched for the usual ways of losing
        Im: an exception, or NumPy's ComplexWarning (float(), astype(float),
        a float64 buffer)."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", np.exceptions.ComplexWarning)
            try:
                fz = self.problem.complex(z)
            except Exception as exc:
                raise TypeError(f"F raised {type(exc).__name__} on a complex argument "
                                f"x + i·h·v: {_DROPS_IM}") from exc
        lost = None
        for w in caught:
            if issubclass(w.category, np.exceptions.ComplexWarning):
                lost = lost or w
            else:
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        if lost is not None:
            raise TypeError(f"F discarded imaginary parts of a complex argument x + i·h·v "
                            f"(NumPy: {lost.message}, at {lost.filename}:{lost.lineno}), so "
                            f"its derivatives would be wrong: {_DROPS_IM}")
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
        if not np.isfinite(jv).all():
            raise ValueError("F returned non-finite values at the complex-step point "
                             "x + i·h·v (its real part is finite)")
        if not self.checked:
            self.checked = True
            # (a zero product on one rank says nothing about the others)
            if not self.norms.distributed and not np.any(jv):
                self._confirm_zero(u)
        return jv

    def value_and_product(self, x: Vector, u: Vector) -> tuple[Vector, Vector | None]:
        """F(x) and J(x)·u from one evaluation F(x + i·h·u), u of unit norm:
        the real part is F(x) to rounding (the h² term is 1e-40 relative).

        Outside the real domain of F (log, sqrt or a fractional power of a
        negative number) the complex evaluation continues F off the real
        line, where F itself gives NaN: an imaginary part far beyond h·J·u
        gives that away, and F is then evaluated at the real point. The
        product is None unless it came from the complex evaluation and is
        finite."""
        fz = self._evaluate(x, u)
        re, im = fz.real, fz.imag
        if self.norms.any(bool(np.any(np.abs(im) > 1e-8 * np.maximum(1.0, np.abs(re))))):
            return self.problem.real(x), None
        ju = im / _H
        return np.ascontiguousarray(re, dtype=np.float64), (ju if np.all(np.isfinite(ju)) else None)

    def _confirm_zero(self, u: Vector) -> None:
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
            raise TypeError("F(x + i·h·v) has no imaginary part at all, while a finite "
                            f"difference says J·v is not zero: {_DROPS_IM}")


class ForwardDifference:
    """SciPy's finite difference: (F(x + σ·v) − F(x))/σ with
    σ = rdiff·max(1, ‖x‖∞)/max(1, ‖F(x)‖∞)/‖v‖₂."""

    kind: JvpKind = "forward"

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


def _jacobian(jvp: Jvp, problem: Problem, norms: Norms, rdiff: float | None) -> Jacobian:
    if callable(jvp):
        return UserJvp(jvp, problem)
    if jvp == "forward":
        return ForwardDifference(problem, norms, rdiff)
    if jvp == "complex-step":
        # F: Cⁿ → Cⁿ has no imaginary direction to spare: differences instead
        if problem.dtype.kind == "c":
            return ForwardDifference(problem, norms, rdiff)
        return ComplexStep(problem, norms)
    raise ValueError(f"jvp must be 'complex-step', 'forward' or a callable jvp(x, v), not {jvp!r}")


# ---------------------------------------------------------------------------
# inner solvers


class InnerStep:
    """One inner solve J·dx = −F: dx with its cost and, when the solver
    reports it, the relative linear residual ‖F + J·dx‖/‖F‖."""

    __slots__ = ("dx", "iterations", "ratio", "reason")

    def __init__(self, dx: Vector, iterations: int, ratio: float | None, reason: str) -> None:
        self.dx, self.iterations, self.ratio, self.reason = dx, iterations, ratio, reason


_NATIVE = ("lgmres", "gmres", "fgmres")
_SCIPY_ONLY = ("bicgstab", "cgs", "minres", "tfqmr", "gcrotmk")


@functools.cache
def _native_parameters() -> tuple[str, ...]:
    return tuple(p for p in inspect.signature(solve).parameters if p not in ("A", "b", "method"))


def _parameters(fn: Callable[..., Any]) -> tuple[str, ...] | None:
    """The keywords fn takes; None when it takes any (``**kwargs``) or its
    signature cannot be read."""
    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return None
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
        return None
    return tuple(p for p in params if p not in ("self", "args", "kwargs"))


class InnerSolver:
    """The inner Krylov method with SciPy's settings for Newton: one GMRES
    cycle of inner_maxiter steps, or one LGMRES cycle of inner_m Krylov steps
    plus the outer vectors carried from step to step, prepended, their images
    formed anew for each Jacobian."""

    def __init__(self, method: Any, inner_maxiter: int, inner_M: Any, outer_k: int,
                 kw: dict[str, Any], n: int, dtype: np.dtype[Any], comm: Any = None) -> None:
        self.n, self.dtype = n, dtype
        self.comm = comm
        self.M = inner_M
        self.method = method
        self.fn: Callable[..., Any] | None = None
        valid: tuple[str, ...] | None
        if isinstance(method, str) and method in _NATIVE:
            valid = _native_parameters()
        elif isinstance(method, str) and method in _SCIPY_ONLY:
            try:
                import scipy.sparse.linalg as spla
            except ImportError:  # pragma: no cover - SciPy is optional
                raise ValueError(f"method={method!r} is SciPy's solver, and SciPy is not installed") from None
            self.fn = getattr(spla, method)
            valid = _parameters(self.fn)
        elif callable(method) and not isinstance(method, str):
            self.fn = method
            valid = _parameters(method)
        else:
            raise ValueError(f"method must be one of {', '.join(map(repr, _NATIVE + _SCIPY_ONLY))} "
                             f"or a callable method(A, b, rtol=..., **kw) -> (x, info), not {method!r}")
        if self.fn is not None and comm is not None:
            raise ValueError(f"method={method!r} cannot split its vectors between ranks: "
                             "with comm, use 'lgmres', 'gmres' or 'fgmres'")
        name = method if isinstance(method, str) else getattr(method, "__name__", repr(method))

        opts: dict[str, Any] = {"maxiter": inner_maxiter, "M": inner_M}
        if method in ("gmres", "fgmres"):
            opts.update(restart=inner_maxiter, atol=0.0)
        elif method in ("bicgstab", "cgs", "gcrotmk"):
            opts["atol"] = 0.0
        elif method == "lgmres":
            # one cycle, whatever inner_maxiter says (as SciPy)
            del opts["maxiter"]
            opts.update(outer_k=outer_k, outer_v=[], prepend_outer_v=True,
                        store_outer_Av=False, atol=0.0)
        for key, value in kw.items():
            if not key.startswith("inner_"):
                raise ValueError(f"Unknown parameter {key}")
            option = key[6:]
            if valid is not None and option not in valid:
                close = difflib.get_close_matches(option, valid, n=1)
                hint = f" Did you mean '{close[0]}'?" if close else ""
                warnings.warn(f"Option '{key}' is invalid for the inner method: {name}. "
                              "It will be ignored. Please check inner method documentation "
                              "for valid options." + hint, UserWarning, skip_file_prefixes=(_HERE,))
                continue
            opts[option] = value
        self.opts = opts
        store = opts.get("outer_v")
        self.outer_v: list[Any] | None = store if method == "lgmres" and isinstance(store, list) else None
        # The correction the last LGMRES solve added to the outer vectors, and
        # its image under the next Jacobian when the Newton loop has it.
        self.newest: Vector | None = None
        self.carried: tuple[Vector, Vector] | None = None

    def __call__(self, J: Jacobian, rhs: Vector, rtol: float) -> InnerStep:
        if self.fn is not None:
            return self._foreign(J, rhs, rtol)
        opts = dict(self.opts)
        carried, self.carried, self.newest = self.carried, None, None
        store = self.outer_v
        keep = int(opts.get("outer_k", 0)) if store is not None else 0
        if store is not None and not (keep >= 1 and all(av is None for _, av in store)):
            store = None  # the caller's own pairs with images: passed on as they are
        if store is not None:
            if carried is not None and self.M is not None and opts.get("side") in (None, "left"):
                # left preconditioned, the cycle takes images of M⁻¹J
                carried = (carried[0], _apply_operator(self.M, carried[1]))
            # the basis of the outer vectors is orthonormalised in one
            # process; split between ranks, the cycle drops dependent ones
            opts["outer_v"] = (_independent(store, carried) if self.comm is None
                               else _newest_first(store, carried))
            opts["outer_k"] = len(opts["outer_v"]) + 1  # the solve drops nothing
        # An exact product (the complex step, the user's J·v) is linear in v,
        # so the cycle's estimate is the residual to rounding: the solve ends
        # on it, without the product that would verify it, after one cycle as
        # SciPy's. A finite difference is not linear in v: its estimates are
        # verified, and the step budget of the cycle may buy a second one.
        exact = not isinstance(J, ForwardDifference)
        if self.method == "lgmres":
            if exact:
                opts.setdefault("max_cycles", 1)
            else:
                outer = opts.get("outer_v")
                opts.setdefault("maxiter", int(opts.get("inner_m", 30)) + (len(outer) if outer else 0))
        elif opts.get("maxiter") is not None:
            # SciPy's one cycle of `restart` steps: kelvarin.solve counts steps
            opts["maxiter"] = opts["restart"]
            if exact:
                opts.setdefault("max_cycles", 1)
        opts.setdefault("rtol", rtol)
        opts.setdefault("history", False)
        opts.setdefault("verify", not exact)
        if self.comm is not None:
            opts["comm"] = self.comm
        res = solve(J, rhs, method=self.method, **opts)
        if store is not None:
            used = opts["outer_v"]
            if len(used) == opts["outer_k"]:  # the solve added its correction
                self.newest = np.asarray(used[-1][0])
                store.append((self.newest, None))
            del store[:max(0, len(store) - keep)]
        ratio = res.residual if res.reason != "non_finite" else math.inf
        return InnerStep(np.asarray(res.x), res.iterations, ratio, res.reason)

    def _foreign(self, J: Jacobian, rhs: Vector, rtol: float) -> InnerStep:
        """A SciPy solver or the user's method, on a LinearOperator of J."""
        assert self.fn is not None
        opts = dict(self.opts)
        counted = _Counted(J)
        op = _linear_operator(counted, self.n, self.dtype)
        if "rtol" not in opts:
            opts["rtol"] = rtol
        sol, info = self.fn(op, rhs, **opts)
        dx = np.asarray(sol).ravel()
        if dx.dtype.kind == "c" and self.dtype.kind != "c":
            dx = dx.real
        dx = np.asarray(dx, dtype=self.dtype)
        return InnerStep(dx, counted.calls, None, "converged" if info == 0 else "max_iterations")


def _independent(outer: list[Any], carried: tuple[Vector, Vector] | None) -> list[Any]:
    """The outer vectors for the next cycle: an orthonormal basis of their
    span, newest first, without the directions that depend on newer ones.

    The augmented space is the same, but spanned by a well-conditioned basis:
    successive corrections of a Newton iteration converging slowly along one
    direction are nearly parallel, and a cycle over nearly dependent
    directions combines them with large, cancelling coefficients (Powell's
    badly scaled problem with differences then fails). The newest vector
    keeps its direction, so the image carried for it stays valid, scaled
    alike."""
    if not outer:
        return []
    V = np.column_stack([np.asarray(v) for v, _ in reversed(outer)])
    Q, R = np.linalg.qr(V)
    d = np.abs(np.diag(R))
    if not d.max() > 0.0:
        return []
    out: list[Any] = []
    for j in np.flatnonzero(d > 1e-8 * float(d.max())):
        if j == 0:
            image = None
            if carried is not None and carried[0] is outer[-1][0]:
                image = carried[1] / R[0, 0]
            out.append((V[:, 0] / R[0, 0], image))
        else:
            out.append((np.ascontiguousarray(Q[:, j]), None))
    return out


def _newest_first(outer: list[Any], carried: tuple[Vector, Vector] | None) -> list[Any]:
    """The outer vectors for the next cycle as they are, newest first, with
    the image carried for the newest one."""
    out: list[Any] = [(np.asarray(v), None) for v, _ in reversed(outer)]
    if out and carried is not None and carried[0] is outer[-1][0]:
        out[0] = (out[0][0], carried[1])
    return out


def _apply_operator(M: Any, v: Vector) -> Vector:
    """M·v for anything the inner solvers take as M."""
    if hasattr(M, "matvec"):
        out = M.matvec(v)
    elif isinstance(M, np.ndarray) or hasattr(M, "tocsr"):
        out = M @ v
    else:
        out = M(v)
    return np.asarray(out).ravel()


class _Counted:
    def __init__(self, fn: Callable[[Vector], Vector]) -> None:
        self.fn = fn
        self.calls = 0

    def __call__(self, v: Vector) -> Vector:
        self.calls += 1
        return self.fn(v)


class _Operator:
    """A minimal linear operator, for a callable method when SciPy is absent."""

    def __init__(self, matvec: Callable[[Vector], Vector], n: int, dtype: np.dtype[Any]) -> None:
        self.matvec = matvec
        self.shape = (n, n)
        self.dtype = dtype

    def __call__(self, v: Vector) -> Vector:
        return self.matvec(v)

    def __matmul__(self, v: Vector) -> Vector:
        return self.matvec(v)

    dot = __matmul__


def _linear_operator(matvec: Callable[[Vector], Vector], n: int, dtype: np.dtype[Any]) -> Any:
    try:
        from scipy.sparse.linalg import LinearOperator
    except ImportError:  # pragma: no cover - SciPy is optional
        return _Operator(matvec, n, dtype)
    return LinearOperator((n, n), matvec=matvec, dtype=dtype)


# ---------------------------------------------------------------------------
# forcing terms


class ForcingTerms:
    """Eisenstat–Walker forcing terms: the inner solve of step k stops at
    ‖F + J·dx‖ ≤ η_k·‖F‖.

    Choice 2 (SciPy's): η_k = γ·(‖F_k‖/‖F_{k−1}‖)², γ = 0.9, kept above
    γ·η_{k−1}² when that exceeds 0.1. Choice 1: η_k = |‖F_k‖ −
    ‖F_{k−1} + J·dx‖| / ‖F_{k−1}‖, kept above η_{k−1}^φ (φ the golden
    ratio) when that exceeds 0.1. Both start from η_0 = 0.1 and stay below
    0.9999. A float is a constant η. Every η is kept above half the reduction
    that still separates ‖F‖ from f_tol, so that the last step is not
    solved more accurately than the tolerance needs.
    """

    GAMMA, ALPHA, ETA_MAX, THRESHOLD, ETA0 = 0.9, 2.0, 0.9999, 0.1, 0.1

    def __init__(self, forcing: Forcing) -> None:
        self.kind: Literal["ew1", "ew2", "constant"]
        if isinstance(forcing, str):
            if forcing not in ("ew1", "ew2"):
                raise ValueError(f"forcing must be 'ew1', 'ew2' or a number in (0, 1), not {forcing!r}")
            self.kind = forcing
            self.eta = self.ETA0
        else:
            try:
                eta = float(forcing)
            except (TypeError, ValueError):
                raise TypeError(f"forcing must be 'ew1', 'ew2' or a number in (0, 1), "
                                f"not {type(forcing).__name__}") from None
            if not 0.0 < eta < 1.0:
                raise ValueError(f"a constant forcing term must lie in (0, 1), not {forcing!r}")
            self.kind = "constant"
            self.eta = eta

    def rtol(self, needed: float) -> float:
        """η for the next inner solve, `needed` being f_target/‖F‖ in the
        tolerance norm (0 when the x tolerances forbid relaxing)."""
        return min(self.ETA_MAX, max(self.eta, 0.5 * needed))

    def update(self, fnorm: float, fnorm_old: float, linear: float | None) -> None:
        """After a step from ‖F_{k−1}‖ = fnorm_old to ‖F_k‖ = fnorm, the inner
        solve having left ‖F_{k−1} + J·dx‖ = linear (None: not known, and
        choice 1 falls back to choice 2)."""
        if self.kind == "constant" or not fnorm_old > 0.0:
            return
        old = self.eta
        if self.kind == "ew2" or linear is None:
            eta = self.GAMMA * (fnorm / fnorm_old) ** self.ALPHA
            floor = self.GAMMA * old ** self.ALPHA
        else:
            eta = abs(fnorm - linear) / fnorm_old
            floor = old ** ((1.0 + math.sqrt(5.0)) / 2.0)
        if floor > self.THRESHOLD:
            eta = max(eta, floor)
        if math.isfinite(eta):
            self.eta = min(self.ETA_MAX, eta)


# ---------------------------------------------------------------------------
# line search


Trial = tuple[float, Vector, Vector, float]  # s, x + s·dx, F there, ‖F‖₂ there


class LineSearch:
    """Backtracking on φ(s) = ‖F(x + s·dx)‖₂² with SciPy's sufficient-decrease
    test φ(s) ≤ (1 − c₁·s)·φ(0), c₁ = 1e-4: s = 1 first, then the minimiser
    of a quadratic model and later of a cubic one through the values seen,
    kept in [0.1·s, 0.5·s] of the previous s. A trial where F is inf or NaN
    counts as no decrease. The search gives up below s = 1e-4: at most 16
    trials."""

    C1 = 1e-4
    S_MIN = 1e-4

    def __init__(self, problem: Problem, norms: Norms) -> None:
        self.problem = problem
        self.norms = norms

    def __call__(self, x: Vector, fnorm: float, dx: Vector,
                 full: Callable[[Vector], Vector] | None = None) -> Trial | None:
        """The accepted trial, or None. `full` evaluates F at the full step
        in place of the problem's F."""
        c1 = self.C1

        # φ(s)/φ(0): neither a tiny nor a huge ‖F‖ under- or overflows
        def phi(s: float) -> tuple[float, Trial]:
            xt = x + s * dx
            ft = full(xt) if full is not None and s == 1.0 else self.problem.real(xt)
            nt = self.norms.two(ft)
            return ((nt / fnorm) ** 2 if math.isfinite(nt) else math.inf), (s, xt, ft, nt)

        s0 = 1.0
        q0, trial = phi(s0)
        if q0 <= 1.0 - c1 * s0:
            return trial
        # the quadratic 1 − s + a·s² through (s0, q0)
        s1 = self._safeguard(s0 * s0 / (2.0 * (q0 - 1.0 + s0)) if math.isfinite(q0) else 0.0, s0)
        q1, trial = phi(s1)
        if q1 <= 1.0 - c1 * s1:
            return trial
        while s1 > self.S_MIN:
            s2 = self._safeguard(self._cubic(s0, q0, s1, q1), s1)
            q2, trial = phi(s2)
            if q2 <= 1.0 - c1 * s2:
                return trial
            s0, q0, s1, q1 = s1, q1, s2, q2
        return None

    @staticmethod
    def _safeguard(s: float, previous: float) -> float:
        if not math.isfinite(s):
            return 0.5 * previous
        return min(0.5 * previous, max(0.1 * previous, s))

    @staticmethod
    def _cubic(s0: float, q0: float, s1: float, q1: float) -> float:
        """The minimiser of the cubic 1 − s + b·s² + a·s³ through (s0, q0)
        and (s1, q1)."""
        if not (math.isfinite(q0) and math.isfinite(q1)):
            return 0.5 * s1
        r0 = q0 - 1.0 + s0
        r1 = q1 - 1.0 + s1
        d = s0 * s0 * s1 * s1 * (s1 - s0)
        a = (s0 * s0 * r1 - s1 * s1 * r0) / d
        b = (-s0 ** 3 * r1 + s1 ** 3 * r0) / d
        if a == 0.0:
            return 1.0 / (2.0 * b) if b > 0.0 else 0.5 * s1
        disc = b * b + 3.0 * a
        if disc < 0.0:
            return 0.5 * s1
        return (-b + math.sqrt(disc)) / (3.0 * a)


# ---------------------------------------------------------------------------
# tolerances and counts


def _tolerance(name: str, value: Any, default: float) -> float:
    if value is None:
        return default
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None
    if math.isnan(v) or v < 0.0:
        raise ValueError(f"{name} must be a non-negative number, not {value!r}")
    return v


def _count(name: str, value: Any) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must be non-negative, not {value}")
    return int(value)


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
        return value <= tol and (rtol == math.inf or value <= rtol * ref)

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
}


def root_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                maxiter: int | None = None, f_tol: float | None = None,
                f_rtol: float | None = None, x_tol: float | None = None,
                x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                line_search: Literal["armijo"] | bool | None = "armijo",
                callback: Callable[[Any, Any], Any] | None = None, *,
                jvp: Jvp = "complex-step", forcing: Forcing = "ew2", comm: Any = None,
                **kw: Any) -> NewtonResult:
    """Find a root of F by inexact Newton–Krylov, and say how it went.

    The arguments are those of :func:`newton_krylov`. Instead of raising
    :class:`NoConvergence`, the solver returns a :class:`NewtonResult` in any
    case: look at ``converged`` and ``reason`` (``"converged"``, ``"iter"``,
    ``"maxiter"``, ``"line_search"``, ``"singular"`` or ``"non_finite"``),
    with the counts of the solve: Newton steps, inner iterations, F
    evaluations split into real and complex-step ones, step lengths, ‖F‖₂
    after every step, forcing terms and wall time. Bad arguments, and
    exceptions raised by F, the preconditioner or the callback, are raised
    as usual.
    """
    start = time.perf_counter()
    norms = Norms() if comm is None else DistributedNorms(comm)
    f_tol_ = _tolerance("f_tol", f_tol, _EPS ** (1.0 / 3.0))
    f_rtol_ = _tolerance("f_rtol", f_rtol, math.inf)
    x_tol_ = _tolerance("x_tol", x_tol, math.inf)
    x_rtol_ = _tolerance("x_rtol", x_rtol, math.inf)
    iter_ = _count("iter", iter)
    maxiter_ = _count("maxiter", maxiter)
    if line_search is True:
        line_search = "armijo"
    elif line_search is False:
        line_search = None
    if line_search not in (None, "armijo"):
        raise ValueError(f"line_search must be 'armijo' or None, not {line_search!r}")
    if not callable(F):
        raise TypeError(f"F must be callable, not {type(F).__name__}")
    forcing_terms = ForcingTerms(forcing)

    x0 = _as_inexact(xin)
    if norms.size(x0.size) == 0:
        raise ValueError("xin must have at least one element")
    out_dtype = x0.dtype
    dtype = np.dtype(np.complex128 if x0.dtype.kind == "c" else np.float64)
    n = int(x0.size)
    x = np.array(x0, dtype=dtype).ravel()  # our own copy: xin is never written
    problem = Problem(F, x0, dtype)
    values: Vector | None = None
    try:
        fx = problem.real(x)
    except _ComplexValues as complex_values:
        values = complex_values.values
        fx = values.real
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

    J = _jacobian(jvp, problem, norms, rdiff)
    inner = InnerSolver(method, inner_maxiter, inner_M, outer_k, kw, n, dtype, comm)
    M = inner_M
    if M is not None and callable(getattr(M, "setup", None)):
        M.setup(x.copy(), fx.copy(), problem.real)
    search = LineSearch(problem, norms) if line_search == "armijo" else None
    # the trial at the full step also gives J·z for the next cycle's first outer vector z
    carry = isinstance(J, ComplexStep) and inner.outer_v is not None

    def measure(v: Vector) -> float:
        return float(np.asarray(tol_norm(v)).real) if tol_norm is not None else norms.max(v)

    fnorm = norms.two(fx)
    tnorm = measure(fx)
    cond = Termination(f_tol_, f_rtol_, x_tol_, x_rtol_, measure, tnorm)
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
        step = inner(J, -fx, rtol)
        dx = step.dx
        etas.append(float(inner.opts.get("rtol", rtol)))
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

        full = full_step if z is not None else None
        if search is not None:
            found = search(x, fnorm, dx, full)
            if found is None:
                no_descent = step.ratio is not None and not step.ratio < 1.0
                reason = "singular" if no_descent or step.reason == "singular" else "line_search"
                break
            s, x_new, f_new, fnorm_new = found
        else:
            s, x_new = 1.0, x + dx
            f_new = full(x_new) if full is not None else problem.real(x_new)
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
            M.update(x.copy(), fx.copy())
        if callback is not None:
            callback(x.copy(), fx.copy())
        forcing_terms.update(fnorm, fnorm_old, None if step.ratio is None else step.ratio * fnorm_old)
        if verbose and (comm is None or comm.Get_rank() == 0):
            sys.stdout.write(f"{len(steps) - 1}:  |F(x)| = {tnorm:g}; step {s:g}\n")
            sys.stdout.flush()

    if iter_ is not None and cond.met(tnorm, x, dx_norm):
        reason = "converged"  # including a line search that failed at the rounding floor
    # back in xin's precision, unless F made real unknowns complex
    x_out = _array_like(x.astype(out_dtype) if out_dtype.kind == dtype.kind else x, x0)
    return NewtonResult(
        x=x_out, converged=reason == "converged", reason=reason, message=_MESSAGES[reason],
        nit=len(steps), inner_iterations=tuple(inner_its), nfev_real=problem.nfev_real,
        nfev_complex=problem.nfev_complex, njev=J.calls if isinstance(J, UserJvp) else 0,
        step_lengths=tuple(steps), residual_norms=tuple(history), forcing=tuple(etas),
        linear_residuals=tuple(linear),
        fun=fx, fun_norm=tnorm, jvp=J.kind, time=time.perf_counter() - start)


def newton_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                  rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                  inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                  maxiter: int | None = None, f_tol: float | None = None,
                  f_rtol: float | None = None, x_tol: float | None = None,
                  x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                  line_search: Literal["armijo"] | bool | None = "armijo",
                  callback: Callable[[Any, Any], Any] | None = None, *,
                  jvp: Jvp = "complex-step", forcing: Forcing = "ew2", comm: Any = None,
                  **kw: Any) -> NDArray[Any]:
    """Find a root of F(x) = 0 by inexact Newton–Krylov: a drop-in for
    ``scipy.optimize.newton_krylov``, with exact Jacobian-vector products.

    Each Newton step solves J(x)·dx = −F(x) with a Krylov method, only to the
    accuracy the forcing term asks for, then searches along dx for a step
    that decreases ‖F‖. J is never formed: J(x)·v comes from the complex
    step Im F(x + i·h·v)/h (h = 1e-20 on a unit v), exact to rounding
    whatever the scaling of F, so F must accept complex arrays and carry
    their imaginary parts through (NumPy arithmetic and ufuncs do; ``abs``,
    ``.real``, ``float()``, ``math.*`` and float64 buffers do not).

    Parameters
    ----------
    F : callable ``F(x) -> array_like``
        The residual, called with arrays shaped like `xin` (float64, and
        complex128 at complex-step points); its result is read flat and must
        have ``xin.size`` elements.
    xin : array_like
        The initial guess, of any shape; the solution comes back in the same
        shape (and array type, and floating dtype: integers become float64).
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
        The preconditioner of the inner solves: anything :func:`kelvarin.solve`
        takes as M. If it has ``setup(x, f, func)`` and ``update(x, f)``
        methods, they are called at the start and after every step, as SciPy
        does (so a SciPy ``InverseJacobian`` works).
    outer_k : int, optional
        The LGMRES outer vectors carried from one Newton step to the next
        (default 10): the corrections of earlier steps, whose images are
        formed anew for each Jacobian. Pass ``inner_outer_v=list`` to keep
        them yourself (the list is updated in place).
    verbose : bool, optional
        Print ``k:  |F(x)| = ...; step s`` after every step.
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
        full step until ‖F(x + s·dx)‖² ≤ (1 − 1e-4·s)·‖F(x)‖²; the solve ends
        (``reason="line_search"``) if no s ≥ 1e-4 passes. ``None`` (or
        ``False``): full steps.
    callback : callable, optional
        ``callback(x, f)`` after every step, with copies of the flat iterate
        and of F there.
    jvp : {"complex-step", "forward"} or callable, keyword-only
        How J(x)·v is formed: the complex step (default), SciPy's forward
        difference, or your ``jvp(x, v) -> J(x)·v`` (x and v shaped like
        `xin`). If F loses the imaginary part (returns a real array, raises,
        or NumPy warns that it cast it away), the first product raises a
        TypeError that says so and suggests ``jvp="forward"``.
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
    **kw
        ``inner_<name>=value`` is passed to the inner solver as ``name``
        (for the native methods, any keyword of :func:`kelvarin.solve`,
        e.g. ``inner_inner_m``, ``inner_side``, ``inner_threads``); an
        unknown name warns and is ignored; a keyword without the prefix is a
        ValueError.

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

    Where SciPy differs: the iterate after the last allowed step is tested
    (SciPy raises without looking at it); a line search that fails, and a
    zero Newton direction, end the solve (SciPy takes the full step anyway,
    or raises ValueError); ``line_search="wolfe"`` is not offered; with
    ``line_search=None`` a non-finite F ends the solve.
    """
    result = root_krylov(F, xin, iter, rdiff, method, inner_maxiter, inner_M, outer_k, verbose,
                         maxiter, f_tol, f_rtol, x_tol, x_rtol, tol_norm, line_search, callback,
                         jvp=jvp, forcing=forcing, comm=comm, **kw)
    if result.reason in ("converged", "iter"):
        return result.x
    raise NoConvergence(result.x, result)
