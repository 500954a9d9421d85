"""The linear solvers: :func:`solve` and the drop-ins for SciPy's ``gmres``
and ``lgmres``, their results, and the native operator (imported on first
use: it needs SciPy)."""

from ._result import Progress, Reason, ResidualHistory, SolveResult
from ._lanczos import bicg, qmr
from ._solve import gmres, lgmres, solve

__all__ = ["gmres", "lgmres", "bicg", "qmr", "solve", "SolveResult", "ResidualHistory", "Progress", "Reason"]
