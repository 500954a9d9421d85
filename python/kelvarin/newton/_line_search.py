"""The Armijo line search of the Newton loop, backtracking on ‖F‖₂."""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from ..distributed._ranks import Norms, Vector
from ..jacobian._products import Problem

Trial = tuple[float, Vector, Vector, float]  # s, x + s·dx, F there, ‖F‖₂ there


class LineSearch:
    """Backtracking on φ(s) = ‖F(x + s·dx)‖₂² with SciPy's sufficient-decrease
    test φ(s) ≤ (1 − c₁·s)·φ(0), c₁ = 1e-4: s = 1 first, then the minimiser
    of a quadratic model and later of a cubic one through the values seen,
    kept in [0.1·s, 0.5·s] of the previous s. A trial where F is inf or NaN,
    or where φ(s)/φ(0) overflows, counts as no decrease: it is rejected, and
    s backtracks. The search gives up below s = 1e-4, or, for a direction
    longer than max(1, ‖x‖₂) (a nearly flat F sends x far away), once the
    step s·‖dx‖ is below 1e-4·max(1, ‖x‖₂)."""

    C1 = 1e-4
    S_MIN = 1e-4

    def __init__(self, problem: Problem, norms: Norms) -> None:
        self.problem = problem
        self.norms = norms
        #: the trial at s = 1 of the last search
        self.first: Trial | None = None

    def __call__(self, x: Vector, fnorm: float, dx: Vector,
                 full: Callable[[Vector], Vector] | None = None) -> Trial | None:
        """The accepted trial, or None. `full` evaluates F at the full step
        in place of the problem's F. Every evaluation is guarded over the
        ranks (norms.call)."""
        c1 = self.C1

        # φ(s)/φ(0) from the ratio of the norms: neither a tiny nor a huge ‖F‖
        # under- or overflows, and a ratio beyond 1e154 squares to inf (a
        # product, unlike Python's float power, does not raise)
        def phi(s: float) -> tuple[float, Trial]:
            with np.errstate(over="ignore", invalid="ignore"):
                xt = x + s * dx
            ft = (full(xt) if full is not None and s == 1.0
                  else self.norms.call("F", self.problem.real, xt))
            nt = self.norms.two(ft)
            ratio = nt / fnorm
            return (ratio * ratio if math.isfinite(ratio) else math.inf), (s, xt, ft, nt)

        s0 = 1.0
        q0, trial = phi(s0)
        self.first = trial
        if q0 <= 1.0 - c1 * s0:
            return trial
        # the quadratic 1 − s + a·s² through (s0, q0)
        s1 = self._safeguard(s0 * s0 / (2.0 * (q0 - 1.0 + s0)) if math.isfinite(q0) else 0.0, s0)
        q1, trial = phi(s1)
        if q1 <= 1.0 - c1 * s1:
            return trial
        floor: float | None = None  # below S_MIN, found when reached (every rank at once)
        while True:
            if s1 <= self.S_MIN:
                floor = self._floor(x, dx) if floor is None else floor
                if s1 <= floor:
                    return None
            s2 = self._safeguard(self._cubic(s0, q0, s1, q1), s1)
            q2, trial = phi(s2)
            if q2 <= 1.0 - c1 * s2:
                return trial
            s0, q0, s1, q1 = s1, q1, s2, q2

    def _floor(self, x: Vector, dx: Vector) -> float:
        """The smallest s tried along dx: S_MIN, or less for a dx longer than
        max(1, ‖x‖₂), so that the step may shrink to S_MIN·max(1, ‖x‖₂)."""
        return self.S_MIN * min(1.0, max(1.0, self.norms.two(x)) / self.norms.two(dx))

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
        if d == 0.0:
            return 0.5 * s1  # (underflowed: s is tiny along a very long dx)
        a = (s0 * s0 * r1 - s1 * s1 * r0) / d
        b = (-s0 ** 3 * r1 + s1 ** 3 * r0) / d  # s ≤ 1: the powers cannot overflow
        if a == 0.0:
            return 1.0 / (2.0 * b) if b > 0.0 else 0.5 * s1
        disc = b * b + 3.0 * a
        if disc < 0.0:
            return 0.5 * s1
        return (-b + math.sqrt(disc)) / (3.0 * a)
