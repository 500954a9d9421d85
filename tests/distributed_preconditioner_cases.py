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
    "amg": lambda A, **kw: P.amg(A, max_coarse=10, **kw),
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


CASES = {"schwarz": case_schwarz, "singular_block_on_one_rank": case_singular_block_on_one_rank}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
