"""The norms of the Newton loop, of one process's vectors or, with an mpi4py
communicator, of vectors split between ranks: every rank gets the same value,
so every rank takes the same decisions."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import NDArray

Vector = NDArray[Any]


class Norms:
    """Every norm the Newton loop takes, of the local vectors. Distributed
    vectors need only these to reduce over the processes."""

    def two(self, v: Vector) -> float:
        """‖v‖₂, scaled so that it neither overflows nor underflows; inf when
        v holds an inf or a NaN."""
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


class DistributedNorms(Norms):
    """The norms of vectors split between the ranks of an mpi4py
    communicator: every rank gets the same value, so every rank takes the
    same decisions."""

    distributed = True

    def __init__(self, comm: Any) -> None:
        from mpi4py import MPI

        self.comm, self.MPI = comm, MPI

    def _sum(self, values: list[float]) -> NDArray[np.float64]:
        buffer = np.array(values, dtype=np.float64)
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.SUM)
        return buffer

    def two(self, v: Vector) -> float:
        squares = float(np.vdot(v, v).real)
        total, bad = self._sum([squares if math.isfinite(squares) else 0.0,
                                0.0 if math.isfinite(squares) else 1.0])
        if bad > 0:
            return math.inf
        if 1e-290 < total < 1e290 or total == 0.0:
            return math.sqrt(total)
        big = self.max(v)
        if big == 0.0 or not math.isfinite(big):
            return big
        w = v / big
        return big * math.sqrt(float(self._sum([float(np.vdot(w, w).real)])[0]))

    def max(self, v: Vector) -> float:
        local = float(np.max(np.abs(v))) if v.size else 0.0
        nan = self.any(math.isnan(local))
        if nan:
            return math.nan
        buffer = np.array([local])
        self.comm.Allreduce(self.MPI.IN_PLACE, buffer, op=self.MPI.MAX)
        return float(buffer[0])

    def any(self, flag: bool) -> bool:
        return bool(self.comm.allreduce(bool(flag), op=self.MPI.LOR))

    def size(self, n: int) -> int:
        return int(self.comm.allreduce(int(n), op=self.MPI.SUM))
