"""The norms of the Newton loop, of one process's vectors or, with an mpi4py
communicator, of vectors split between ranks: every rank gets the same value,
so every rank takes the same decisions."""

from __future__ import annotations

import math
from typing import Any, Callable, TypeVar

import numpy as np
from numpy.typing import NDArray

from ._mpi import agree, check_comm

Vector = NDArray[Any]
T = TypeVar("T")


class Norms:
    """Every norm the Newton loop takes, of the local vectors. Distributed
    vectors need only these to reduce over the processes."""

    def two(self, v: Vector) -> float:
        """‖v‖₂, scaled so that it neither overflows nor underflows; inf when
        v holds an inf or a NaN."""
        with np.errstate(over="ignore", invalid="ignore"):  # out of range: scaled below
            squares = float(np.vdot(v, v).real)
        if 1e-290 < squares < 1e290:
            return math.sqrt(squares)  # no element can have over- or underflowed
        if v.size == 0:
            return 0.0
        big = float(np.max(np.abs(v)))
        if not math.isfinite(big):
            return math.inf
        if big == 0.0:
            return 0.0
        w = v / big
        return big * math.sqrt(float(np.vdot(w, w).real))

    def max(self, v: Vector) -> float:
        """‖v‖∞ (NaN when v holds a NaN)."""
        return float(np.max(np.abs(v))) if v.size else 0.0

    #: vectors split between processes
    distributed = False

    def any(self, flag: bool) -> bool:
        """Whether any process has flag set."""
        return flag

    def size(self, n: int) -> int:
        """The length of the whole vector of which this process holds n."""
        return n

    def call(self, what: str, fn: Callable[..., Any], *args: Any) -> Any:
        """fn(*args): the user's code, called by every process at the same
        point. Distributed, an exception on one rank raises on all."""
        return fn(*args)

    def first(self, value: T) -> T:
        """The value of the first process that has one (not None)."""
        return value

    def agree(self, error: BaseException | None, settings: tuple[tuple[str, Any], ...]) -> None:
        """Raise error, if any process has one; otherwise check that every
        process was given the same (name, value) settings."""
        if error is not None:
            raise error


class DistributedNorms(Norms):
    """The norms of vectors split between the ranks of an mpi4py
    communicator: every rank gets the same value, so every rank takes the
    same decisions."""

    distributed = True

    def __init__(self, comm: Any) -> None:
        check_comm(comm)
        from mpi4py import MPI

        self.comm, self.MPI = comm, MPI

    def _sum(self, values: list[float]) -> NDArray[np.float64]:
        buffer = np.array(values, dtype=np.float64)
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.SUM)
        return buffer

    def two(self, v: Vector) -> float:
        # a rank whose squares over- or underflow (or hold an inf or NaN)
        # takes the whole sum out of range, and every rank then scales
        with np.errstate(over="ignore", invalid="ignore"):
            total = float(self._sum([float(np.vdot(v, v).real)])[0])
        if 1e-290 < total < 1e290:
            return math.sqrt(total)
        big = self.max(v)
        if not math.isfinite(big):
            return math.inf
        if big == 0.0:
            return 0.0
        w = v / big
        return big * math.sqrt(float(self._sum([float(np.vdot(w, w).real)])[0]))

    def max(self, v: Vector) -> float:
        local = float(np.max(np.abs(v))) if v.size else 0.0
        nan = math.isnan(local)
        buffer = np.array([0.0 if nan else local, 1.0 if nan else 0.0])
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.MAX)
        return math.nan if buffer[1] > 0 else float(buffer[0])

    def any(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=self.MPI.LOR))

    def size(self, n: int) -> int:
        return int(self.comm.allreduce(int(n), op=self.MPI.SUM))

    def _raise(self, error: BaseException | None, what: str) -> None:
        """Raise on every rank if any rank failed: the failing rank its own
        exception, the others a DistributedError naming the first of them
        (the reduction alone while every rank is well)."""
        if self.any(error is not None):
            agree(self.comm, what, error)

    def call(self, what: str, fn: Callable[..., Any], *args: Any) -> Any:
        error: BaseException | None = None
        out = None
        try:
            out = fn(*args)
        except BaseException as e:  # KeyboardInterrupt too: every rank must stop
            error = e
        self._raise(error, what)
        return out

    def first(self, value: T) -> T:
        values = self.comm.allgather(value)
        return next((v for v in values if v is not None), value)

    def agree(self, error: BaseException | None, settings: tuple[tuple[str, Any], ...]) -> None:
        # the errors and the settings of every rank in one collective
        agree(self.comm, "newton_krylov", error, dict(settings))
