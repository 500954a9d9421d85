"""The linear solvers: :func:`solve` and the drop-ins for SciPy's ``gmres``
and ``lgmres``, their results, and the native operator (imported on first
use: it needs SciPy)."""

from ._result import Progress, Reason, ResidualHistory, SolveResult
from ._gcrotmk import gcrotmk
from ._lanczos import bicg, qmr
from ._many import ManySolveResult
from ._short import bicgstab, cg, cgs, minres, tfqmr
from ._solve import gmres, lgmres, solve, solve_many

__all__ = ["gmres", "lgmres", "gcrotmk", "solve", "solve_many", "SolveResult", "ManySolveResult", "ResidualHistory",
           "Progress", "Reason", "cg", "minres", "bicgstab", "cgs", "tfqmr", "bicg", "qmr"]
