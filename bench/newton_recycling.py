"""Newton–Krylov with GCROT's recycled space carried from step to step,
against LGMRES's outer vectors (the default) and against gcrotmk with a
fresh space at every step: Newton steps, inner steps and F evaluations of
root_krylov(F, 0, f_tol=1e-8) on Bratu and a convection–diffusion–reaction
problem.

    python bench/newton_recycling.py            # Bratu 64², 128², CDR 64²
    python bench/newton_recycling.py --quick    # Bratu 32², CDR 32² (CI)

The counts are what this compares; times are printed for information, with
the load average. Nothing is asserted.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import problems  # noqa: E402

import kelvarin  # noqa: E402
import kelvarin.newton._inner as inner  # noqa: E402


def cdr(N, eps=0.05):
    A = problems.convection_diffusion_2d(N, eps)
    return lambda u: A @ u + u**3 - 1.0


def run(F, n, method, fresh, **kw):
    calls = [0]

    def counted(u):
        calls[0] += 1
        return F(u)

    real = inner.solve
    if fresh:
        def solve(*args, **kwargs):
            kwargs["CU"] = []  # nothing carried from the step before
            return real(*args, **kwargs)
        inner.solve = solve
    try:
        t = time.perf_counter()
        r = kelvarin.root_krylov(counted, np.zeros(n), method=method, f_tol=1e-8, maxiter=100, **kw)
        return r, calls[0], time.perf_counter() - t
    finally:
        inner.solve = real


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    sides = (32,) if a.quick else (64, 128)
    cases = [(f"bratu {N}x{N}", problems.bratu(N * N).F, N * N) for N in sides]
    cases.append((f"cdr {sides[0]}x{sides[0]}", cdr(sides[0]), sides[0] ** 2))
    variants = [("lgmres", "lgmres", False, {}), ("gcrotmk carried", "gcrotmk", False, {}),
                ("gcrotmk m=k=10", "gcrotmk", False, {"inner_m": 10, "inner_k": 10}),
                ("gcrotmk fresh", "gcrotmk", True, {})]
    print(f"load before: {os.getloadavg()}  OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    for name, F, n in cases:
        for label, method, fresh, kw in variants:
            r, nfev, wall = run(F, n, method, fresh, **kw)
            print(f"{name:12s} {label:16s} converged {r.converged}  steps {r.nit:3d}  inner {sum(r.inner_iterations):5d}"
                  f"  F {nfev:5d}  {wall:.2f} s")
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
