"""kelvarin's smoothed-aggregation AMG (native set-up and cycle) against
SciPy's GMRES with pyamg's smoothed_aggregation_solver, one process, on 2-D
Poisson: set-up, solve and total, best of --repeat runs, GMRES(30) to a true
relative residual of 1e-8 (recomputed here). The load average is printed
before and after. Nothing is asserted.

    python bench/amg_setup.py                   # n = 2.5e5 and 1e6
    python bench/amg_setup.py --sizes 4e4 --repeat 1
"""

import argparse
import os
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
import pyamg  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import kelvarin  # noqa: E402
from kelvarin import preconditioners as P  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import loadavg, md_table  # noqa: E402


def kelvarin_run(A, b, threads):
    t0 = time.perf_counter()
    M = P.amg(A, threads=threads)
    t1 = time.perf_counter()
    r = kelvarin.solve(A, b, M=M, rtol=1e-8, restart=30, side="right", threads=threads)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, r.x, r.iterations, M.info["hierarchy"].operator_complexity()


def pyamg_run(A, b):
    t0 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(A)
    t1 = time.perf_counter()
    steps = []
    x, _ = spla.gmres(A, b, M=ml.aspreconditioner(), rtol=1e-8, restart=30, maxiter=100,
                      callback=lambda _: steps.append(1), callback_type="pr_norm")
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, x, len(steps), ml.operator_complexity()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="2.5e5,1e6")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="1,4")
    args = ap.parse_args()
    print(f"load before: {loadavg()}")
    rows = []
    for size in (int(float(s)) for s in args.sizes.split(",")):
        m = int(round(np.sqrt(size)))
        A = pyamg.gallery.poisson((m, m), format="csr")
        b = np.random.default_rng(0).standard_normal(A.shape[0])
        runs = {f"kelvarin amg, {t} thread(s)": (lambda t=t: kelvarin_run(A, b, int(t)))
                for t in args.threads.split(",")}
        runs["SciPy gmres + pyamg"] = lambda: pyamg_run(A, b)
        base = None
        for name, run in runs.items():
            best = min((run() for _ in range(args.repeat)), key=lambda r: r[0] + r[1])
            setup, solve, x, steps, complexity = best
            residual = np.linalg.norm(b - A @ x) / np.linalg.norm(b)
            total = setup + solve
            rows.append({"n": f"{m}² = {A.shape[0]:.2g}", "run": name, "setup": setup, "solve": solve,
                         "total": total, "steps": steps, "oc": complexity, "residual": residual})
            if name.startswith("SciPy"):
                base = total
        for row in rows[-len(runs):]:
            row["ratio"] = row["total"] / base
    print(md_table(rows, [("n", "n"), ("run", "run"), ("setup", "set-up s"), ("solve", "solve s"),
                          ("total", "total s"), ("steps", "steps"), ("oc", "op. complexity", ".2f"),
                          ("residual", "‖b−Ax‖/‖b‖", ".1e"), ("ratio", "total / SciPy+pyamg", ".2f")]))
    print(f"load after: {loadavg()}")


if __name__ == "__main__":
    main()
