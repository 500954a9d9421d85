"""kelvarin: matrix-free Krylov solvers in native code.

``kelvarin.gmres`` and ``kelvarin.lgmres`` are drop-ins for SciPy's: the same
signatures, defaults and meaning, ``(x, info)`` results, any operator SciPy
accepts plus any callable. ``kelvarin.solve`` does more: right and flexible
preconditioning (FGMRES), a stopping callback, and a result that says why the
solve ended, with the counts, the true final residual and the residual
history. ``kelvarin.newton_krylov`` (and ``root_krylov``, with a result
object) solve F(x) = 0 with complex-step Jacobian products. Dense arrays and
sparse matrices are applied natively; such a solve runs without the
interpreter lock. With ``comm=`` (mpi4py) the vectors are split between MPI
ranks. The low-level module ``_kelvarin`` stays available as it is.
"""

from ._linear import gmres, lgmres, solve
from ._mpi import DistributedError
from ._newton import newton_krylov, root_krylov
from ._nonlin_result import NewtonResult, NoConvergence
from ._result import Progress, Reason, ResidualHistory, SolveResult

__all__ = ["gmres", "lgmres", "solve", "SolveResult", "ResidualHistory", "Progress", "Reason",
           "newton_krylov", "root_krylov", "NewtonResult", "NoConvergence", "DistributedError"]
