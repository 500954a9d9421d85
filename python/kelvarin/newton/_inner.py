"""The inner Krylov solve of a Newton step: J·dx = −F with the native solvers
(LGMRES with outer vectors carried from step to step, GMRES, FGMRES; the
short recurrences through their SciPy drop-ins) or SciPy's, with SciPy's
settings and `inner_*` keywords."""

from __future__ import annotations

import difflib
import functools
import inspect
import math
from typing import Any, Callable

import numpy as np

from .._warnings import warn_at_caller
from ..distributed._ranks import Norms, Vector
from ..jacobian._products import Jacobian
from ..linear import _short
from ..linear._solve import GMRES_CALLBACK_TYPE_WARNING, solve
from ._options import count


class InnerStep:
    """One inner solve J·dx = −F: dx with its cost and, when the solver
    reports it, the relative linear residual ‖F + J·dx‖/‖F‖."""

    __slots__ = ("dx", "iterations", "ratio", "reason")

    def __init__(self, dx: Vector, iterations: int, ratio: float | None, reason: str) -> None:
        self.dx, self.iterations, self.ratio, self.reason = dx, iterations, ratio, reason


_NATIVE = ("lgmres", "gmres", "fgmres", "gcrotmk")
# native, through the drop-ins: SciPy's keywords, callback(xk) at every step
_SHORT = ("cg", "minres", "bicgstab", "cgs", "tfqmr")
_SCIPY_ONLY: tuple[str, ...] = ()
# gcrotmk's keywords in SciPy's names, and the solve's they become
_GCROT_NAMES = {"m": "restart", "k": "recycle", "CU": "CU", "discard_C": "discard_C", "truncate": "truncate"}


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

    def __init__(self, method: Any, inner_maxiter: Any, inner_M: Any, outer_k: int,
                 kw: dict[str, Any], n: int, dtype: np.dtype[Any], norms: Norms) -> None:
        self.n, self.dtype = n, dtype
        self.norms = norms
        self.comm = comm = norms.comm
        self.M = inner_M
        self.method = method
        self.fn: Callable[..., Any] | None = None
        valid: tuple[str, ...] | None
        if method == "gcrotmk" and "inner_callback" in kw:
            # SciPy's callback(x) at every outer iteration: SciPy's solver runs it
            method = self.method = scipy_gcrotmk()
        if isinstance(method, str) and method in _NATIVE:
            valid = _native_parameters() + (("callback_type",) if method == "gmres" else ())
            if method == "gcrotmk":
                valid = tuple(p for p in valid if p not in ("restart", "CU", "recycle", "truncate")) \
                    + tuple(_GCROT_NAMES)
        elif isinstance(method, str) and method in _SHORT:
            self.fn = getattr(_short, method)
            valid = tuple(p for p in _parameters(self.fn) or () if p not in ("comm", "verbose"))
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
            raise ValueError(f"method must be one of {', '.join(map(repr, _NATIVE + _SHORT + _SCIPY_ONLY))} "
                             f"or a callable method(A, b, rtol=..., **kw) -> (x, info), not {method!r}")
        if self.fn is not None and comm is not None:
            raise ValueError(f"method={method!r} cannot split its vectors between ranks: "
                             "with comm, use 'lgmres', 'gmres' or 'fgmres'")

        opts: dict[str, Any] = {"maxiter": inner_maxiter, "M": inner_M}
        if method in ("gmres", "fgmres"):
            # the cycle's length; None is SciPy gmres's default restart
            restart = 20 if inner_maxiter is None else count("inner_maxiter", inner_maxiter)
            opts.update(restart=restart, atol=0.0)
        elif method == "gcrotmk":
            # SciPy's maxiter counts outer iterations; the recycled pairs are
            # carried from step to step, their c recomputed for each Jacobian
            opts = {"M": inner_M, "atol": 0.0, "CU": [], "discard_C": True,
                    "max_cycles": 20 if inner_maxiter is None else count("inner_maxiter", inner_maxiter)}
        elif method in ("cg", "bicgstab", "cgs", "tfqmr"):
            # (tfqmr: SciPy before 1.14 defaulted its atol to rtol)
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
                # SciPy's words, to the letter: filters are written against them
                warn_at_caller(f"Option '{key}' is invalid for the inner method: {method}. "
                               "It will be ignored.Please check inner method documentation "
                               "for valid options." + hint, UserWarning)
                continue
            if method == "gcrotmk" and option in _GCROT_NAMES:
                option = _GCROT_NAMES[option]
            opts[option] = value
        self.callback = None
        if self.fn is None and method != "fgmres" and "callback" in opts:
            self.callback = ScipyInnerCallback(method, opts.pop("callback"), opts.pop("callback_type", None))
            if self.callback.legacy:
                # SciPy's gmres counts maxiter=1 in inner iterations then
                opts["maxiter"] = 1
        elif method == "gmres" and "callback_type" in opts:
            ScipyInnerCallback(method, None, opts.pop("callback_type"))  # checked, as SciPy
        self.opts = opts
        store = opts.get("outer_v")
        self.outer_v: list[Any] | None = store if method == "lgmres" and isinstance(store, list) else None
        # The correction the last LGMRES solve added to the outer vectors, and
        # its image under the next Jacobian when the Newton loop has it.
        self.newest: Vector | None = None
        self.carried: tuple[Vector, Vector] | None = None

    def set_preconditioner(self, M: Any) -> None:
        """A new M for the next solves (the Jacobian's, rebuilt)."""
        self.M = M
        self.opts["M"] = M

    @property
    def left_preconditioned(self) -> bool:
        return self.M is not None and self.opts.get("side") in (None, "left") and self.method not in ("fgmres", "gcrotmk")

    def __call__(self, J: Jacobian, rhs: Vector, rtol: float) -> InnerStep:
        if self.fn is not None:
            return self._foreign(J, rhs, rtol)
        opts = dict(self.opts)
        carried, self.carried, self.newest = self.carried, None, None
        # J·dx = rhs solved as (J/σ)·dx = rhs/σ when ‖rhs‖ is far from 1, so
        # that no square in the solver's norms over- or underflows; dx is the same
        sigma = self.norms.two(rhs)
        native = getattr(J, "native", None)  # an assembled J: applied natively
        A: Any = J if native is None else native
        if not 1e-100 <= sigma <= 1e100:
            rhs = rhs / sigma
            A = _Scaled(J, sigma)
            if carried is not None:
                carried = (carried[0], carried[1] / sigma)
        store = self.outer_v
        keep = int(opts.get("outer_k", 0)) if store is not None else 0
        if store is not None and not (keep >= 1 and all(av is None for _, av in store)):
            store = None  # the caller's own pairs with images: passed on as they are
        if store is not None:
            if carried is not None and self.left_preconditioned:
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
        # SciPy's. A finite difference is not linear in v, and a left
        # preconditioner makes the estimate one of ‖M(F + J·dx)‖, which a
        # quasi-Newton M (SciPy's InverseJacobian(BroydenFirst())) can make
        # small while ‖F + J·dx‖ is not, so that dx is no descent direction:
        # then the estimates are verified, and the step budget of the cycle
        # may buy a second one.
        exact = J.exact and not self.left_preconditioned
        if self.method == "lgmres":
            if exact:
                opts.setdefault("max_cycles", 1)
            else:
                outer = opts.get("outer_v")
                m = opts.get("inner_m", 30)
                if isinstance(m, (int, np.integer)) and not isinstance(m, bool):
                    opts.setdefault("maxiter", m + (len(outer) if outer else 0))
        elif self.method == "gcrotmk":
            pass  # its own outer iterations, each verified
        elif self.callback is None or not self.callback.legacy:
            # SciPy's one cycle of `restart` steps: kelvarin.solve counts steps
            # (a restart that is no integer is left for the solve to refuse)
            restart = opts["restart"]
            if isinstance(restart, (int, np.integer)) and not isinstance(restart, bool):
                opts["maxiter"] = restart
            if exact:
                opts.setdefault("max_cycles", 1)
        opts.setdefault("rtol", rtol)
        opts.setdefault("history", False)
        opts.setdefault("verify", not exact)
        if self.comm is not None:
            opts["comm"] = self.comm
        if self.callback is not None:
            opts["callback"] = self.callback.progress
        res = solve(A, rhs, method=self.method, **opts)
        if store is not None:
            used = opts["outer_v"]
            if len(used) == opts["outer_k"]:  # the solve added its correction
                self.newest = np.asarray(used[-1][0])
                store.append((self.newest, None))
            del store[:max(0, len(store) - keep)]
        if self.callback is not None:
            self.norms.call("inner_callback", self.callback.finish, np.asarray(res.x))
        # the estimate of a left-preconditioned solve is of ‖M·r‖: no ratio of ‖r‖
        ratio = (math.inf if res.reason == "non_finite" else
                 None if res.reason in ("estimated", "max_iterations") and self.left_preconditioned
                 and not opts["verify"] else res.residual)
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
        try:
            dx = np.asarray(sol).ravel()
            if dx.dtype.kind == "c" and self.dtype.kind != "c":
                dx = dx.real
            dx = np.asarray(dx, dtype=self.dtype)
        except (TypeError, ValueError):
            if not info < 0:
                raise
            # a breakdown may leave no usable x (SciPy 1.13's cgs returned a
            # function there): no direction, which ends the solve as singular
            return InnerStep(np.zeros(self.n, self.dtype), counted.calls, None, "breakdown")
        return InnerStep(dx, counted.calls, None, "converged" if info == 0 else "max_iterations")


