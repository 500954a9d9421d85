"""Sparsity patterns of Jacobians: any SciPy sparse matrix or array, or a
dense boolean or numeric array, in one canonical compressed-row form; and the
patterns of structured grids' stencils."""

from __future__ import annotations

import itertools
from typing import Any, Sequence

import numpy as np
from numpy.typing import NDArray

from .._extras import install_hint
from .._system import check_sparse, integer


def scipy_sparse() -> Any:
    """scipy.sparse, or an ImportError that says what needs it."""
    try:
        import scipy.sparse
    except ImportError as exc:
        raise ImportError("sparse Jacobians and sparsity patterns are SciPy sparse arrays, and SciPy "
                          f"is not installed: {install_hint('scipy')}") from exc
    return scipy.sparse


class Pattern:
    """The entries of an m × n pattern in compressed rows: columns strictly
    increasing within each row, 64-bit indices, arrays read-only."""

    def __init__(self, shape: tuple[int, int], indptr: NDArray[np.int64], indices: NDArray[np.int64]) -> None:
        self.shape = shape
        self.indptr = indptr
        self.indices = indices
        indptr.flags.writeable = False
        indices.flags.writeable = False

    @property
    def nnz(self) -> int:
        return int(self.indices.size)

    def rows(self) -> NDArray[np.int64]:
        """The row of each entry."""
        return np.repeat(np.arange(self.shape[0], dtype=np.int64), np.diff(self.indptr))


def as_pattern(sparsity: Any) -> Pattern:
    """The pattern of `sparsity`: its stored entries that are not zero (as
    SciPy's ``find`` reads a pattern), duplicates merged."""
    if isinstance(sparsity, Pattern):
        return sparsity
    sparse = scipy_sparse() if _looks_sparse(sparsity) else None
    if sparse is not None and sparse.issparse(sparsity):
        if sparsity.ndim != 2:
            raise ValueError(f"a sparsity pattern must be 2-D, not of shape {sparsity.shape}")
        try:
            sparsity = check_sparse(sparsity)
        except ValueError as e:
            raise ValueError(f"the sparsity pattern is malformed: {e}") from None
        shape = (int(sparsity.shape[0]), int(sparsity.shape[1]))
        if sparsity.format == "csr" and sparsity.has_canonical_format and np.all(sparsity.data != 0):
            return Pattern(shape, sparsity.indptr.astype(np.int64), sparsity.indices.astype(np.int64))
        coo = sparsity.tocoo()
        keep = coo.data != 0
        rows, cols = np.asarray(coo.row)[keep], np.asarray(coo.col)[keep]
    else:
        a = np.asarray(sparsity)
        if a.ndim != 2:
            raise ValueError(f"a sparsity pattern must be 2-D, not of shape {a.shape}")
        if not (a.dtype == np.bool_ or np.issubdtype(a.dtype, np.number)):
            raise TypeError(f"a sparsity pattern must be a SciPy sparse matrix or a boolean or numeric "
                            f"array, not an array of dtype {a.dtype}")
        rows, cols = np.nonzero(a)
        shape = (int(a.shape[0]), int(a.shape[1]))
    # sorted by (row, column), repeats dropped: the canonical form
    width = max(shape[1], 1)
    key = np.sort(rows.astype(np.int64) * width + cols)
    key = key[np.concatenate(([True], key[1:] != key[:-1]))] if key.size else key
    rows, cols = key // width, key % width
    indptr = np.zeros(shape[0] + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=shape[0]), out=indptr[1:])
    return Pattern(shape, indptr, cols)


def _looks_sparse(a: Any) -> bool:
    """Whether `a` may be a SciPy sparse object, without importing SciPy for
    plain arrays."""
    return type(a).__module__.startswith("scipy.")


_STENCILS = {
    "3-point": (1, "star"),
    "5-point": (2, "star"),
    "7-point": (3, "star"),
    "9-point": (2, "box"),
    "27-point": (3, "box"),
}


def _offsets(ndim: int, kind: str) -> list[tuple[int, ...]]:
    if kind == "box":
        return list(itertools.product((-1, 0, 1), repeat=ndim))
    centre = (0,) * ndim
    return [centre] + [tuple(s if k == axis else 0 for k in range(ndim))
                       for axis in range(ndim) for s in (-1, 1)]


