"""LGMRES against restarted GMRES on a strongly convective convection-diffusion
system (upwind differences, recirculating wind, small diffusion): operator
applications (calls of matvec) to reach a relative residual of 1e-8,
gmres(restart=inner) against lgmres(inner, k_aug=2), for _kelvarin and, as a
reference, for SciPy.

    python bench/lgmres_demo.py [--N 64] [--eps 0.005] [--inner 20]
"""

import argparse
import time

import numpy as np
import scipy.sparse.linalg as sla

import _kelvarin
from problems import counted, recirculating_2d


def compare(N=64, eps=0.005, inner=20, tol=1e-8, max_steps=40000):
    """Rows (solver, converged, steps, matvec calls, recomputed residual, seconds)."""
    A = recirculating_2d(N, eps)
    n = A.shape[0]
    b = np.ones(n)
    x0 = np.zeros(n)
    bnorm = np.linalg.norm(b)
    rows = []

    def record(name, fn, run):
        t0 = time.perf_counter()
        x, conv, steps = run(fn)
        dt = time.perf_counter() - t0
        rows.append({"solver": name, "converged": bool(conv), "steps": steps,
                     "matvec_calls": fn.calls[0],
                     "residual": float(np.linalg.norm(b - A @ x) / bnorm), "seconds": dt})

    record(f"_kelvarin.gmres(restart={inner})", counted(lambda v: A @ v),
           lambda f: _kelvarin.gmres(f, x0, b, restart=inner, max_iter=max_steps, tol=tol)[:3])
    record(f"_kelvarin.lgmres(inner={inner}, k_aug=2)", counted(lambda v: A @ v),
           lambda f: _kelvarin.lgmres(f, x0, b, inner=inner, k_aug=2, max_iter=max_steps,
                                      tol=tol)[:3])

    def scipy_run(solver, **kw):
        def run(f):
            op = sla.LinearOperator((n, n), matvec=f, dtype=np.float64)
            steps = [0]

            def cb(_):
                steps[0] += 1

            if solver is sla.gmres:
                x, info = solver(op, b, x0=x0, rtol=tol, atol=0.0, callback=cb,
                                 callback_type="pr_norm", **kw)
            else:
                x, info = solver(op, b, x0=x0, rtol=tol, atol=0.0, **kw)
                steps[0] = None
            return x, info == 0, steps[0]
        return run

    record(f"scipy gmres(restart={inner})", counted(lambda v: A @ v),
           scipy_run(sla.gmres, restart=inner, maxiter=max_steps // inner))
    record(f"scipy lgmres(inner_m={inner}, outer_k=2)", counted(lambda v: A @ v),
           scipy_run(sla.lgmres, inner_m=inner, outer_k=2, maxiter=max_steps // (inner + 2)))
    return {"N": N, "n": n, "eps": eps, "inner": inner, "tol": tol, "rows": rows}


def markdown(result):
    lines = [f"Upwind convection-diffusion, eps = {result['eps']}, recirculating wind "
             "(2y(1-x^2), -2x(1-y^2)) on (-1, 1)^2, "
             f"{result['N']}x{result['N']} grid (n = {result['n']}), tol {result['tol']:g}:", "",
             "| solver | converged | steps | matvec calls | recomputed ‖b−Ax‖/‖b‖ | time s |",
             "|---|---|---|---|---|---|"]
    for r in result["rows"]:
        steps = "" if r["steps"] is None else r["steps"]
        lines.append(f"| {r['solver']} | {r['converged']} | {steps} | {r['matvec_calls']} | "
                     f"{r['residual']:.2e} | {r['seconds']:.3f} |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--N", type=int, default=64)
    p.add_argument("--eps", type=float, default=0.005)
    p.add_argument("--inner", type=int, default=20)
    a = p.parse_args()
    print(markdown(compare(a.N, a.eps, a.inner)))


if __name__ == "__main__":
    main()
