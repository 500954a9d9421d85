"""What :func:`kelvarin.root_krylov` returns, and the exception
:func:`kelvarin.newton_krylov` raises when it does not converge."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Literal

from numpy.typing import NDArray

if TYPE_CHECKING:
    _NoConvergenceBase = Exception
else:
    try:  # existing ``except scipy.optimize.NoConvergence`` clauses keep working
        from scipy.optimize import NoConvergence as _NoConvergenceBase
    except ImportError:  # pragma: no cover - SciPy is optional at run time
        _NoConvergenceBase = Exception

#: Why a Newton–Krylov solve ended.
NewtonReason = Literal[
    "converged",    # the f_tol/f_rtol and x_tol/x_rtol tests hold at the returned x
    "iter",         # `iter` steps were taken, as asked, without meeting the tolerances
    "maxiter",      # the step budget is spent
    "line_search",  # no step along dx decreased ‖F‖ enough, though dx was a Newton direction
    "singular",     # the inner solve could not reduce ‖F + J·dx‖: J singular (or the solver stalled)
    "non_finite",   # F(x + dx) was inf or NaN and there was no line search to step back
    "precision",    # converged, but not once x was rounded to xin's lower precision
]

#: How the Jacobian-vector products were formed.
JvpKind = Literal["complex-step", "forward", "callable"]


@dataclasses.dataclass(frozen=True)
class NewtonResult:
    """The result of :func:`kelvarin.root_krylov`.

    ``residual_norms[0]`` is ‖F(x0)‖₂ and ``residual_norms[k]`` is ‖F‖₂ after
    step k. ``step_lengths`` has one entry per step; ``inner_iterations``,
    ``forcing`` and ``linear_residuals`` have one per inner solve, which is
    one more than the steps when the solve ended on a direction it could not
    take (reasons ``"line_search"``, ``"singular"``, ``"non_finite"``). An evaluation of F at a complex-step point x + i·h·v counts
    once, in ``nfev_complex``; every other evaluation (iterates, line-search
    trials, finite differences, and all evaluations of a problem with complex
    unknowns) counts in ``nfev_real``; so do the evaluations that found F not
    complex-safe (``jvp_fallback`` then says how: the complex one counts in
    ``nfev_complex``).
    """

    x: NDArray[Any]              # shaped like xin, in its (inexact) dtype
    converged: bool
    reason: NewtonReason
    message: str
    nit: int                     # Newton steps taken
    inner_iterations: tuple[int, ...]   # inner Krylov iterations of each step
    nfev_real: int
    nfev_complex: int
    njev: int                    # calls of a user-supplied jvp(x, v)
    step_lengths: tuple[float, ...]     # the line-search factor s of each step, x ← x + s·dx
    residual_norms: tuple[float, ...]   # ‖F‖₂ at x0 and after every step
    forcing: tuple[float, ...]   # the relative tolerance each inner solve was given
    linear_residuals: tuple[float, ...]  # ‖F + J·dx‖/‖F‖ each inner solve reached (NaN: not reported)
    fun: NDArray[Any]            # F(x), flat
    fun_norm: float              # tol_norm(F(x)), the norm the tolerances are tested in
    jvp: JvpKind                 # the products of the last inner solve ("forward" after a fallback)
    time: float                  # wall time in seconds
    jvp_fallback: str | None = None  # why jvp="auto" gave up the complex step (None: it did not)

    @property
    def success(self) -> bool:
        return self.converged

    @property
    def nfev(self) -> int:
        """All evaluations of F, a complex one counted as one."""
        return self.nfev_real + self.nfev_complex

    def __repr__(self) -> str:
        return (f"NewtonResult(converged={self.converged}, reason={self.reason!r}, nit={self.nit}, "
                f"inner={sum(self.inner_iterations)}, nfev_real={self.nfev_real}, "
                f"nfev_complex={self.nfev_complex}, fun_norm={self.fun_norm:.3e}, "
                f"jvp={self.jvp!r}, time={self.time:.3g}s)")


class NoConvergence(_NoConvergenceBase):
    """Raised by :func:`kelvarin.newton_krylov` when no solution was found.

    As SciPy's, ``args[0]`` is the last iterate (shaped like xin); ``result``
    is the full :class:`NewtonResult`. When SciPy is importable this is a
    subclass of ``scipy.optimize.NoConvergence``.
    """

    def __init__(self, x: Any, result: NewtonResult | None = None) -> None:
        super().__init__(x)
        self.result = result

    def __str__(self) -> str:
        if self.result is None:
            return str(super().__str__())
        r = self.result
        return f"{r.message} (reason {r.reason!r}, {r.nit} steps, |F| = {r.fun_norm:.3e})"
