"""What the rich calls return: the solution with an honest account of how it
was reached."""

from __future__ import annotations

import dataclasses
from typing import Literal, NamedTuple

import numpy as np
from numpy.typing import NDArray

#: Why a linear solve ended.
Reason = Literal[
    "converged",            # ‖b − A·x‖ ≤ max(rtol·‖b‖, atol) for the returned x
    "max_iterations",       # the iteration budget is spent
    "breakdown",            # the Krylov space became invariant, and its x did not reduce the residual
    "singular",             # a zero pivot: A (or M⁻¹A) is singular on the Krylov space
    "non_finite",           # an inf or NaN appeared in a residual or in the solution
    "callback",             # the callback returned a true value
    "null_preconditioner",  # M mapped a non-zero residual to zero
    "precision",            # met the tolerance, but not once rounded to the output dtype
    "estimated",            # (verify=False) the in-cycle estimate met it; x not verified
]


class ResidualHistory(NamedTuple):
    """Every residual a solve saw, in order.

    ``residual[i]`` is relative to ‖b‖. Where ``true[i]`` is True it was
    recomputed from x (‖b − A·x‖/‖b‖); otherwise it is an in-cycle estimate,
    of ‖M⁻¹(b − A·x)‖/‖b‖ with a left preconditioner and of the true
    residual with a right or flexible one. ``iteration[i]`` is the number of
    Arnoldi steps taken when it was seen. The last entry is the reported
    residual of the returned x (true), except for an unverified result
    (``verify=False``), which ends on the estimate it reports. A solution
    rounded to float32 or complex64 adds the residual of the rounded x, at
    the same iteration as the one before it.
    """

    iteration: NDArray[np.int32]
    residual: NDArray[np.float64]
    true: NDArray[np.bool_]


class Progress(NamedTuple):
    """What a ``solve`` callback receives after every step and every
    recomputation of the residual, and once more, with the rounded x, when a
    solution returned in float32 or complex64 differs from the iterate it was
    rounded from. ``x`` is a copy of the current iterate when ``true`` is
    True (the residual was recomputed from it), else None."""

    iteration: int
    residual: float
    true: bool
    x: NDArray[np.generic] | None


@dataclasses.dataclass(frozen=True)
class SolveResult:
    """The result of :func:`kelvarin.solve`."""

    x: NDArray[np.generic]
    converged: bool
    reason: Reason
    iterations: int            # Arnoldi steps over all cycles
    cycles: int                # restart cycles (LGMRES: outer iterations)
    matvecs: int               # applications of A
    psolves: int               # applications of M (0 without a preconditioner)
    residual: float            # ‖b − A·x‖ / ‖b‖ of the returned x (‖b‖ = 0: 0)
    residual_norm: float       # ‖b − A·x‖
    history: ResidualHistory | None
    time: float                # wall time in seconds
    threads: int               # the team that ran the vector kernels
    outer_v: list[tuple[NDArray[np.generic], NDArray[np.generic] | None]] | None = None
    setup_time: float = 0.0    # seconds spent building M (a kelvarin preconditioner), not in `time`

    def __repr__(self) -> str:
        return (f"SolveResult(converged={self.converged}, reason={self.reason!r}, "
                f"iterations={self.iterations}, cycles={self.cycles}, matvecs={self.matvecs}, "
                f"psolves={self.psolves}, residual={self.residual:.3e}, time={self.time:.3g}s)")
