"""Solves whose vectors are split between MPI ranks, through mpi4py.

Each rank passes its slice of b and x0, and its callables take and return
slices; the operator does its own halo exchange. Every decision of a solve is
taken on values reduced over all ranks, so the ranks never disagree on what
to do next.

A rank whose callable raises (or returns a slice of the wrong length) does
not leave the solve at once, which would leave the others waiting in the next
collective: it records the error and returns zeros, and every collective also
carries each rank's error state. At the first collective after a failure all
ranks raise together: the failing rank its own exception, the others a
:class:`DistributedError` naming it. (A callable that fails before its own
halo exchange can still leave its neighbours waiting in theirs; only the
solver's own collectives are guarded.) A native distributed operator
(:class:`~kelvarin.DistributedOperator`) records an MPI error of its halo
exchange in the same way, natively, and the collectives carry it too.

mpi4py is imported only when a solve is given ``comm=``.
"""

from __future__ import annotations

import math
from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from ._system import TRUSTED_NORM


class DistributedError(RuntimeError):
    """Raised on every rank of a distributed solve when another rank failed.

    When a callable, an operator or a check fails on one rank of a solve
    given ``comm=``, that rank raises its own exception and every other rank
    raises a ``DistributedError`` naming the rank and its error, so that no
    rank is left waiting in a collective. A subclass of ``RuntimeError``.

    Notes
    -----
    SciPy has no distributed solves. mpi4py itself would leave the other
    ranks blocked in their next collective (or abort the job with
    ``mpi4py.run``); kelvarin's solvers carry the failure in the collectives
    they call anyway.

    Examples
    --------
    >>> import kelvarin
    >>> issubclass(kelvarin.DistributedError, RuntimeError)
    True
    >>> str(kelvarin.DistributedError("kelvarin.solve failed on rank 1: ValueError: bad"))
    'kelvarin.solve failed on rank 1: ValueError: bad'
    """


class _RankFailure(Exception):
    """Raised from inside a collective once any rank has failed."""


def _ranks(which: list[int]) -> str:
    """'rank 1' or 'ranks 0, 2' (the first eight named)."""
    shown = ", ".join(map(str, which[:8])) + (f" and {len(which) - 8} more" if len(which) > 8 else "")
    return f"rank{'s' if len(which) > 1 else ''} {shown}"


def _by_value(values: list[str]) -> str:
    """'20 on ranks 0, 2; 30 on rank 1' for every rank's value in order."""
    ranks: dict[str, list[int]] = {}
    for r, value in enumerate(values):
        ranks.setdefault(value, []).append(r)
    return "; ".join(f"{value} on {_ranks(which)}" for value, which in ranks.items())


def agree(comm: Any, what: str, error: BaseException | None = None,
          settings: dict[str, Any] | None = None, shared: Any = None) -> list[Any]:
    """Every rank's `shared` value, from one collective that raises on every
    rank first when any rank failed (that rank raises its own exception, the
    others a DistributedError naming the first failing rank), then when the
    ranks' settings differ (a ValueError naming the setting and every rank's
    value, compared by repr: a different setting would send the ranks into
    different collectives, or build different things on each)."""
    check_comm(comm)
    mine = (None if error is None else f"{type(error).__name__}: {error}",
            {key: repr(value) for key, value in (settings or {}).items()}, shared)
    every = comm.allgather(mine)
    if error is not None:
        raise error
    for r, (message, _, _) in enumerate(every):
        if message is not None:
            raise DistributedError(f"{what} failed on rank {r}: {message}")
    for key in settings or {}:
        values = [theirs.get(key, "not given") for _, theirs, _ in every]
        if len(set(values)) > 1:
            raise ValueError(f"{what}: the ranks disagree on `{key}`: {_by_value(values)}")
    return [theirs for *_, theirs in every]


def _mpi() -> Any:
    from mpi4py import MPI

    return MPI


def check_comm(comm: Any, optional: bool = True) -> None:
    """A TypeError naming comm= unless it is an mpi4py communicator (checked
    before any of its methods is called, which would fail with an
    AttributeError that names neither)."""
    try:
        from mpi4py import MPI
    except ImportError:
        from ._extras import install_hint

        raise ImportError(f"comm= needs mpi4py, which is not installed: {install_hint('mpi')}") from None
    if not isinstance(comm, MPI.Comm):
        raise TypeError("comm must be an mpi4py communicator (mpi4py.MPI.Comm)"
                        f"{' or None' if optional else ''}, not {type(comm).__name__}")


