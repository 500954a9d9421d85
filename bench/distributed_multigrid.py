"""The distributed multigrid cycle per application over 1, 2, 4 and 8 ranks
at one thread each, and the GMRES steps it needs.

    python bench/distributed_multigrid.py                # n = 1e6, ranks 1 2 4 8
    python bench/distributed_multigrid.py --k 300 --ranks 1 2

Problem: the 5-point Laplacian on a k×k grid (k = 1000: n = 1e6), pyamg's
smoothed-aggregation hierarchy (max_coarse 50) set up once on rank 0 and
its levels' rows split evenly between the ranks (the coarsest all on rank 0),
as a set-up would hand them over. Timed: M⁻¹b by the native cycle (Chebyshev
degree 2 pre and post, V-cycle), median of --repeat after two warm-ups; and
GMRES(30) to rtol 1e-8 with it (steps and seconds). Results are printed
with the load average; nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from report import loadavg  # noqa: E402


def worker(k: int, repeat: int, smoother: str, out: str) -> None:
    import numpy as np
    import scipy.sparse as sp
    from mpi4py import MPI

    import kelvarin
    from kelvarin.preconditioners._distributed_amg import _distributed_multigrid

    comm = MPI.COMM_WORLD
    rank, size = comm.rank, comm.size
    parts = None
    if rank == 0:
        import pyamg

        np.random.seed(0)
        A = pyamg.gallery.poisson((k, k), format="csr")
        ml = pyamg.smoothed_aggregation_solver(A, max_coarse=50)
        As = [sp.csr_array(level.A) for level in ml.levels]
        Ps = [sp.csr_array(level.P) for level in ml.levels[:-1]]
        parts = []
        for r in range(size):
            levels = []
            for l, Al in enumerate(As):
                N = Al.shape[0]
                o = [0] * size + [N] if l == len(As) - 1 else [N * q // size for q in range(size + 1)]
                rows = slice(o[r], o[r + 1])
                levels.append((o, Al[rows], Ps[l][rows] if l < len(Ps) else None))
            parts.append(levels)
    levels = comm.scatter(parts)
    M = _distributed_multigrid(levels, comm, smoother=smoother)
    o = levels[0][0]
    b = np.ones(o[rank + 1] - o[rank])
    native = M._native
    for _ in range(2):
        native.apply(b)
    times = []
    for _ in range(repeat):
        comm.Barrier()
        t = time.perf_counter()
        native.apply(b)
        times.append(comm.allreduce(time.perf_counter() - t, op=MPI.MAX))
    op = kelvarin.aslinearoperator(levels[0][1], comm=comm)
    comm.Barrier()
    t = time.perf_counter()
    r = kelvarin.solve(op, b, M=M, comm=comm, rtol=1e-8, restart=30)
    solve = comm.allreduce(time.perf_counter() - t, op=MPI.MAX)
    if rank == 0:
        Path(out).write_text(json.dumps({"ranks": size, "cycle": sorted(times)[len(times) // 2],
                                         "levels": M.info["levels"], "steps": r.iterations,
                                         "converged": bool(r.converged), "solve": solve}))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--k", type=int, default=1000)
    p.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--repeat", type=int, default=15)
    p.add_argument("--smoother", default="chebyshev")
    p.add_argument("--mpiexec", default=str(Path(sys.executable).with_name("mpiexec")))
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--out", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        worker(a.k, a.repeat, a.smoother, a.out)
        return
    env = dict(os.environ, OMP_NUM_THREADS="1")
    print(f"2-D Poisson k={a.k} (n={a.k * a.k}), {a.smoother}, load before: {loadavg()}")
    print("ranks  levels  cycle [ms]  GMRES steps  solve [s]  load")
    for n in a.ranks:
        with tempfile.TemporaryDirectory() as d:
            out = str(Path(d, "r.json"))
            subprocess.run([a.mpiexec, "-n", str(n), sys.executable, __file__, "--worker", "--k", str(a.k),
                            "--repeat", str(a.repeat), "--smoother", a.smoother, "--out", out],
                           check=True, env=env)
            r = json.loads(Path(out).read_text())
        print(f"{n:5d}  {r['levels']:6d}  {1e3 * r['cycle']:10.2f}  {r['steps']:11d}  {r['solve']:9.2f}  {loadavg()}")


if __name__ == "__main__":
    main()