def stencil_sparsity(shape: Sequence[int], stencil: str = "5-point",
                     periodic: bool | Sequence[bool] = False) -> Any:
    """The sparsity pattern of a stencil on a structured grid.

    Row and column ``k`` stand for the grid point whose index in the grid is
    ``numpy.unravel_index(k, shape)``: the row-major (C-order) numbering of
    ``u.ravel()`` and ``u.reshape(shape)``. Row ``k`` holds the points that the
    stencil centred at point ``k`` touches.

    Parameters
    ----------
    shape : sequence of int
        The grid's points along each axis: one axis for ``"3-point"``, two
        for ``"5-point"`` and ``"9-point"``, three for ``"7-point"`` and
        ``"27-point"``.
    stencil : {"5-point", "9-point", "7-point", "27-point", "3-point"}
        ``"3-point"``, ``"5-point"`` and ``"7-point"`` are the point and its
        nearest neighbour on either side along each axis (the second-difference
        Laplacian in 1-D, 2-D and 3-D); ``"9-point"`` and ``"27-point"`` are
        the 3 × 3 and 3 × 3 × 3 blocks of points around it.
    periodic : bool or sequence of bool, optional
        Whether the grid wraps around, for all axes or per axis. Without it a
        stencil is cut at the boundary.

    Returns
    -------
    scipy.sparse.csr_array
        A boolean N × N pattern, N the number of grid points, with sorted
        indices and no duplicates. On a periodic axis of fewer than three
        points the wrapped neighbours coincide and appear once.

    Raises
    ------
    ValueError
        An unknown stencil, a shape of the wrong length for it, or a
        non-positive size.
    ImportError
        SciPy is not installed.

    Notes
    -----
    Columns of these patterns can be coloured with as many colours as the
    stencil has points (:func:`kelvarin.color_columns` finds that many on
    non-periodic grids). A periodic axis whose length is not a multiple of
    the stencil's period can need more.

    Examples
    --------
    >>> import kelvarin
    >>> P = kelvarin.stencil_sparsity((3, 4), "5-point")
    >>> P.shape, P.nnz
    ((12, 12), 46)
    >>> P.indices[P.indptr[5]:P.indptr[6]].tolist()  # (1, 1): (0, 1), (1, 0), itself, (1, 2), (2, 1)
    [1, 4, 5, 6, 9]
    >>> kelvarin.stencil_sparsity((4,), "3-point", periodic=True).toarray().astype(int)
    array([[1, 1, 0, 1],
           [1, 1, 1, 0],
           [0, 1, 1, 1],
           [1, 0, 1, 1]])
    """
    if stencil not in _STENCILS:
        raise ValueError(f"stencil must be one of {', '.join(map(repr, _STENCILS))}, not {stencil!r}")
    ndim, kind = _STENCILS[stencil]
    try:
        dims = tuple(integer("", "shape", s, -2**63) for s in shape)
    except TypeError:
        raise TypeError(f"shape must be a sequence of integers, not {shape!r}") from None
    if len(dims) != ndim:
        raise ValueError(f"a {stencil} stencil needs a shape of {ndim} axes, not {dims}")
    if any(s <= 0 for s in dims):
        raise ValueError(f"every axis of the grid needs at least one point, not {dims}")
    flags = (periodic,) * ndim if isinstance(periodic, (bool, np.bool_)) else tuple(periodic)
    if not all(isinstance(flag, (bool, np.bool_)) for flag in flags):
        raise TypeError(f"periodic must be a bool or a sequence of bools, not {periodic!r}")
    wraps = tuple(bool(flag) for flag in flags)
    if len(wraps) != ndim:
        raise ValueError(f"periodic must be one flag or one per axis ({ndim}), not {periodic!r}")
    sparse = scipy_sparse()
    size = int(np.prod(dims))
    point = np.indices(dims).reshape(ndim, -1)
    extent = np.array(dims)[:, None]
    rows, cols = [], []
    for offset in _offsets(ndim, kind):
        neighbour = point + np.array(offset)[:, None]
        inside = np.ones(size, dtype=bool)
        for axis in range(ndim):
            if wraps[axis]:
                neighbour[axis] %= dims[axis]
            else:
                inside &= (neighbour[axis] >= 0) & (neighbour[axis] < extent[axis])
        rows.append(np.flatnonzero(inside))
        cols.append(np.ravel_multi_index(tuple(neighbour[:, inside]), dims))
    r, c = np.concatenate(rows), np.concatenate(cols)
    P = sparse.csr_array((np.ones(r.size, dtype=bool), (r, c)), shape=(size, size))
    P.sum_duplicates()
    return P

