"""The preconditioner object every builder returns, and the set-up steps they
share: checking and copying the matrix, timing, and each rank's diagonal
block for comm=."""

from __future__ import annotations

import time
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray
from scipy.sparse.linalg import LinearOperator

from .._system import check_sparse
from ..distributed._ranks import Distributed, agree
from ._amg_levels import csr_description

#: pivots smaller than this times their row's largest element are replaced (ilu, ilut)
DEFAULT_TINY = 1e-8


class Preconditioner(LinearOperator):  # type: ignore[misc]  # SciPy has no type information
    """A preconditioner M: ``M @ v`` (``matvec``) is M⁻¹v, applied natively.

    Made by :func:`jacobi`, :func:`block_jacobi`, :func:`sor`, :func:`ilu`,
    :func:`ilut`, :func:`chebyshev`, :func:`gmres_polynomial` or :func:`amg`;
    pass it as ``M`` to kelvarin's solvers (native application) or SciPy's
    (a LinearOperator).

    Parameters
    ----------
    native : object
        The native preconditioner (of ``kelvarin._core``).
    kind : str
        The function that made it.
    n : int
        The order of the matrix it was built from.
    dtype : dtype
        The dtype it reports (its matrix's).
    setup_time : float
        Seconds its set-up took.
    info : dict, optional
        What the set-up found.
    releases_lock : bool, default True
        Whether applications run without the interpreter lock.

    Attributes
    ----------
    shape : tuple of int
        ``(n, n)``.
    dtype : numpy.dtype
        Its matrix's: float32, float64, complex64 or complex128 (float64 for
        an integer or boolean matrix), so that a solve with it returns x in
        the dtype SciPy's solvers would. Set-up and applications run in
        float64 or complex128 whatever the dtype.
    kind : str
        The function that made it (``"ilu"``, ``"amg"``, ...).
    setup_time : float
        Seconds spent building it (pyamg's set-up included for ``amg``);
        ``kelvarin.solve`` reports it as ``SolveResult.setup_time``.
    releases_lock : bool
        True when applications run without the interpreter lock (False for a
        polynomial of a Python callable, which calls back into Python).
    info : dict
        What the set-up found, by kind: ``replaced_pivots`` and ``nnz`` (ilu,
        ilut), ``bounds`` (chebyshev), ``roots`` (gmres_polynomial),
        ``levels`` and ``hierarchy`` (the pyamg MultilevelSolver, amg).

    Notes
    -----
    Made by the functions of :mod:`kelvarin.preconditioners`, not by hand.
    Only ``matvec`` is defined: M⁻ᴴ (``rmatvec``) is not, unlike the
    LinearOperators SciPy builds from matrices.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> from kelvarin import preconditioners
    >>> A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(50, 50))
    >>> M = preconditioners.jacobi(A)
    >>> M.shape, M.kind
    ((50, 50), 'jacobi')
    >>> bool(np.allclose(M @ np.ones(50), 1 / 2.5))
    True
    """

    def __init__(self, native: Any, kind: str, n: int, dtype: Any, setup_time: float,
                 info: dict[str, Any] | None = None, releases_lock: bool = True) -> None:
        super().__init__(dtype=np.dtype(dtype), shape=(n, n))
        self._native = native
        self.kind = kind
        self.setup_time = float(setup_time)
        self.releases_lock = releases_lock
        self.info = dict(info or {})

    @property
    def _kelvarin_native(self) -> tuple[Any, ...]:
        """How a kelvarin solve applies it: natively, or (a Python callable
        inside) as a callable that keeps the interpreter lock."""
        if self.releases_lock:
            return ("native", self._native)
        return ("callable", self._apply)

    def _apply(self, v: NDArray[Any]) -> NDArray[Any]:
        y: NDArray[Any] = self._native.apply(np.asarray(v).ravel())
        return y

    def _matvec(self, x: NDArray[Any]) -> NDArray[Any]:
        y = self._apply(x)
        # in the dtype of M·x for a matrix M of this dtype, as SciPy's operators
        kind = np.result_type(self.dtype, np.asarray(x).dtype)
        if kind.char in "fF" and y.dtype != kind:
            y = y.astype(kind)
        return y.reshape(x.shape) if np.ndim(x) == 2 else y

    def __repr__(self) -> str:
        return f"<{self.shape[0]}x{self.shape[1]} kelvarin {self.kind} preconditioner, dtype={self.dtype}>"


# --- set-up helpers -------------------------------------------------------------------


def _matrix_dtype(A: Any, name: str) -> np.dtype[Any]:
    kind = np.dtype(A.dtype).kind
    if kind not in "biufc":
        raise TypeError(f"kelvarin.preconditioners.{name}: A has dtype {A.dtype}, expected a numeric one")
    return np.dtype(np.complex128 if kind == "c" else np.float64)


def _not_an_operator(A: Any, name: str) -> None:
    """A TypeError for an operator given where the elements of a matrix are needed."""
    if isinstance(A, LinearOperator) or (callable(A) and not hasattr(A, "__array__")):
        kind = "a LinearOperator" if isinstance(A, LinearOperator) else f"a callable ({type(A).__name__})"
        raise TypeError(f"kelvarin.preconditioners.{name} needs the matrix itself (a SciPy sparse matrix "
                        f"or array, or a 2-D ndarray), not {kind}: it is built from the matrix's "
                        "elements; for an operator known only by its products use chebyshev or "
                        "gmres_polynomial")


