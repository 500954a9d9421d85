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
import math
import numbers
import operator
import os
from typing import Any

import numpy as np

from . import _core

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


# NumPy's dtypes of the four type codes, made once (np.dtype() costs a call)
_DTYPES = {char: np.dtype(char) for char in "fdFD"}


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


def _index_array(a: Any, fmt: str, what: str) -> np.ndarray:
    values = np.asarray(a)
    if values.ndim != 1:
        raise ValueError(f"{fmt}: {what} should be 1-D, not of shape {values.shape}")
    if values.dtype.kind not in "iu":
        raise ValueError(f"{fmt}: {what} array has non-integer dtype ({values.dtype.name})")
    return values


def _within(values: np.ndarray, bound: int, fmt: str, what: str) -> None:
    """Every index in [0, bound), in SciPy's words."""
    if values.size:
        if int(values.max()) >= bound:
            raise ValueError(f"{fmt}: {what} must be < {bound}, not {int(values.max())}")
        if int(values.min()) < 0:
            raise ValueError(f"{fmt}: {what} must be >= 0, not {int(values.min())}")


def _compressed(fmt: str, indptr: Any, indices: Any, stored: int, major: int, minor: int) -> None:
    """The row (column) pointers and indices of a CSR, CSC or BSR matrix."""
    ptr = _index_array(indptr, fmt, "indptr")
    idx = _index_array(indices, fmt, "indices")
    if ptr.size != major + 1:
        raise ValueError(f"{fmt}: index pointer size {ptr.size} should be {major + 1}")
    if ptr[0] != 0:
        raise ValueError(f"{fmt}: index pointer should start with 0, not {int(ptr[0])}")
    if major:
        down = ptr[1:] < ptr[:-1]
        if down.any():
            where = int(np.flatnonzero(down)[0])
            raise ValueError(f"{fmt}: indptr must be a non-decreasing sequence "
                             f"(indptr[{where + 1}] = {int(ptr[where + 1])} < indptr[{where}] = {int(ptr[where])})")
    end = int(ptr[-1])
    if end > idx.size or end > stored:
        raise ValueError(f"{fmt}: Last value of index pointer ({end}) should be less than the size of "
                         f"index and data arrays ({idx.size} and {stored})")
    _within(idx[:end], minor, fmt, "indices")


