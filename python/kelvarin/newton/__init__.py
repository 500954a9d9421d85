"""Inexact Newton–Krylov: the options, the forcing terms, the line search,
the inner solver, the assembled Jacobian and its preconditioner, the loop
and its result (NoConvergence, a subclass of SciPy's, is made on first use
in ._result)."""

from ._result import NewtonResult
from ._solve import newton_krylov, root_krylov

__all__ = ["newton_krylov", "root_krylov", "NewtonResult"]