def _reported_dtype(dtype: Any) -> np.dtype[Any]:
    """The dtype a preconditioner reports: its matrix's (float32 and
    complex64 included, as SciPy's operators report theirs, so that a solve
    returns x in the dtype SciPy's would), float64 or complex128 for any
    other (an integer matrix has no integer inverse)."""
    given: np.dtype[Any] = np.dtype(dtype)
    if given.char in "fdFD":
        return given
    return np.dtype(np.complex128 if given.kind == "c" else np.float64)


def _square(A: Any, name: str) -> Any:
    """A as a SciPy sparse matrix or array, or a 2-D NumPy array, checked square."""
    _not_an_operator(A, name)
    if not sp.issparse(A):
        A = np.asarray(A)
        if A.ndim != 2:
            raise ValueError(f"kelvarin.preconditioners.{name}: A must be 2-D, not {A.ndim}-D")
    elif A.ndim == 2:
        A = _structure(A, name)
    if A.shape[0] != A.shape[1]:
        raise ValueError(f"kelvarin.preconditioners.{name}: A must be square, not of shape {A.shape}")
    return A


def _structure(A: Any, name: str) -> Any:
    """A sparse A whose arrays are checked before SciPy converts or sorts it."""
    try:
        return check_sparse(A)
    except ValueError as e:
        raise ValueError(f"kelvarin.preconditioners.{name}: A is malformed: {e}") from None


def _csr(A: Any, name: str) -> tuple[tuple[Any, ...], np.dtype[Any]]:
    """A as a sorted CSR description with float64 or complex128 values,
    checked finite, and the dtype the preconditioner reports."""
    A = _square(A, name)
    description = csr_description(A, _matrix_dtype(A, name))
    if not np.all(np.isfinite(description[0])):
        raise ValueError(f"kelvarin.preconditioners.{name}: A has non-finite elements")
    return description, _reported_dtype(A.dtype)


def _diagonal_block(A: Any, name: str, rank: int, offsets: list[int]) -> Any:
    """The columns of this rank's own unknowns of its rows `A` (global column
    indices): the block that additive Schwarz without overlap inverts."""
    first, last = offsets[rank], offsets[rank + 1]
    if last - first != A.shape[0]:
        raise ValueError(f"kelvarin.preconditioners.{name}: rank {rank} has {A.shape[0]} rows, "
                         f"its range [{first}, {last}) of the offsets {last - first}")
    if A.shape[1] != offsets[-1]:
        raise ValueError(f"kelvarin.preconditioners.{name}: the local rows have {A.shape[1]} columns, "
                         f"the global system {offsets[-1]}")
    return sp.csr_array(A)[:, first:last] if sp.issparse(A) else np.asarray(A)[:, first:last]


def _setting(value: Any) -> Any:
    """A parameter as the ranks compare it: its value, or for an array or
    another object (a near-nullspace B holds each rank's own rows) its type."""
    if value is None or isinstance(value, (str, bool, int, float, complex)):
        return value
    if isinstance(value, (tuple, list)):
        return type(value)(_setting(v) for v in value)
    if isinstance(value, dict):
        return {k: _setting(v) for k, v in value.items()}
    return f"<{type(value).__name__}>"


def _timed(make: Callable[[Any], tuple[Any, str, int, Any, dict[str, Any]]],
           A: Any, name: str, comm: Any, offsets: Any,
           settings: dict[str, Any] | None = None) -> Preconditioner:
    """The Preconditioner of make(A), timed; with comm, of make(this rank's
    diagonal block), a failure on any rank raised on every rank, and the
    parameters (settings) checked the same on every rank first: a ValueError
    on every rank names the one that differs."""
    start = time.perf_counter()
    if comm is None:
        native, kind, n, dtype, info = make(A)
        return Preconditioner(native, kind, n, dtype, time.perf_counter() - start, info)
    _not_an_operator(A, name)
    if not sp.issparse(A):
        A = np.asarray(A)
    given = {key: _setting(value) for key, value in (settings or {}).items()}
    layout: Any = None
    error: BaseException | None = None
    try:
        layout = None if offsets is None else [int(o) for o in offsets]
    except Exception as e:
        error = e
    given["offsets"] = layout
    rows = agree(comm, f"kelvarin.preconditioners.{name}", error, given, A.shape[0] if A.ndim == 2 else 0)
    distributed = Distributed(comm, rows)
    if layout is None:
        layout = distributed.offsets
    built: tuple[Any, str, int, Any, dict[str, Any]] | None = None
    try:
        if A.ndim != 2:
            raise ValueError(f"kelvarin.preconditioners.{name}: A must be 2-D")
        if len(layout) != distributed.size + 1:
            raise ValueError(f"kelvarin.preconditioners.{name}: offsets needs {distributed.size + 1} entries")
        if sp.issparse(A):
            A = _structure(A, name)
        built = make(_diagonal_block(A, name, distributed.rank, layout))
    except Exception as e:
        error = e
    distributed.agree(error, f"kelvarin.preconditioners.{name}")
    assert built is not None
    native, kind, n, dtype, info = built
    info["offsets"] = layout
    return Preconditioner(native, kind, n, dtype, time.perf_counter() - start, info)