class Distributed:
    """The ranks of one solve: the layout of the slices, the collectives the
    native kernels call, and the error state they carry."""

    def __init__(self, comm: Any, sizes: list[int]) -> None:
        check_comm(comm)
        self.comm = comm
        self.rank: int = comm.Get_rank()
        self.size: int = comm.Get_size()
        self.error: BaseException | None = None
        self.offsets = [0]
        for s in sizes:
            self.offsets.append(self.offsets[-1] + s)
        self.n_local = int(sizes[self.rank])
        self._watched: list[Any] = []  # the native operators whose failures the collectives carry
        self._layouts: dict[tuple[int, ...], tuple[list[int], list[int], NDArray[np.intp], NDArray[np.bool_]]] = {}

    @classmethod
    def of_length(cls, comm: Any, n_local: int) -> Distributed:
        """The ranks of vectors of which this rank holds n_local elements (a
        collective: every rank's length is gathered)."""
        check_comm(comm)
        return cls(comm, [int(s) for s in comm.allgather(int(n_local))])

    @classmethod
    def start(cls, comm: Any, n_local: int, error: BaseException | None, settings: dict[str, Any],
              rhs_finite: bool, what: str) -> Distributed:
        """The ranks of one solve, from the one collective that also checks
        it. Raised on every rank: a rank's failure of its own checks (that
        rank raises its exception, the others a DistributedError naming it),
        then a ValueError when the ranks' settings differ (naming the setting
        and every rank's value; a different setting would send the ranks
        into different collectives), then a ValueError when b holds an inf or
        a NaN on any rank."""
        check_comm(comm)
        every = agree(comm, what, error, settings, (int(n_local), bool(rhs_finite)))
        if not all(finite for _, finite in every):
            raise ValueError("RHS must contain only finite numbers")
        return cls(comm, [size for size, _ in every])

    def watch(self, op: Any) -> None:
        """Carry the failures of op (an Operator of the solve) in every
        collective, if it is a native distributed one."""
        if op.native[0] == "distributed":
            self._watched.append(op.native[1])

    def _failed(self) -> float:
        """This rank's state as the collectives carry it: 1 after a failure."""
        return 0.0 if self.error is None and not any(m.failed for m in self._watched) else 1.0

    def _take_native_failures(self) -> None:
        """A native operator's failure as this rank's error (the first one)."""
        for matrix in self._watched:
            message = matrix.take_failure()
            if message is not None and self.error is None:
                self.error = RuntimeError(f"kelvarin.DistributedOperator: {message}")

    # --- what every rank must agree on ---------------------------------------

    def agree(self, error: BaseException | None, what: str) -> None:
        """Raise on every rank if any rank failed at `what`."""
        agree(self.comm, what, error)

    def norm(self, v: NDArray[Any]) -> float:
        """‖v‖ over all ranks, safe over the whole floating-point range: the
        square root of the summed squares where that sum neither overflowed
        nor underflowed, else a second pass scaled by the largest modulus of
        any rank (every rank takes the same branch: the sums are global). A
        complex dot product that overflows is NaN, not inf: only the moduli
        tell a NaN of v from it."""
        with np.errstate(over="ignore", invalid="ignore"):  # out of range: scaled below
            plain = math.sqrt(self._global_sum(float(np.vdot(v, v).real)))
        if TRUSTED_NORM <= plain < math.inf:
            return plain
        big = float(np.max(np.abs(v), initial=0.0))
        # MPI's maximum may drop a NaN: it travels as a flag
        local = np.array([0.0 if math.isnan(big) else big, 1.0 if math.isnan(big) else 0.0])
        self.comm.Allreduce(_mpi().IN_PLACE, local, op=_mpi().MAX)
        if local[1] > 0:
            return math.nan
        big = float(local[0])
        if big == 0.0 or not math.isfinite(big):
            return big
        w = v / big
        return big * math.sqrt(self._global_sum(float(np.vdot(w, w).real)))

    def _global_sum(self, value: float) -> float:
        local = np.array([value])
        self.comm.Allreduce(_mpi().IN_PLACE, local, op=_mpi().SUM)
        return float(local[0])

    def all(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=_mpi().LAND))

    # --- the collectives of the native kernels ---------------------------------

    def _checked(self, buffer: NDArray[np.float64]) -> None:
        if buffer[-1] > 0:
            raise _RankFailure

    def _sum(self, view: NDArray[np.float64]) -> None:
        buffer = np.empty(view.size + 1)
        buffer[:-1] = view
        buffer[-1] = self._failed()
        self.comm.Allreduce(_mpi().IN_PLACE, buffer, op=_mpi().SUM)
        self._checked(buffer)
        view[:] = buffer[:-1]

    def _max(self, view: NDArray[np.float64]) -> None:
        buffer = np.empty(view.size + 1)
        buffer[:-1] = view
        buffer[-1] = self._failed()
        self.comm.Allreduce(_mpi().IN_PLACE, buffer, op=_mpi().MAX)
        self._checked(buffer)
        view[:] = buffer[:-1]

    def _layout(self, counts: list[int]) -> tuple[list[int], list[int], NDArray[np.intp], NDArray[np.bool_]]:
        """Sizes, displacements, status positions and data mask of a gather
        with one status after each rank's payload; the same few shapes recur
        in every step, so they are kept."""
        key = tuple(counts)
        layout = self._layouts.get(key)
        if layout is None:
            sizes = [c + 1 for c in counts]
            ends = np.cumsum(sizes)
            displacements = [0] + ends[:-1].tolist()
            statuses = ends - 1
            data = np.ones(int(ends[-1]), dtype=bool)
            data[statuses] = False
            layout = self._layouts[key] = (sizes, displacements, statuses, data)
        return layout

    def _gather(self, mine: NDArray[np.float64], every: NDArray[np.float64], counts: list[int]) -> None:
        sizes, displacements, statuses, data = self._layout(counts)
        send = np.empty(mine.size + 1)
        send[:-1] = mine
        send[-1] = self._failed()
        received = np.empty(data.size)
        self.comm.Allgatherv(send, [received, sizes, displacements, _mpi().DOUBLE])
        if np.any(received[statuses] > 0):
            raise _RankFailure
        every[:] = received[data]

    def native(self) -> Any:
        from . import _core
        from ._collectives import native_comm

        # MPI's collectives called natively when every rank can, else ours
        mpi = native_comm(self.comm, self, _RankFailure)
        if mpi is not None:
            for matrix in self._watched:
                mpi.watch(matrix)
            return _core.Distribution.over_mpi(self.offsets, self.rank, mpi)
        return _core.Distribution(self.offsets, self.rank, self._sum, self._max, self._gather)

    # --- the user's callables --------------------------------------------------

    def guard(self, fn: Callable[..., Any], role: str, dtype: np.dtype[Any] | None) -> Callable[..., Any]:
        """fn, with its failures kept until every rank can hear of them. For
        an operator (dtype given) the result's length and dtype are checked
        here too; a callback's result is passed on."""
        n = self.n_local
        complex_system = dtype is not None and dtype.kind == "c"

        def call(v: NDArray[Any]) -> Any:
            if self.error is not None:
                return None if dtype is None else np.zeros(n, dtype)
            try:
                if dtype is None:
                    return fn(v)
                y = np.asarray(fn(v))
                if y.size != n:
                    raise ValueError(f"{role} returned {y.size} elements on rank {self.rank}, expected {n}")
                if not complex_system and np.iscomplexobj(y):
                    raise ValueError(f"{role} returned complex values for a real system")
                return y
            except BaseException as e:  # KeyboardInterrupt too: every rank must stop
                self.error = e
                return None if dtype is None else np.zeros(n, dtype)

        return call

    def agreed_stop(self, progress: Callable[..., Any]) -> Callable[..., Any]:
        """A progress callback whose request to stop is granted on every rank
        at once: the ranks call it at the same points, and each call reduces
        the requests (and any failure) over the ranks."""

        def call(*args: Any) -> bool:
            stop = False
            if self.error is None:
                try:
                    stop = bool(progress(*args))
                except BaseException as e:
                    self.error = e
            failed_or_stopping = self.comm.allreduce(
                (2 if self._failed() else 0) | (1 if stop else 0), op=_mpi().BOR)
            if failed_or_stopping & 2:
                raise _RankFailure
            return bool(failed_or_stopping & 1)

        return call

    def run(self, solve: Callable[[], Any], what: str) -> Any:
        """solve(), with a failure on any rank raised on every rank."""
        try:
            out = solve()
        except _RankFailure:
            self._take_native_failures()
            self.agree(self.error, what)
            raise AssertionError("a collective reported a failure that no rank has") from None
        # a failure after the last collective, still to be shared
        self._take_native_failures()
        self.agree(self.error, what)
        return out
