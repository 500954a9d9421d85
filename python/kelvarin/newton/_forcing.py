"""Eisenstat–Walker forcing terms: the inner tolerance of each Newton step."""

from __future__ import annotations

import math
from typing import Literal

#: ``forcing=``: Eisenstat–Walker choice 1 or 2, or a constant η in (0, 1).
Forcing = Literal["ew1", "ew2"] | float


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
            # a power of the ratio, never of a norm: a step that raised ‖F‖
            # by more than 1e154 makes η = inf (then ETA_MAX)
            eta = self.GAMMA * _power(fnorm / fnorm_old, self.ALPHA)
            floor = self.GAMMA * old ** self.ALPHA  # old ≤ ETA_MAX < 1
        else:
            eta = abs(fnorm - linear) / fnorm_old
            floor = old ** ((1.0 + math.sqrt(5.0)) / 2.0)
        if floor > self.THRESHOLD:
            eta = max(eta, floor)
        if not math.isnan(eta):
            self.eta = min(self.ETA_MAX, eta)


def _power(base: float, exponent: float) -> float:
    """base ** exponent for base ≥ 0, inf where Python's float power would
    raise OverflowError."""
    try:
        return float(base ** exponent)
    except OverflowError:
        return math.inf
