"""kelvarin: matrix-free Krylov solvers in native code.

from .linear import (Progress, Reason, ResidualHistory, SolveResult, bicg, bicgstab, cg, cgs, gmres, lgmres,
                     minres, qmr, solve, tfqmr)
from .newton import NewtonResult, newton_krylov, root_krylov

__all__ = ["gmres", "lgmres", "cg", "minres", "bicgstab", "cgs", "tfqmr", "bicg", "qmr", "solve", "SolveResult",
           "ResidualHistory", "Progress", "Reason",
signatures, defaults and meaning, ``(x, info)`` results, any operator SciPy
accepts plus any callable. ``kelvarin.solve`` does more: right and flexible
preconditioning (FGMRES), a stopping callback, and a result that says why the
solve ended, with the counts, the true final residual and the residual
history. ``kelvarin.newton_krylov`` (and ``root_krylov``, with a result
object) solve F(x) = 0 with complex-step Jacobian products. Dense arrays and
sparse matrices are applied natively; such a solve runs without the
interpreter lock. With ``comm=`` (mpi4py) the vectors are split between MPI
ranks. The low-level module ``_kelvarin`` stays available as it is.

Progress is reported through :mod:`logging`, on the ``"kelvarin"`` logger:
``verbose=True`` shows one line per restart cycle, and a program that
configured logging gets the same lines as DEBUG records. ``SolveResult.plot``
draws a residual history and :func:`show_config` tells how this installation
was built and how many threads a solve takes.

Examples
--------
>>> import numpy as np, scipy.sparse as sp, kelvarin
>>> A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
>>> b = np.ones(100)
>>> x, info = kelvarin.gmres(A, b, rtol=1e-8)          # as SciPy's
>>> info
0
>>> r = kelvarin.solve(A, b, rtol=1e-8, M=kelvarin.preconditioners.ilu(A))
>>> r.converged, r.reason
(True, 'converged')
>>> bool(np.linalg.norm(b - A @ r.x) <= 1e-8 * np.linalg.norm(b))
True
"""

from typing import TYPE_CHECKING, Any

from ._config import show_config
from ._errors import DistributedError
from ._extras import missing
from ._warnings import ComplexStepWarning
from .distributed import collectives
from .jacobian import ColumnGroups, SparseJacobian, color_columns, sparse_jacobian, stencil_sparsity
from .linear import (ManySolveResult, Progress, Reason, ResidualHistory, SolveResult, bicg, bicgstab, cg, cgs,
                     gcrotmk, gmres, lgmres, minres, qmr, solve, solve_many, tfqmr)
from .newton import NewtonResult, newton_krylov, root_krylov

__all__ = ["gmres", "lgmres", "cg", "minres", "bicgstab", "cgs", "tfqmr", "bicg", "qmr", "gcrotmk", "solve",
           "solve_many", "SolveResult", "ManySolveResult", "ResidualHistory", "Progress", "Reason",
           "newton_krylov", "root_krylov", "NewtonResult", "NoConvergence", "ComplexStepWarning",
           "sparse_jacobian", "SparseJacobian", "color_columns", "ColumnGroups", "stencil_sparsity",
           "NativeOperator", "aslinearoperator", "DistributedError", "DistributedOperator",
           "collectives", "show_config"]


# What needs SciPy is imported on first use, so that the rest works with
# NumPy alone.
_NEED_SCIPY = {"NativeOperator": ".linear._operator", "aslinearoperator": ".linear._operator",
               "DistributedOperator": ".distributed._operator"}


def __getattr__(name: str) -> Any:
    import importlib

    if name == "preconditioners":
        return importlib.import_module(".preconditioners", __name__)
    if name == "__version__":  # found on first use: reading the installed metadata takes a while
        return importlib.import_module("._version", __name__).__version__
    if name == "NoConvergence":  # a subclass of SciPy's, made on first use
        return importlib.import_module(".newton._result", __name__).NoConvergence
    if name in _NEED_SCIPY:
        try:
            module = importlib.import_module(_NEED_SCIPY[name], __name__)
        except ImportError as e:
            if not (e.name or "").startswith("scipy"):
                raise
            raise missing(f"kelvarin.{name}", "SciPy", "scipy") from None
        return getattr(module, name)
    raise AttributeError(f"module 'kelvarin' has no attribute {name!r}")


if TYPE_CHECKING:
    from . import preconditioners as preconditioners
    from ._version import __version__ as __version__
    from .distributed._operator import DistributedOperator as DistributedOperator
    from .linear._operator import NativeOperator as NativeOperator
    from .linear._operator import aslinearoperator as aslinearoperator
    from .newton._result import NoConvergence as NoConvergence
