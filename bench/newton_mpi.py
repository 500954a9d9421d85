"""Newton over ranks: kelvarin.root_krylov(comm=, jac_sparsity=,
preconditioner="amg") against PETSc's SNES (newtonls, line search bt, the
Jacobian by coloured differences, GMRES + GAMG, PETSc's default inner
tolerance and Eisenstat–Walker forcing terms), on 1, 2, 4 and 8 ranks at one
thread each.

    PYTHONPATH=build/petsc python bench/newton_mpi.py --python PETSC_PYTHON --mpiexec mpiexec.mpich
    python bench/newton_mpi.py --quick       # CI: N = 64, ranks 1 2, PETSc when it is there

Problems (those of bench/newton.py), N x N interior grid, N = 512 (262,144
unknowns), the grid lines split between the ranks, each rank evaluating F
on its own lines after a halo exchange of one line with each neighbour:
Bratu (λ = 6) and convection–diffusion–reaction (ε = 1, w = (40, 20), σu³,
f = 100), both h²-scaled, from u = 0. Both stop at ‖F‖₂ ≤ 1e-9 (kelvarin
with tol_norm the global 2-norm, SNES with atol); ‖F‖₂ is recomputed from
the x returned. Reported: Newton steps, inner (Krylov) steps, F evaluations
(kelvarin's complex ones counted as one), the slowest rank's time. Results:
bench/results/newton_mpi-MODE-COMMIT.json (machine, load before and after,
date); nothing is asserted.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from amg_mpi import command, commit, machine, versions  # noqa: E402
from mpi import one_mpi_environment  # noqa: E402
from report import loadavg, md_table  # noqa: E402
from rows import split  # noqa: E402

TARGET = 1e-9
PETSC_OPTIONS = {"snes_fd_color": None, "ksp_type": "gmres", "pc_type": "gamg", "snes_linesearch_type": "bt"}
# PETSc's inner tolerance: its default (rtol 1e-5), and Eisenstat–Walker as kelvarin's
PETSC = {"petsc": {}, "petsc ew": {"snes_ksp_ew": None}}
PEERS = ("kelvarin", *PETSC)
PROBLEMS = ("bratu", "cdr")


def local_residual(problem, comm, N):
    """F on this rank's grid lines: a halo exchange of one line with each
    neighbour (in u's dtype, so that a complex step passes through), then the
    stencil."""
    import numpy as np

    first, last = split(N, comm.size, comm.rank)
    lines = last - first
    h = 1.0 / (N + 1)
    below, above = comm.rank - 1, comm.rank + 1

    def F(u):
        U = np.zeros((lines + 2, N + 2), dtype=u.dtype)
        U[1:-1, 1:-1] = u.reshape(lines, N)
        if below >= 0:
            comm.Sendrecv(np.ascontiguousarray(U[1, 1:-1]), dest=below, recvbuf=U[0, 1:-1], source=below)
        if above < comm.size:
            ghost = np.empty(N, dtype=u.dtype)
            comm.Sendrecv(np.ascontiguousarray(U[-2, 1:-1]), dest=above, recvbuf=ghost, source=above)
            U[-1, 1:-1] = ghost
        c = U[1:-1, 1:-1]
        lap = 4.0 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
        if problem == "bratu":
            return (lap - h * h * 6.0 * np.exp(c)).ravel()
        ux = (U[1:-1, 2:] - U[1:-1, :-2]) * (0.5 * h)
        uy = (U[2:, 1:-1] - U[:-2, 1:-1]) * (0.5 * h)
        return (lap + 40.0 * ux + 20.0 * uy + h * h * (10.0 * c**3 - 100.0)).ravel()

    return F, first * N, lines * N


class Counted:
    def __init__(self, F):
        self.F, self.calls = F, 0

    def __call__(self, x):
        self.calls += 1
        return self.F(x)


def global_norm(comm, v):
    import numpy as np

    return float(np.sqrt(comm.allreduce(float(np.vdot(v, v).real))))


def kelvarin_run(comm, problem, N):
    import numpy as np

    import kelvarin

    F, first, count = local_residual(problem, comm, N)
    pattern = kelvarin.stencil_sparsity((N, N)).tocsr()[first:first + count]
    counted = Counted(F)
    comm.Barrier()
    t0 = time.perf_counter()
    r = kelvarin.root_krylov(counted, np.zeros(count), comm=comm, f_tol=TARGET,
                             tol_norm=lambda v: global_norm(comm, v), jac_sparsity=pattern,
                             preconditioner="amg", inner_threads=1)
    elapsed = time.perf_counter() - t0
    return {"newton": int(r.nit), "inner": int(sum(r.inner_iterations)), "nfev": comm.allreduce(counted.calls) // comm.size,
            "time": comm.allreduce(elapsed, op=max_op()), "converged": bool(r.converged),
            "f2": global_norm(comm, F(r.x))}


def max_op():
    from mpi4py import MPI

    return MPI.MAX


def petsc_run(comm, problem, N, config):
    import numpy as np
    from petsc4py import PETSc

    import kelvarin

    F, first, count = local_residual(problem, comm, N)
    counted = Counted(F)
    pattern = kelvarin.stencil_sparsity((N, N)).tocsr()[first:first + count]
    sizes = (count, N * N)
    J = PETSc.Mat().createAIJ((sizes, sizes), comm=PETSc.COMM_WORLD,
                              csr=(pattern.indptr.astype(PETSc.IntType), pattern.indices.astype(PETSc.IntType),
                                   np.zeros(pattern.nnz)))
    J.assemble()
    opts = PETSc.Options()
    prefix = f"nm_{problem}_{config.replace(' ', '_')}_"
    for key, value in {**PETSC_OPTIONS, **PETSC[config]}.items():
        opts[prefix + key] = value
    snes = PETSc.SNES().create(comm=PETSc.COMM_WORLD)
    snes.setOptionsPrefix(prefix)
    residual = J.createVecLeft()
    snes.setFunction(lambda snes, X, R: R.setArray(counted(X.getArray(readonly=True))), residual)
    snes.setJacobian(None, J, J)
    snes.setTolerances(rtol=1e-50, atol=TARGET, stol=0.0, max_it=200)
    snes.setFromOptions()
    x = J.createVecRight()
    x.set(0.0)
    comm.Barrier()
    t0 = time.perf_counter()
    snes.solve(None, x)
    elapsed = time.perf_counter() - t0
    out = {"newton": snes.getIterationNumber(), "inner": snes.getLinearSolveIterations(),
           "nfev": comm.allreduce(counted.calls) // comm.size, "time": comm.allreduce(elapsed, op=max_op()),
           "converged": snes.getConvergedReason() > 0, "reason": int(snes.getConvergedReason()),
           "f2_reported": float(snes.getFunctionNorm()), "f2": global_norm(comm, F(x.getArray().copy()))}
    snes.destroy()
    J.destroy()
    return out


def worker(args):
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    import pyamg  # noqa: F401  imported before the clocks start

    out = {"problem": args.problem, "N": args.N, "n": args.N ** 2, "ranks": comm.size,
           "kelvarin": kelvarin_run(comm, args.problem, args.N)}
    if args.petsc:
        for config in PETSC:
            out[config] = petsc_run(comm, args.problem, args.N, config)
    if comm.rank == 0:
        Path(args.out).write_text(json.dumps(out))


def launch(mpiexec, python, env, ranks, problem, N, petsc, timeout):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.json"
        cmd = [mpiexec, "-n", str(ranks), python, str(Path(__file__)), "--worker", "--problem", problem,
               "--N", str(N), "--out", str(out)] + (["--petsc"] if petsc else [])
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            print(f"  {problem} on {ranks} ranks: no answer in {timeout} s", file=sys.stderr)
            return None
        if done.returncode != 0 or not out.exists():
            print(f"  {problem} on {ranks} ranks failed:\n{done.stderr[-3000:]}", file=sys.stderr)
            return None
        return json.loads(out.read_text())


COLUMNS = [("problem", "problem"), ("n", "n", ","), ("ranks", "ranks")] + \
    [(f"{w} {k}", f"{label} {k}", ".3g") for w, label in (("kelvarin", "kelvarin"), ("petsc", "PETSc"),
                                                           ("petsc ew", "PETSc EW"))
     for k in ("newton", "inner", "nfev", "time", "f2")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--ranks", type=int, nargs="*")
    parser.add_argument("--N", type=int)
    parser.add_argument("--timeout", type=float, default=3600.0)
    parser.add_argument("--python", default=os.environ.get("PETSC_PYTHON", sys.executable))
    parser.add_argument("--mpiexec")
    parser.add_argument("--no-petsc", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--petsc", action="store_true")
    parser.add_argument("--problem")
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    mode = "quick" if args.quick else "full"
    ranks = args.ranks or ([1, 2] if args.quick else [1, 2, 4, 8])
    N = args.N or (64 if args.quick else 512)
    env, petsc = one_mpi_environment(args.python)
    env.update(MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    petsc = petsc and not args.no_petsc
    mpiexec = args.mpiexec or str(Path(args.python).with_name("mpiexec"))
    record = {"benchmark": "newton_mpi", "mode": mode, "commit": commit(),
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "command": command("bench/newton_mpi.py"),
              "machine": machine(), "versions": versions(args.python, env), "load_before": loadavg(),
              "target": TARGET, "threads_per_rank": 1, "petsc": petsc, "runs": []}
    print(f"# Newton over ranks, {mode}: N = {N}, ranks {ranks}; load {loadavg()}; "
          f"PETSc {'in' if petsc else 'left out'}", flush=True)
    for problem in PROBLEMS:
        for r in ranks:
            result = launch(mpiexec, args.python, env, r, problem, N, petsc, args.timeout)
            if result is None:
                continue
            result["load"] = loadavg()
            record["runs"].append(result)
            print(f"  {problem} on {r}: " + ", ".join(
                f"{w} {result[w]['newton']} Newton / {result[w]['inner']} inner steps, {result[w]['time']:.3g} s"
                for w in PEERS if w in result), flush=True)
    record["load_after"] = loadavg()
    rows = [{"problem": r["problem"], "n": r["n"], "ranks": r["ranks"],
             **{f"{w} {k}": r[w][k] for w in PEERS if w in r
                for k in ("newton", "inner", "nfev", "time", "f2")}} for r in record["runs"]]
    print(md_table(rows, COLUMNS))
    out = Path(args.out) if args.out else HERE / "results" / f"newton_mpi-{mode}-{record['commit']}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(record, indent=1) + "\n")
    print(f"# written: {out.name}")


if __name__ == "__main__":
    main()
