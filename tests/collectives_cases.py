"""Cases of the native and the Python collectives, run under mpiexec by
test_collectives.py (as distributed_cases.py is run by test_distributed.py):

    mpiexec -n 3 python tests/collectives_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json."""

import hashlib
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from distributed_cases import Chain, comm, gathered, rank, report, size  # noqa: E402

import kelvarin  # noqa: E402
from kelvarin import _core  # noqa: E402
from kelvarin.distributed import _collectives  # noqa: E402

FORCE = _collectives.FORCE_VARIABLE


def taken_paths():
    """Records the collectives every solve took, as the native result says."""
    taken = []
    solve = _core.solve

    def recording(*args, **kwargs):
        out = solve(*args, **kwargs)
        taken.append(out.get("collectives"))
        return out

    _core.solve = recording
    return taken


def solves(sizes):
    """Digests of x of solves in the fast and the reproducible mode."""
    digests = {}
    for dtype in (float, complex):
        chain = Chain(sizes, dtype)
        b_full = np.sin(np.arange(chain.n)) * (1 + 0.5j if dtype is complex else 1)
        for method, orth in (("gmres", "cgs2"), ("gmres", "mgs"), ("lgmres", "cgs2")):
            for reproducible in (False, True):
                r = kelvarin.solve(chain, chain.slice(b_full), method=method, rtol=1e-11, restart=15,
                                   inner_m=15, comm=comm, reproducible=reproducible, orthogonalization=orth,
                                   M=sp.diags(1.0 / chain.A.diagonal(1)).tocsr())
                assert r.converged, (method, orth, r.reason)
                key = f"{dtype.__name__}-{method}-{orth}-{'reproducible' if reproducible else 'fast'}"
                digests[key] = hashlib.sha256(gathered(r.x).tobytes()).hexdigest()
    return digests


def case_paths():
    """Both paths in one run: the path each solve took, what
    kelvarin.collectives says, and the bits of x on each."""
    from mpi4py import MPI

    taken = taken_paths()
    sizes = [1100] + [9] * (size - 1)
    out = {}
    for path in ("native", "python"):
        os.environ[FORCE] = "" if path == "native" else "python"
        del taken[:]
        out[path] = {"collectives": kelvarin.collectives(comm), "digests": solves(sizes), "taken": sorted(set(taken))}
    # the native communicator speaks to mpi4py's own MPI library
    os.environ[FORCE] = ""
    native = _collectives.native_comm(comm, _collectives._Well(), RuntimeError)
    out["library_version"] = native.library_version == MPI.Get_library_version()
    report(**out)


def case_one_rank_forces_python():
    """Only the last rank asks for the Python path: every rank takes it."""
    if rank == size - 1:
        os.environ[FORCE] = "python"
    taken = taken_paths()
    chain = Chain([200] * size)
    r = kelvarin.solve(chain, np.ones(chain.n_local), comm=comm, rtol=1e-10)
    report(taken=taken, converged=r.converged, collectives=kelvarin.collectives(comm))


def case_lock():
    """Rank 0 waits in a collective while the last rank sleeps after its
    halo exchange: a Python thread of rank 0 must keep running meanwhile."""
    chain = Chain([3000] * size)
    calls = {"n": 0}

    def operator(v):
        y = chain(v)
        calls["n"] += 1
        if rank == size - 1 and calls["n"] == 4:
            time.sleep(1.0)
        return y

    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    t0 = time.perf_counter()
    r = kelvarin.solve(operator, np.ones(chain.n_local), comm=comm, rtol=1e-10, maxiter=20)
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    inside = [t for t in ticks if t0 <= t <= t1]
    gap = max(np.diff([t0, *inside, t1]))
    report(largest_gap=float(gap), solve_time=t1 - t0, iterations=r.iterations)


CASES = {
    "paths": case_paths,
    "one_rank_forces_python": case_one_rank_forces_python,
    "lock": case_lock,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
