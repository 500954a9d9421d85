"""Cases of preconditioners with comm=, run under mpiexec by
test_distributed_preconditioners.py:

    mpiexec -n 3 python tests/distributed_preconditioner_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json."""

import json
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from mpi4py import MPI

import kelvarin
from kelvarin import preconditioners as P

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size


def report(**fields):
    Path(sys.argv[2], f"{rank}.json").write_text(json.dumps({"rank": rank, **fields}))


def problem(k=24):
    """Convection–diffusion on a k×k grid, its rows split unevenly between the ranks."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    A = sp.csr_array(sp.kron(i, t) + sp.kron(t, i) + 2.0 * sp.kron(i, up))
    weights = np.arange(1, size + 1)
    offsets = np.concatenate([[0], np.cumsum(np.round(A.shape[0] * weights / weights.sum()).astype(int))])
    offsets[-1] = A.shape[0]
    return A, [int(o) for o in offsets]


BUILD = {
    "block_jacobi": lambda A, **kw: P.block_jacobi(A, 16, **kw),
    "ilu": lambda A, **kw: P.ilu(A, 1, **kw),
    # with comm, "local" is smoothed aggregation of each rank's block (the one-process "sa" of it)
    "amg": lambda A, **kw: P.amg(A, "local", max_coarse=10, **kw),
}


def case_schwarz():
    A, offsets = problem()
    first, last = offsets[rank], offsets[rank + 1]
    rows = A[first:last]  # this rank's rows, global columns
    b = np.linspace(1.0, 2.0, A.shape[0])[first:last]

    def operator(x):
        return rows @ np.concatenate(comm.allgather(x))

    plain = kelvarin.solve(operator, b, comm=comm, rtol=1e-8, restart=40)
    results = {}
    for name, build in BUILD.items():
        # with the layout given, or taken from the ranks' rows
        for M in (build(rows, comm=comm), build(rows, comm=comm, offsets=offsets)):
            # this rank's diagonal block, and nothing else
            serial = build(A[first:last, first:last])
            v = np.cos(np.arange(last - first))
            same = bool(np.array_equal(M @ v, serial @ v))
            r = kelvarin.solve(operator, b, M=M, comm=comm, rtol=1e-8, restart=40)
            x = np.concatenate(comm.allgather(r.x))
            true = float(np.linalg.norm(np.concatenate(comm.allgather(b)) - A @ x)
                         / np.linalg.norm(np.concatenate(comm.allgather(b))))
            results[name] = [same, r.converged, r.iterations, true, r.psolves > 0]
    report(results=results, plain=plain.iterations)


def case_singular_block_on_one_rank():
    A, offsets = problem()
    first, last = offsets[rank], offsets[rank + 1]
    rows = A[first:last].tolil()
    if rank == size - 1:
        rows[:, first:first + 16] = 0.0  # the first block of the last rank's rows
    try:
        P.block_jacobi(sp.csr_array(rows), 16, comm=comm)
        report(error=None, message="")
    except Exception as e:
        report(error=type(e).__name__, message=str(e))


def _last(theirs, others):
    return theirs if rank == size - 1 else others


DISAGREEING = {
    # one argument different on the last rank (or wrong there alone)
    "ilu_fill": lambda A: P.ilu(A, _last(2, 1), comm=comm),
    "ilu_tiny": lambda A: P.ilu(A, 1, tiny=_last(1e-6, 1e-8), comm=comm),
    "block_size": lambda A: P.block_jacobi(A, _last(8, 16), comm=comm),
    "amg_method": lambda A: P.amg(A, _last("rs", "sa"), max_coarse=10, comm=comm),
    "amg_cycle": lambda A: P.amg(A, cycle=_last("W", "V"), max_coarse=10, comm=comm),
    "amg_presmoother": lambda A: P.amg(A, presmoother=_last("jacobi", None), max_coarse=10, comm=comm),
    "amg_seed": lambda A: P.amg(A, seed=_last(1, 0), max_coarse=10, comm=comm),
    "amg_max_coarse": lambda A: P.amg(A, max_coarse=_last(20, 10), comm=comm),
    "amg_unknown_method": lambda A: P.amg(A, _last("xx", "sa"), max_coarse=10, comm=comm),
    # B's rows are each rank's own, its columns (the modes) everyone's
    "amg_modes": lambda A: P.amg(A, B=np.ones((A.shape[0], _last(2, 1))), max_coarse=10, comm=comm),
}


def disagreeing(argument):
    A, offsets = problem()
    rows = A[offsets[rank]:offsets[rank + 1]]
    try:
        DISAGREEING[argument](rows)
        report(error=None, message="")
    except Exception as e:
        report(error=type(e).__name__, message=str(e))


CASES = {"schwarz": case_schwarz, "singular_block_on_one_rank": case_singular_block_on_one_rank,
         **{f"disagree_{a}": (lambda a=a: disagreeing(a)) for a in DISAGREEING}}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
