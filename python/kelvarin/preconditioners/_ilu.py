"""Incomplete LU factorisations: ILU(k) by levels of fill, and ILUT by thresholds."""

from __future__ import annotations

from typing import Any

from .._core import Ilu
from .._system import integer, real, threads_of
from ._base import DEFAULT_TINY, Preconditioner, _csr, _timed


def _ilu_info(native: Any) -> dict[str, Any]:
    return {"replaced_pivots": native.replaced_pivots, "nnz": native.nnz,
            "schedule_threads": native.schedule_threads}


def ilu(A: Any, fill: int = 0, *, tiny: float = DEFAULT_TINY, threads: int | None = None,
        comm: Any = None, offsets: Any = None, reuse: Preconditioner | None = None) -> Preconditioner:
    """ILU(k): the incomplete LU factorization with ``fill`` levels of fill.

    A ≈ L·U, L unit lower triangular, on the pattern of the positions of level
    ≤ ``fill``: the elements of A (and the diagonal) are of level 0, and the
    fill-in an elimination step k creates at (i, j) is of level
    lev(i, k) + lev(k, j) + 1. ``fill=0`` keeps A's own pattern.

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex; with ``comm``, this rank's rows of
        the global matrix, with global column indices.
    fill : int, default 0
        The level of fill k (any k ≥ n − 1 gives the same pattern).
    tiny : float, default 1e-8
        The pivot rule: a pivot u_ii with ``|u_ii|`` < tiny·r_i, where r_i is the
        largest ``|a_ij|`` of row i (1 for a zero row), is replaced by
        tiny·r_i·u_ii/``|u_ii|`` (tiny·r_i when u_ii = 0). Replacements are counted
        in ``info["replaced_pivots"]``; a factorization that needed one is a
        poorer preconditioner, never a division by zero.
    threads : int, optional
        The team of the triangular solves (level scheduling: bitwise the same
        for every team; on the calling thread when the levels are narrow).
    comm : mpi4py.MPI.Comm, optional
        Factor this rank's diagonal block (additive Schwarz without overlap);
        see :func:`block_jacobi`.
    offsets : sequence of int, optional
        With ``comm``: the layout of the rows (see :func:`block_jacobi`).
    reuse : Preconditioner, optional
        An earlier ``ilu`` whose symbolic phase (the pattern of L and U and
        their level schedules) is taken when A has the pattern (the same
        ``indptr`` and ``indices`` after conversion to CSR) of the matrix it
        was made from, with the same ``fill``, ``threads`` and real or
        complex values: only the numeric phase runs, as at a Jacobian
        refresh. Otherwise it is ignored, and so it is for ``fill=0``, whose
        symbolic phase (A's rows split at the diagonal) is done in the pass
        that places the values. The result is the same either way, bit for
        bit; ``reuse`` itself is left unchanged.

    Returns
    -------
    Preconditioner
        M⁻¹v = U⁻¹(L⁻¹v); ``info`` has ``replaced_pivots`` and ``nnz`` (of L + U).

    Raises
    ------
    ValueError
        ``fill < 0``, ``tiny`` not a finite positive number, or A not square,
        malformed or with a non-finite element; with ``comm``, on every rank
        when the ranks were given different ``fill``, ``tiny`` or ``offsets``
        (the message names it).
    TypeError
        ``fill`` not an integer (a float or a bool), ``tiny`` not a real
        number, ``reuse`` not a preconditioner made by ``ilu``.

    Notes
    -----
    Unlike SciPy's ``spilu`` (SuperLU's threshold ILU with row pivoting and
    a column permutation) this is the classical ILU(k) without pivoting, as
    PETSc's PCILU: the same pattern and elimination order as PETSc's ILU(k)
    in the natural ordering.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> from kelvarin.preconditioners import ilu
    >>> A = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(100, 100), format="csr")
    >>> M = ilu(A)              # a tridiagonal A: ILU(0) is its exact LU
    >>> b = np.ones(100)
    >>> bool(np.allclose(A @ (M @ b), b))
    True
    >>> kelvarin.solve(A, b, M=M).iterations
    1
    """
    if reuse is not None and not (isinstance(reuse, Preconditioner) and reuse.kind == "ilu"):
        raise TypeError("kelvarin.preconditioners.ilu: reuse must be a preconditioner made by ilu, "
                        f"not {type(reuse).__name__}")

    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        # checked inside the build: with comm, a bad value on one rank is raised on every rank
        levels = integer("preconditioners.ilu", "fill", fill, 0)
        pivot = real("preconditioners.ilu", "tiny", tiny, above=0.0)
        team = threads_of("preconditioners.ilu", threads)
        csr, dtype = _csr(A, "ilu")
        # no level of fill reaches n: a larger fill is the same pattern
        native = Ilu(csr, min(levels, csr[3]), pivot, team,
                     like=None if reuse is None else reuse._native)
        return native, "ilu", csr[3], dtype, {"fill": int(levels), **_ilu_info(native)}

    return _timed(make, A, "ilu", comm, offsets, {"fill": fill, "tiny": tiny})


