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
from typing import Any, Callable, TypeVar

import numpy as np
from numpy.typing import NDArray

from .. import _core
from .._errors import DistributedError
from .._system import norm2
from . import _collectives
from ._collectives import check_comm

Vector = NDArray[Any]
T = TypeVar("T")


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


class Ranks:
    """The ranks of a communicator as every decision of a solve needs them:
    one value reduced to the same result on every rank, and a failure on one
    rank raised on all."""

    def __init__(self, comm: Any) -> None:
        check_comm(comm)
        self.comm = comm
        self.rank: int = comm.Get_rank()
        self.size: int = comm.Get_size()

    def total(self, value: float) -> float:
        local = np.array([value])
        self.comm.Allreduce(_mpi().IN_PLACE, local, op=_mpi().SUM)
        return float(local[0])

    def largest(self, value: float) -> float:
        """The maximum over the ranks; NaN when any rank's value is NaN."""
        # MPI's maximum may drop a NaN: it travels as a flag
        nan = math.isnan(value)
        local = np.array([0.0 if nan else value, 1.0 if nan else 0.0])
        self.comm.Allreduce(_mpi().IN_PLACE, local, op=_mpi().MAX)
        return math.nan if local[1] > 0 else float(local[0])

    def count(self, n: int) -> int:
        """The sum of an integer over the ranks."""
        return int(self.comm.allreduce(int(n), op=_mpi().SUM))

    def all(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=_mpi().LAND))

    def any(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=_mpi().LOR))

    def agree(self, error: BaseException | None, what: str) -> None:
        """Raise on every rank if any rank failed at `what`."""
        agree(self.comm, what, error)

    def together(self, what: str, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(*args), called by every rank at the same point; an exception on
        one rank is raised on all before any goes on (the reduction alone
        while every rank is well)."""
        error: BaseException | None = None
        out = None
        try:
            out = fn(*args)
        except BaseException as e:  # KeyboardInterrupt too: every rank must stop
            error = e
        if self.any(error is not None):
            self.agree(error, what)
        return out


class Distributed(Ranks):
    """The ranks of one solve: the layout of the slices, the collectives the
    native kernels call, and the error state they carry."""

    def __init__(self, comm: Any, sizes: list[int]) -> None:
        super().__init__(comm)
        self.error: BaseException | None = None
        self.offsets = [0]
        for s in sizes:
            self.offsets.append(self.offsets[-1] + s)
        self.n_local = int(sizes[self.rank])
        self._watched: list[Any] = []  # the native operators whose failures the collectives carry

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
        every = agree(comm, what, error, settings, (int(n_local), bool(rhs_finite)))
        if not all(finite for _, finite in every):
            raise ValueError("RHS must contain only finite numbers")
        return cls(comm, [size for size, _ in every])

    def watch(self, op: Any) -> None:
        """Carry the failures of op (an Operator of the solve) in every
        collective, if it is a native distributed one."""
        if op.native[0] == "distributed":
            self._watched.append(op.native[1])
        elif op.native[0] == "native" and hasattr(op.native[1], "take_failure"):  # a distributed multigrid cycle
            self._watched.append(op.native[1])

    def failed(self) -> float:
        """This rank's state as the collectives carry it: 1 after a failure."""
        return 0.0 if self.error is None and not any(m.failed for m in self._watched) else 1.0

    def _take_native_failures(self) -> None:
        """A native operator's failure as this rank's error (the first one)."""
        for matrix in self._watched:
            message = matrix.take_failure()
            if message is not None and self.error is None:
                # a Ctrl-C that a native cycle kept until every rank could stop
                self.error = KeyboardInterrupt() if message == "KeyboardInterrupt" else \
                    RuntimeError(f"kelvarin.DistributedOperator: {message}")

    def norm(self, v: NDArray[Any]) -> float:
        """‖v‖ over all ranks, safe over the whole floating-point range."""
        return norm2(v, self)

    def native(self) -> Any:
        # MPI's collectives called natively when every rank can, else ours
        mpi = _collectives.native_comm(self.comm, self, _RankFailure)
        if mpi is not None:
            for matrix in self._watched:
                if hasattr(matrix, "watched_by"):
                    matrix.watched_by(mpi)
                else:
                    mpi.watch(matrix)
            return _core.Distribution.over_mpi(self.offsets, self.rank, mpi)
        kernels = _KernelCollectives(self)
        return _core.Distribution(self.offsets, self.rank, kernels.sum, kernels.max, kernels.gather)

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
                (2 if self.failed() else 0) | (1 if stop else 0), op=_mpi().BOR)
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


