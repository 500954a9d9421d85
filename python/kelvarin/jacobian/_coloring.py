"""Column colourings of sparsity patterns: the groups of columns that one
evaluation of F differentiates at once."""

from __future__ import annotations

import hashlib
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _core
from ..distributed._ranks import Distributed, agree
from ._sparsity import Pattern, as_pattern

#: ``order=`` of :func:`color_columns`.
Order = Literal["best", "smallest-last", "largest-first", "saturation", "natural"]
_ORDERS = ("best", "smallest-last", "largest-first", "saturation", "natural")


def split_by_color(colors: NDArray[np.int64], count: int) -> list[NDArray[np.intp]]:
    """The positions holding each colour, in increasing order."""
    order = np.argsort(colors, kind="stable")
    return np.split(order, np.cumsum(np.bincount(colors, minlength=count))[:-1]) if count else []


class ColumnGroups:
    """The columns of a sparsity pattern split into groups that share no row.

    Made by :func:`color_columns`; give it to :func:`sparse_jacobian` or
    :class:`SparseJacobian` (``colors=``) to build Jacobians of that pattern
    without colouring it again.

    Parameters
    ----------
    colors : ndarray of int64, shape (n,)
        As the attribute.
    count : int
        As the attribute.
    lower_bound : int
        As the attribute.
    method : str
        As the attribute.

    Attributes
    ----------
    colors : ndarray of int64, shape (n,)
        The group (colour) of each column, from 0 to ``count - 1``; read-only.
    count : int
        The number of groups: the evaluations of F that one Jacobian costs.
    lower_bound : int
        The most entries in one row of the pattern. Those columns conflict
        pairwise, so no colouring has fewer groups: ``count == lower_bound``
        proves the colouring optimal.
    method : str
        What produced it: ``"smallest-last"``, ``"largest-first"``,
        ``"saturation"``, ``"natural"``, ``"saturation search"``, ``"dense
        rows"`` (see :func:`color_columns`) or ``"given"`` (colours passed in
        by the caller).
    groups : tuple of ndarray
        The columns of each group.

    Notes
    -----
    ``len(groups)`` is `count`. SciPy's ``least_squares`` groups the columns
    of a ``jac_sparsity`` internally, for each call; here the grouping is an
    object to keep and reuse.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> g = kelvarin.color_columns(np.eye(4) + np.eye(4, k=1))
    >>> g.count, g.lower_bound, len(g)
    (2, 2, 2)
    >>> [group.tolist() for group in g.groups]
    [[1, 3], [0, 2]]
    """

    def __init__(self, colors: NDArray[np.int64], count: int, lower_bound: int, method: str) -> None:
        self.colors = colors
        self.colors.flags.writeable = False
        self.count = int(count)
        self.lower_bound = int(lower_bound)
        self.method = method
        self._groups: tuple[NDArray[np.int64], ...] | None = None

    @property
    def groups(self) -> tuple[NDArray[np.int64], ...]:
        """The columns of each group, in increasing order.

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> [g.tolist() for g in kelvarin.color_columns(np.eye(3)).groups]
        [[0, 1, 2]]
        """
        if self._groups is None:
            self._groups = tuple(split_by_color(self.colors, self.count))
        return self._groups

    def __len__(self) -> int:
        return self.count

    def seeds(self, start: int = 0, stop: int | None = None) -> NDArray[np.float64]:
        """The directions that one Jacobian build evaluates F along.

        Row c is Σ e_j over the columns j of group c, restricted to columns
        ``start:stop`` (a rank's own columns in a distributed problem).

        Parameters
        ----------
        start : int, default 0
            The first column.
        stop : int, optional
            The column after the last (default: all the rest).

        Returns
        -------
        ndarray of float64, shape (count, stop - start)
            The seeds, one per row.

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> kelvarin.color_columns(np.eye(3) + np.eye(3, k=1)).seeds()
        array([[0., 1., 0.],
               [1., 0., 1.]])
        """
        part = self.colors[start:stop]
        out = np.zeros((self.count, part.size))
        out[part, np.arange(part.size)] = 1.0
        return out

    def __repr__(self) -> str:
        return (f"ColumnGroups(count={self.count}, columns={self.colors.size}, "
                f"lower_bound={self.lower_bound}, method={self.method!r})")


def _native(pattern: Pattern, order: str) -> ColumnGroups:
    m, n = pattern.shape
    out = _core.color_columns(m, n, pattern.indptr, pattern.indices, order)
    return ColumnGroups(out["colors"], out["count"], out["lower_bound"], out["method"])


def _widest_row(pattern: Pattern) -> int:
    return int(np.diff(pattern.indptr).max(initial=0))


