"""A multigrid cycle across MPI ranks from a hierarchy split by rows, run
natively (src/multigrid/distributed_cycle.h).

Each rank gives, for every level, the level's global row offsets, its rows of
A with global columns, and its rows of P with global coarse columns (none on
the coarsest level). The set-up here computes the halo plans of A, P and
R = Pᵀ (whose rows go to the owners of the coarse rows), gathers the
coarsest matrix to every rank, and hands all of it to the native cycle."""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
import scipy.sparse as sp

from .. import _core
from .._system import threads_of
from ..distributed import _collectives
from ..distributed._operator import _native_halo, _own_comm, _plan
from ..distributed._ranks import Ranks, _RankFailure, agree
from ._base import Preconditioner

_WHAT = "kelvarin.preconditioners.amg"
#: the coarsest level is solved by a dense LU on every rank
MAX_COARSE = 4000
SMOOTHERS = ("chebyshev", "jacobi", "l1_jacobi", "hybrid_gauss_seidel")


class _Well:
    error = None


class DistributedPreconditioner(Preconditioner):
    """A Preconditioner whose applications are collectives: outside a solve
    a failure on any rank is raised on every rank."""

    def __init__(self, native: Any, ranks: Ranks, n: int, setup_time: float, info: dict[str, Any]) -> None:
        super().__init__(native, "amg", n, np.float64, setup_time, info)
        self._ranks = ranks

    def _apply(self, v: Any) -> Any:
        error: BaseException | None = None
        y = np.zeros(self.shape[0])
        try:
            y = self._native.apply(np.asarray(v, dtype=np.float64).ravel())
        except _RankFailure:
            pass  # every rank raised it from the same collective
        except Exception as e:
            error = e
        message = self._native.take_failure()
        if error is None and message is not None:
            # a Ctrl-C is kept by the cycle until every rank could stop
            error = KeyboardInterrupt() if message == "KeyboardInterrupt" else RuntimeError(f"{_WHAT}: {message}")
        self._ranks.agree(error, f"{_WHAT}.matvec")
        return y


def _rows(M: Any, shape: tuple[int, int], what: str) -> Any:
    """A real sparse or dense matrix as canonical float64 CSR of the given shape."""
    if not sp.issparse(M) and not isinstance(M, np.ndarray):
        raise TypeError(f"{_WHAT}: {what} must be a SciPy sparse matrix or array or a NumPy array, "
                        f"got {type(M).__name__}")
    if np.dtype(M.dtype).kind == "c":
        raise TypeError(f"{_WHAT}: the distributed cycle takes real matrices; {what} is complex")
    csr = sp.csr_array(M, dtype=np.float64, copy=True)
    if csr.shape != shape:
        raise ValueError(f"{_WHAT}: {what} has shape {csr.shape} on this rank, expected {shape}")
    csr.sum_duplicates()
    if not np.all(np.isfinite(csr.data)):
        raise ValueError(f"{_WHAT}: {what} has non-finite elements")
    return csr


def _checked(levels: Sequence[Any], rank: int, size: int) -> list[tuple[list[int], Any, Any]]:
    out: list[tuple[list[int], Any, Any]] = []
    offsets = [[int(o) for o in level[0]] for level in levels]
    if not offsets:
        raise ValueError(f"{_WHAT}: a hierarchy has at least one level")
    for l, (o, level) in enumerate(zip(offsets, levels)):
        if len(o) != size + 1 or o[0] != 0 or any(b < a for a, b in zip(o, o[1:])):
            raise ValueError(f"{_WHAT}: the offsets of level {l} must be {size + 1} non-decreasing "
                             "integers from 0")
        m = o[rank + 1] - o[rank]
        A = _rows(level[1], (m, o[-1]), f"A of level {l}")
        last = l + 1 == len(levels)
        P = level[2] if len(level) > 2 else None
        if last and P is not None:
            raise ValueError(f"{_WHAT}: the coarsest level has no P")
        if not last:
            if P is None:
                raise ValueError(f"{_WHAT}: level {l} has no P")
            P = _rows(P, (m, offsets[l + 1][-1]), f"P of level {l}")
        out.append((o, A, P))
    coarse = offsets[-1][-1]
    if coarse > MAX_COARSE:
        raise ValueError(f"{_WHAT}: the coarsest level has {coarse} rows; at most {MAX_COARSE} are "
                         "solved directly")
    return out


def _halo(plan: dict[str, Any]) -> tuple[Any, ...]:
    return (plan["ghosts"], plan["send_ranks"], plan["send_offsets"], plan["send_indices"],
            plan["receive_ranks"], plan["receive_offsets"])


def _transpose(comm: Any, P: Any, fine: list[int], coarse: list[int]) -> Any:
    """The rows of Pᵀ that this rank owns (its coarse rows, global fine
    columns), from every rank's rows of P (a collective)."""
    rank, size = comm.Get_rank(), comm.Get_size()
    coo = P.tocoo()
    rows = coo.row.astype(np.int64) + fine[rank]
    cols = coo.col.astype(np.int64)
    owners = np.searchsorted(np.asarray(coarse), cols, side="right") - 1
    order = np.argsort(owners, kind="stable")
    bounds = np.searchsorted(owners[order], np.arange(size + 1))
    parts = [(cols[order[a:b]], rows[order[a:b]], coo.data[order[a:b]]) for a, b in zip(bounds, bounds[1:])]
    got = comm.alltoall(parts)
    c = np.concatenate([g[0] for g in got]) - coarse[rank]
    f = np.concatenate([g[1] for g in got])
    v = np.concatenate([g[2] for g in got])
    R = sp.csr_array((v, (c, f)), shape=(coarse[rank + 1] - coarse[rank], fine[-1]))
    R.sum_duplicates()
    return R