class _KernelCollectives:
    """The collectives the native kernels call back when MPI cannot be called
    natively: sums, maxima and gathers through mpi4py, each carrying every
    rank's state, so that a failure on one rank stops every rank at the
    same collective."""

    def __init__(self, ranks: Distributed) -> None:
        self.ranks = ranks
        self.comm = ranks.comm
        self._layouts: dict[tuple[int, ...], tuple[list[int], list[int], NDArray[np.intp], NDArray[np.bool_]]] = {}

    def _checked(self, buffer: NDArray[np.float64]) -> None:
        if buffer[-1] > 0:
            raise _RankFailure

    def _reduced(self, view: NDArray[np.float64], op: Any) -> None:
        # the failure flag rides in the same reduction (a failed rank's
        # positive count survives SUM and MAX alike)
        buffer = np.empty(view.size + 1)
        buffer[:-1] = view
        buffer[-1] = self.ranks.failed()
        self.comm.Allreduce(_mpi().IN_PLACE, buffer, op=op)
        self._checked(buffer)
        view[:] = buffer[:-1]

    def sum(self, view: NDArray[np.float64]) -> None:
        self._reduced(view, _mpi().SUM)

    def max(self, view: NDArray[np.float64]) -> None:
        self._reduced(view, _mpi().MAX)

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

    def gather(self, mine: NDArray[np.float64], every: NDArray[np.float64], counts: list[int]) -> None:
        sizes, displacements, statuses, data = self._layout(counts)
        send = np.empty(mine.size + 1)
        send[:-1] = mine
        send[-1] = self.ranks.failed()
        received = np.empty(data.size)
        self.comm.Allgatherv(send, [received, sizes, displacements, _mpi().DOUBLE])
        if np.any(received[statuses] > 0):
            raise _RankFailure
        every[:] = received[data]


# ---------------------------------------------------------------------------
# the Newton loop's view of the ranks: its norms, and its calls of the user's code

def _finite_or_inf(value: float) -> float:
    # every test of a norm in the Newton loop asks for a finite one
    return math.inf if math.isnan(value) else value


class Norms:
    """Every norm the Newton loop takes, of the local vectors. Distributed
    vectors need only these to reduce over the processes."""

    def two(self, v: Vector) -> float:
        """‖v‖₂, scaled so that it neither overflows nor underflows; inf when
        v holds an inf or a NaN."""
        return _finite_or_inf(norm2(v))

    def max(self, v: Vector) -> float:
        """‖v‖∞ (NaN when v holds a NaN)."""
        return float(np.max(np.abs(v))) if v.size else 0.0

    #: vectors split between processes
    distributed = False
    #: the mpi4py communicator of the ranks (None in one process), and this one's rank
    comm: Any = None
    rank = 0

    def largest(self, value: float) -> float:
        """The largest of every process's value (NaN if any is NaN)."""
        return value

    def any(self, flag: bool) -> bool:
        """Whether any process has flag set."""
        return flag

    def size(self, n: int) -> int:
        """The length of the whole vector of which this process holds n."""
        return n

    def layout(self) -> Distributed | None:
        """The ranks with the distribution of x (None in one process)."""
        return None

    def call(self, what: str, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(*args): the user's code, called by every process at the same
        point. Distributed, an exception on one rank raises on all."""
        return fn(*args)

    def first(self, value: T) -> T:
        """The value of the first process that has one (not None)."""
        return value

    def agree(self, error: BaseException | None, settings: tuple[tuple[str, Any], ...],
              n_local: int = 0) -> None:
        """Raise error, if any process has one; otherwise check that every
        process was given the same (name, value) settings. Distributed, the
        same collective learns how many unknowns each rank holds."""
        if error is not None:
            raise error


class DistributedNorms(Norms):
    """The norms of vectors split between the ranks of an mpi4py
    communicator: every rank gets the same value, so every rank takes the
    same decisions."""

    distributed = True

    def __init__(self, comm: Any) -> None:
        self.comm = comm
        self.ranks = Ranks(comm)
        self.rank = self.ranks.rank
        self._layout: Distributed | None = None

    def layout(self) -> Distributed:
        """The ranks with the distribution of x, as agree() learnt it."""
        assert self._layout is not None, "agree() first"
        return self._layout

    def two(self, v: Vector) -> float:
        # a rank whose squares over- or underflow (or hold an inf or NaN)
        # takes the whole sum out of range, and every rank then scales
        return _finite_or_inf(norm2(v, self.ranks))

    def max(self, v: Vector) -> float:
        return self.ranks.largest(float(np.max(np.abs(v))) if v.size else 0.0)

    def largest(self, value: float) -> float:
        return self.ranks.largest(value)

    def any(self, flag: bool) -> bool:
        return self.ranks.any(flag)

    def size(self, n: int) -> int:
        if self._layout is None:
            return self.ranks.count(n)
        assert n == self._layout.n_local, "the length of this rank's slice of x"
        return self._layout.offsets[-1]

    def call(self, what: str, fn: Callable[..., Any], *args: Any) -> Any:
        return self.ranks.together(what, fn, *args)

    def first(self, value: T) -> T:
        values = self.comm.allgather(value)
        return next((v for v in values if v is not None), value)

    def agree(self, error: BaseException | None, settings: tuple[tuple[str, Any], ...],
              n_local: int = 0) -> None:
        # the errors, the settings and the lengths of every rank in one collective
        sizes = agree(self.comm, "newton_krylov", error, dict(settings), int(n_local))
        self._layout = Distributed(self.comm, sizes)

