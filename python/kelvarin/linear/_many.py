"""Many right-hand sides: :func:`kelvarin.solve` with b of shape (n, k).

The k systems run together natively (``kelvarin._core.solve_many``): every
round applies A to one vector of each system still running in one block
product, which reads a native matrix once for all of them. Each column is
the single solve of its system, to the bit: the same x, counts and reason as
``solve(A, b[:, c], x0[:, c])`` with the same settings.

With method "cg" the columns instead share one Krylov space (block CG,
``block_cg.h``): each step moves every running column along the search
directions of all of them, so a column takes fewer steps than its single
solve, and it leaves the block once its true residual meets its tolerance.
"""

from __future__ import annotations

import dataclasses
import time
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .. import _core
from .._system import apply, get_atol, make_system, norm2


@dataclasses.dataclass(frozen=True)
class ManySolveResult:
    """The result of :func:`kelvarin.solve` with several right-hand sides.

    Parameters
    ----------
    x : ndarray, shape (n, k)
        As the attribute.
    converged : ndarray of bool, shape (k,)
        As the attribute.
    reasons : tuple of str
        As the attribute.
    iterations : ndarray of int, shape (k,)
        As the attribute.
    cycles : ndarray of int, shape (k,)
        As the attribute.
    matvecs : ndarray of int, shape (k,)
        As the attribute.
    psolves : ndarray of int, shape (k,)
        As the attribute.
    residual : ndarray of float64, shape (k,)
        As the attribute.
    residual_norm : ndarray of float64, shape (k,)
        As the attribute.
    block_products : int
        As the attribute.
    time : float
        As the attribute.
    threads : int
        As the attribute.

    Attributes
    ----------
    x : ndarray, shape (n, k)
        The solutions, column c solving ``A @ x[:, c] = b[:, c]``, in the
        dtype of b and A.
    converged : ndarray of bool, shape (k,)
        Whether each column meets ``norm(b_c - A @ x_c) <= max(rtol*norm(b_c), atol)``.
    reasons : tuple of str
        Why each column ended, each one of :data:`kelvarin.Reason`.
    iterations : ndarray of int, shape (k,)
        Arnoldi steps of each column (with cg, the block steps it took part
        in).
    cycles : ndarray of int, shape (k,)
        Restart cycles of each column.
    matvecs : ndarray of int, shape (k,)
        Products of A with a vector of each column (with cg, one per block
        step it took part in, standing for its share of the block's
        directions, and one per true residual formed).
    psolves : ndarray of int, shape (k,)
        Applications of M for each column.
    residual : ndarray of float64, shape (k,)
        ``norm(b_c - A @ x_c) / norm(b_c)`` of each returned column (0 when
        ‖b_c‖ is 0).
    residual_norm : ndarray of float64, shape (k,)
        ``norm(b_c - A @ x_c)``.
    block_products : int
        Block products of A: each applied A to one vector of every column
        still running, reading a native matrix once.
    time : float
        Seconds in the solve.
    threads : int
        The team of the vector kernels.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(50, 50), format="csr")
    >>> B = np.ones((50, 3)); B[:, 2] = 0.0
    >>> r = kelvarin.solve(A, B, rtol=1e-10)
    >>> r.x.shape, r.reasons
    ((50, 3), ('converged', 'converged', 'converged'))
    >>> bool(np.all(np.linalg.norm(B - A @ r.x, axis=0) <= 1e-10 * np.linalg.norm(B, axis=0)))
    True
    >>> int(r.matvecs[2])
    0
    """

    x: NDArray[Any]
    converged: NDArray[np.bool_]
    reasons: tuple[str, ...]
    iterations: NDArray[np.int32]
    cycles: NDArray[np.int32]
    matvecs: NDArray[np.int32]
    psolves: NDArray[np.int32]
    residual: NDArray[np.float64]
    residual_norm: NDArray[np.float64]
    block_products: int
    time: float
    threads: int

    @property
    def all_converged(self) -> bool:
        """True when every column converged (``converged.all()``).

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> r = kelvarin.solve(np.diag([1.0, 2.0, 4.0]), np.ones((3, 2)), rtol=1e-10)
        >>> r.all_converged
        True
        """
        return bool(self.converged.all())


def is_many(b: Any) -> bool:
    """Is b a block of several right-hand sides, of shape (n, k) with k > 1?"""
    return np.ndim(b) == 2 and np.shape(b)[1] != 1


