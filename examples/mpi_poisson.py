"""2-D Poisson problem, -Laplace(u) = 1 on a k x k grid (5-point stencil times
h^2), with the grid rows split between MPI ranks: the pattern of a distributed
kelvarin solve.

    mpiexec -n 4 python examples/mpi_poisson.py --k 400
    python examples/mpi_poisson.py --k 100          # one process is a run too

Each rank holds a contiguous block of grid rows, and so a slice of every
vector. It builds its own rows of the matrix as a SciPy CSR matrix with
global column indices; kelvarin.aslinearoperator(rows, comm=comm) turns them
into a distributed operator that finds the values it needs from the
neighbouring ranks and exchanges them natively at every product. The
preconditioner is ILU(0) or algebraic multigrid of each rank's diagonal block
(block Jacobi), built from the same rows, or a Chebyshev polynomial in A over
the interval of A's eigenvalues, known in closed form for this matrix.
kelvarin.solve with comm= does the global reductions; b and x are this
rank's slices.

With --reproducible the reductions are formed over fixed global blocks, so
that x is bitwise identical on any number of ranks, as long as the
preconditioner does not depend on the split either: the polynomial does (the
default then), a block preconditioner does not. The script prints a hash of
the gathered x to compare runs.

--operator python applies the same rows through a Python callable that does
its own halo exchange with mpi4py (StripOperator below): the way to go when
the operator is not a matrix.

The true residual ||b - A x||/||b|| is recomputed by the script: every rank
gathers x and multiplies its rows with SciPy.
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


def local_rows(k: int, first: int, last: int) -> sp.csr_array:
    """Grid rows first..last-1 of the 5-point Laplacian (times h²) on a k x k
    grid, unknowns in row-major order: a (last - first)·k x k² CSR matrix with
    global column indices, each row's columns in increasing order."""
    rows = np.arange(first * k, last * k)
    i, j = rows // k, rows % k
    entries = [(rows, np.full(rows.size, 4.0), np.ones(rows.size, bool))]
    for di, dj in ((-1, 0), (0, -1), (0, 1), (1, 0)):
        inside = (i + di >= 0) & (i + di < k) & (j + dj >= 0) & (j + dj < k)
        entries.append((rows + di * k + dj, np.full(rows.size, -1.0), inside))
    A = sp.csr_array((np.concatenate([v[ok] for _, v, ok in entries]),
                      (np.concatenate([(rows - first * k)[ok] for _, _, ok in entries]),
                       np.concatenate([c[ok] for c, _, ok in entries]))),
                     shape=(rows.size, k * k))
    A.sort_indices()
    return A


def local_stencil(k: int, first: int, last: int) -> sp.csr_array:
    """The same rows over the columns of grid rows first-1 .. last only (the
    halo rows included, existing or not): what StripOperator multiplies."""
    lo = max(first - 1, 0) * k
    A = local_rows(k, first, last)[:, lo:min(last + 1, k) * k]
    # pad to [halo below | own rows | halo above] when a halo row lies outside the grid
    below = sp.csr_array((A.shape[0], k if first == 0 else 0))
    above = sp.csr_array((A.shape[0], k if last == k else 0))
    A = sp.hstack([below, A, above], format="csr")
    A.sort_indices()
    return A


class StripOperator:
    """y = A·x for this rank's slice by hand: halo exchange with the
    neighbours (mpi4py's Sendrecv), then the local stencil."""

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


def preconditioner(name: str, rows: sp.csr_array, A, k: int, comm: MPI.Comm):
    if name == "none":
        return None
    if name == "chebyshev":
        # the eigenvalues 4 - 2cos(i pi/(k+1)) - 2cos(j pi/(k+1)) lie in [lo, hi]; with the
        # bounds given no reduction is needed, and p(A) is the same on any split. A goes in
        # as a callable (chebyshev takes no distributed operator itself): its products are
        # collectives, fine since every rank applies M at the same time
        t = np.pi / (2 * (k + 1))
        apply = A.matvec if isinstance(A, kelvarin.DistributedOperator) else A
        return kelvarin.preconditioners.chebyshev(apply, degree=8,
                                                  bounds=(8 * np.sin(t) ** 2, 8 * np.cos(t) ** 2),
                                                  n=rows.shape[0])
    build = {"ilu": kelvarin.preconditioners.ilu, "amg": kelvarin.preconditioners.amg}[name]
    return build(rows, comm=comm)  # of this rank's diagonal block


