"""The line searches of ``scipy.optimize.newton_krylov`` on
φ(s) = ‖F(x + s·dx)‖₂², as SciPy's loop calls them: its Armijo
backtracking (scalar_search_armijo) step for step, and its own strong-Wolfe
search (scalar_search_wolfe1, MINPACK's DCSRCH). Both give up below
s = 0.01; SciPy's loop then takes the full step."""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from ..distributed._ranks import Norms, Vector
from ..jacobian._products import Problem
from ._line_search import Trial


class Merit:
    """q(s) = φ(s)/φ(0) along dx, from the ratio of the norms (neither a tiny
    nor a huge ‖F‖ under- or overflows; a non-finite F is q = inf, as SciPy's
    _safe_norm makes it), with the trial at s = 1 kept for the fallback and
    the last one kept for the step taken."""

    def __init__(self, problem: Problem, norms: Norms, x: Vector, fnorm: float, dx: Vector,
                 full: Callable[[Vector], Vector] | None) -> None:
        self.problem, self.norms = problem, norms
        self.x, self.fnorm, self.dx, self.full = x, fnorm, dx, full
        self.first: Trial | None = None
        self.last: Trial | None = None

    def trial(self, s: float) -> Trial:
        if self.first is not None and s == self.first[0]:
            return self.first
        if self.last is not None and s == self.last[0]:
            return self.last
        with np.errstate(over="ignore", invalid="ignore"):
            xt = self.x + s * self.dx
        ft = (self.full(xt) if self.full is not None and s == 1.0
              else self.norms.call("F", self.problem.real, xt))
        nt = self.norms.two(ft)
        trial = (s, xt, ft, nt)
        if s == 1.0:
            self.first = trial
        return trial

    def __call__(self, s: float, store: bool = True) -> float:
        trial = self.trial(s)
        if store:
            self.last = trial
        ratio = trial[3] / self.fnorm
        return ratio * ratio if math.isfinite(ratio) else math.inf


class ScipyArmijo:
    """SciPy's scalar_search_armijo with SciPy's arguments (c₁ = 1e-4, s = 1
    first, the slope −φ(0), amin = 0.01): the minimiser of a quadratic, then
    of cubics through the last two values, with SciPy's safeguard after each
    cubic. Two departures, where SciPy would stall: no trial is below a
    quarter of SciPy's floor (SciPy's interpolants may be 1e-7, and with exact
    products on a badly scaled F the solve then crawls by such steps), and
    where a value is inf or NaN (SciPy's interpolation would give s = 0) s is
    halved."""

    C1 = 1e-4
    S_MIN = 1e-2
    S_LOW = 0.25 * S_MIN

    def __init__(self, problem: Problem, norms: Norms) -> None:
        self.problem = problem
        self.norms = norms
        self.first: Trial | None = None

    def __call__(self, x: Vector, fnorm: float, dx: Vector,
                 full: Callable[[Vector], Vector] | None = None) -> Trial | None:
        """The accepted trial, or None; the trial at s = 1 is kept in `first`."""
        phi = Merit(self.problem, self.norms, x, fnorm, dx, full)
        found = self.search(phi)
        self.first = phi.first
        return found

    def search(self, phi: Merit) -> Trial | None:
        c1 = self.C1
        a0 = 1.0
        q0 = phi(a0)
        if q0 <= 1.0 - c1 * a0:
            return phi.last
        # the quadratic 1 − s + c·s² through (a0, q0)
        a1 = self._low(a0 * a0 / (2.0 * (q0 - 1.0 + a0)) if math.isfinite(q0) else 0.5 * a0)
        q1 = phi(a1)
        if q1 <= 1.0 - c1 * a1:
            return phi.last
        while a1 > self.S_MIN:
            a2 = self._low(self._cubic(a0, q0, a1, q1))
            q2 = phi(a2)
            if q2 <= 1.0 - c1 * a2:
                return phi.last
            # SciPy's safeguard, which halves a1 whatever a2 was, while the
            # next cubic goes through the value at a2
            if (a1 - a2) > a1 / 2.0 or (1.0 - a2 / a1) < 0.96:
                a2 = a1 / 2.0
            a0, a1, q0, q1 = a1, a2, q1, q2
        return None

    def _low(self, s: float) -> float:
        return max(s, self.S_LOW)

    @staticmethod
    def _cubic(a0: float, q0: float, a1: float, q1: float) -> float:
        """The minimiser of the cubic 1 − s + b·s² + a·s³ through (a0, q0) and
        (a1, q1), as SciPy forms it; half of a1 where it is not finite."""
        if not (math.isfinite(q0) and math.isfinite(q1)):
            return 0.5 * a1
        r0 = q0 - 1.0 + a0
        r1 = q1 - 1.0 + a1
        factor = a0 * a0 * a1 * a1 * (a1 - a0)
        if factor == 0.0:
            return 0.5 * a1
        a = (a0 * a0 * r1 - a1 * a1 * r0) / factor
        b = (-a0 ** 3 * r1 + a1 ** 3 * r0) / factor
        if a == 0.0:
            return 0.5 * a1
        s = (-b + math.sqrt(abs(b * b + 3.0 * a))) / (3.0 * a)
        return s if math.isfinite(s) and s > 0.0 else 0.5 * a1


class ScipyWolfe:
    """SciPy's own strong-Wolfe search (scalar_search_wolfe1: c₁ = 1e-4,
    c₂ = 0.9, xtol = 0.01, amin = 0.01, amax = 50) on q(s), with SciPy's
    forward difference of q for its slope: step (|s| + ‖x‖/‖dx‖ + 1)·1e-8."""

    RDIFF = 1e-8
    S_MIN = 1e-2

    def __init__(self, problem: Problem, norms: Norms) -> None:
        from scipy.optimize._linesearch import scalar_search_wolfe1  # checked when chosen
        self.wolfe1 = scalar_search_wolfe1
        self.problem = problem
        self.norms = norms

        self.first: Trial | None = None

    def __call__(self, x: Vector, fnorm: float, dx: Vector,
                 full: Callable[[Vector], Vector] | None = None) -> Trial | None:
        """The accepted trial, or None; the trial at s = 1 is kept in `first`."""
        phi = Merit(self.problem, self.norms, x, fnorm, dx, full)
        phi.last = (0.0, x, np.empty(0), fnorm)  # q(0) = 1 costs no F
        s_norm = self.norms.two(x) / self.norms.two(dx)

        def q(s: float) -> float:
            return 1.0 if s == 0.0 else phi(s)

        def dq(s: float) -> float:
            ds = (abs(s) + s_norm + 1.0) * self.RDIFF
            return (phi(s + ds, store=False) - q(s)) / ds

        with np.errstate(over="ignore", invalid="ignore"):
            s, _, _ = self.wolfe1(q, dq, 1.0, xtol=1e-2, amin=self.S_MIN)
        self.first = phi.first
        if s is None or not (math.isfinite(s) and s > 0.0):
            return None
        return phi.trial(s)
