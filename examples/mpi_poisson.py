"""2-D Poisson problem, -Laplace(u) = 1 on a k x k grid, with the grid rows
split between MPI ranks: the pattern of a distributed kelvarin solve.

    mpiexec -n 4 python examples/mpi_poisson.py --k 400

Each rank holds a contiguous block of grid rows, and so a slice of every
vector. Its operator applies the 5-point stencil to its rows: it receives the
grid row just below its block from the rank below and the one just above from
the rank above (the halo), then applies a local CSR matrix whose columns are
[halo below | own rows | halo above]. Because those columns are in global
order, every row's sum is formed in the same order whatever the split, so with
``reproducible=True`` the solution is bitwise identical on any number of ranks.
kelvarin does the global reductions; the operator only talks to its
neighbours.
"""

from __future__ import annotations

import argparse
import hashlib
import time

import numpy as np
import scipy.sparse as sp
from mpi4py import MPI

import kelvarin


def row_split(k: int, ranks: int) -> list[int]:
    """The first grid row of every rank (and k last): blocks as even as can be."""
    return [k * r // ranks for r in range(ranks)] + [k]


def local_stencil(k: int, first: int, last: int) -> sp.csr_array:
    """Rows first..last-1 of the 5-point Laplacian (times h²) on a k x k grid,
    as a CSR matrix over the columns of grid rows first-1 .. last (the halo
    rows included, existing or not)."""
    rows = last - first
    n_local = rows * k
    i = np.arange(n_local)
    gi, gj = i // k + first, i % k  # grid position of each local unknown
    ext = i + k  # own column in the extended vector [halo below | own | halo above]
    entries = [(ext, np.full(n_local, 4.0))]
    for di, dj in ((-1, 0), (0, -1), (0, 1), (1, 0)):
        ok = (gi + di >= 0) & (gi + di < k) & (gj + dj >= 0) & (gj + dj < k)
        entries.append((ext[ok] + di * k + dj, np.full(ok.sum(), -1.0), ok))
    row_index = np.concatenate([i] + [i[e[2]] for e in entries[1:]])
    cols = np.concatenate([e[0] for e in entries])
    vals = np.concatenate([e[1] for e in entries])
    # columns in increasing global order within every row, as in the global matrix
    A = sp.csr_array((vals, (row_index, cols)), shape=(n_local, n_local + 2 * k))
    A.sort_indices()
    return A


class StripOperator:
    """y = A·x for this rank's slice: halo exchange with the neighbours, then
    the local stencil."""

    def __init__(self, comm: MPI.Comm, k: int) -> None:
        self.comm, self.k = comm, k
        split = row_split(k, comm.size)
        self.first, self.last = split[comm.rank], split[comm.rank + 1]
        self.A = local_stencil(k, self.first, self.last)
        self.n_local = (self.last - self.first) * k
        self.below = comm.rank - 1 if comm.rank > 0 else MPI.PROC_NULL
        self.above = comm.rank + 1 if comm.rank < comm.size - 1 else MPI.PROC_NULL
        self.extended = np.zeros(self.n_local + 2 * k)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        k, e = self.k, self.extended
        if x.dtype != e.dtype:
            e = self.extended = np.zeros(self.n_local + 2 * k, dtype=x.dtype)
        e[k:k + self.n_local] = x
        # my first row goes down, the row above me comes up; then the reverse
        self.comm.Sendrecv(x[:k], dest=self.below, recvbuf=e[k + self.n_local:], source=self.above)
        self.comm.Sendrecv(x[-k:], dest=self.above, recvbuf=e[:k], source=self.below)
        if self.below == MPI.PROC_NULL:
            e[:k] = 0
        if self.above == MPI.PROC_NULL:
            e[k + self.n_local:] = 0
        return self.A @ e


def main(argv: list[str] | None = None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--k", type=int, default=200, help="grid points per side (n = k²)")
    parser.add_argument("--rtol", type=float, default=1e-8)
    parser.add_argument("--restart", type=int, default=30)
    parser.add_argument("--orthogonalization", choices=["cgs2", "mgs"], default="cgs2")
    parser.add_argument("--reproducible", action="store_true")
    args = parser.parse_args(argv)

    comm = MPI.COMM_WORLD
    A = StripOperator(comm, args.k)
    b = np.ones(A.n_local)
    # block Jacobi: each rank's own diagonal block, applied natively
    block = A.A[:, args.k:args.k + A.n_local]
    M = sp.diags(1.0 / block.diagonal()).tocsr()
    comm.Barrier()
    t0 = time.perf_counter()
    r = kelvarin.solve(A, b, M=M, rtol=args.rtol, restart=args.restart, maxiter=20000,
                       comm=comm, orthogonalization=args.orthogonalization,
                       reproducible=args.reproducible, history=False)
    elapsed = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
    # the true residual, recomputed over all ranks
    true = np.sqrt(comm.allreduce(float(np.sum((b - A(r.x)) ** 2)))) / np.sqrt(comm.allreduce(float(b @ b)))
    x = comm.gather(r.x, root=0)
    out = {"ranks": comm.size, "n": args.k ** 2, "converged": r.converged, "reason": r.reason,
           "iterations": r.iterations, "residual": r.residual, "true_residual": true, "time": elapsed,
           "time_per_step": elapsed / max(r.iterations, 1)}
    if comm.rank == 0:
        out["x_sha256"] = hashlib.sha256(np.concatenate(x).tobytes()).hexdigest()[:16]
        print(f"2-D Poisson, n = {args.k ** 2} on {comm.size} ranks, {args.orthogonalization}"
              f"{', reproducible' if args.reproducible else ''}: converged={r.converged} "
              f"({r.reason}) in {r.iterations} steps, ||b - Ax||/||b|| = {true:.2e}, "
              f"{elapsed:.3f} s ({1e3 * out['time_per_step']:.3f} ms per step), x {out['x_sha256']}")
    return out


if __name__ == "__main__":
    main()
