"""Distributed solves per Arnoldi step: kelvarin with its native distributed
operator (kelvarin.aslinearoperator(A_local, comm=comm)), kelvarin with the
example's Python operator, and PETSc's KSPGMRES, side by side in one process
per rank, over 1, 2, 4 and 8 ranks at one thread each; MPI's collectives
called natively.

    python bench/mpi.py                          # n = 4e6 and 1e5, ranks 1 2 4 8
    python bench/mpi.py --quick                  # small n, ranks 1 2 (CI's smoke test)
    python bench/mpi.py --python PETSC_PYTHON    # with PETSc: workers in its Python

Problem: GMRES(30) on the 5-point Laplacian with grid rows split between the
ranks, for a fixed budget of steps (rtol = 0: every run does the same work).
kelvarin: the same local rows as PETSc's as a DistributedOperator, with CGS2,
CGS (repeated when needed) and MGS, and CGS2 in the reproducible mode; and
examples/mpi_poisson.py's StripOperator (mpi4py's halo exchange, then SciPy's
product, through Python) with CGS2 and MGS. PETSc: the rows as MPIAIJ,
KSPGMRES(30) with the same budget, classical Gram–Schmidt refined at every
step (against CGS2) and when needed (against CGS), and modified Gram–Schmidt.
The variants run interleaved, best of --repeat. Also timed alone: each
operator (PETSc's MatMult), and an 8-double MPI_Allreduce (the latency a
collective costs at least); and the share of a step that a rank spends
inside MPI's collectives (the native path's own clock: latency and waiting
for the other ranks).

One MPI for all: the workers import kelvarin, mpi4py and petsc4py together,
so PETSc's MPI library is the one mpi4py loads and kelvarin calls. When that
Python's mpi4py cannot find its library by MPICH's usual name (a PETSc built
on a distribution's libmpich), the driver points it at the library PETSc
links (a symbolic link in a temporary directory on LD_LIBRARY_PATH); give
that MPI's launcher with --mpiexec. Results are printed and written to
bench/results/mpi.{md,json}; nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from report import fmt, loadavg, md_table  # noqa: E402

RESTART = 30
# (operator, orthogonalisation, reproducible): "native" is the DistributedOperator, "strip"
# the example's Python operator
KELVARIN = [("native", "cgs2", False), ("native", "cgs", False), ("native", "mgs", False),
            ("native", "cgs2", True), ("strip", "cgs2", False), ("strip", "mgs", False)]
ORTHOGONALIZATIONS = ("cgs2", "cgs", "mgs")
# classical Gram–Schmidt refined at every step (as CGS2), never (as CGS), and MGS
PETSC = {"cgs2": {"ksp_gmres_classicalgramschmidt": "", "ksp_gmres_cgs_refinement_type": "refine_always"},
         "cgs": {"ksp_gmres_classicalgramschmidt": "", "ksp_gmres_cgs_refinement_type": "refine_never"},
         "mgs": {"ksp_gmres_modifiedgramschmidt": ""}}


# --- the worker: every rank, under mpiexec ----------------------------------------------


def local_rows(comm, k):
    """This rank's rows of the 5-point Laplacian on a k x k grid (grid rows
    split as the example splits them), over the global columns."""
    import numpy as np
    import scipy.sparse as sp

    sys.path.insert(0, str(HERE.parent / "examples"))
    import mpi_poisson

    split = mpi_poisson.row_split(k, comm.size)
    first, last = split[comm.rank] * k, split[comm.rank + 1] * k
    rows = np.arange(first, last)
    i, j = rows // k, rows % k
    entries = [(rows, np.full(rows.size, 4.0), np.ones(rows.size, bool))]
    for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        ok = (i + di >= 0) & (i + di < k) & (j + dj >= 0) & (j + dj < k)
        entries.append((rows + di * k + dj, np.full(rows.size, -1.0), ok))
    local = sp.csr_array((np.concatenate([v[ok] for _, v, ok in entries]),
                          (np.concatenate([(rows - first)[ok] for _, _, ok in entries]),
                           np.concatenate([c[ok] for c, _, ok in entries]))), shape=(rows.size, k * k))
    local.sort_indices()
    return local


def kelvarin_runs(comm, k, steps):
    """name → run(): one timed solve each, returning its wall time and the
    time inside MPI's collectives; and each operator applied alone."""
    import numpy as np

    sys.path.insert(0, str(HERE.parent / "examples"))
    import mpi_poisson

    import kelvarin
    from kelvarin.distributed import _collectives

    operators = {"native": kelvarin.aslinearoperator(local_rows(comm, k), comm=comm),
                 "strip": mpi_poisson.StripOperator(comm, k)}
    assert operators["native"].exchange == "native", "the native halo exchange is not available"
    assert kelvarin.collectives(comm) == "native", "the native collectives are not available"
    b = np.ones(operators["strip"].n_local)
    # the native communicators made, for the time spent inside MPI
    made, native_comm = [], _collectives.native_comm

    def recording(*args):
        made.append(native_comm(*args))
        return made[-1]

    _collectives.native_comm = recording

    def solve(op, orth, reproducible):
        comm.Barrier()
        del made[:]
        t0 = time.perf_counter()
        r = kelvarin.solve(operators[op], b, rtol=0.0, restart=RESTART, maxiter=steps, comm=comm,
                           history=False, orthogonalization=orth, reproducible=reproducible, threads=1)
        elapsed = time.perf_counter() - t0
        assert r.iterations == steps, r.iterations
        inside = sum(c.seconds for c in made if c is not None)
        return elapsed, comm.allreduce(inside) / comm.size

    runs = {f"{op}-{o}{'-reproducible' if rep else ''}": (lambda op=op, o=o, rep=rep: solve(op, o, rep))
            for op, o, rep in KELVARIN}
    # the product a solve applies, into a vector of its own (as MatMult), without matvec's check
    native, y = operators["native"]._native, np.empty_like(b)
    products = {"native": lambda: native.apply(b, y, 1), "strip": lambda: operators["strip"](b)}
    return runs, products


