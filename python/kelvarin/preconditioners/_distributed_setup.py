"""Smoothed aggregation across MPI ranks: one hierarchy for the whole matrix.

The ranks gather the matrix (and the near-null space B) and each runs the
native set-up on all of it, so the hierarchy is the one-process hierarchy
whatever the split: the same aggregates, P and coarse A, bit for bit. Each
rank then keeps its rows of every level, and the cycle runs across the ranks
(_distributed_amg). A coarse level with fewer than MIN_ROWS rows per rank
moves onto fewer ranks (the first ones; the others hold no rows there).

The set-up's work is therefore not divided between the ranks: it costs each
rank what it costs one process, plus the gather."""

from __future__ import annotations

import time
from typing import Any

import numpy as np
import scipy.sparse as sp

from .._system import threads_of
from ..distributed._ranks import Distributed, agree
from ._aggregation import native_levels
from ._base import Preconditioner, _matrix_dtype, _not_an_operator, _structure
from ._distributed_amg import SMOOTHERS, _distributed_multigrid

_WHAT = "kelvarin.preconditioners.amg"
#: rows per active rank below which a coarse level moves onto fewer ranks
MIN_ROWS = 800


def coarse_offsets(rows: int, fine: list[int], min_rows: int = MIN_ROWS) -> list[int]:
    """The row blocks of a coarse level of `rows` rows under a level split
    by `fine`: in proportion to the fine blocks while every rank would keep
    min_rows, else evenly over the first rows // min_rows ranks (one at
    least)."""
    size = len(fine) - 1
    active = max(1, min(size, rows // max(1, min_rows)))
    if active == size and fine[-1] > 0:
        out = [f * rows // fine[-1] for f in fine]
    else:
        out = [min(r, active) * rows // active for r in range(size + 1)]
    out[-1] = rows
    return out


def _smoother(presmoother: Any, postsmoother: Any) -> str:
    pre = "chebyshev" if presmoother is None else presmoother
    post = pre if postsmoother is None else postsmoother
    if pre != post or pre not in SMOOTHERS:
        raise ValueError(f"{_WHAT}: with comm, the smoother is one of {', '.join(map(repr, SMOOTHERS))}, the same "
                         f"before and after (presmoother={presmoother!r}, postsmoother={postsmoother!r})")
    return str(pre)


def distributed_sa(A: Any, comm: Any, offsets: Any, settings: dict[str, Any] | None, cycle: str,
                   presmoother: Any, postsmoother: Any, threads: int | None,
                   given: dict[str, Any]) -> Preconditioner:
    """The smoothed-aggregation preconditioner of the matrix whose rows `A`
    (global columns) this rank holds, one hierarchy across the ranks of comm
    (a collective). settings: the native set-up's (None when an option asks
    for pyamg's set-up, which does not run across ranks); given: the
    parameters every rank must agree on."""
    start = time.perf_counter()
    _not_an_operator(A, "amg")
    if not sp.issparse(A):
        A = np.asarray(A)
    error: BaseException | None = None
    layout: list[int] | None = None
    try:
        layout = None if offsets is None else [int(o) for o in offsets]
    except Exception as e:
        error = e
    rows = agree(comm, _WHAT, error, {**given, "offsets": layout}, A.shape[0] if A.ndim == 2 else 0)
    distributed = Distributed(comm, rows)
    layout = layout or distributed.offsets
    rank = distributed.rank
    mine: Any = None
    smoother = "chebyshev"
    try:
        if settings is None:
            raise ValueError(f"{_WHAT}: with comm, method='sa' takes the native set-up's options only (B, strength "
                             "'symmetric', smooth 'jacobi' or None, aggregate 'standard' or 'predefined', "
                             "max_coarse, max_levels); method='local' runs pyamg's on each rank's block")
        smoother = _smoother(presmoother, postsmoother)
        if cycle not in ("V", "W"):
            raise ValueError(f"{_WHAT}: with comm, the cycle is 'V' or 'W', not {cycle!r}")
        if A.ndim != 2:
            raise ValueError(f"{_WHAT}: A must be 2-D, not {A.ndim}-D")
        if len(layout) != distributed.size + 1:
            raise ValueError(f"{_WHAT}: offsets needs {distributed.size + 1} entries")
        m, N = layout[rank + 1] - layout[rank], layout[-1]
        if A.shape != (m, N):
            raise ValueError(f"{_WHAT}: this rank's rows of A must have shape ({m}, {N}) (its rows of the "
                             f"offsets, every column), not {A.shape}")
        if _matrix_dtype(A, "amg").kind == "c":
            raise ValueError(f"{_WHAT}: with comm, method='sa' takes real matrices; use method='local' "
                             "(each rank's block) for a complex A")
        block = int(A.blocksize[0]) if getattr(A, "format", None) == "bsr" else 1
        local = sp.csr_matrix(_structure(A, "amg") if sp.issparse(A) else A, dtype=np.float64)
        local.sum_duplicates()
        if not np.all(np.isfinite(local.data)):
            raise ValueError(f"{_WHAT}: A has non-finite elements")
        B = settings["B"]
        if B is not None:
            B = np.asarray(B)
            B = B.reshape(-1, 1) if B.ndim == 1 else B
            if B.ndim != 2 or B.shape[0] != m:
                raise ValueError(f"{_WHAT}: B must have this rank's {m} rows (one per row of A), not shape "
                                 f"{np.shape(settings['B'])}")
        mine = (local.indptr.astype(np.int64), local.indices.astype(np.int64), local.data, B, block)
    except Exception as e:
        error = e
    distributed.agree(error, _WHAT)
    every = comm.allgather(mine)
    split: list[tuple[list[int], Any, Any]] = []
    try:
        assert settings is not None
        blocks = {part[4] for part in every}
        if len(blocks) != 1:
            raise ValueError(f"{_WHAT}: the ranks' rows of A have different block sizes {sorted(blocks)}")
        N = layout[-1]
        indptr = np.concatenate([[0]] + [part[0][1:] + sum(p[0][-1] for p in every[:r])
                                         for r, part in enumerate(every)])
        whole = sp.csr_matrix((np.concatenate([p[2] for p in every]), np.concatenate([p[1] for p in every]),
                               indptr), shape=(N, N))
        block = blocks.pop()
        if block > 1 and N % block == 0:
            whole = sp.bsr_matrix(whole, blocksize=(block, block))
        Bs = [p[3] for p in every]
        B = None if all(b is None for b in Bs) else np.vstack(Bs)
        levels = native_levels(whole, np.dtype(np.float64), {**settings, "B": B},
                               threads_of("preconditioners.amg", threads))
        fine = layout
        for k, level in enumerate(levels):
            data, indices, indptr_, n_rows, n_cols = level["A"]
            Ak = sp.csr_matrix((data, indices, indptr_), shape=(n_rows, n_cols))
            Pk = None
            if level["P"] is not None:
                data, indices, indptr_, p_rows, p_cols = level["P"]
                Pk = sp.csr_matrix((data, indices, indptr_), shape=(p_rows, p_cols))
                Pk = Pk[fine[rank]:fine[rank + 1]]
            split.append((fine, Ak[fine[rank]:fine[rank + 1]], Pk))
            if k + 1 < len(levels):
                fine = coarse_offsets(int(levels[k + 1]["A"][3]), fine)
    except Exception as e:
        error = e
    distributed.agree(error, _WHAT)
    M = _distributed_multigrid(split, comm, smoother=smoother, cycle=cycle, threads=threads)
    M.setup_time = time.perf_counter() - start
    M.info.update({"offsets": layout, "level_offsets": [level[0] for level in split], "smoother": smoother,
                   "rows": [level[0][-1] for level in split],
                   "nonzeros": [int(sum(comm.allgather(level[1].nnz))) for level in split]})
    return M