def check_sparse(a: Any) -> Any:
    """`a`, a SciPy sparse matrix or array, with the structure of its arrays
    checked before anything (SciPy's sparsetools included) reads through
    it: SciPy's constructors check only sizes, so row pointers that
    decrease or reach past the stored elements, or indices outside the
    shape, would crash a conversion or a kernel. A ValueError names the
    fault. LIL and DOK matrices, plain Python structures, are converted to
    CSR first and the CSR checked."""
    if a.ndim != 2:
        return a
    fmt = a.format
    name = fmt.upper() + " matrix"
    m, n = shape = a.shape
    if fmt in ("lil", "dok"):
        a = a.tocsr()
        fmt, name = "csr", "CSR matrix (converted)"
    if fmt in ("csr", "csc"):
        major, minor = (m, n) if fmt == "csr" else (n, m)
        _compressed(name, a.indptr, a.indices, a.data.size, major, minor)
    elif fmt == "bsr":
        r, c = (int(s) for s in a.blocksize)
        data = np.asarray(a.data)
        if r < 1 or c < 1 or m % r or n % c:
            raise ValueError(f"{name}: blocksize {(r, c)} does not divide the shape {shape}")
        if data.ndim != 3 or data.shape[1:] != (r, c):
            raise ValueError(f"{name}: data should be of shape (blocks, {r}, {c}), not {data.shape}")
        _compressed(name, a.indptr, a.indices, data.shape[0], m // r, n // c)
    elif fmt == "coo":
        stored = np.asarray(a.data).size
        for what, coords, bound in (("row", a.row, m), ("col", a.col, n)):
            values = _index_array(coords, name, what)
            if values.size != stored:
                raise ValueError(f"{name}: {what} and data should have the same size ({values.size} and {stored})")
            _within(values, bound, name, f"{what} index")
    elif fmt == "dia":
        offsets = _index_array(a.offsets, name, "offsets")
        data = np.asarray(a.data)
        if data.ndim != 2 or data.shape[0] != offsets.size:
            raise ValueError(f"{name}: data should be of shape ({offsets.size}, length), not {data.shape}")
    return a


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
    csr = check_sparse(a).tocsr()
    indices, indptr = csr.indices, csr.indptr
    if indices.dtype != indptr.dtype or indices.dtype not in (np.int32, np.int64):
        indices, indptr = indices.astype(np.int64), indptr.astype(np.int64)
    native = ("csr", np.ascontiguousarray(_native_values(csr.data)), np.ascontiguousarray(indices),
            np.ascontiguousarray(indptr))
    return Operator(native, csr.shape, csr.dtype)


def as_operator(obj: Any, name: str, role: str) -> Operator:
    """The operator for A (role "A") or M (role "M") of solver `name`."""
    # a kelvarin.NativeOperator was made native and checked once: first, and
    # nothing more to look at
    native = getattr(obj, "_operator", None)
    if isinstance(native, Operator):
        return native
    if isinstance(obj, (np.ndarray, np.matrix)):
        if obj.ndim != 2:
            raise ValueError(f"{obj.ndim}-dimensional `{role}` is unsupported, expected 2-D.")
        return _dense(obj)
    if _is_sparse(obj):
        if obj.ndim != 2:
            raise ValueError(f"{obj.ndim}-dimensional `{role}` is unsupported, expected 2-D.")
        return _csr(obj)
    native = getattr(obj, "_kelvarin_native", None)  # a kelvarin.preconditioners object
    if native is not None:
        return Operator(native, tuple(obj.shape), obj.dtype)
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


_IDENTITY = Operator(("identity",), None, None)


def make_system(A: Any, M: Any, x0: Any, b: Any, name: str) -> System:
    """SciPy's make_system: shapes, dtypes and the initial guess."""
    # a repeated solve's usual case, without the conversions below (which
    # would change nothing): a real native operator, a real contiguous b, no
    # M, x0 or psolve
    if M is None and x0 is None and type(b) is np.ndarray and b.dtype.char == "d" and b.ndim == 1 \
            and b.flags.c_contiguous:
        op = getattr(A, "_operator", None)
        if isinstance(op, Operator) and op.dtype is not None and op.dtype.char == "d" \
                and op.shape == (b.size, b.size) and getattr(A, "psolve", None) is None:
            return System(op, _IDENTITY, b, np.zeros(b.size), _DTYPES["d"], False)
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
        if pre.shape is not None and pre.shape != (N, N):
            raise ValueError(f"matrix and preconditioner have different shapes: A {shape_text}, M {pre.shape}")

    # x's dtype: A's (when known) with b's, as SciPy's make_system; a complex
    # M or x0 makes it complex (of that precision), so that nothing complex
    # is cast to real, but M's precision does not change it, as in SciPy
    xtype = coerce(op.dtype.char if op.dtype is not None else b.dtype.char, b.dtype.char)
    if pre.dtype is not None and pre.dtype.kind == "c":
        xtype = coerce(xtype, "F")
    if x0 is not None and not isinstance(x0, str):
        x0_arr = np.asarray(x0)
        if x0_arr.dtype.kind == "c":
            xtype = coerce(xtype, "F" if x0_arr.dtype.char == "F" else "D")
    native = _DTYPES[_native_char(xtype)]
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
    return System(op, pre, bb, x, _DTYPES[xtype], pre.native[0] != "identity")


# A plain sum of squares is trusted from here up to its overflow: every
# square it lost to underflow is below 2**-1074, so n of them change a sum of
# at least 2**-960 by less than n·2**-114, far below one rounding.
TRUSTED_NORM = 2.0**-480


def _squares(v: np.ndarray) -> float:
    """Σ|vᵢ|², summed as np.linalg.norm sums it (its own dot products, without
    its dispatch), so that one process's norm is bitwise NumPy's."""
    v = v.ravel(order="K")
    if v.dtype.char == "d":
        # vdot is the same dot product without the floating-point checks
        # (an overflow is handled by the caller, not reported as a warning)
        return float(np.vdot(v, v))
    with np.errstate(over="ignore", invalid="ignore"):
        if v.dtype.kind == "c":
            re, im = v.real, v.imag
            return float(re.dot(re) + im.dot(im))
        return float(v.dot(v))


def norm2(v: np.ndarray, ranks: Any = None) -> float:
    """‖v‖₂ over the whole floating-point range: NumPy's norm wherever its sum
    of squares neither overflows nor underflows (so bitwise the same there),
    else the norm of v scaled by its largest modulus. inf when v holds an inf,
    NaN when it holds a NaN.

    With `ranks` (a distributed.Ranks), v is this rank's slice and the norm
    is of the whole vector: every rank gets the same value and takes the
    same branch, the sums and the maximum being over all ranks."""
    squares = _squares(v)
    plain = math.sqrt(squares if ranks is None else ranks.total(squares))
    if TRUSTED_NORM <= plain < math.inf:
        return plain
    big = float(np.max(np.abs(v), initial=0.0))  # NaN when v holds one
    if ranks is not None:
        big = ranks.largest(big)
    if big == 0.0 or not math.isfinite(big):
        return big
    squares = _squares(v / big)
    return big * math.sqrt(squares if ranks is None else ranks.total(squares))


def available_processors() -> int:
    """The processors this process may run on (its affinity mask where the
    system has one)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _prefix(name: str) -> str:
    return f"kelvarin.{name}: " if name else ""


def integer(name: str, what: str, value: Any, least: int, most: int | None = None, *,
            bools: bool = False) -> int:
    """An integer argument of function `name` (no prefix for ""): a
    TypeError for anything that is not one (a float or a str, as SciPy's
    solvers refuse them, and a bool unless `bools`), a ValueError outside
    [least, most]."""
    if type(value) is int:
        number = value
    else:
        if not bools and isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{_prefix(name)}`{what}` must be an integer, not a bool")
        try:
            number = operator.index(value)
        except TypeError:
            raise TypeError(f"{_prefix(name)}`{what}` must be an integer: '{type(value).__name__}' "
                            "object cannot be interpreted as an integer") from None
    if number < least:
        kind = "positive" if least == 1 else "non-negative" if least == 0 else f"at least {least}"
        raise ValueError(f"{_prefix(name)}{what} must be {kind}, not {number}")
    if most is not None and number > most:
        raise ValueError(f"{_prefix(name)}{what} must be at most {most}, not {number}")
    return number


def real_value(name: str, what: str, value: Any) -> float:
    """float(value) for a real number; a TypeError for anything else (a
    str, a complex, None)."""
    number = _real(value)
    if number is None and not isinstance(value, (str, bytes, complex, np.complexfloating)):
        try:  # a Decimal, or anything else that SciPy's float arithmetic takes
            number = float(value)
        except (TypeError, ValueError):
            pass
    if number is None:
        raise TypeError(f"{_prefix(name)}`{what}` must be a real number, not {type(value).__name__}")
    return number


def real(name: str, what: str, value: Any, *, least: float | None = None, above: float | None = None,
         finite: bool = True) -> float:
    """A real argument of function `name`: a TypeError for anything that is
    not a real number, a ValueError for NaN, for an infinity unless not
    `finite`, and below `least` or not above `above`."""
    number = real_value(name, what, value)
    if above is not None:
        bound = "positive" if above == 0 else f"above {above}"
    elif least is not None:
        bound = "non-negative" if least == 0 else f"at least {least}"
    else:
        bound = "real"
    wanted = f"a {'finite ' if finite else ''}{bound} number"
    if (math.isnan(number) or (finite and math.isinf(number)) or (least is not None and not number >= least)
            or (above is not None and not number > above)):
        raise ValueError(f"{_prefix(name)}{what} must be {wanted}, not {value!r}")
    return number


def threads_of(name: str, threads: Any) -> int:
    """The team a solve asks for: 0 (sized from the work) for None, else a
    positive integer capped at the available processors."""
    if threads is None:
        return 0
    number = integer(name, "threads", threads, 1)
    # one thread is always available: no need to read the affinity mask
    return 1 if number == 1 else min(number, available_processors())


def _real(value: Any) -> float | None:
    """value as a float when it is a real number (Python's, NumPy's or a 0-d
    real array), else None."""
    if type(value) is float:
        return value
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf":
        return float(value)
    return None


def tolerances(name: str, rtol: Any, atol: Any) -> tuple[float, float]:
    """rtol and atol as floats. As SciPy's: atol None or 'legacy' or below 0
    is a ValueError, and a value that is not a real number (a str, a complex)
    a TypeError; rtol below 0 or NaN, and atol NaN, are ValueErrors too."""
    def invalid(what: str, value: Any) -> str:
        return (f"'kelvarin.{name}' called with invalid `{what}`={value}; "
                f"if set, `{what}` must be a real, non-negative number.")

    if type(rtol) is float and type(atol) is float and rtol >= 0.0 and atol >= 0.0:
        return rtol, atol
    if atol is None or (isinstance(atol, str) and atol == "legacy"):
        raise ValueError(invalid("atol", atol))
    checked = []
    for what, value in (("rtol", rtol), ("atol", atol)):
        number = _real(value)
        if number is None:
            raise TypeError(f"'kelvarin.{name}' called with invalid `{what}`={value!r}; "
                            f"`{what}` must be a real number, not {type(value).__name__}")
        if not number >= 0.0:
            raise ValueError(invalid(what, value))
        checked.append(number)
    return checked[0], checked[1]


def get_atol(b_norm: float, atol: float, rtol: float) -> float:
    """The absolute tolerance of the test ‖b − A·x‖ ≤ max(rtol·‖b‖, atol),
    from checked tolerances and a ‖b‖ that neither overflowed nor underflowed."""
    return max(atol, rtol * b_norm)