def petsc_runs(comm, k, steps):
    """The same rows as MPIAIJ."""
    from petsc4py import PETSc

    local = local_rows(comm, k)
    sizes = (local.shape[0], k * k)
    A = PETSc.Mat().createAIJ((sizes, sizes), csr=(local.indptr.astype(PETSc.IntType),
                                                  local.indices.astype(PETSc.IntType), local.data),
                              comm=PETSc.COMM_WORLD)
    A.assemble()
    comm = PETSc.COMM_WORLD
    b, x = A.createVecLeft(), A.createVecRight()
    b.set(1.0)
    options = PETSc.Options()
    for name, flags in PETSC.items():
        for key, value in flags.items():
            options[f"bench_{name}_{key}"] = value

    def solve(name):
        ksp = PETSc.KSP().create(comm)
        ksp.setOptionsPrefix(f"bench_{name}_")
        ksp.setType("gmres")
        ksp.setOperators(A)
        ksp.getPC().setType("none")
        ksp.setGMRESRestart(RESTART)
        ksp.setTolerances(rtol=0.0, atol=0.0, max_it=steps)
        ksp.setFromOptions()
        ksp.setUp()
        x.set(0.0)
        comm.barrier()
        t0 = time.perf_counter()
        ksp.solve(b, x)
        elapsed = time.perf_counter() - t0
        assert ksp.getIterationNumber() == steps, ksp.getIterationNumber()
        ksp.destroy()
        return elapsed, None

    y = A.createVecLeft()
    return {f"petsc-{name}": (lambda name=name: solve(name)) for name in PETSC}, lambda: A.mult(b, y)


def slowest(comm, seconds):
    from mpi4py import MPI

    return comm.allreduce(seconds, op=MPI.MAX)


def timed_alone(comm, f, count):
    comm.Barrier()
    t0 = time.perf_counter()
    for _ in range(count):
        f()
    return slowest(comm, time.perf_counter() - t0) / count