def main(argv: list[str] | None = None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--k", type=int, default=200, help="grid points per side (n = k²)")
    parser.add_argument("--rtol", type=float, default=1e-8, help="target for ||b - A x||/||b||")
    parser.add_argument("--restart", type=int, default=30)
    parser.add_argument("--precon", choices=["ilu", "amg", "chebyshev", "none"],
                        help="ILU(0) or AMG of each rank's diagonal block (amg needs pyamg), a "
                             "degree-8 Chebyshev polynomial in A, or none (default: ilu, "
                             "chebyshev with --reproducible)")
    parser.add_argument("--operator", choices=["native", "python"], default="native",
                        help="kelvarin.aslinearoperator(rows, comm=comm), or a Python callable "
                             "with its own halo exchange")
    parser.add_argument("--orthogonalization", choices=["cgs2", "cgs", "mgs"], default="cgs2")
    parser.add_argument("--reproducible", action="store_true",
                        help="the same x, bit for bit, on any number of ranks")
    args = parser.parse_args(argv)
    precon = args.precon or ("chebyshev" if args.reproducible else "ilu")

    comm = MPI.COMM_WORLD
    k = args.k
    split = row_split(k, comm.size)
    first, last = split[comm.rank] * k, split[comm.rank + 1] * k  # this rank's unknowns
    rows = local_rows(k, split[comm.rank], split[comm.rank + 1])
    b = np.ones(last - first)

    comm.Barrier()
    t0 = time.perf_counter()
    A = kelvarin.aslinearoperator(rows, comm=comm) if args.operator == "native" else StripOperator(comm, k)
    M = preconditioner(precon, rows, A, k, comm)
    setup = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
    comm.Barrier()
    t0 = time.perf_counter()
    r = kelvarin.solve(A, b, M=M, rtol=args.rtol, restart=args.restart, maxiter=20000,
                       comm=comm, orthogonalization=args.orthogonalization,
                       reproducible=args.reproducible, history=False)
    elapsed = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)

    # the true residual, recomputed without kelvarin: x gathered on every rank, this
    # rank's rows times x by SciPy, the squares summed over the ranks
    x = np.concatenate(comm.allgather(r.x))
    local = [float(np.sum((b - rows @ x) ** 2)), float(b @ b)]
    true = float(np.sqrt(comm.allreduce(local[0]) / comm.allreduce(local[1])))
    out = {"ranks": comm.size, "n": k * k, "precon": precon, "operator": args.operator,
           "converged": r.converged, "reason": r.reason, "iterations": r.iterations,
           "residual": r.residual, "true_residual": true, "setup_time": setup, "time": elapsed,
           "time_per_step": elapsed / max(r.iterations, 1),
           "x_sha256": hashlib.sha256(x.tobytes()).hexdigest()[:16]}
    if comm.rank == 0:
        ops = {"native": "kelvarin.aslinearoperator(rows, comm=comm)",
               "python": "StripOperator (mpi4py halo exchange)"}
        print(f"2-D Poisson, k = {k}: n = {k * k} on {comm.size} rank{'s' * (comm.size > 1)}, "
              f"A = {ops[args.operator]}, M = {precon}, GMRES({args.restart}), "
              f"{args.orthogonalization}{', reproducible' if args.reproducible else ''}")
        print(f"  converged={r.converged} ({r.reason}) in {r.iterations} iterations, "
              f"reported residual {r.residual:.2e}, ||b - A x||/||b|| = {true:.2e} (recomputed), "
              f"set-up {setup * 1e3:.0f} ms, solve {elapsed:.3f} s "
              f"({1e3 * out['time_per_step']:.3f} ms per iteration), x {out['x_sha256']}")
    return out


if __name__ == "__main__":
    main()
