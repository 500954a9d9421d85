"""Which collectives a distributed solve calls: MPI's own, from native code
without the interpreter lock, or mpi4py's through Python functions.

The native path calls ``MPI_Allreduce`` and ``MPI_Allgatherv`` of the MPI
library that mpi4py loaded in this process (looked up at run time beside
mpi4py's extension module, so kelvarin is not linked to any MPI), on the
handle that the mpi4py communicator wraps. It is taken when every rank can
take it; otherwise every rank uses the Python path, which gives the same
results. Setting the environment variable ``KELVARIN_MPI_COLLECTIVES`` to
``python`` forces the Python path.
"""

from __future__ import annotations

import os
from typing import Any

from .. import _core
from .._errors import DistributedError
from .._extras import install_hint

FORCE_VARIABLE = "KELVARIN_MPI_COLLECTIVES"


def check_comm(comm: Any, optional: bool = True) -> None:
    """A TypeError naming comm= unless it is an mpi4py communicator (checked
    before any of its methods is called, which would fail with an
    AttributeError that names neither)."""
    try:
        from mpi4py import MPI
    except ImportError:
        raise ImportError(f"comm= needs mpi4py, which is not installed: {install_hint('mpi')}") from None
    if not isinstance(comm, MPI.Comm):
        raise TypeError("comm must be an mpi4py communicator (mpi4py.MPI.Comm)"
                        f"{' or None' if optional else ''}, not {type(comm).__name__}")


def forced_python() -> bool:
    """Whether the environment asks for mpi4py's Python methods."""
    return os.environ.get(FORCE_VARIABLE, "").strip().lower() == "python"


def handle(obj: Any) -> int:
    """An MPI handle as the unsigned 64-bit integer the native side takes."""
    from mpi4py import MPI

    return int(MPI._handleof(obj)) & ((1 << 64) - 1)


def handle_size() -> int:
    """The size of MPI's handles (communicator, datatype, operation), which
    the native calls take by value; a ValueError when they differ."""
    from mpi4py import MPI

    size = MPI._sizeof(MPI.Comm)
    if MPI._sizeof(MPI.Datatype) != size or MPI._sizeof(MPI.Op) != size:
        raise ValueError("MPI handles of different sizes")
    return int(size)


def _local(comm: Any, state: Any, failure: type[BaseException]) -> tuple[Any, str]:
    """This rank's native communicator over comm, or None and why not."""
    if forced_python():
        return None, f"{FORCE_VARIABLE}=python"
    try:
        from mpi4py import MPI

        size = handle_size()
        if comm.Is_inter():
            return None, "an intercommunicator"
        native = _core.MpiComm(MPI.__file__, handle(comm), handle(MPI.DOUBLE), handle(MPI.SUM),
                               handle(MPI.MAX), size, state, failure)
    except Exception as e:  # any reason at all leaves the Python path
        return None, f"{type(e).__name__}: {e}"
    return native, ""


def native_comm(comm: Any, state: Any, failure: type[BaseException]) -> Any:
    """The native communicator of a solve over comm, or None on every rank
    if any rank cannot call MPI natively (a collective: all ranks call it).

    state's attribute ``error`` is None while this rank is well; failure is
    the exception the native collectives raise once any rank has failed."""
    from mpi4py import MPI

    native, _ = _local(comm, state, failure)
    if not comm.allreduce(native is not None, op=MPI.LAND):
        return None
    return native


class _Well:
    error = None


def on_this_rank(comm: Any) -> tuple[Any, str]:
    """This rank's native communicator over comm, or None and why not (no
    collective: what this rank alone can tell)."""
    return _local(comm, _Well(), DistributedError)


def collectives(comm: Any) -> str:
    """Which collectives distributed solves over `comm` call now.

    A collective itself: every rank of `comm` must call it.

    Parameters
    ----------
    comm : mpi4py.MPI.Comm
        The communicator a solve would be given as ``comm=``.

    Returns
    -------
    str
        ``"native"`` when the solver's reductions call ``MPI_Allreduce`` and
        ``MPI_Allgatherv`` of mpi4py's MPI library straight from native code,
        with the interpreter lock released during each call; ``"python"``
        when they go through mpi4py's Python methods (the fallback: if any
        rank cannot take the native path, if `comm` is an intercommunicator,
        or if the environment variable ``KELVARIN_MPI_COLLECTIVES`` is
        ``python``). Both give the same results; the reproducible mode's
        are bitwise identical on either path and any number of ranks.

    Raises
    ------
    ImportError
        If mpi4py cannot be imported.
    TypeError
        If `comm` is not an mpi4py communicator.

    Notes
    -----
    PETSc and SciPy have no counterpart: PETSc is linked to one MPI at build
    time, SciPy has no distributed solves. kelvarin is linked to none; it
    uses the one mpi4py loaded, whatever its ABI (MPICH's integer handles,
    Open MPI's or the standard ABI's pointers).

    Examples
    --------
    >>> from mpi4py import MPI
    >>> import kelvarin
    >>> kelvarin.collectives(MPI.COMM_SELF) in ("native", "python")
    True
    """
    check_comm(comm, optional=False)
    return "python" if native_comm(comm, _Well(), DistributedError) is None else "native"
