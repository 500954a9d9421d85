"""The norms of the Newton loop, of one process's vectors or, with an mpi4py
communicator, of vectors split between ranks: every rank gets the same value,
so every rank takes the same decisions."""

from __future__ import annotations

import math
from typing import Any, Callable, TypeVar

import numpy as np
from numpy.typing import NDArray

from .._system import norm2
from ._ranks import Distributed, Ranks, _message, raise_failures

Vector = NDArray[Any]
T = TypeVar("T")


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
        every = self.comm.allgather((_message(error), settings, int(n_local)))
        raise_failures(error, [message for message, _, _ in every], "newton_krylov")
        for rank, (_, theirs, _) in enumerate(every[1:], start=1):
            for (name, mine), (_, other) in zip(every[0][1], theirs):
                if not _same(mine, other):
                    raise ValueError(f"newton_krylov: the ranks were given different {name}: "
                                     f"{mine!r} on rank 0, {other!r} on rank {rank}")
        self._layout = Distributed(self.comm, [size for _, _, size in every])


def _same(a: Any, b: Any) -> bool:
    # NaN never reaches here (the tolerances refuse it); floats compare exactly
    return type(a) is type(b) and a == b