def _columns(a: Any, n: int, k: int, dtype: np.dtype[Any], what: str, shape_text: Any) -> NDArray[Any]:
    """a of shape (n, k) as k contiguous rows of the solve's dtype."""
    arr = np.asarray(a)
    if arr.shape != (n, k):
        raise ValueError(f"shapes of A {shape_text} and {what} {arr.shape} are incompatible")
    return np.ascontiguousarray(arr.T, dtype=dtype)


def run_many(A: Any, B: Any, x0: Any, *, method: str, side: str, rtol: float, atol: float, M: Any,
               restart: int, steps: int | None, max_cycles: int, threads: int,
               orthogonalization: str | None, verify: bool) -> ManySolveResult:
    """The k systems of B's columns, solved together (arguments checked by solve)."""
    start = time.perf_counter()
    B = np.asanyarray(B)
    if B.shape[1] == 0:
        raise ValueError("b has no columns: give at least one right-hand side")
    k = B.shape[1]
    # the operators, dtypes and shapes of the first column's system; x0 of
    # every column decides the dtype as a single x0 would
    from_M = isinstance(x0, str) and x0 == "Mb"
    if isinstance(x0, str) and not from_M:
        raise ValueError(f"x0 must be an array, None or 'Mb', not {x0!r}")
    x0_probe = None if x0 is None or from_M else np.asarray(x0)
    if x0_probe is not None and (x0_probe.ndim != 2 or x0_probe.shape != B.shape):
        raise ValueError(f"shapes of b {B.shape} and x0 {x0_probe.shape} are incompatible")
    try:
        system = make_system(A, M, None if x0_probe is None else x0_probe[:, 0], B[:, 0], "solve")
    except ValueError as e:
        # the block's shape, not its first column's
        raise ValueError(str(e).replace(f"and b {B[:, 0].shape}", f"and b {B.shape}")) from None
    n = system.n
    dtype = system.b.dtype
    shape_text = (n, n)
    rows = _columns(B, n, k, dtype, "b", shape_text)
    if not np.isfinite(rows).all():
        raise ValueError("RHS must contain only finite numbers")
    if from_M:
        X0 = np.ascontiguousarray([apply(system.M, row.copy()) for row in rows], dtype=dtype)
    elif x0_probe is None:
        X0 = np.zeros_like(rows)
    else:
        X0 = _columns(x0_probe, n, k, dtype, "x0", shape_text)
    b_norms = np.array([norm2(row) for row in rows])
    atols = np.array([get_atol(bn, atol, rtol) for bn in b_norms])
    max_steps = min(max(1000, 10 * n), 2**31 - 1) if steps is None else steps
    out = _core.solve_many(method, system.A.native, system.M.native, rows, X0, atols, side=side,
                           restart=restart, max_steps=max_steps, max_cycles=max_cycles, threads=threads,
                           orthogonalization=orthogonalization or "mgs", verify=verify)
    reasons = ["callback" if e == "stopped" else e for e in out["exit"]]
    residual_norm = np.array(out["residual_norm"], dtype=np.float64)
    x = out["x"]
    if system.out_dtype != dtype:
        # a column rounded to the output dtype is tested again: the rounding
        # alone may lose the tolerance
        rounded = x.astype(system.out_dtype)
        for c in range(k):
            back = rounded[c].astype(dtype)
            if np.array_equal(back, x[c]) or not (verify or reasons[c] == "converged"):
                continue
            residual_norm[c] = norm2(rows[c] - apply(system.A, back))
            if not np.isfinite(residual_norm[c]):
                reasons[c] = "non_finite"
            elif reasons[c] == "converged" and not residual_norm[c] <= atols[c]:
                reasons[c] = "precision"
        x = rounded
    # relative to ‖b_c‖ as the native solve took it, as a single solve reports
    native_norms = np.asarray(out["b_norm"])
    with np.errstate(divide="ignore", invalid="ignore"):
        relative = np.where(native_norms > 0, residual_norm / np.where(native_norms > 0, native_norms, 1.0), 0.0)
    return ManySolveResult(
        x=np.ascontiguousarray(x.T), converged=np.array([r == "converged" for r in reasons]),
        reasons=tuple(reasons), iterations=out["iterations"], cycles=out["cycles"], matvecs=out["matvecs"],
        psolves=out["psolves"], residual=relative, residual_norm=residual_norm,
        block_products=int(out["block_products"]), time=time.perf_counter() - start,
        threads=int(out["threads"]))
