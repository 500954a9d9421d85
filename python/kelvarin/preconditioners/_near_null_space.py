"""Near-null spaces for smoothed aggregation: the rigid-body modes of an
elastic body, from its nodes' coordinates."""

from __future__ import annotations

from typing import Any

import numpy as np


def rigid_body_modes(coordinates: Any, *, center: Any = None, comm: Any = None) -> np.ndarray:
    """The rigid-body modes of nodes at `coordinates`, as the near-null space
    ``B`` of :func:`amg` for linear elasticity.

    Parameters
    ----------
    coordinates : array_like, shape (nodes, 2) or (nodes, 3)
        The nodes' positions. The degrees of freedom are numbered node by
        node (x, y[, z] displacements of node 0 first), as in a BSR matrix
        of blocks of 2 or 3 rows. With `comm`: this rank's nodes.
    center : array_like, shape (2,) or (3,), optional
        The point the rotations turn about (by default the nodes' centroid,
        which keeps the columns of similar scale; the span is that of
        rotations about any point).
    comm : mpi4py.MPI.Comm, optional
        The ranks between which the nodes are split (a collective): the
        default center is then the centroid of every rank's nodes, so that
        each column is one mode of the whole body, as ``amg(A_local,
        comm=comm, B=...)`` needs. Rotations about each rank's own centroid
        would differ from rank to rank by a translation.

    Returns
    -------
    ndarray, shape (2·nodes, 3) or (3·nodes, 6)
        In 2-D the two translations and the rotation (plane strain or
        stress); in 3-D three translations and three rotations, about
        `center`.

    Raises
    ------
    ValueError
        `coordinates` is not a (nodes, 2) or (nodes, 3) array of finite
        numbers, or `center` not a finite point of their dimension.

    Examples
    --------
    >>> import numpy as np
    >>> from kelvarin.preconditioners import rigid_body_modes
    >>> B = rigid_body_modes([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    >>> B.shape
    (6, 3)
    """
    x = np.asarray(coordinates, dtype=float)
    if x.ndim != 2 or x.shape[1] not in (2, 3):
        raise ValueError(f"rigid_body_modes: coordinates must have shape (nodes, 2) or (nodes, 3), not {x.shape}")
    if not np.all(np.isfinite(x)):
        raise ValueError("rigid_body_modes: coordinates have non-finite elements")
    nodes, dim = x.shape
    if center is None:
        total, count = x.sum(axis=0), nodes
        if comm is not None:
            from ..distributed._collectives import check_comm

            check_comm(comm)
            total, count = comm.allreduce(total), comm.allreduce(count)
        center = total / count if count else np.zeros(dim)
    center = np.asarray(center, dtype=float)
    if center.shape != (dim,) or not np.all(np.isfinite(center)):
        raise ValueError(f"rigid_body_modes: center must be a finite point of {dim} coordinates, not {center!r}")
    x = x - center
    if dim == 2:
        B = np.zeros((nodes, 2, 3))
        B[:, 0, 0] = B[:, 1, 1] = 1.0
        B[:, 0, 2], B[:, 1, 2] = -x[:, 1], x[:, 0]  # u = ω × r in the plane
        return B.reshape(2 * nodes, 3)
    B = np.zeros((nodes, 3, 6))
    B[:, 0, 0] = B[:, 1, 1] = B[:, 2, 2] = 1.0
    X, Y, Z = x[:, 0], x[:, 1], x[:, 2]
    B[:, 1, 3], B[:, 2, 3] = -Z, Y  # about x
    B[:, 0, 4], B[:, 2, 4] = Z, -X  # about y
    B[:, 0, 5], B[:, 1, 5] = -Y, X  # about z
    return B.reshape(3 * nodes, 6)