def ilut(A: Any, drop_tol: float = 1e-4, fill_factor: float = 10.0, *, tiny: float = DEFAULT_TINY,
         threads: int | None = None) -> Preconditioner:
    """ILUT: the incomplete LU factorization with a threshold.

    The elimination of :func:`ilu` by rows, with the pattern chosen by value
    (Saad's dual threshold ILUT(τ, p), without pivoting): a multiplier l_ik
    with ``|l_ik·u_kk|`` < drop_tol·‖a_i‖₂ is dropped before it is used; of
    the rest, each of the L and U parts of row i keeps its
    p = ⌈fill_factor·nnz(A)/(2n)⌉ largest elements (by ``|l_ik·u_kk|`` and
    ``|u_ij|``) that are not below drop_tol·‖a_i‖₂, so that nnz(L + U) stays
    within fill_factor·nnz(A) plus the diagonal.

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex.
    drop_tol : float, default 1e-4
        The relative drop tolerance τ (0: keep every element within the
        fill budget).
    fill_factor : float, default 10
        The fill budget of each row, relative to A's row (``inf``: keep every
        element).
    tiny : float, default 1e-8
        The pivot rule of :func:`ilu`.
    threads : int, optional
        The team of the triangular solves.

    Returns
    -------
    Preconditioner
        ``info`` has ``replaced_pivots`` and ``nnz``.

    Raises
    ------
    ValueError
        ``drop_tol`` not a finite number ≥ 0, ``fill_factor`` NaN or ≤ 0,
        ``tiny`` not a finite positive number, or A not square, malformed or
        with a non-finite element.
    TypeError
        A parameter that is not a real number.

    Notes
    -----
    A multiplier is measured by ``|l_ik·u_kk|``, the element it is made from
    before the division by the pivot, not by
    ``|l_ik|`` as Saad writes it: compared with a tolerance in the units of A,
    ``|l_ik|`` keeps all of L of a matrix scaled down and drops all of it
    scaled up, and for a symmetric matrix it drops other elements from L
    than from U. So the factors, up to the scale, are those of ``c·A`` for
    any c > 0. The budget p is the same for every row, as Saad's: a row's
    fill grows with the band of the ordering, not with the row's own length.

    The factorization keeps A's order. Where the fill spreads over a wide
    band (a finite element matrix numbered along one axis of a 2-D mesh, a
    3-D grid) a bandwidth-reducing ordering makes better factors with fewer
    elements; apply ILUT to the permuted matrix and permute back::

        from scipy.sparse.csgraph import reverse_cuthill_mckee
        p = reverse_cuthill_mckee(A, symmetric_mode=True)
        Mp = ilut(A[p][:, p])
        M = scipy.sparse.linalg.LinearOperator(A.shape, lambda v: inverse_p(Mp @ v[p]))

    with ``inverse_p(y)`` the vector x with ``x[p] = y``.

    SciPy's ``spilu`` takes parameters of the same names, but with SuperLU's
    meaning (a column-permuted, row-pivoted factorization whose fill_factor
    bounds nnz(L + U)/nnz(A) overall): the two are different preconditioners.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from kelvarin.preconditioners import ilut
    >>> A = sp.random(60, 60, density=0.1, random_state=0) + 4 * sp.identity(60)
    >>> M = ilut(A, drop_tol=0.0, fill_factor=120)  # nothing dropped: the exact LU
    >>> b = np.ones(60)
    >>> bool(np.allclose(A @ (M @ b), b))
    True
    """
    tau = real("preconditioners.ilut", "drop_tol", drop_tol, least=0.0)
    # an infinite budget keeps every element
    budget = real("preconditioners.ilut", "fill_factor", fill_factor, above=0.0, finite=False)
    pivot = real("preconditioners.ilut", "tiny", tiny, above=0.0)
    team = threads_of("preconditioners.ilut", threads)

    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        csr, dtype = _csr(A, "ilut")
        native = Ilu.threshold(csr, tau, budget, pivot, team)
        return native, "ilut", csr[3], dtype, _ilu_info(native)

    return _timed(make, A, "ilut", None, None)