def _coarsest(comm: Any, A: Any, N: int) -> Any:
    """The whole coarsest matrix on every rank (a collective)."""
    parts = comm.allgather((A.indptr, A.indices, A.data))
    dense = np.zeros((N, N))
    row = 0
    for indptr, indices, data in parts:
        m = indptr.size - 1
        dense[row:row + m] = sp.csr_array((data, indices, indptr), shape=(m, N)).toarray()
        row += m
    return dense


def _distributed_multigrid(levels: Sequence[Any], comm: Any, *, smoother: str = "chebyshev", degree: int = 2,
                           bounds: tuple[float, float] = (0.1, 1.1), steps: int = 10, sweeps: int = 1,
                           omega: float = 1.0, cycle: str = "V", threads: int | None = None) -> Preconditioner:
    """The distributed multigrid cycle of a hierarchy split by rows (a
    collective: every rank of comm calls it with its own rows).

    levels: per level (offsets, A_local, P_local), P_local None on the
    coarsest. smoother: "chebyshev" (first kind, `degree`, on D⁻¹A over
    [bounds[0]·λ̂, bounds[1]·λ̂], λ̂ from `steps` Lanczos steps), "jacobi"
    (weight `omega`), "l1_jacobi" or "hybrid_gauss_seidel" (Gauss–Seidel
    within a rank, Jacobi between ranks, forward before and backward after
    the coarse correction), `sweeps` times for the last three, pre and
    post. Bad input on any rank raises on every rank."""
    import time

    start = time.perf_counter()
    _collectives.check_comm(comm, optional=False)
    rank, size = comm.Get_rank(), comm.Get_size()
    error: BaseException | None = None
    checked: list[tuple[list[int], Any, Any]] = []
    team = 0
    try:
        if smoother not in SMOOTHERS:
            raise ValueError(f"{_WHAT}: smoother must be one of {', '.join(map(repr, SMOOTHERS))}, not {smoother!r}")
        if cycle not in ("V", "W"):
            raise ValueError(f"{_WHAT}: cycle must be 'V' or 'W', not {cycle!r}")
        if int(degree) < 1 or int(sweeps) < 1 or int(steps) < 1:
            raise ValueError(f"{_WHAT}: degree, sweeps and steps must be at least 1")
        if not 0.0 <= float(bounds[0]) < float(bounds[1]):
            raise ValueError(f"{_WHAT}: bounds must be 0 <= lower < upper, not {bounds!r}")
        team = threads_of("preconditioners.amg", threads)
        checked = _checked(levels, rank, size)
    except Exception as e:
        error = e
    settings = {"smoother": smoother, "degree": degree, "bounds": tuple(bounds), "steps": steps, "sweeps": sweeps,
                "omega": omega, "cycle": cycle, "levels": len(levels),
                "offsets": [tuple(level[0]) for level in checked] if error is None else None}
    agree(comm, _WHAT, error, settings)
    inner = _own_comm(comm)
    ranks = Ranks(inner)
    halo = _native_halo(inner)
    native_comm = _collectives.native_comm(inner, _Well(), _RankFailure)
    if halo is None or native_comm is None or not ranks.all(halo is not None):
        raise ValueError(f"{_WHAT}: the distributed cycle needs MPI called from native code "
                         f"(unset {_collectives.FORCE_VARIABLE})")
    native_levels = []
    for l, (offsets, A, P) in enumerate(checked):
        plans = [_halo(_plan(inner, A.indices.astype(np.int64), offsets))]
        R = None
        if P is not None:
            coarse = checked[l + 1][0]
            plans.append(_halo(_plan(inner, P.indices.astype(np.int64), coarse)))
            R = _transpose(inner, P, offsets, coarse)
            plans.append(_halo(_plan(inner, R.indices.astype(np.int64), offsets)))
        native_levels.append((np.asarray(offsets, dtype=np.int64), _csr(A), None if P is None else _csr(P),
                              None if R is None else _csr(R), tuple(plans)))
    error = None
    try:
        if smoother != "l1_jacobi":
            for l, (offsets, A, P) in enumerate(checked[:-1]):
                if np.any(A.diagonal(k=offsets[rank]) == 0):
                    raise ValueError(f"{_WHAT}: level {l} has a zero on the diagonal")
    except Exception as e:
        error = e
    ranks.agree(error, _WHAT)
    dense = _coarsest(inner, checked[-1][1], checked[-1][0][-1])
    native = _core.DistributedMultigrid(
        native_levels, dense, cycle, smoother, int(degree), float(bounds[0]), float(bounds[1]), int(steps),
        int(sweeps), float(omega), rank, size, native_comm, halo, team)
    n = checked[0][0][rank + 1] - checked[0][0][rank]
    info = {"levels": native.levels, "offsets": checked[0][0]}
    if smoother == "chebyshev":
        info["eigenvalue_estimates"] = list(native.bounds)
    return DistributedPreconditioner(native, ranks, n, time.perf_counter() - start, info)


def _csr(M: Any) -> tuple[Any, Any, Any]:
    return (M.indptr.astype(np.int64), M.indices.astype(np.int64), M.data)
