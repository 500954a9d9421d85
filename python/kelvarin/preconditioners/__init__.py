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

Needs SciPy; :func:`amg` also needs pyamg (``pip install "kelvarin[amg]"``).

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
from ._base import Preconditioner
from ._ilu import ilu, ilut
from ._multigrid import amg
from ._polynomials import chebyshev, gmres_polynomial
from ._splittings import block_jacobi, jacobi, sor

__all__ = ["Preconditioner", "jacobi", "block_jacobi", "sor", "ilu", "ilut", "chebyshev",
           "gmres_polynomial", "amg"]