def color_columns(sparsity: Any, *, order: Order = "best", comm: Any = None) -> ColumnGroups:
    """Colour the columns of a sparsity pattern so that no two columns of one
    colour share a row.

    The columns of one colour (a group) can then be differentiated together:
    one evaluation of F along the sum of their unit vectors gives, in each
    row, the entry of the group's only column in that row. This is a
    distance-2 colouring of the columns (a colouring of the
    column-intersection graph), computed natively, without the interpreter
    lock, in O(nnz·d) time for a pattern whose longest row has d entries
    (near O(nnz) with dense rows, see Notes), without forming the graph. The result depends on the pattern only.

    Parameters
    ----------
    sparsity : SciPy sparse matrix or array, or array_like of shape (m, n)
        The pattern: the stored entries of a sparse matrix that are not zero
        (explicit zeros are dropped, as SciPy's ``find`` does), or the
        non-zero (True) entries of a dense array. It may be rectangular.
    order : {"best", "smallest-last", "largest-first", "saturation", "natural"}, optional
        ``"smallest-last"`` and ``"largest-first"`` are greedy colourings in
        those orders of the columns, ``"saturation"`` the greedy colouring
        that always takes next the column whose conflicting columns use the
        most colours (DSATUR), ``"natural"`` columns in index order.
        ``"best"`` (the default) colours by largest-first and, while the
        count is above the lower bound (the longest row), in saturation
        order with one colour fewer, by smallest-last, and by a search in
        saturation order with backtracking at the lower bound; it keeps the
        fewest colours. A saturation pass gives up once it has taken back
        20000 + n/64 assignments, so that the whole costs a small multiple
        of one greedy pass. On a pattern with dense rows ``"best"`` sets them
        apart instead (see Notes).
    comm : mpi4py communicator, optional
        For a pattern whose rows are split between ranks: each rank passes
        its own rows (with global column indices, the same number of columns
        on every rank). The ranks' rows are gathered on rank 0, coloured
        there and the colours broadcast, so every rank gets the same groups,
        those of the whole pattern. Collective.

    Returns
    -------
    ColumnGroups
        The colour of each column, the number of colours, the lower bound and
        the method that produced them.

    Raises
    ------
    ValueError
        A pattern that is not 2-D, an unknown order, an order named for a
        pattern too dense for it (see Notes), or (with ``comm``) different
        numbers of columns on different ranks.
    TypeError
        A pattern that is neither sparse nor a boolean or numeric array.

    Notes
    -----
    Greedy orderings alone leave structured grids one to four colours above
    the optimum (a 5-point stencil takes 6 or 7 colours in smallest-last
    order instead of 5). With ``order="best"`` the 5-point, 9-point, 7-point
    and 27-point stencils of non-periodic grids of any size get 5, 9, 7 and
    27 colours: saturation order finds them on 2-D grids, the bounded search
    on 3-D ones. On irregular patterns the lower bound is often not reached;
    the search then spends its budget and the best greedy colouring is kept.

    Dense rows: a row of d entries costs each pass over the conflicts d²
    steps, so the cost of a pass is estimated first as W = Σ dᵢ² over the
    rows. Where W exceeds 64·nnz + 2²⁷, ``"best"`` sets the longest rows
    apart as dense until the rest fits that limit, and colours the columns
    greedily, those of dense rows first, each in index order: a column takes
    the smallest colour that no column of its other rows has and that none of
    its dense rows holds (a bitmap of each dense row's colours stands for the
    walk). Time and memory then stay near O(nnz): an arrow pattern (a full
    row and the diagonal) gets its n colours, optimal, at any n; a full
    column costs nothing special (the diagonal and a full column take 2
    colours by any order). The method is then ``"dense rows"``. The orders
    asked for by name refuse, with a ValueError naming the longest rows, a
    pattern whose W exceeds 16 times the limit; ``"saturation"`` also
    refuses one whose table of counts (n times the most conflicts of a
    column, plus one) would exceed 16·(8·nnz + 2²⁶), and ``"best"`` skips
    its saturation passes beyond 8·nnz + 2²⁶ counts.

    SciPy colours the columns of ``least_squares``'s ``jac_sparsity`` with a
    greedy colouring in a random order (``group_columns``); PETSc's
    ``MatColoring`` offers several greedy and distributed algorithms.

    Examples
    --------
    >>> import kelvarin
    >>> groups = kelvarin.color_columns(kelvarin.stencil_sparsity((30, 40), "5-point"))
    >>> groups.count, groups.lower_bound
    (5, 5)
    >>> import numpy as np
    >>> [g.tolist() for g in kelvarin.color_columns(np.array([[1, 1, 0], [0, 1, 1]])).groups]
    [[1], [0, 2]]
    """
    pattern: Pattern | None = None
    error: BaseException | None = None
    try:
        if order not in _ORDERS:
            raise ValueError(f"order must be one of {', '.join(map(repr, _ORDERS))}, not {order!r}")
        pattern = as_pattern(sparsity)
    except Exception as exc:
        if comm is None:
            raise
        error = exc
    if comm is None:
        assert pattern is not None
        return _native(pattern, order)
    # rank 0 colours the whole pattern in its order: every rank must ask for that one
    shapes = agree(comm, "colouring the columns", error, {"order": order},
                   None if pattern is None else pattern.shape)
    assert pattern is not None
    return _distributed(pattern, order, comm, shapes)


