"""``kelvarin.show_config()``: what this installation is made of and how it
will run, for bug reports and for questions about speed."""

from __future__ import annotations

import os
import sys
from typing import Any, TextIO

import numpy as np

from . import _core
from ._system import available_processors
from .distributed import _collectives

# sizes a user may think of when asking how many threads a solve takes
_SIZES = (1_000, 10_000, 100_000, 1_000_000, 10_000_000)


def _version_of(distribution: str, module: str) -> str:
    """The installed version, read from the distribution's metadata without
    importing the module (an import of mpi4py.MPI initialises MPI)."""
    import importlib.metadata  # here, not with kelvarin: it costs a tenth of the import

    loaded = sys.modules.get(module)
    if loaded is not None and isinstance(getattr(loaded, "__version__", None), str):
        return f"{loaded.__version__} (imported)"
    try:
        return f"{importlib.metadata.version(distribution)} (not imported)"
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def _openmp_version(date: int) -> str:
    known = {200505: "2.5", 200805: "3.0", 201107: "3.1", 201307: "4.0", 201511: "4.5", 201811: "5.0",
             202011: "5.1", 202111: "5.2"}
    return known.get(date, "unknown")


def _standard(cplusplus: int) -> str:
    names = {201703: "C++17", 202002: "C++20", 202302: "C++23"}
    return f"{names.get(cplusplus, 'C++')} ({cplusplus})"


def _mpi_lines() -> list[str]:
    """The MPI section. mpi4py is never imported here: importing mpi4py.MPI
    initialises MPI, which may be slow or need a launcher; and the answer of
    ``kelvarin.collectives`` needs every rank, so only this rank's is told."""
    mpi = sys.modules.get("mpi4py.MPI")
    if mpi is None:
        return ["  mpi4py.MPI not imported: import it first to see the collectives distributed solves use"]

    world = mpi.COMM_WORLD
    lines = [f"  library    {mpi.Get_library_version().splitlines()[0].strip()}",
             f"  world      rank {world.Get_rank()} of {world.Get_size()}"]
    native, why = _collectives.on_this_rank(world)
    if native is not None:
        lines.append("  collectives native on this rank: MPI_Allreduce and MPI_Allgatherv called from native "
                     "code without the interpreter lock (when every rank can)")
    else:
        lines.append(f"  collectives python (mpi4py's methods) on this rank: {why}")
    return lines


def show_config(file: TextIO | None = None) -> None:
    """Print the versions, the native build and the threading of this installation.

    Parameters
    ----------
    file : file-like, optional
        Where to print (an object with a ``write`` method); default
        ``sys.stdout``.

    Raises
    ------
    OSError
        If writing to `file` fails.

    See Also
    --------
    numpy.show_config : NumPy's counterpart.
    collectives : Which collectives solves over a communicator call.

    Notes
    -----
    The sections are:

    - **versions**: kelvarin, Python, NumPy, and SciPy, pyamg and mpi4py as
      installed (read from their metadata; none is imported for this);
    - **native build**: the compiler, C++ standard, build type and flags of
      ``kelvarin._core``; the instruction set its block kernels use (the
      widest that the build carries and the processor runs, or a narrower one
      asked for with the environment variable ``KELVARIN_ISA``; every
      variant gives the same bits), then separately the widest instruction
      set this processor runs and the variants this build carries (a
      portable wheel carries the baseline only, whatever the processor);
    - **OpenMP**: the runtime library and version, the processors, and the
      team rule: a solve without ``threads=`` takes one thread per 32768
      doubles of its vectors (a complex element counts twice), at most the
      team limit (``OMP_NUM_THREADS`` when set, else two fewer than the
      processors) and the processors no other process is running on at
      the moment; the threads a solve of some sizes would take now are
      listed;
    - **MPI**: when ``mpi4py.MPI`` has been imported, the MPI library and
      whether this rank's distributed solves can call its collectives
      natively. mpi4py is not imported by this function, since importing
      ``mpi4py.MPI`` initialises MPI; and the full answer of
      :func:`collectives` is a collective over every rank, so only this
      rank's side is told here.

    Examples
    --------
    >>> import io, kelvarin
    >>> out = io.StringIO()
    >>> kelvarin.show_config(out)
    >>> text = out.getvalue()
    >>> [line for line in text.splitlines() if not line.startswith(" ")]
    ['kelvarin', 'native build', 'OpenMP', 'MPI']
    >>> kelvarin.__version__ in text
    True
    """
    import platform

    from ._version import __version__

    out = sys.stdout if file is None else file
    info: dict[str, Any] = _core.build_info()
    lines = ["kelvarin",
             f"  kelvarin   {__version__}",
             f"  Python     {platform.python_version()} ({platform.python_implementation()}, {sys.platform})",
             f"  NumPy      {np.__version__}",
             f"  SciPy      {_version_of('scipy', 'scipy')}",
             f"  pyamg      {_version_of('pyamg', 'pyamg')}",
             f"  mpi4py     {_version_of('mpi4py', 'mpi4py')}"]
    requested = info["isa_requested"]
    lines += ["native build",
              f"  compiler   {info['compiler']}, {_standard(info['cxx_standard'])}",
              f"  build type {info['build_type'] or 'unknown'}",
              f"  flags      {info['flags'] or 'unknown'}",
              f"  kernels    {info['isa']} in use (of the variants built, the widest this processor "
              f"runs: {info['widest_isa']}"
              + (f"; KELVARIN_ISA={requested}" if requested else "") + ")",
              f"  processor  runs {info['processor_isa']}",
              f"  build      carries {', '.join(info['built_isas'])}"
              + (" (a portable build: the baseline only)" if info["built_isas"] == ["baseline"] else "")]
    threads_env = os.environ.get("OMP_NUM_THREADS")
    team = ", ".join(f"n={n:.0e}: {_core.team_for(n)}" for n in _SIZES).replace("e+0", "e")
    lines += ["OpenMP",
              f"  runtime    OpenMP {_openmp_version(info['openmp'])} ({info['openmp']}), "
              f"{info['openmp_library'] or 'library unknown'}",
              f"  processors {info['processors']} (this process may run on {available_processors()}; "
              f"{info['idle_processors']} idle now)",
              f"  max threads {info['max_threads']} (OMP_NUM_THREADS "
              + (f"= {threads_env})" if threads_env is not None else "unset)"),
              f"  team rule  one thread per {info['work_per_thread']} doubles of a vector, at most "
              f"{info['team_limit']} (the team limit) and the idle processors; threads= sets it",
              f"  threads    a real solve of size {team}"]
    if info["forked_child"]:
        lines.append("  (a forked child of a process that ran OpenMP: every solve here runs on one thread)")
    lines += ["MPI"] + _mpi_lines()
    out.write("\n".join(lines) + "\n")
