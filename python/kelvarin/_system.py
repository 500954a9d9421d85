"""Turning the arguments of a solver into what the native solvers take.

``A`` and ``M`` may be anything SciPy's iterative solvers accept (a dense
array, a sparse matrix or array, a ``LinearOperator``) or any callable
``A(v) -> A @ v``. Dense arrays and sparse matrices become native operators,
applied without Python; a ``LinearOperator`` that only wraps a matrix is
unwrapped; anything else is called through Python. Shapes, dtypes and the
messages for bad ones follow ``scipy.sparse.linalg``'s ``make_system``.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np

# the dtype of the arithmetic for a pair of array type codes (SciPy's rule)
_COERCE = {
    ("f", "f"): "f", ("f", "d"): "d", ("f", "F"): "F", ("f", "D"): "D",
    ("d", "f"): "d", ("d", "d"): "d", ("d", "F"): "D", ("d", "D"): "D",
    ("F", "f"): "F", ("F", "d"): "D", ("F", "F"): "F", ("F", "D"): "D",
    ("D", "f"): "D", ("D", "d"): "D", ("D", "F"): "D", ("D", "D"): "D",
}


def coerce(x: str, y: str) -> str:
    if x not in "fdFD":
        x = "d"
    if y not in "fdFD":
        y = "d"
    return _COERCE[x, y]


def _native_char(char: str) -> str:
    """The type code of the native arithmetic: float64 or complex128."""
    return "D" if char in "FD" else "d"


@dataclasses.dataclass
class Operator:
    """One operator of a solve: the tuple that describes it to the native layer, its shape
    (None for a plain callable) and its dtype (None when unknown)."""

    native: tuple[Any, ...]
    shape: tuple[int, ...] | None
    dtype: np.dtype[Any] | None

    @property
    def is_callable(self) -> bool:
        return bool(self.native[0] == "callable")


def _is_sparse(obj: Any) -> bool:
    try:
        import scipy.sparse
    except ImportError:
        return False
    return bool(scipy.sparse.issparse(obj))


def _is_linear_operator(obj: Any) -> bool:
    try:
        from scipy.sparse.linalg import LinearOperator
    except ImportError:
        return False
    return isinstance(obj, LinearOperator)


def _native_values(values: np.ndarray) -> np.ndarray:
    """The matrix elements as float64 or complex128, the native arithmetic."""
    if values.dtype.char in "dD":
        return values
    return values.astype("D" if values.dtype.kind == "c" else "d")


def _dense(a: np.ndarray) -> Operator:
    a = np.asarray(a)
    # the operator's dtype is the user's: a float32 matrix gives float32 results
    return Operator(("dense", np.ascontiguousarray(_native_values(a))), a.shape, a.dtype)


def _csr(a: Any) -> Operator:
    csr = a.tocsr()
    indices, indptr = csr.indices, csr.indptr
    if indices.dtype != indptr.dtype or indices.dtype not in (np.int32, np.int64):
        indices, indptr = indices.astype(np.int64), indptr.astype(np.int64)
    native = ("csr", np.ascontiguousarray(_native_values(csr.data)), np.ascontiguousarray(indices),
            np.ascontiguousarray(indptr))
    return Operator(native, csr.shape, csr.dtype)


def as_operator(obj: Any, name: str, role: str) -> Operator:
    """The operator for A (role "A") or M (role "M") of solver `name`."""
    if isinstance(obj, (np.ndarray, np.matrix)):
        if obj.ndim != 2:
            raise ValueError(f"{obj.ndim}-dimensional `{role}` is unsupported, expected 2-D.")
        return _dense(obj)
    if _is_sparse(obj):
        if obj.ndim != 2:
            raise ValueError(f"{obj.ndim}-dimensional `{role}` is unsupported, expected 2-D.")
        return _csr(obj)
    if _is_linear_operator(obj):
        shape = tuple(obj.shape)
        if len(shape) != 2:
            raise ValueError(f"{len(shape)}-dimensional `{role}` is unsupported, expected 2-D.")
        inner = getattr(obj, "A", None)  # a LinearOperator that only wraps a matrix
        if type(obj).__name__ == "MatrixLinearOperator" and (isinstance(inner, np.ndarray) or _is_sparse(inner)):
            return as_operator(inner, name, role)
        if type(obj).__name__ == "IdentityOperator":
            return Operator(("identity",), shape, obj.dtype)
        return Operator(("callable", obj.matvec), shape, obj.dtype)
    if hasattr(obj, "shape") and hasattr(obj, "matvec"):
        # a duck-typed linear operator
        shape = tuple(obj.shape)
        if len(shape) != 2:
            raise ValueError(f"{len(shape)}-dimensional `{role}` is unsupported, expected 2-D.")
        return Operator(("callable", obj.matvec), shape, getattr(obj, "dtype", None))
    if callable(obj):
        return Operator(("callable", obj), None, None)
    raise TypeError(
        f"kelvarin.{name}: {role} must be a NumPy array, a SciPy sparse matrix or array, a "
        f"scipy.sparse.linalg.LinearOperator, or a callable {role}(v) returning {role} @ v; "
        f"got {type(obj).__name__}")


def apply(op: Operator, v: np.ndarray) -> np.ndarray:
    """op·v, through the native operator code."""
    from . import _core

    return _core.apply(op.native, v)


@dataclasses.dataclass
class System:
    """A checked linear system in native arithmetic."""

    A: Operator
    M: Operator
    b: np.ndarray      # 1-D, float64 or complex128
    x0: np.ndarray     # 1-D, the same dtype, a copy owned by the solve
    out_dtype: np.dtype[Any]  # the dtype of the returned x (float32 in, float32 out)
    preconditioned: bool

    @property
    def n(self) -> int:
        return self.b.size


def make_system(A: Any, M: Any, x0: Any, b: Any, name: str) -> System:
    """SciPy's make_system: shapes, dtypes and the initial guess."""
    op = as_operator(A, name, "A")
    if op.shape is not None and op.shape[0] != op.shape[1]:
        raise ValueError(f"expected square matrix, but got shape={(op.shape,)}")
    b = np.asanyarray(b)
    N = op.shape[0] if op.shape is not None else (b.shape[0] if b.ndim >= 1 else 1)
    shape_text = op.shape if op.shape is not None else (N, N)
    if not (b.shape == (N, 1) or b.shape == (N,)):
        raise ValueError(f"shapes of A {shape_text} and b {b.shape} are incompatible")
    if b.dtype.char not in "fdFD":
        b = b.astype("d")

    if M is None:
        psolve = getattr(A, "psolve", None)
        pre = Operator(("callable", psolve), None, None) if callable(psolve) else Operator(("identity",), None, None)
    else:
        pre = as_operator(M, name, "M")
        if pre.shape is not None and op.shape is not None and pre.shape != op.shape:
            raise ValueError("matrix and preconditioner have different shapes")
        if pre.shape is not None and pre.shape != (N, N):
            raise ValueError("matrix and preconditioner have different shapes")

    # the arithmetic: A's dtype (when known) with b's, and M's and x0's so
    # that nothing complex is cast to real
    xtype = coerce(op.dtype.char if op.dtype is not None else b.dtype.char, b.dtype.char)
    if pre.dtype is not None:
        xtype = coerce(xtype, pre.dtype.char)
    if x0 is not None and not isinstance(x0, str):
        x0_arr = np.asarray(x0)
        if x0_arr.dtype.kind == "c":
            xtype = coerce(xtype, "F" if x0_arr.dtype.char == "F" else "D")
    native = np.dtype(_native_char(xtype))
    bb = np.ascontiguousarray(np.asarray(b, dtype=native).ravel())

    if x0 is None:
        x = np.zeros(N, dtype=native)
    elif isinstance(x0, str):
        if x0 != "Mb":
            raise ValueError(f"x0 must be an array, None or 'Mb', not {x0!r}")
        x = np.asarray(apply(pre, bb.copy()), dtype=native)
    else:
        x = np.array(x0, dtype=native)
        if not (x.shape == (N, 1) or x.shape == (N,)):
            raise ValueError(f"shapes of A {shape_text} and x0 {x.shape} are incompatible")
        x = np.ascontiguousarray(x.ravel())
    return System(op, pre, bb, x, np.dtype(xtype), pre.native[0] != "identity")


def get_atol(name: str, b_norm: float, atol: Any, rtol: Any) -> float:
    """The absolute tolerance of the test ‖b − A·x‖ ≤ max(rtol·‖b‖, atol)."""
    if isinstance(atol, str) or atol is None or atol < 0:
        raise ValueError(f"'kelvarin.{name}' called with invalid `atol`={atol}; "
                         "if set, `atol` must be a real, non-negative number.")
    return max(float(atol), float(rtol) * float(b_norm))