def worker(args):
    import numpy as np
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    runs, operators = kelvarin_runs(comm, args.k, args.steps)
    if args.petsc:
        more, operators["petsc"] = petsc_runs(comm, args.k, args.steps)
        runs.update(more)
    best = dict.fromkeys(runs, (float("inf"), None))
    for _ in range(args.repeat):  # interleaved, so that a change of load touches all alike
        for name, run in runs.items():
            elapsed, inside = run()
            best[name] = min(best[name], (slowest(comm, elapsed), inside), key=lambda p: p[0])
    buffer = np.zeros(8)
    out = {"ranks": comm.size, "n": args.k ** 2, "steps": args.steps,
           "step": {name: t / args.steps for name, (t, _) in best.items()},
           "in_mpi": {name: t / args.steps for name, (_, t) in best.items() if t is not None},
           "operator": {name: timed_alone(comm, f, 50) for name, f in operators.items()},
           "allreduce": timed_alone(comm, lambda: comm.Allreduce(MPI.IN_PLACE, buffer), 2000),
           "mpi": MPI.Get_library_version().splitlines()[0].strip()}
    if comm.rank == 0:
        Path(args.out).write_text(json.dumps(out))


# --- the driver -----------------------------------------------------------------------


def one_mpi_environment(python):
    """The environment in which python's mpi4py loads the MPI its petsc4py
    links, and whether petsc4py is there at all."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")

    def works(code):
        return subprocess.run([python, "-c", code], capture_output=True, env=env, timeout=120).returncode == 0

    petsc = works("from petsc4py import PETSc")
    if petsc and not works("from petsc4py import PETSc; from mpi4py import MPI"):
        maps = subprocess.run([python, "-c", "from petsc4py import PETSc; print(open('/proc/self/maps').read())"],
                              capture_output=True, text=True, env=env, timeout=120).stdout
        libraries = sorted({line.split()[-1] for line in maps.splitlines() if "/libmpi" in line})
        if libraries:
            shim = tempfile.mkdtemp(prefix="kelvarin-bench-mpi-")
            os.symlink(libraries[0], os.path.join(shim, "libmpi.so.12"))
            env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [shim, env.get("LD_LIBRARY_PATH")]))
        if not works("from petsc4py import PETSc; from mpi4py import MPI"):
            print("# petsc4py and mpi4py do not share an MPI here: PETSc left out", file=sys.stderr)
            petsc = False
    return env, petsc


def launch(mpiexec, python, env, ranks, args, k, steps, petsc):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.json"
        cmd = [mpiexec, "-n", str(ranks), python, str(Path(__file__)), "--worker", "--k", str(k),
               "--steps", str(steps), "--repeat", str(args.repeat), "--out", str(out)]
        if petsc:
            cmd.append("--petsc")
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=7200, env=env)
        if done.returncode != 0 or not out.exists():
            print(f"  n = {k * k:,} on {ranks} ranks failed:\n{done.stderr[-3000:]}", file=sys.stderr)
            return None
        return json.loads(out.read_text())


def rows_of(result, load):
    """Table rows of one measurement: per-step ms, and ratios to PETSc."""
    step, operator = result["step"], result["operator"]
    row = {"n": result["n"], "ranks": result["ranks"], "load": load}
    for name, t in step.items():
        row[name] = 1e3 * t
    for orth in ORTHOGONALIZATIONS:
        petsc = step.get(f"petsc-{orth}")
        for op in ("native", "strip"):
            if petsc and f"{op}-{orth}" in step:
                row[f"{op}-{orth}/petsc"] = step[f"{op}-{orth}"] / petsc
    fastest_petsc = min((t for name, t in step.items() if name.startswith("petsc")), default=None)
    fastest_ours = min(step[f"native-{o}"] for o in ORTHOGONALIZATIONS)
    if fastest_petsc:
        row["best/best petsc"] = fastest_ours / fastest_petsc
    for name, t in operator.items():
        row[f"op {name}"] = 1e3 * t
    if "petsc" in operator:
        row["op/matmult"] = operator["native"] / operator["petsc"]
        # the step without its operator: kernels and collectives alone
        ours = fastest_ours - operator["native"]
        theirs = fastest_petsc - operator["petsc"]
        if ours > 0 and theirs > 0:
            row["solver/solver petsc"] = ours / theirs
    row["allreduce us"] = 1e6 * result["allreduce"]
    # the time a step spends inside MPI's collectives (a rank's mean), the
    # most that overlapping them with the operator could save
    for orth in ORTHOGONALIZATIONS:
        row[f"in mpi {orth}"] = result["in_mpi"][f"native-{orth}"] / step[f"native-{orth}"]
    return row


COLUMNS = [("n", "n", ","), ("ranks", "ranks"), ("load", "load")] + \
    [(f"{p}-{o}{'-reproducible' if r else ''}", f"{p} {o.upper()}{' repr.' if r else ''} ms", ".3g")
     for p, o, r in KELVARIN] + \
    [(f"petsc-{o}", f"PETSc {o.upper()} ms", ".3g") for o in PETSC] + \
    [(f"{p}-{o}/petsc", f"{p}/PETSc {o.upper()}", ".2f") for p in ("native", "strip") for o in ORTHOGONALIZATIONS] + \
    [("best/best petsc", "best/best PETSc", ".2f"), ("solver/solver petsc", "same, less operators", ".2f"),
     ("op native", "DistributedOperator ms", ".3g"), ("op strip", "StripOperator ms", ".3g"),
     ("op petsc", "PETSc MatMult ms", ".3g"), ("op/matmult", "ours/MatMult", ".2f"),
     ("allreduce us", "Allreduce µs", ".3g"),
     *((f"in mpi {o}", f"in MPI, {o.upper()} step", ".1%") for o in ORTHOGONALIZATIONS)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--ranks", type=int, nargs="*")
    parser.add_argument("--n", type=float, nargs="*", help="unknowns (rounded to a square grid)")
    parser.add_argument("--steps", type=int, help="Arnoldi steps per solve (default: by n)")
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--python", default=os.environ.get("PETSC_PYTHON", sys.executable),
                        help="the workers' Python (with petsc4py for the PETSc columns)")
    parser.add_argument("--mpiexec", help="the launcher of that Python's MPI")
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--petsc", action="store_true")
    parser.add_argument("--k", type=int)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    ranks = args.ranks or ([1, 2] if args.quick else [1, 2, 4, 8])
    sizes = args.n or ([4e4] if args.quick else [4e6, 1e5])
    args.repeat = args.repeat or (1 if args.quick else 3)
    env, petsc = one_mpi_environment(args.python)
    mpiexec = args.mpiexec or str(Path(args.python).with_name("mpiexec"))
    if not Path(mpiexec).exists():
        mpiexec = shutil.which("mpiexec") or "mpiexec"
    print(f"# GMRES({RESTART}) per step on 2-D Poisson; ranks {ranks}, one thread each; {os.cpu_count()} CPUs; "
          f"load {loadavg()}; PETSc {'in' if petsc else 'left out'}; {mpiexec}", flush=True)
    rows, raw = [], []
    for n in sizes:
        k = round(n ** 0.5)
        steps = args.steps or (RESTART if k * k >= 1e6 else 300 if not args.quick else 60)
        for r in ranks:
            load = loadavg()[0] if loadavg() else None
            result = launch(mpiexec, args.python, env, r, args, k, steps, petsc)
            if result:
                raw.append(result)
                rows.append(rows_of(result, load))
                print(f"  n = {k * k:,}, {r} ranks: " + ", ".join(
                    f"{name} {1e3 * t:.3g} ms" for name, t in result["step"].items()), flush=True)
    mpi = raw[0]["mpi"] if raw else "?"
    table = md_table(rows, COLUMNS)
    print(table)
    results = HERE / "results"
    results.mkdir(exist_ok=True)
    (results / "mpi.md").write_text(
        f"GMRES({RESTART}) per step (ms), one thread per rank; {mpi}; {os.cpu_count()} CPUs; "
        f"load after {loadavg()}\n\n{table}\n")
    (results / "mpi.json").write_text(json.dumps(raw, indent=1))


if __name__ == "__main__":
    main()
