"""Algebraic multigrid over ranks: kelvarin's GMRES(50) right-preconditioned
by preconditioners.amg(A_local, comm=comm) against PETSc's GMRES(50) with
GAMG, side by side in one process per rank at one thread each, on 1, 2, 4 and
8 ranks; on one rank also SciPy's gmres with pyamg's hierarchy.

    PYTHONPATH=build/petsc python bench/amg_mpi.py --python PETSC_PYTHON --mpiexec mpiexec.mpich
    python bench/amg_mpi.py --quick          # CI: small n, ranks 1 2, PETSc when it is there
    python bench/amg_mpi.py --correctness    # steps only, 16 and 32 ranks oversubscribed, small n

(PETSC_PYTHON: a Python with petsc4py, mpi4py and pyamg; kelvarin built for it
and on its PYTHONPATH.) The same command measures the hierarchy that amg(comm=)
builds today and the one it builds after a change: rerun it and compare the
JSON files.

Problems (bench/rows.py), every rank building only its own rows: 2-D
Poisson (5-point), 3-D Poisson (7-point), 2-D anisotropic diffusion
(ε = 1e-3), 2-D plane-strain elasticity, about 1e6 unknowns each. For
elasticity both get the rigid-body modes as the near-null space: kelvarin's
amg as B= (this rank's rows), PETSc's GAMG through MatSetNearNullSpace
(MatNullSpaceCreateRigidBody from the same coordinates, the matrix with
block size 2); pyamg gets B= too.

The stopping rule is the same for all: ‖b − A·x‖ ≤ 1e-8·‖b‖ from x = 0 (right
preconditioning, whose GMRES residual is the true one; SciPy's gmres stops
on its own test). The benchmark recomputes every true residual from the
returned x (gathered, then this rank's rows applied by SciPy) and reports it.
Set-up is the preconditioner's construction (amg(), KSPSetUp with PCGAMG,
pyamg's solver), solve the Krylov solve; the slowest rank's times, best of
--repeat. PETSc's GAMG runs with its defaults and the matrix marked SPD.

Results: one JSON file per run in bench/results/, named by mode and the
commit measured (amg_mpi-full-<commit>.json), with the machine (lscpu's
model and cores), the load average before and after, the date, the versions
and the command; a Markdown table is printed. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import datetime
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
from mpi import one_mpi_environment  # noqa: E402
from report import loadavg, md_table  # noqa: E402
import rows as model  # noqa: E402

RESTART = 50
RTOL = 1e-8
MAX_STEPS = 1000

# --- the worker: every rank, under mpiexec ----------------------------------------------


def true_residual(comm, p, x_local):
    """‖b − A·x‖ / ‖b‖ from x's pieces, gathered; A's rows applied by SciPy."""
    import numpy as np

    x = np.empty(p.n)
    counts = comm.allgather(x_local.size)
    comm.Allgatherv(np.ascontiguousarray(x_local, dtype=float), [x, counts])
    r = p.b - p.A @ x
    return float(np.sqrt(comm.allreduce(r @ r) / comm.allreduce(p.b @ p.b)))


def slowest(comm, seconds):
    from mpi4py import MPI

    return comm.allreduce(seconds, op=MPI.MAX)


def kelvarin_run(comm, p):
    import kelvarin
    from kelvarin.preconditioners import amg

    op = kelvarin.aslinearoperator(p.A, comm=comm)
    options = {} if p.B is None else {"B": p.B}
    comm.Barrier()
    t0 = time.perf_counter()
    M = amg(p.A, comm=comm, threads=1, **options)
    setup = slowest(comm, time.perf_counter() - t0)
    comm.Barrier()
    t0 = time.perf_counter()
    r = kelvarin.solve(op, p.b, M=M, side="right", restart=RESTART, rtol=RTOL, maxiter=MAX_STEPS,
                       comm=comm, threads=1, history=False)
    solve = slowest(comm, time.perf_counter() - t0)
    levels = M.info.get("levels")
    return {"steps": int(r.iterations), "converged": bool(r.converged), "setup": setup, "solve": solve,
            "residual": true_residual(comm, p, r.x), "levels": levels}


def petsc_run(comm, p):
    from petsc4py import PETSc

    sizes = (p.A.shape[0], p.n)
    A = PETSc.Mat().createAIJ((sizes, sizes), bsize=p.block_size, comm=PETSc.COMM_WORLD,
                              csr=(p.A.indptr.astype(PETSc.IntType), p.A.indices.astype(PETSc.IntType), p.A.data))
    A.assemble()
    A.setOption(PETSc.Mat.Option.SPD, True)
    if p.coordinates is not None:
        coordinates = PETSc.Vec().createMPI((p.coordinates.size, PETSc.DECIDE), bsize=2, comm=PETSc.COMM_WORLD)
        coordinates.array[:] = p.coordinates.ravel()
        A.setNearNullSpace(PETSc.NullSpace().createRigidBody(coordinates))
    b, x = A.createVecLeft(), A.createVecRight()
    b.array[:] = p.b
    ksp = PETSc.KSP().create(PETSc.COMM_WORLD)
    ksp.setType("gmres")
    ksp.setGMRESRestart(RESTART)
    ksp.setOperators(A)
    ksp.getPC().setType("gamg")
    ksp.setPCSide(PETSc.PC.Side.RIGHT)
    ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    ksp.setTolerances(rtol=RTOL, atol=0.0, max_it=MAX_STEPS)
    ksp.setFromOptions()
    comm.Barrier()
    t0 = time.perf_counter()
    ksp.setUp()
    setup = slowest(comm, time.perf_counter() - t0)
    x.set(0.0)
    comm.Barrier()
    t0 = time.perf_counter()
    ksp.solve(b, x)
    solve = slowest(comm, time.perf_counter() - t0)
    out = {"steps": ksp.getIterationNumber(), "converged": ksp.getConvergedReason() > 0, "setup": setup,
           "solve": solve, "residual": true_residual(comm, p, x.array.copy())}
    ksp.destroy()
    A.destroy()
    return out


def scipy_run(p):
    """One rank: SciPy's gmres with pyamg's hierarchy as M."""
    import numpy as np
    import pyamg
    import scipy.sparse.linalg as sla

    t0 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(p.A.tocsr(), B=p.B)
    M = ml.aspreconditioner()
    setup = time.perf_counter() - t0
    steps = [0]

    def count(_):
        steps[0] += 1

    t0 = time.perf_counter()
    x, info = sla.gmres(p.A, p.b, M=M, restart=RESTART, rtol=RTOL, atol=0.0, maxiter=MAX_STEPS // RESTART + 1,
                        callback=count, callback_type="pr_norm")
    solve = time.perf_counter() - t0
    r = p.b - p.A @ x
    return {"steps": steps[0], "converged": info == 0, "setup": setup, "solve": solve,
            "residual": float(np.linalg.norm(r) / np.linalg.norm(p.b)), "levels": len(ml.levels)}


def worker(args):
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    import pyamg  # noqa: F401  imported before the clocks start, for every peer alike
    import kelvarin.preconditioners  # noqa: F401

    p = model.rows(args.problem, args.n, comm.size, comm.rank)
    peers = {"kelvarin": lambda: kelvarin_run(comm, p)}
    if args.petsc:
        peers["petsc"] = lambda: petsc_run(comm, p)
    if args.scipy and comm.size == 1:
        peers["scipy"] = lambda: scipy_run(p)
    best = {}
    for _ in range(args.repeat):  # interleaved, so that a change of load touches all alike
        for name, run in peers.items():
            out = run()
            out["total"] = out["setup"] + out["solve"]
            if name not in best or out["total"] < best[name]["total"]:
                best[name] = out
    if comm.rank == 0:
        Path(args.out).write_text(json.dumps({"problem": args.problem, "n": p.n, "ranks": comm.size, **best}))


# --- the driver -----------------------------------------------------------------------


def machine():
    info = {"cpus": os.cpu_count()}
    try:
        text = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        text = ""
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("Model name", "Core(s) per socket", "Socket(s)", "Thread(s) per core"):
            info[key.strip()] = value.strip()
    return info


def versions(python, env):
    code = ("import json, numpy, scipy, kelvarin\n"
            "out = {'kelvarin': kelvarin.__version__, 'numpy': numpy.__version__, 'scipy': scipy.__version__}\n"
            "for m in ('pyamg', 'mpi4py'):\n"
            "    try: out[m] = __import__(m).__version__\n"
            "    except ImportError: pass\n"
            "try:\n"
            "    from petsc4py import PETSc; out['petsc'] = '.'.join(map(str, PETSc.Sys.getVersion()))\n"
            "except ImportError: pass\n"
            "from mpi4py import MPI; out['mpi'] = MPI.Get_library_version().splitlines()[0].strip()\n"
            "print(json.dumps(out))")
    done = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    return json.loads(done.stdout) if done.returncode == 0 else {}


def commit():
    try:
        done = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=HERE, timeout=30)
        return done.stdout.strip() or "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def command(script):
    """This run's command line, without the machine's paths (the workers'
    Python is named PETSC_PYTHON, as at the top of this file)."""
    words, previous = ["python", script], None
    for arg in sys.argv[1:]:
        words.append("PETSC_PYTHON" if previous == "--python" else Path(arg).name if os.path.isabs(arg) else arg)
        previous = arg
    return " ".join(words)


def launch(mpiexec, python, env, ranks, problem, n, args, petsc):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.json"
        cmd = [mpiexec, "-n", str(ranks), python, str(Path(__file__)), "--worker", "--problem", problem,
               "--n", str(int(n)), "--repeat", str(args.repeat), "--out", str(out)]
        if petsc:
            cmd.append("--petsc")
        if not args.correctness:
            cmd.append("--scipy")
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, env=env)
        except subprocess.TimeoutExpired:
            print(f"  {problem} on {ranks} ranks: no answer in {args.timeout} s", file=sys.stderr)
            return None
        if done.returncode != 0 or not out.exists():
            print(f"  {problem} on {ranks} ranks failed:\n{done.stderr[-3000:]}", file=sys.stderr)
            return None
        return json.loads(out.read_text())


def row_of(result):
    row = {"problem": result["problem"], "n": result["n"], "ranks": result["ranks"]}
    for who in ("kelvarin", "petsc", "scipy"):
        if who in result:
            for key in ("steps", "setup", "solve", "total", "residual"):
                row[f"{who} {key}"] = result[who][key]
    for key in ("steps", "setup", "solve", "total"):
        if "petsc" in result and result["petsc"][key]:
            row[f"ratio {key}"] = result["kelvarin"][key] / result["petsc"][key]
    return row


COLUMNS = [("problem", "problem"), ("n", "n", ","), ("ranks", "ranks")] + \
    [(f"{w} {k}", f"{label} {k}", ".3g") for w, label in (("kelvarin", "kelvarin"), ("petsc", "PETSc"),
                                                           ("scipy", "SciPy+pyamg"))
     for k in ("steps", "setup", "solve", "total", "residual")] + \
    [(f"ratio {k}", f"kelvarin/PETSc {k}", ".2f") for k in ("steps", "setup", "solve", "total")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small n, ranks 1 2")
    parser.add_argument("--correctness", action="store_true", help="steps only on 16 and 32 ranks, small n")
    parser.add_argument("--ranks", type=int, nargs="*")
    parser.add_argument("--n", type=float, help="unknowns of every problem (about)")
    parser.add_argument("--problems", nargs="*", choices=model.PROBLEMS)
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds a launch may take")
    parser.add_argument("--python", default=os.environ.get("PETSC_PYTHON", sys.executable),
                        help="the workers' Python (with petsc4py for the PETSc columns)")
    parser.add_argument("--mpiexec", help="the launcher of that Python's MPI")
    parser.add_argument("--no-petsc", action="store_true")
    parser.add_argument("--out", help="the JSON file (default: bench/results/amg_mpi-MODE-COMMIT.json)")
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--petsc", action="store_true")
    parser.add_argument("--scipy", action="store_true")
    parser.add_argument("--problem")
    args = parser.parse_args()
    if args.worker:
        args.n = int(args.n)
        return worker(args)

    mode = "quick" if args.quick else "correctness" if args.correctness else "full"
    ranks = args.ranks or {"quick": [1, 2], "correctness": [16, 32], "full": [1, 2, 4, 8]}[mode]
    n = args.n or {"quick": 2e4, "correctness": 4e4, "full": 1e6}[mode]
    args.repeat = args.repeat or (2 if mode == "full" else 1)
    problems = args.problems or list(model.PROBLEMS)
    env, petsc = one_mpi_environment(args.python)
    env.update(MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    petsc = petsc and not args.no_petsc
    mpiexec = args.mpiexec or str(Path(args.python).with_name("mpiexec"))
    if not Path(mpiexec).exists():
        mpiexec = shutil.which(mpiexec) or shutil.which("mpiexec") or "mpiexec"
    record = {"benchmark": "amg_mpi", "mode": mode, "commit": commit(),
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "command": command("bench/amg_mpi.py"),
              "machine": machine(), "versions": versions(args.python, env), "load_before": loadavg(),
              "restart": RESTART, "rtol": RTOL, "threads_per_rank": 1, "petsc": petsc, "runs": []}
    print(f"# GMRES({RESTART}) + AMG, {mode}: ranks {ranks}, n ≈ {n:g}; load {loadavg()}; "
          f"PETSc {'in' if petsc else 'left out'}; {mpiexec}", flush=True)
    for problem in problems:
        for r in ranks:
            result = launch(mpiexec, args.python, env, r, problem, n, args, petsc)
            if result is None:
                continue
            result["load"] = loadavg()
            if mode == "correctness":  # steps only
                for who in ("kelvarin", "petsc"):
                    if who in result:
                        result[who] = {k: result[who][k] for k in ("steps", "converged", "residual")}
            if "petsc" in result:  # kelvarin / PETSc, < 1: kelvarin faster or fewer
                result["ratio"] = {k: result["kelvarin"][k] / result["petsc"][k]
                                   for k in ("steps", "setup", "solve", "total") if result["petsc"].get(k)}
            record["runs"].append(result)
            print(f"  {problem} n = {result['n']:,} on {r}: " + ", ".join(
                f"{who} {result[who]['steps']} steps" + (f" {result[who]['total']:.3g} s" if "total" in result[who]
                                                         else "")
                for who in ("kelvarin", "petsc", "scipy") if who in result), flush=True)
    record["load_after"] = loadavg()
    columns = COLUMNS if mode != "correctness" else [c for c in COLUMNS if c[0].endswith(("steps", "residual"))
                                                     or c[0] in ("problem", "n", "ranks")]
    print(md_table([row_of_steps(r) if mode == "correctness" else row_of(r) for r in record["runs"]], columns))
    out = Path(args.out) if args.out else HERE / "results" / f"amg_mpi-{mode}-{record['commit']}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(record, indent=1) + "\n")
    print(f"# written: {out.name}")


def row_of_steps(result):
    row = {"problem": result["problem"], "n": result["n"], "ranks": result["ranks"]}
    for who in ("kelvarin", "petsc"):
        if who in result:
            row[f"{who} steps"], row[f"{who} residual"] = result[who]["steps"], result[who]["residual"]
    if "petsc" in result and result["petsc"]["steps"]:
        row["ratio steps"] = result["kelvarin"]["steps"] / result["petsc"]["steps"]
    return row


if __name__ == "__main__":
    main()
