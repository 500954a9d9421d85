"""When the Newton loop stops: SciPy's tests of ‖F‖ and ‖dx‖, in the
tolerance norm."""

from __future__ import annotations

import math
from typing import Any, Callable

import numpy as np

from ..distributed._ranks import Norms, Vector


class ToleranceNorm:
    """The norm of the tolerance tests: ``tol_norm``, called by every rank at
    the same point, or ‖·‖∞ over all ranks."""

    def __init__(self, norms: Norms, tol_norm: Callable[[Any], Any] | None) -> None:
        self.norms = norms
        self.tol_norm = tol_norm

    def __call__(self, v: Vector) -> float:
        if self.tol_norm is None:
            return self.norms.max(v)
        return float(np.asarray(self.norms.call("tol_norm", self.tol_norm, v)).real)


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
