"""The cost of one step of the short recurrences, kelvarin against PETSc
(KSPCG, KSPMINRES, KSPBCGS, KSPTFQMR) and SciPy's same method, one thread,
no preconditioner, the same number of steps forced on every library (rtol 0).

    PYTHONPATH=<build> python bench/krylov_steps.py           # n = 1e3 .. 1e6, with PETSc if importable
    PYTHONPATH=<build> python bench/krylov_steps.py --quick   # CI: n = 1e3, 1e4, no PETSc, < 30 s

CG and MINRES run on the 2-D Poisson matrix, BiCGStab and TFQMR on 2-D
convection–diffusion (bench/problems.py). A step is one iteration as PETSc
counts it: one product for CG and MINRES, two for BiCGStab and TFQMR (two of
the half steps kelvarin and SciPy count for TFQMR). Every library solves
twice, with k and 2k steps; the step cost is the difference over the extra
steps, so that the fixed cost of a call (argument checks, the first
residual, PETSc's set-up) does not mix in. Each library's own count of the
steps it took is used.

The floor: a triad (y ← y + a·x, 24 bytes per element, bench/floor.c's serial
axpy over n-element vectors) measured in the same run; `triads` is a step's
cost in triads of the same n. Figures are medians over interleaved rounds; a
ratio is the median of per-round ratios (< 1: kelvarin is faster). Results go
to bench/results/krylov_steps.{md,json}. Nothing is asserted.
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse.linalg as spla

import kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import problems  # noqa: E402
from peers import PETSc  # noqa: E402
from report import fmt, loadavg, md_table  # noqa: E402
from timing import interleaved, med, one_blas_thread  # noqa: E402

pc = time.perf_counter

# method: (problem, PETSc's KSP type, kelvarin/SciPy steps per PETSc iteration)
METHODS = {
    "cg": ("poisson", "cg", 1),
    "minres": ("poisson", "minres", 1),
    "bicgstab": ("convdiff", "bcgs", 1),
    "tfqmr": ("convdiff", "tfqmr", 2),
}
PROBLEMS = {"poisson": problems.poisson, "convdiff": problems.convdiff}
# k: the first solve's steps (the second takes 2k); fewer at large n, where a
# step alone outweighs any fixed cost
STEPS = {1000: 30, 10000: 100, 100000: 60, 1000000: 30}


class PetscKsp:
    """One KSP of the given type on an AIJ copy of A, no preconditioner, made
    once and reused; rtol = atol = 0 and no divergence test, so that it runs
    max_it iterations."""

    def __init__(self, A, kind):
        comm = PETSc.COMM_SELF
        A = A.tocsr()
        n = A.shape[0]
        self.mat = PETSc.Mat().createAIJ(size=(n, n), csr=(A.indptr.astype(PETSc.IntType),
                                                           A.indices.astype(PETSc.IntType), A.data), comm=comm)
        self.mat.assemble()
        self.ksp = PETSc.KSP().create(comm=comm)
        self.ksp.setOperators(self.mat)
        self.ksp.setType(kind)
        self.ksp.getPC().setType(PETSc.PC.Type.NONE)
        self.ksp.setInitialGuessNonzero(False)
        self.x, self.b = self.mat.createVecs()

    def __call__(self, b, steps):
        self.b.array[:] = b
        self.ksp.setTolerances(rtol=0.0, atol=0.0, divtol=1e300, max_it=steps)
        self.x.set(0.0)
        t0 = pc()
        self.ksp.solve(self.b, self.x)
        return {"wall": pc() - t0, "steps": self.ksp.getIterationNumber()}


def kelvarin_runner(A, method, per):
    op = kelvarin.NativeOperator(A)

    def run(b, steps):
        t0 = pc()
        r = kelvarin.solve(op, b, method=method, rtol=0.0, maxiter=steps * per, threads=1, history=False)
        return {"wall": pc() - t0, "steps": r.iterations / per}
    return run


def scipy_runner(A, method, per):
    fn = getattr(spla, method)

    def run(b, steps):
        count = [0]

        def tick(_):
            count[0] += 1
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = pc()
            fn(A, b, rtol=0.0, maxiter=steps * per, callback=tick)
            wall = pc() - t0
        return {"wall": wall, "steps": count[0] / per}
    return run


def differenced(run, b, k):
    """One round: the step cost from solves of k and 2k steps."""
    short, long = run(b, k), run(b, 2 * k)
    extra = long["steps"] - short["steps"]
    per_step = (long["wall"] - short["wall"]) / extra if extra > 0 else float("nan")
    return {"wall": long["wall"] + short["wall"], "per_step": per_step, "steps": long["steps"]}


def triad_seconds(floor, n):
    """y ← y + a·x over n elements, serial, in seconds (None without the helper)."""
    if floor is None:
        return None
    reps = max(10, int(2e8 // max(n, 1) // 24))
    return med([floor.axpy_ns(n, 2, reps, False, False) for _ in range(5)]) * 1e-9


def measure(method, n, use_petsc, budget, floor):
    problem, kind, per = METHODS[method]
    prob = PROBLEMS[problem](n)
    A, b = prob.matrix, prob.b
    k = STEPS.get(n, 100)
    runners = {"kelvarin": kelvarin_runner(A, method, per), "scipy": scipy_runner(A, method, per)}
    if use_petsc:
        runners["petsc"] = PetscKsp(A, kind)
    timed = {name: (lambda run=run: differenced(run, b, k)) for name, run in runners.items()}
    with one_blas_thread():
        results, rounds, _ = interleaved(timed, budget, min_rounds=3)
    row = {"method": method, "problem": prob.name, "n": prob.n, "rounds": rounds, "k": k}
    for name, rs in results.items():
        row[f"{name}_us"] = med([r["per_step"] for r in rs]) * 1e6
        row[f"{name}_steps"] = rs[-1]["steps"]
    for peer in ("petsc", "scipy"):
        if peer in results:
            row[f"vs_{peer}"] = med([a["per_step"] / p["per_step"]
                                     for a, p in zip(results["kelvarin"], results[peer]) if p["per_step"] > 0])
    triad = triad_seconds(floor, prob.n)
    if triad:
        row["triad_us"] = triad * 1e6
        row["triads"] = row["kelvarin_us"] * 1e-6 / triad
    return row


COLUMNS = [("method", "method"), ("n", "n"), ("k", "k"), ("kelvarin_us", "kelvarin µs/step", ".3g"),
           ("petsc_us", "PETSc µs/step", ".3g"), ("scipy_us", "SciPy µs/step", ".3g"),
           ("vs_petsc", "÷ PETSc", ".2f"), ("vs_scipy", "÷ SciPy", ".2f"),
           ("triad_us", "triad µs", ".3g"), ("triads", "triads/step", ".3g")]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="n = 1e3, 1e4, no PETSc, small budget (CI)")
    ap.add_argument("--sizes", type=int, nargs="*", help="the n to run (default 1e3 .. 1e6)")
    ap.add_argument("--methods", nargs="*", default=list(METHODS), choices=list(METHODS))
    ap.add_argument("--budget", type=float, default=None, help="seconds per (method, n)")
    ap.add_argument("--no-petsc", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "krylov_steps"))
    args = ap.parse_args(argv)
    sizes = args.sizes or ([1000, 10000] if args.quick else [1000, 10000, 100000, 1000000])
    use_petsc = PETSc is not None and not args.quick and not args.no_petsc
    budget = args.budget or (1.0 if args.quick else 6.0)
    floor = None
    if not args.quick:
        try:
            from run import build_floor
            floor = build_floor()
        except Exception as e:  # the floor is optional: a compiler may be missing
            print(f"no triad floor: {e}", file=sys.stderr)
    load_before = loadavg()
    print(f"load before: {load_before}; PETSc: {'yes' if use_petsc else 'no'}", flush=True)
    rows = []
    for method in args.methods:
        for n in sizes:
            row = measure(method, n, use_petsc, budget, floor)
            row["load"] = loadavg()
            rows.append(row)
            print("  ".join(f"{c[1]}={fmt(row.get(c[0]), *c[2:])}" for c in COLUMNS if c[0] in row),
                  f"load={row['load']}", flush=True)
    table = md_table(rows, COLUMNS)
    print(table)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "load_before": load_before,
            "load_after": loadavg(), "cpus": os.cpu_count(), "petsc": use_petsc,
            "petsc_version": ".".join(map(str, PETSc.Sys.getVersion())) if use_petsc else None}
    with open(args.out + ".json", "w") as f:
        json.dump({"meta": meta, "rows": rows}, f, indent=1)
    with open(args.out + ".md", "w") as f:
        f.write(f"{meta}\n\n{table}\n")


if __name__ == "__main__":
    main()
