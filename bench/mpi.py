"""Strong scaling of distributed solves: kelvarin over 1, 2, 4 and 8 MPI ranks
at one thread each, beside PETSc's KSPGMRES when petsc4py can be imported
(it may live in another environment: --petsc-python).

    python bench/mpi.py              # n = 4e6 Poisson, 2-D Bratu, ranks 1 2 4 8
    python bench/mpi.py --quick      # small sizes, ranks 1 2 (CI's smoke test)

Poisson: a fixed budget of Arnoldi steps (rtol = 0, so every run does the same
work) of GMRES(30) on the 5-point Laplacian with grid rows split between the
ranks (examples/mpi_poisson.py: halo exchange, then the local CSR product),
with CGS2 and MGS, in the fast and the reproducible mode; time per step and
speed-up over one rank. Bratu: newton_krylov on -Δu = λ·e^u, λ = 6, to
‖F‖₂ ≤ 1e-8, unpreconditioned; time to solution. PETSc: the same Poisson
matrix as MPIAIJ, KSPGMRES(30) with the same budget, classical (with
refinement) and modified Gram–Schmidt. Figures are printed and written to
bench/results/mpi.{md,csv}; nothing is asserted.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


# --- the worker: one measurement under mpiexec ------------------------------------


def worker(args: argparse.Namespace) -> None:
    import numpy as np
    from mpi4py import MPI

    sys.path.insert(0, str(ROOT / "examples"))
    import mpi_poisson

    import kelvarin

    comm = MPI.COMM_WORLD
    out: dict = {"ranks": comm.size}
    if args.case == "poisson":
        A = mpi_poisson.StripOperator(comm, args.k)
        b = np.ones(A.n_local)
        for orth in ("cgs2", "mgs"):
            for reproducible in (False, True):
                if orth == "mgs" and reproducible:
                    continue
                best = float("inf")
                for _ in range(args.repeat):
                    comm.Barrier()
                    t0 = time.perf_counter()
                    r = kelvarin.solve(A, b, rtol=0.0, restart=30, maxiter=args.steps, comm=comm,
                                       orthogonalization=orth, reproducible=reproducible,
                                       history=False, threads=1)
                    best = min(best, comm.allreduce(time.perf_counter() - t0, op=MPI.MAX))
                assert r.iterations == args.steps
                key = orth + ("-reproducible" if reproducible else "")
                out[key] = best / args.steps
        # the operator alone, for the share of a step that is not the solver's
        x = np.ones(A.n_local)
        comm.Barrier()
        t0 = time.perf_counter()
        for _ in range(20):
            A(x)
        out["operator"] = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX) / 20
    elif args.case == "bratu":
        k, lam = args.k, 6.0
        strip = mpi_poisson.StripOperator(comm, k)
        h2 = 1.0 / (k + 1) ** 2

        def F(u):
            return strip(u) - h2 * lam * np.exp(u)

        comm.Barrier()
        t0 = time.perf_counter()
        r = kelvarin.root_krylov(F, np.zeros(strip.n_local), f_tol=1e-8, tol_norm=None,
                                 comm=comm, inner_threads=1)
        out["time"] = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
        out.update(converged=r.converged, nit=r.nit, inner=sum(r.inner_iterations),
                   nfev=r.nfev_real + r.nfev_complex)
    if comm.rank == 0:
        Path(args.out).write_text(json.dumps(out))


def petsc_worker(args: argparse.Namespace) -> None:
    from petsc4py import PETSc

    comm = PETSc.COMM_WORLD
    k = args.k
    A = PETSc.Mat().createAIJ([k * k, k * k], nnz=5, comm=comm)
    start, end = A.getOwnershipRange()
    for row in range(start, end):
        i, j = divmod(row, k)
        A.setValue(row, row, 4.0)
        for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
            if 0 <= i + di < k and 0 <= j + dj < k:
                A.setValue(row, (i + di) * k + j + dj, -1.0)
    A.assemble()
    b = A.createVecLeft()
    b.set(1.0)
    x = A.createVecRight()
    out: dict = {"ranks": comm.getSize()}
    # classical Gram–Schmidt refined at every step is CGS2
    variants = {"cgs2": {"ksp_gmres_classicalgramschmidt": "", "ksp_gmres_cgs_refinement_type": "refine_always"},
                "mgs": {"ksp_gmres_modifiedgramschmidt": ""}}
    for name, flags in variants.items():
        prefix = f"bench_{name}_"
        options = PETSc.Options()
        for key, value in flags.items():
            options[prefix + key] = value
        best = float("inf")
        for _ in range(args.repeat):
            ksp = PETSc.KSP().create(comm)
            ksp.setOptionsPrefix(prefix)
            ksp.setType("gmres")
            ksp.setOperators(A)
            ksp.getPC().setType("none")
            ksp.setGMRESRestart(30)
            ksp.setTolerances(rtol=0.0, atol=0.0, max_it=args.steps)
            ksp.setFromOptions()
            x.set(0.0)
            comm.barrier()
            t0 = time.perf_counter()
            ksp.solve(b, x)
            comm.barrier()  # rank 0's time is then the slowest rank's
            best = min(best, time.perf_counter() - t0)
            its = ksp.getIterationNumber()
            ksp.destroy()
        out[name] = best / max(its, 1)
        out[name + "_iterations"] = its
    if comm.getRank() == 0:
        Path(args.out).write_text(json.dumps(out))


# --- the driver ----------------------------------------------------------------------


def launch(mpiexec: str, python: str, ranks: int, extra: list[str], timeout: float) -> dict | None:
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.json"
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        cmd = [mpiexec, "-n", str(ranks), python, str(Path(__file__)), *extra, "--out", str(out)]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
        if done.returncode != 0 or not out.exists():
            print(f"  {' '.join(cmd[3:5])} -n {ranks}: failed\n{done.stderr[-2000:]}", file=sys.stderr)
            return None
        return json.loads(out.read_text())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--ranks", type=int, nargs="*")
    parser.add_argument("--k", type=int, help="grid points per side of the Poisson problem")
    parser.add_argument("--bratu-k", type=int)
    parser.add_argument("--steps", type=int)
    parser.add_argument("--repeat", type=int)
    parser.add_argument("--petsc-python", default=os.environ.get("PETSC_PYTHON"),
                        help="a Python whose petsc4py to compare with (its mpiexec beside it)")
    parser.add_argument("--worker", choices=["kelvarin", "petsc"])
    parser.add_argument("--case", choices=["poisson", "bratu"])
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.worker == "kelvarin":
        return worker(args)
    if args.worker == "petsc":
        return petsc_worker(args)

    ranks = args.ranks or ([1, 2] if args.quick else [1, 2, 4, 8])
    k = args.k or (100 if args.quick else 2000)
    bratu_k = args.bratu_k or (40 if args.quick else 512)
    steps = args.steps or (30 if args.quick else 60)
    repeat = args.repeat or (1 if args.quick else 3)
    mpiexec = str(Path(sys.executable).with_name("mpiexec"))
    load = os.getloadavg()
    print(f"# distributed solves: Poisson n = {k * k:,} ({steps} steps of GMRES(30)), "
          f"Bratu n = {bratu_k ** 2:,}; ranks {ranks}, 1 thread each; "
          f"{os.cpu_count()} CPUs, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    common = ["--steps", str(steps), "--repeat", str(repeat)]
    rows = []
    for n in ranks:
        poisson = launch(mpiexec, sys.executable, n, ["--worker", "kelvarin", "--case", "poisson",
                                                        "--k", str(k), *common], 3600)
        bratu = launch(mpiexec, sys.executable, n, ["--worker", "kelvarin", "--case", "bratu",
                                                      "--k", str(bratu_k), *common], 3600)
        petsc = None
        if args.petsc_python:
            petsc_mpiexec = str(Path(args.petsc_python).with_name("mpiexec"))
            if not Path(petsc_mpiexec).exists():
                petsc_mpiexec = "mpiexec"
            petsc = launch(petsc_mpiexec, args.petsc_python, n, ["--worker", "petsc", "--k", str(k), *common], 3600)
        rows.append({"ranks": n, "poisson": poisson, "bratu": bratu, "petsc": petsc})
        print(f"  {n} ranks done", flush=True)

    base = rows[0]
    table = ["| ranks | CGS2 ms/step | speed-up | MGS ms/step | speed-up | CGS2 reproducible ms/step "
             "(× fast) | of which the operator | PETSc CGS ms/step | PETSc MGS ms/step | "
             "Bratu s (Newton steps, F evals) | speed-up |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    csv_rows = []
    for row in rows:
        p, bp = row["poisson"] or {}, base["poisson"] or {}
        br, bb = row["bratu"] or {}, base["bratu"] or {}
        pe = row["petsc"] or {}

        def ms(d: dict, key: str) -> str:
            return f"{1e3 * d[key]:.2f}" if key in d else "–"

        def up(d: dict, b: dict, key: str) -> str:
            return f"{b[key] / d[key]:.2f}" if key in d and key in b else "–"

        repro = (f"{ms(p, 'cgs2-reproducible')} ({p['cgs2-reproducible'] / p['cgs2']:.2f}×)"
                 if "cgs2-reproducible" in p else "–")
        bratu_text = (f"{br['time']:.2f} ({br['nit']}, {br['nfev']})" if "time" in br else "–")
        table.append(f"| {row['ranks']} | {ms(p, 'cgs2')} | {up(p, bp, 'cgs2')} | {ms(p, 'mgs')} | "
                     f"{up(p, bp, 'mgs')} | {repro} | {ms(p, 'operator')} | {ms(pe, 'cgs2')} | "
                     f"{ms(pe, 'mgs')} | {bratu_text} | {up(br, bb, 'time')} |")
        csv_rows.append({"ranks": row["ranks"], **{f"poisson_{k_}": v for k_, v in p.items() if k_ != "ranks"},
                         **{f"petsc_{k_}": v for k_, v in pe.items() if k_ != "ranks"},
                         **{f"bratu_{k_}": v for k_, v in br.items() if k_ != "ranks"}})
    print("\n".join(table))
    results = HERE / "results"
    results.mkdir(exist_ok=True)
    load_after = os.getloadavg()
    (results / "mpi.md").write_text(
        f"Poisson n = {k * k:,}, Bratu n = {bratu_k ** 2:,}; load average before "
        f"{load[0]:.1f}, after {load_after[0]:.1f}\n\n" + "\n".join(table) + "\n")
    with open(results / "mpi.csv", "w", newline="") as f:
        keys = sorted({key for r in csv_rows for key in r})
        writer = csv.DictWriter(f, fieldnames=keys)
        writer.writeheader()
        writer.writerows(csv_rows)


if __name__ == "__main__":
    main()
