"""A matrix made native once, for many solves: :class:`NativeOperator`."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.sparse.linalg import LinearOperator

from .. import _core
from .._system import Operator, _csr, _dense, _is_sparse
from ..distributed._collectives import check_comm
from ..distributed._operator import DistributedOperator


class NativeOperator(LinearOperator):  # type: ignore[misc]
    """A dense or sparse matrix checked and converted once, for many solves.

    Every solve given a matrix converts it (a sparse matrix to CSR with
    float64 or complex128 values) and checks and copies its index structure;
    a ``NativeOperator`` does that once, so that repeated solves with the
    same matrix (a time loop, a Newton iteration with a fixed preconditioner)
    pay nothing for it. It is also a SciPy ``LinearOperator``, applied by the
    same native code as the solves, so it can be handed to SciPy as well.

    Parameters
    ----------
    A : ndarray or sparse matrix or sparse array, shape (n, n)
        The matrix. A sparse matrix of any format is converted to CSR.

    Attributes
    ----------
    shape : tuple of int
        The shape of `A`.
    dtype : numpy.dtype
        The dtype of `A` (its products are computed in float64 or
        complex128).

    Raises
    ------
    TypeError
        If `A` is neither a NumPy array nor a SciPy sparse matrix or array.
    ValueError
        If `A` is not 2-D, or its CSR structure is invalid (a column index
        outside ``[0, n)``, decreasing row pointers).

    Notes
    -----
    The operator owns a copy of the CSR index structure (32-bit column
    indices, and 32-bit row pointers unless more than 2**31 - 1 elements are
    stored: 4 bytes per stored element and 4 or 8 per row), so later changes
    to ``A.indices`` or ``A.indptr`` have no effect on it. The values are read
    in place when they are already float64 or complex128 and C-contiguous:
    writing new values into ``A.data`` changes the operator's products (a
    float32 matrix is converted, and then not). A dense matrix is read in
    place in the same way. Unlike SciPy's ``aslinearoperator``, the product
    does not call back into Python, and a solve with this operator runs
    without the interpreter lock.

    A sparse operator also keeps the working storage (the Krylov basis) of
    its last solve when that is larger than the 64 MiB a thread keeps
    between solves, so that the next solve with it allocates nothing: about
    170 MB after GMRES(20) at n = 10**6. The memory goes with the operator.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(50, 50), format="csr")
    >>> op = kelvarin.NativeOperator(A)
    >>> op.shape
    (50, 50)
    >>> for k in range(3):   # the matrix is checked and converted only once
    ...     b = np.full(50, float(k + 1))
    ...     r = kelvarin.solve(op, b, rtol=1e-10)
    ...     assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)
    >>> bool(np.allclose(op @ np.ones(50), A @ np.ones(50)))
    True
    """

    def __init__(self, A: Any) -> None:
        if isinstance(A, (np.ndarray, np.matrix)) or _is_sparse(A):
            if A.ndim != 2:
                raise ValueError(f"{A.ndim}-dimensional `A` is unsupported, expected 2-D.")
        else:
            raise TypeError("kelvarin.NativeOperator: A must be a NumPy array or a SciPy sparse matrix or array, "
                            f"got {type(A).__name__}")
        op = _csr(A) if _is_sparse(A) else _dense(A)
        if op.native[0] == "csr":
            op = Operator(("prepared", _core.PreparedCsr(op.native, op.native[3].size - 1)), op.shape, op.dtype)
        super().__init__(op.dtype, op.shape)
        self._operator = op
        self._adjoint_of = A

    def _matvec(self, v: NDArray[Any]) -> NDArray[Any]:
        v = np.asarray(v).ravel()
        kind = np.result_type(self.dtype, v.dtype)
        native = "D" if kind.kind == "c" else "d"
        out = _core.apply(self._operator.native, np.ascontiguousarray(v, dtype=native))
        return np.asarray(out, dtype=kind if kind.char in "fdFD" else native)

    def _rmatvec(self, v: NDArray[Any]) -> NDArray[Any]:
        return np.asarray(self._adjoint_of.conj().T @ v)


def aslinearoperator(A: Any, comm: Any = None) -> Any:
    """``A`` as a :class:`NativeOperator`: checked and converted once.

    Parameters
    ----------
    A : ndarray or sparse matrix or sparse array, or NativeOperator
        The matrix (a ``NativeOperator`` is returned as it is). With `comm`:
        this rank's rows of a matrix split between the ranks.
    comm : mpi4py.MPI.Comm, optional
        Makes a :class:`~kelvarin.DistributedOperator` of each rank's rows (a
        collective: every rank must call it).

    Returns
    -------
    NativeOperator or DistributedOperator
        The operator, also a SciPy ``LinearOperator``.

    Raises
    ------
    TypeError
        If `A` is not a NumPy array or a SciPy sparse matrix or array.
    ValueError
        If `A` is not 2-D or its CSR structure is invalid. With `comm`, the
        errors of :class:`~kelvarin.DistributedOperator`, raised on every rank.

    Notes
    -----
    SciPy's ``scipy.sparse.linalg.aslinearoperator`` also accepts callables
    and other operators; this one takes only matrices, the operands a native
    product can apply.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> op = kelvarin.aslinearoperator(np.diag([1.0, 2.0, 4.0]))
    >>> op.matvec(np.ones(3))
    array([1., 2., 4.])
    """
    if comm is not None:
        check_comm(comm)
        return DistributedOperator(A, comm)
    if isinstance(A, NativeOperator):
        return A
    return NativeOperator(A)