class ScipyInnerCallback:
    """``inner_callback`` as SciPy's inner solver calls it, on the progress
    reports of the native solve.

    gmres: with ``callback_type="pr_norm"`` (or ``"legacy"``, the default,
    which SciPy's DeprecationWarning announces), the preconditioned residual
    estimate relative to ‖b‖ after every inner iteration, a NumPy float; with
    ``"legacy"`` SciPy's Newton–Krylov, which passes maxiter=1, runs one
    inner iteration only, and so do we. ``"x"``: the iterate after the
    cycle. lgmres: the iterate at the start of every outer iteration (the
    zero initial guess in a one-cycle solve), given when that iteration takes
    its first step, so that the check that ends the solve makes no call.
    The copies given are the callback's own."""

    def __init__(self, method: str, user: Callable[..., Any] | None, kind: Any) -> None:
        if method == "gmres":
            if user is not None and kind is None:
                warn_at_caller(GMRES_CALLBACK_TYPE_WARNING, DeprecationWarning)
            if kind is None:
                kind = "legacy"
            if kind not in ("x", "pr_norm", "legacy"):
                raise ValueError(f"Unknown callback_type: {kind!r}")
        self.method, self.user, self.kind = method, user, kind
        self.legacy = method == "gmres" and kind == "legacy"
        self.pending: Vector | None = None

    def progress(self, p: Any) -> None:
        """kelvarin.solve's callback: never asks the solve to stop."""
        assert self.user is not None
        if self.method == "gmres":
            if self.kind != "x" and not p.true:
                self.user(np.float64(p.residual))
        elif p.true:
            self.pending = p.x
        elif self.pending is not None:
            x, self.pending = self.pending, None
            self.user(x)

    def finish(self, x: Vector) -> None:
        """After the solve, with its x."""
        assert self.user is not None
        self.pending = None
        if self.method == "gmres" and self.kind == "x":
            self.user(np.array(x, copy=True))


def scipy_gcrotmk() -> Any:
    try:
        import scipy.sparse.linalg as spla
    except ImportError:  # pragma: no cover - SciPy is optional
        raise ValueError("method='gcrotmk' with inner_callback is SciPy's solver, and SciPy is not installed") from None
    return spla.gcrotmk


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


class _Scaled:
    def __init__(self, J: Jacobian, sigma: float) -> None:
        self.J, self.sigma = J, sigma

    def __call__(self, v: Vector) -> Vector:
        return self.J(v) / self.sigma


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
