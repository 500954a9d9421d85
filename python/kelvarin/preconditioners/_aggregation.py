"""The native smoothed-aggregation set-up: the options it takes, and its
levels as a pyamg MultilevelSolver, whose smoothers pyamg then describes."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from .._core import smoothed_aggregation

#: the options of pyamg's smoothed_aggregation_solver the native set-up takes
NATIVE_OPTIONS = frozenset({"B", "strength", "smooth", "aggregate", "max_coarse", "max_levels"})


def _named(option: Any, name: str, keys: set[str]) -> dict[str, Any] | None:
    """pyamg's `name` or (`name`, {options}) with options among `keys`, as a
    dict; None when `option` is something else."""
    if option == name:
        return {}
    if isinstance(option, tuple) and len(option) == 2 and option[0] == name and isinstance(option[1], dict) \
            and set(option[1]) <= keys:
        return dict(option[1])
    return None


def native_settings(options: dict[str, Any]) -> dict[str, Any] | None:
    """The native set-up's settings for pyamg's options, or None when an option
    asks for something only pyamg's set-up does."""
    if not set(options) <= NATIVE_OPTIONS:
        return None
    strength = options.get("strength", "symmetric")
    symmetric = {} if strength is None else _named(strength, "symmetric", {"theta"})
    if symmetric is None:
        return None
    theta = symmetric.get("theta", 0.0)
    smooth = options.get("smooth", "jacobi")
    jacobi = _named(smooth, "jacobi", {"omega"})
    if smooth is not None and jacobi is None:
        return None
    omega = 0.0 if smooth is None else float(jacobi.get("omega", 4.0 / 3.0))  # type: ignore[union-attr]
    aggregate = options.get("aggregate", "standard")
    predefined = _named(aggregate, "predefined", {"AggOp"})
    if aggregate != "standard" and predefined is None:
        return None
    return {"theta": float(theta), "omega": omega, "B": options.get("B"),
            "AggOp": None if predefined is None else predefined.get("AggOp"),
            "coarse_max": int(options.get("max_coarse", 10)), "max_levels": int(options.get("max_levels", 10))}


def _node_aggregates(AggOp: Any, nodes: int) -> np.ndarray:
    """pyamg's aggregation operator (nodes × aggregates, one 1 a row at most)
    as a coarse id per node, −1 for none."""
    agg = sp.csr_array(AggOp)
    if agg.shape[0] != nodes or np.any(np.diff(agg.indptr) > 1):
        raise ValueError("amg: AggOp must have one row per node and one aggregate a row at most")
    out = np.full(nodes, -1, dtype=np.int64)
    rows = np.flatnonzero(np.diff(agg.indptr))
    out[rows] = agg.indices[agg.indptr[rows]]
    return out


def _matrix(csr: tuple[Any, ...], blocksize: tuple[int, int]) -> Any:
    data, indices, indptr, rows, cols = csr
    M = sp.csr_matrix((data, indices, indptr), shape=(rows, cols))
    if blocksize != (1, 1) and rows % blocksize[0] == 0 and cols % blocksize[1] == 0:
        return sp.bsr_matrix(M, blocksize=blocksize)
    return M


def native_levels(A: Any, dtype: np.dtype[Any], settings: dict[str, Any], threads: int) -> list[dict[str, Any]]:
    """The hierarchy's levels as _core.smoothed_aggregation returns them."""
    block = int(A.blocksize[0]) if getattr(A, "format", None) == "bsr" else 1
    if getattr(A, "format", None) == "bsr" and A.blocksize[0] != A.blocksize[1]:
        raise ValueError("amg: a BSR matrix needs square blocks")
    A = sp.csr_matrix(A)
    if not A.has_canonical_format:
        A = A.copy()
        A.sum_duplicates()
    n = A.shape[0]
    B = settings["B"]
    B = np.ones((n, 1), dtype=dtype) if B is None else np.asarray(B)
    if B.ndim == 1:
        B = B.reshape(-1, 1)
    if B.ndim != 2 or B.shape[0] != n or B.shape[1] < 1:
        raise ValueError(f"amg: B must have {n} rows (one per row of A) and at least one column, "
                         f"not shape {B.shape}")
    if not np.all(np.isfinite(B)):
        raise ValueError("amg: B has non-finite elements")
    if B.dtype.kind == "c" and dtype.kind != "c":
        raise ValueError("amg: a complex B needs a complex A")
    B = np.ascontiguousarray(B, dtype=dtype)
    aggregates = None if settings["AggOp"] is None else _node_aggregates(settings["AggOp"], n // block)
    description = (A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64), n, n)
    return smoothed_aggregation(description, B, block, settings["theta"], settings["omega"],
                                settings["coarse_max"], settings["max_levels"], aggregates, threads)


def multilevel_solver(levels: list[dict[str, Any]]) -> Any:
    """The levels as a pyamg MultilevelSolver (A, P, R = Pᴴ, B per level),
    blocks kept where pyamg keeps them, so that pyamg's smoothers and cycle
    run on it as on its own hierarchy."""
    from pyamg.multilevel import MultilevelSolver  # type: ignore[import-untyped]

    out = []
    for k, level in enumerate(levels):
        lvl = MultilevelSolver.Level()
        bs = int(level["block_size"])
        lvl.A = _matrix(level["A"], (bs, bs))
        lvl.B = level["B"]
        if level["P"] is not None:
            modes = int(levels[k + 1]["B"].shape[1])
            lvl.P = _matrix(level["P"], (bs, modes))
            lvl.R = lvl.P.T.conjugate().tocsr() if lvl.P.format == "csr" else lvl.P.T.conjugate()
            lvl.aggregates = level["aggregates"]
            lvl.spectral_radius = level["spectral_radius"]
        out.append(lvl)
    return MultilevelSolver(out, coarse_solver="pinv")
