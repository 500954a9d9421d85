"""A pyamg hierarchy as the native cycle takes it: each level's A, P and R as
CSR descriptions and its smoothers as plain descriptions, read from the
smoothers pyamg set up (so that the native cycle uses the same relaxation
weights and polynomial coefficients as pyamg's own cycle)."""

from __future__ import annotations

import functools
from typing import Any

import numpy as np

#: the pyamg smoothers the native cycle runs
SUPPORTED = ("gauss_seidel", "block_gauss_seidel", "jacobi", "chebyshev", "none")


def csr_description(M: Any, dtype: np.dtype[Any]) -> tuple[Any, ...]:
    """(data, indices, indptr, rows, cols) of a sparse matrix: CSR with sorted,
    summed columns, values of `dtype`."""
    import scipy.sparse as sp

    csr = sp.csr_array(M, dtype=dtype)
    if not csr.has_canonical_format:  # sorted and summed on a copy, never on the caller's matrix
        csr = csr.copy()
        csr.sum_duplicates()
    return (csr.data, csr.indices, csr.indptr, csr.shape[0], csr.shape[1])


def _block_size(A: Any) -> int:
    return int(A.blocksize[0]) if getattr(A, "format", None) == "bsr" else 1


def smoother_description(smoother: Any, A: Any, dtype: np.dtype[Any]) -> tuple[Any, ...]:
    """The native description of one of a level's smoothers."""
    if isinstance(smoother, functools.partial):
        name, options = smoother.func.__name__, dict(smoother.keywords)
    else:
        name = getattr(smoother, "__name__", type(smoother).__name__)
        code = getattr(smoother, "__code__", None)
        cells = getattr(smoother, "__closure__", None) or ()
        options = dict(zip(code.co_freevars, (c.cell_contents for c in cells))) if code else {}
    iterations = int(options.get("iterations", 1))
    if name == "none":
        return ("none",)
    if name == "gauss_seidel":
        if complex(options.get("omega", 1.0)) != 1.0:
            raise ValueError("amg: Gauss-Seidel smoothing with omega != 1 is not run natively")
        return ("gauss_seidel", options.get("sweep", "forward"), iterations, _block_size(A))
    if name == "block_gauss_seidel":
        return ("gauss_seidel", options.get("sweep", "forward"), iterations,
                int(options.get("blocksize") or _block_size(A)))
    if name == "jacobi":
        return ("jacobi", complex(options.get("omega", 1.0)) if dtype.kind == "c" else float(options.get("omega", 1.0)),
                iterations)
    if name == "chebyshev" and "coefficients" in options:
        return ("polynomial", np.asarray(options["coefficients"], dtype=dtype), iterations)
    raise ValueError(f"amg: the smoother {name!r} is not run natively; use one of "
                     f"{', '.join(map(repr, SUPPORTED))}")


def _same(a: tuple[Any, ...], b: tuple[Any, ...]) -> bool:
    return len(a) == len(b) and all(np.array_equal(x, y) if isinstance(x, np.ndarray) else
                                    (not isinstance(y, np.ndarray) and x == y) for x, y in zip(a, b))


def hierarchy_levels(ml: Any, dtype: np.dtype[Any]) -> list[tuple[Any, ...]]:
    """The levels of pyamg's MultilevelSolver `ml` as the native Multigrid
    takes them; a postsmoother equal to the presmoother as ("same",), set up
    once."""
    levels: list[tuple[Any, ...]] = []
    for level in ml.levels[:-1]:
        pre = smoother_description(level.presmoother, level.A, dtype)
        post = smoother_description(level.postsmoother, level.A, dtype)
        levels.append((csr_description(level.A, dtype), csr_description(level.P, dtype),
                       csr_description(level.R, dtype), pre, ("same",) if _same(pre, post) else post))
    levels.append((csr_description(ml.levels[-1].A, dtype), None, None, None, None))
    return levels
