"""Preconditioners built once from a matrix and applied in native code.

Each function here returns a :class:`Preconditioner`: a
``scipy.sparse.linalg.LinearOperator`` whose ``matvec`` is ``M⁻¹v``, so SciPy's
solvers take it as ``M``, and which :func:`kelvarin.solve`, :func:`kelvarin.gmres`,
:func:`kelvarin.lgmres` and :func:`kelvarin.newton_krylov` (``inner_M``) apply
natively, left, right or flexibly, without the interpreter lock when the rest
of the solve is native. Set-up copies the matrix (any SciPy sparse format or a
dense array, real or complex) into storage of the preconditioner's own, so
nothing the caller does to their arrays afterwards changes it.

Every application is reproducible: its bits do not depend on the number of
threads. Triangular solves and Gauss–Seidel sweeps run in parallel by level
scheduling; levels too narrow to share (a 2-D grid in its natural order has
about 2√n of them) run on the calling thread. Small problems run on the
calling thread too.

The package imports with NumPy alone; each function needs SciPy
(``pip install "kelvarin[scipy]"`` from an index, ``pip install ".[scipy]"``
in a clone) and raises an ImportError saying so when called without it;
:func:`amg` also needs pyamg (the ``amg`` extra).

Examples
--------
>>> import numpy as np, scipy.sparse as sp, kelvarin
>>> from kelvarin import preconditioners
>>> A = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(400, 400), format="csr")
>>> b = np.ones(400)
>>> plain = kelvarin.solve(A, b, rtol=1e-8, restart=30)
>>> ilu = kelvarin.solve(A, b, rtol=1e-8, restart=30, M=preconditioners.ilu(A))
>>> ilu.converged, ilu.iterations < plain.iterations
(True, True)
"""
from typing import Any

__all__ = ["Preconditioner", "jacobi", "block_jacobi", "sor", "ilu", "ilut", "chebyshev",
           "gmres_polynomial", "amg", "rigid_body_modes"]

try:
    from ._base import Preconditioner
    from ._ilu import ilu, ilut
    from ._multigrid import amg
    from ._near_null_space import rigid_body_modes
    from ._polynomials import chebyshev, gmres_polynomial
    from ._splittings import block_jacobi, jacobi, sor
except ImportError as e:
    if not (e.name or "").startswith("scipy"):
        raise
    from .._extras import missing

    # without SciPy: the names are there, and calling one says what it needs
    def _needs_scipy(name: str) -> Any:
        def builder(*args: Any, **kwargs: Any) -> Any:
            raise missing(f"kelvarin.preconditioners.{name}", "SciPy", "scipy")

        builder.__name__ = builder.__qualname__ = name
        return builder

    for _name in __all__[1:]:
        globals()[_name] = _needs_scipy(_name)
    del _name

    def __getattr__(name: str) -> Any:
        if name == "Preconditioner":
            raise missing("kelvarin.preconditioners.Preconditioner (a scipy.sparse.linalg.LinearOperator)",
                          "SciPy", "scipy")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
