"""Splittings of A: Jacobi, block Jacobi and (symmetric) successive over-relaxation."""

from __future__ import annotations

from typing import Any

from .._core import BlockJacobi, Jacobi, Sor
from .._system import integer, real, threads_of
from ._base import Preconditioner, _csr, _timed


def jacobi(A: Any, *, threads: int | None = None) -> Preconditioner:
    """Jacobi: M = D, the diagonal of A.

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex, in any SciPy sparse format.
    threads : int, optional
        The team of its applications; by default sized from n (one thread for
        short vectors).

    Returns
    -------
    Preconditioner
        M⁻¹v = D⁻¹v.

    Raises
    ------
    ValueError
        A is not square, has a non-finite element, or a zero on its diagonal
        (the message names the row).

    Notes
    -----
    SciPy has no preconditioners of its own; the usual SciPy idiom,
    ``LinearOperator(A.shape, matvec=lambda v: v / d)``, applies the same
    operator through Python. A zero diagonal entry is an error here, where
    that idiom would give infinities.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> from kelvarin.preconditioners import jacobi
    >>> A = np.array([[4.0, 1.0], [1.0, 2.0]])
    >>> jacobi(A) @ np.array([4.0, 2.0])
    array([1., 1.])
    """
    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        csr, dtype = _csr(A, "jacobi")
        return Jacobi(csr, threads_of("preconditioners.jacobi", threads)), "jacobi", csr[3], dtype, {}

    return _timed(make, A, "jacobi", None, None)


def block_jacobi(A: Any, block_size: int, *, threads: int | None = None, comm: Any = None,
                 offsets: Any = None) -> Preconditioner:
    """Block Jacobi: M = the block diagonal of A, in blocks of ``block_size``
    consecutive rows (the last one may be smaller).

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex; with ``comm``, this rank's rows of
        the global matrix, with global column indices.
    block_size : int
        Rows per block. Each block is a dense matrix, LU-factored once with
        partial pivoting: ``block_size`` of a few tens at most (one of n or
        more is one block of all of A).
    threads : int, optional
        The team of its applications (blocks are solved side by side).
    comm : mpi4py.MPI.Comm, optional
        Build, on every rank at once, the preconditioner of this rank's
        diagonal block (additive Schwarz without overlap), for a solve with
        the same ``comm``.
    offsets : sequence of int, optional
        With ``comm``: every rank's first global row and the global size last
        (by default from the ranks' numbers of rows, in rank order, as the
        distributed solve lays out its vectors).

    Returns
    -------
    Preconditioner
        M⁻¹v: each block of v solved with its block of A.

    Raises
    ------
    ValueError
        A block is singular to working precision (the message names its rows;
        no NaN is ever produced instead), ``block_size < 1``, or A is not
        square, is malformed or has a non-finite element. TypeError: a
        ``block_size`` that is not an integer (a float or a bool). With
        ``comm``, a failure on any rank is raised on every rank (as
        DistributedError on the others), and ranks given different
        ``block_size`` or ``offsets`` all raise a ValueError naming it.

    Notes
    -----
    The blocks follow row numbers, not the graph of A: order the unknowns so
    that strongly coupled ones are neighbours (PETSc's PCBJACOBI, by
    contrast, takes one block per process and solves it with a
    sub-preconditioner). With ``comm`` a block never crosses a rank's
    boundary, so the preconditioner depends on the number of ranks.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from kelvarin.preconditioners import block_jacobi
    >>> A = sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(6, 6))
    >>> M = block_jacobi(A, 3)
    >>> block = A.toarray()[:3, :3]
    >>> bool(np.allclose((M @ np.ones(6))[:3], np.linalg.solve(block, np.ones(3))))
    True
    """
    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        # checked inside the build: with comm, a bad value on one rank is raised on every rank
        size = integer("preconditioners.block_jacobi", "block_size", block_size, 1)
        team = threads_of("preconditioners.block_jacobi", threads)
        csr, dtype = _csr(A, "block_jacobi")
        # a block of more rows than A has is all of A
        return BlockJacobi(csr, min(size, max(csr[3], 1)), team), "block_jacobi", csr[3], dtype, {}

    return _timed(make, A, "block_jacobi", comm, offsets, {"block_size": block_size})


def sor(A: Any, omega: float = 1.0, symmetric: bool = True, *, threads: int | None = None) -> Preconditioner:
    """SSOR (symmetric Gauss–Seidel for ω = 1) or SOR, from a zero initial guess.

    With D, L and U the diagonal, strictly lower and strictly upper parts of A:

    - ``symmetric=True``: M = (D/ω + L)·((2 − ω)/ω·D)⁻¹·(D/ω + U)
      = (D + ωL)·D⁻¹·(D + ωU)/(ω(2 − ω)); M⁻¹v is one forward and one backward
      SOR sweep of A·z = v from z = 0. Symmetric when A is.
    - ``symmetric=False``: M = D/ω + L, one forward sweep.

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex.
    omega : float, default 1.0
        The relaxation factor, in (0, 2).
    symmetric : bool, default True
        SSOR (forward then backward sweep) or SOR (forward only).
    threads : int, optional
        The team of the sweeps, which run by level scheduling: bitwise the
        same for every team, on the calling thread when the levels are narrow.

    Returns
    -------
    Preconditioner
        M⁻¹v: the sweeps of A·z = v from z = 0.

    Raises
    ------
    ValueError
        A zero on the diagonal (the message names the row), ω outside (0, 2),
        or A not square or with a non-finite element.

    Notes
    -----
    PETSc's PCSOR with its defaults (``-pc_sor_symmetric``, ω = 1, one
    iteration) is this operator. Each sweep reads its triangle of A once.

    Examples
    --------
    >>> import numpy as np
    >>> from kelvarin.preconditioners import sor
    >>> A = np.array([[4.0, 1.0], [1.0, 3.0]])
    >>> D, L, U = np.diag(np.diag(A)), np.tril(A, -1), np.triu(A, 1)
    >>> M = (D + L) @ np.linalg.inv(D) @ (D + U)
    >>> bool(np.allclose(sor(A) @ (M @ np.array([1.0, 2.0])), [1.0, 2.0]))
    True
    """
    relaxation = real("preconditioners.sor", "omega", omega)
    team = threads_of("preconditioners.sor", threads)

    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        csr, dtype = _csr(A, "sor")
        native = Sor(csr, relaxation, bool(symmetric), team)
        return native, "sor", csr[3], dtype, {"schedule_threads": native.schedule_threads}

    return _timed(make, A, "sor", None, None)
