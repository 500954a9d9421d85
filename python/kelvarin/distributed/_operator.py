"""A sparse matrix whose rows are split between MPI ranks, applied natively:
:class:`DistributedOperator`.

The set-up (once, collective) finds the columns of other ranks that this
rank's rows need (its ghosts), tells every owner which of its elements to send
by an exchange of counts and indices, and renumbers the local rows to
[own columns | ghosts]. Each product then exchanges the ghost values with
MPI's point-to-point calls from native code, computing the rows that need no
ghost while the messages travel (src/distributed/split_csr.h,
src/core/mpi_halo.h).

mpi4py is imported only here, when an operator is made with ``comm=``.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.sparse.linalg import LinearOperator

from .. import _core
from .._system import Operator, _is_sparse, _native_values, check_sparse
from . import _collectives
from ._collectives import check_comm
from ._ranks import Distributed, _by_value, agree

_WHAT = "kelvarin.DistributedOperator"
_TAG = 7  # as the native exchange's: the operator's communicator carries nothing else


def _local_rows(A_local: Any) -> Any:
    """This rank's rows as a canonical CSR matrix (sorted, duplicates added)
    with native values, after the checks that need no other rank."""
    import scipy.sparse as sp

    if isinstance(A_local, (np.ndarray, np.matrix)):
        if A_local.ndim != 2:
            raise ValueError(f"{_WHAT}: A_local must be 2-D, not {A_local.ndim}-D")
        A_local = sp.csr_array(np.asarray(A_local))
    elif not _is_sparse(A_local):
        raise TypeError(f"{_WHAT}: A_local must be a SciPy sparse matrix or array or a NumPy array, "
                        f"got {type(A_local).__name__}")
    if A_local.ndim != 2:
        raise ValueError(f"{_WHAT}: A_local must be 2-D, not {A_local.ndim}-D")
    if A_local.dtype.kind not in "biufc":
        raise TypeError(f"{_WHAT}: A_local has dtype {A_local.dtype}, not a number type")
    if _is_sparse(A_local):
        try:
            A_local = check_sparse(A_local)
        except ValueError as e:
            raise ValueError(f"{_WHAT}: A_local is malformed: {e}") from None
    rows = sp.csr_array(A_local, copy=True)  # ours alone: nobody else can change it during the set-up
    rows.sum_duplicates()  # sorted columns: every row is summed in global column order
    rows.data = _native_values(rows.data)
    return rows


def _agree_on_shapes(comm: Any, shape: tuple[int, int] | None, error: BaseException | None) -> list[int]:
    """Every rank's number of rows, from one collective that also raises on
    every rank when a rank failed its own checks or when the ranks' rows do
    not make up one square matrix split in rank order."""
    check_comm(comm)
    shapes = agree(comm, _WHAT, error, shared=shape)
    columns = {n for _, n in shapes}
    rows = sum(m for m, _ in shapes)
    if len(columns) != 1 or rows not in columns:
        raise ValueError(f"{_WHAT}: the ranks' rows do not make up one square matrix: the ranks hold "
                         f"{_by_value([f'{m} x {n}' for m, n in shapes])}; each rank's A_local must have "
                         f"as many columns as all ranks have rows ({rows})")
    return [m for m, _ in shapes]


def _plan(comm: Any, indices: NDArray[np.int64], offsets: list[int]) -> dict[str, NDArray[np.int64]]:
    """The ghosts of this rank and the halo plan (a collective): the ghosts
    in increasing global order, who owns them, and which own elements every
    neighbour asked for."""
    from mpi4py import MPI

    rank, size = comm.Get_rank(), comm.Get_size()
    first, last = offsets[rank], offsets[rank + 1]
    ghosts = np.unique(indices[(indices < first) | (indices >= last)])
    owners = np.searchsorted(np.asarray(offsets), ghosts, side="right") - 1
    wanted = np.bincount(owners, minlength=size).astype(np.int64)  # ghosts from each rank
    asked = np.asarray(comm.alltoall(wanted.tolist()), dtype=np.int64)  # elements each rank wants from me
    requested = np.empty(int(asked.sum()), dtype=np.int64)

    def starts(counts: NDArray[np.int64]) -> NDArray[np.int64]:
        return np.concatenate(([0], np.cumsum(counts)[:-1])).astype(np.int64)

    comm.Alltoallv([ghosts.astype(np.int64), wanted, starts(wanted), MPI.INT64_T],
                   [requested, asked, starts(asked), MPI.INT64_T])

    def neighbours(counts: NDArray[np.int64]) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
        ranks = np.flatnonzero(counts).astype(np.int64)
        return ranks, np.concatenate(([0], np.cumsum(counts[ranks]))).astype(np.int64)

    send_ranks, send_offsets = neighbours(asked)
    receive_ranks, receive_offsets = neighbours(wanted)
    return {"ghosts": ghosts, "send_ranks": send_ranks, "send_offsets": send_offsets,
            "send_indices": requested - first, "receive_ranks": receive_ranks,
            "receive_offsets": receive_offsets}


_inner_keyval: int | None = None


def _own_comm(comm: Any) -> Any:
    """The communicator of the operators over comm: a duplicate, so that
    their messages meet none of the user's, made once per communicator and
    kept as its attribute (freed with it), as PETSc keeps its inner one.
    Errors return (no abort), to be raised on every rank."""
    from mpi4py import MPI

    global _inner_keyval
    if _inner_keyval is None:
        _inner_keyval = MPI.Comm.Create_keyval(delete_fn=lambda comm, keyval, inner: inner.Free())
    inner = comm.Get_attr(_inner_keyval)
    if inner is None:
        inner = comm.Dup()
        inner.Set_errhandler(MPI.ERRORS_RETURN)
        comm.Set_attr(_inner_keyval, inner)
    return inner


def _native_halo(comm: Any) -> tuple[Any, ...] | None:
    """What the native exchange needs of comm's MPI, or None for mpi4py's
    Python calls (forced, or MPI unreachable from native code)."""
    if _collectives.forced_python():
        return None
    try:
        from mpi4py import MPI

        return (MPI.__file__, _collectives.handle(comm), _collectives.handle(MPI.DOUBLE),
                _collectives.handle_size(), int(MPI._sizeof(MPI.Request)), int(MPI._sizeof(MPI.Status)))
    except Exception:  # any reason at all leaves the Python path
        return None


class DistributedOperator(LinearOperator):  # type: ignore[misc]
    """A sparse matrix whose rows are split between MPI ranks, applied natively.

    Each rank gives its own rows: rank ``r`` holds the global rows
    ``offsets[r]:offsets[r + 1]``, in rank order, as the vectors of a solve
    with ``comm=`` are split, with global column indices. Made once (a
    collective: every rank of `comm` must call it), it is applied by native
    code: a halo exchange of the values of other ranks that the rows need,
    with MPI's own point-to-point calls, overlapped with the rows that need
    none. A solve given it as ``A`` (and a native or no ``M``, no callback)
    runs without Python in the loop and without the interpreter lock.

    Usually made by ``kelvarin.aslinearoperator(A_local, comm=comm)``.

    Parameters
    ----------
    A_local : sparse matrix or sparse array or ndarray, shape (m_local, N)
        This rank's rows, any SciPy sparse format (converted to CSR) or a
        dense array. N is the global size: the same on every rank, and the
        sum of the ranks' m_local.
    comm : mpi4py.MPI.Comm
        The ranks the rows are split between.

    Attributes
    ----------
    shape : tuple of int
        ``(m_local, m_local)``: the operator maps this rank's slice of x to
        its slice of y.
    offsets : list of int
        The global index of every rank's first row, and N last.
    ghosts : int
        The elements of other ranks that this rank's rows need.
    exchange : str
        ``"native"`` when the halo exchange calls MPI from native code,
        ``"python"`` when it goes through mpi4py (the fallback, taken when
        ``KELVARIN_MPI_COLLECTIVES=python`` or MPI cannot be called natively;
        the products are the same).

    Raises
    ------
    TypeError
        On a rank whose `A_local` is not a sparse matrix or array or a NumPy
        array of numbers; the other ranks raise DistributedError naming it.
    ValueError
        On a rank whose `A_local` is not 2-D or has a column index outside
        ``[0, N)`` (the others: DistributedError); on every rank when the
        ranks' numbers of columns differ or are not the sum of their rows,
        or when `comm` is an intercommunicator.

    Notes
    -----
    Every row is summed on its own, from zero, in ascending global column
    order (duplicate entries added first): the product equals SciPy's
    ``A @ x`` of the whole matrix in canonical form (``sum_duplicates()``)
    bit for bit, whatever the split between ranks and threads, so a
    reproducible solve stays bitwise identical across rank counts. PETSc's
    MPIAIJ product adds a row's off-process part after its local part, so its
    bits depend on the split.

    The structure and the values are copied (4 bytes per stored element for
    the indices, 4 or 8 per row, 8 or 16 per value): later changes to
    `A_local` do not change the operator, unlike ``kelvarin.NativeOperator``,
    which reads the values in place.

    The messages travel on a duplicate of `comm`, made by the first
    operator over it and kept as its attribute for the later ones (freed
    with `comm`), so that they never meet the user's own messages.

    Every product is a collective: each rank must apply the operator the same
    number of times. ``matvec`` outside a solve also checks, with one more
    collective, that no rank failed, and raises on every rank if one did;
    inside a solve an MPI error of the exchange is carried by the solve's
    next reduction, and every rank raises (the failing rank a RuntimeError
    with MPI's message, the others DistributedError). One product at a time:
    two threads must not apply the same operator at once.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> from mpi4py import MPI
    >>> comm = MPI.COMM_WORLD
    >>> n = 100                                    # global size
    >>> first = n * comm.rank // comm.size         # this rank's rows
    >>> last = n * (comm.rank + 1) // comm.size
    >>> A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
    >>> op = kelvarin.aslinearoperator(A[first:last], comm=comm)
    >>> op.shape == (last - first, last - first)
    True
    >>> x = np.ones(last - first)
    >>> bool(np.array_equal(op @ x, (A @ np.ones(n))[first:last]))
    True
    >>> r = kelvarin.solve(op, x, rtol=1e-10, comm=comm)
    >>> r.converged
    True
    """

    def __init__(self, A_local: Any, comm: Any) -> None:
        check_comm(comm, optional=False)
        if comm.Is_inter():
            raise ValueError(f"{_WHAT}: comm is an intercommunicator; give an intracommunicator")
        rows = None
        error: BaseException | None = None
        try:
            rows = _local_rows(A_local)
            N = rows.shape[1]
            if rows.nnz and (rows.indices.min() < 0 or rows.indices.max() >= N):
                raise ValueError(f"{_WHAT}: a column index of A_local is outside [0, {N})")
        except Exception as e:
            error = e
        sizes = _agree_on_shapes(comm, None if rows is None else tuple(rows.shape), error)
        assert rows is not None
        self._comm = _own_comm(comm)
        self._ranks = Distributed(self._comm, sizes)
        self.offsets = self._ranks.offsets
        m = rows.shape[0]
        native = None
        try:
            indices = rows.indices.astype(np.int64)
            plan = _plan(self._comm, indices, self.offsets)
            first, last = self.offsets[self._comm.rank], self.offsets[self._comm.rank + 1]
            own = (indices >= first) & (indices < last)
            local = np.where(own, indices - first, m + np.searchsorted(plan["ghosts"], indices))
            halo = _native_halo(self._comm)
            native = _core.DistributedMatrix(
                m, rows.indptr.astype(np.int64), local.astype(np.int64), rows.data, plan["send_ranks"],
                plan["send_offsets"], plan["send_indices"], plan["receive_ranks"], plan["receive_offsets"],
                self._comm.rank, self._comm.size, halo)
        except Exception as e:
            error = e
        self._ranks.agree(error, _WHAT)
        assert native is not None
        self._native = native
        self.ghosts: int = native.ghosts
        self.exchange = "native" if native.exchanges else "python"
        dtype = np.dtype(A_local.dtype)
        super().__init__(dtype, (m, m))
        if native.exchanges:
            self._operator = Operator(("distributed", native), (m, m), dtype)
        else:
            self._operator = Operator(("callable", self._exchanged_product), (m, m), dtype)
            self._plan = plan

    def _exchanged_product(self, u: NDArray[Any]) -> NDArray[Any]:
        """A·u with the ghost values exchanged by mpi4py (the fallback)."""
        from mpi4py import MPI

        u = np.ascontiguousarray(u)
        send = self._native.pack(u)
        ghosts = np.empty(self.ghosts, dtype=u.dtype)
        plan = self._plan
        requests = []
        for ranks, offsets, buffer, post in ((plan["receive_ranks"], plan["receive_offsets"], ghosts, self._comm.Irecv),
                                             (plan["send_ranks"], plan["send_offsets"], send, self._comm.Isend)):
            for r, a, b in zip(ranks.tolist(), offsets[:-1].tolist(), offsets[1:].tolist()):
                requests.append(post([buffer[a:b].view(np.float64), MPI.DOUBLE], r, _TAG))
        MPI.Request.Waitall(requests)
        return np.asarray(self._native.multiply(u, ghosts))

    def _matvec(self, v: NDArray[Any]) -> NDArray[Any]:
        v = np.asarray(v).ravel()
        kind = np.result_type(self.dtype, v.dtype)
        u = np.ascontiguousarray(v, dtype="D" if kind.kind == "c" else "d")
        error: BaseException | None = None
        out = np.zeros_like(u)
        try:
            if self.exchange == "native":
                self._native.apply(u, out)
            else:
                out = self._exchanged_product(u)
        except Exception as e:
            error = e
        message = self._native.take_failure()
        if error is None and message is not None:
            error = RuntimeError(f"{_WHAT}: {message}")
        self._ranks.agree(error, f"{_WHAT}.matvec")
        return np.asarray(out, dtype=kind if kind.char in "fdFD" else u.dtype)