def given_groups(colors: ArrayLike | ColumnGroups, pattern: Pattern, comm: Any = None) -> ColumnGroups:
    """The caller's colouring of `pattern`'s columns, checked: one colour per
    column, and no row holding two columns of one colour (with ``comm``: in
    any rank's rows, and the same colours on every rank)."""
    error: BaseException | None = None
    groups: ColumnGroups | None = None
    try:
        if isinstance(colors, ColumnGroups):
            groups = colors
        else:
            c = np.asarray(colors)
            if c.ndim != 1 or not (np.issubdtype(c.dtype, np.integer) or c.size == 0):
                raise TypeError(f"colors must be a ColumnGroups or a 1-D array of integers, "
                                f"not {type(colors).__name__} of shape {c.shape}")
            if c.size and c.min() < 0:
                raise ValueError("colors must not be negative")
            values, dense = np.unique(c, return_inverse=True)
            groups = ColumnGroups(dense.astype(np.int64).ravel(), values.size, _widest_row(pattern), "given")
        n = pattern.shape[1]
        if groups.colors.size != n:
            raise ValueError(f"colors has {groups.colors.size} entries for a pattern of {n} columns")
        m = pattern.shape[0]
        row = _core.first_conflicting_row(m, n, pattern.indptr, pattern.indices, groups.colors)
        if row >= 0:
            cols = pattern.indices[pattern.indptr[row]:pattern.indptr[row + 1]]
            same = cols[np.argsort(groups.colors[cols], kind="stable")]
            p = int(np.flatnonzero(np.diff(groups.colors[same]) == 0)[0])
            a, b = same[p], same[p + 1]
            raise ValueError(f"columns {a} and {b} share row {row} and colour {groups.colors[a]}: "
                             f"they cannot be differentiated together")
    except Exception as exc:
        if comm is None:
            raise
        error = exc
    if comm is not None:
        digest = None if groups is None else hashlib.sha256(groups.colors.tobytes()).hexdigest()
        if len(set(agree(comm, "checking the colours", error, shared=digest))) != 1:
            raise ValueError("the ranks were given different colours")
    assert groups is not None
    return groups


def _distributed(pattern: Pattern, order: str, comm: Any, shapes: list[tuple[int, int]]) -> ColumnGroups:
    """Every rank's rows gathered on rank 0, coloured there, the colours
    broadcast: the colouring of the whole pattern, the same on every rank
    (shapes: every rank's pattern's)."""
    from mpi4py import MPI

    n = pattern.shape[1]
    dist = Distributed(comm, [rows for rows, _ in shapes])
    columns = [cols for _, cols in shapes]
    if len(set(columns)) != 1:
        raise ValueError(f"the ranks' patterns have different numbers of columns: {columns}")
    nnz = comm.gather(pattern.nnz)
    lengths = np.diff(pattern.indptr)
    root = comm.rank == 0
    all_lengths = np.empty(dist.offsets[-1] if root else 0, dtype=np.int64)
    all_indices = np.empty(sum(nnz) if root else 0, dtype=np.int64)
    sizes = [dist.offsets[r + 1] - dist.offsets[r] for r in range(dist.size)]
    comm.Gatherv(lengths, [all_lengths, sizes, dist.offsets[:-1], MPI.INT64_T] if root else None)
    comm.Gatherv(np.ascontiguousarray(pattern.indices),
                  [all_indices, nnz, np.cumsum([0] + nnz[:-1]).tolist(), MPI.INT64_T] if root else None)
    error: BaseException | None = None
    info: tuple[int, int, str] | None = None
    colors = np.empty(n, dtype=np.int64)
    if root:
        try:
            indptr = np.zeros(all_lengths.size + 1, dtype=np.int64)
            np.cumsum(all_lengths, out=indptr[1:])
            groups = _native(Pattern((int(all_lengths.size), n), indptr, all_indices), order)
            colors[:] = groups.colors
            info = (groups.count, groups.lower_bound, groups.method)
        except BaseException as exc:
            error = exc
    dist.agree(error, "colouring the columns")
    comm.Bcast(colors, root=0)
    count, lower_bound, method = comm.bcast(info, root=0)
    return ColumnGroups(colors, count, lower_bound, method)
