"""The Chandrasekhar H-equation of radiative transfer,

    H(mu) = 1 / (1 - (c/2) * integral_0^1 mu H(nu) / (mu + nu) dnu),

discretised with the midpoint rule on n nodes mu_i = (i - 1/2)/n and solved
from H = 1 for albedos c close to the critical value 1, where the Jacobian
becomes singular and the problem gets harder: by kelvarin.root_krylov
(Newton-LGMRES with complex-step Jacobian-vector products, exact to rounding)
and, on the same F and from the same start, by scipy.optimize.newton_krylov
(finite-difference products), with the same tolerance.

The discrete solution has a known zeroth moment: with any quadrature whose
weights sum to 1, multiplying the i-th equation by w_i H_i and summing over i
gives h0 - (c/4) h0^2 = 1 for h0 = sum_i w_i H_i, so
h0 = (2/c) (1 - sqrt(1 - c)). The script prints how far each computed H is
from satisfying it, and ||F(H)|| recomputed from the returned H.

    python examples/h_equation.py --n 1000 --c 0.9 0.99 0.9999
"""

import argparse
import time

import numpy as np
import scipy.optimize

import kelvarin


def h_equation(n, c):
    """F(H) = H - 1 / (1 - A H) with A_ij = (c / (2n)) mu_i / (mu_i + mu_j).

    One F serves the real points and the complex ones of the complex step:
    the product, the subtraction and the reciprocal all carry the imaginary
    part. A real matrix times a complex vector is written as two real
    products, because NumPy would otherwise copy A to complex on every call."""
    mu = (np.arange(1, n + 1) - 0.5) / n
    A = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])

    def F(H):
        AH = A @ H if not np.iscomplexobj(H) else A @ H.real + 1j * (A @ H.imag)
        return H - 1.0 / (1.0 - AH)

    return F


class Counted:
    """F, counting its real and complex evaluations, and keeping ||F||_2
    after each Newton step (SciPy's callback hands over x and F(x) once per
    step)."""

    def __init__(self, F):
        self.F, self.real, self.complex, self.norms = F, 0, 0, []

    def __call__(self, H):
        if np.iscomplexobj(H):
            self.complex += 1
        else:
            self.real += 1
        return self.F(H)

    def step(self, x, f):
        self.norms.append(float(np.linalg.norm(f)))


def moment_error(H, c):
    return float(abs(H.mean() - (2.0 / c) * (1.0 - np.sqrt(1.0 - c))))


def with_kelvarin(F, n, tol):
    counted = Counted(F)
    t0 = time.perf_counter()
    r = kelvarin.root_krylov(counted, np.ones(n), f_tol=tol)
    elapsed = time.perf_counter() - t0
    # the real part of F at a complex-step point is F there to O(h^2), far
    # below rounding: most iterates need no real evaluation of their own
    return {"converged": r.converged, "reason": r.reason, "H": r.x, "steps": r.nit,
            "inner": sum(r.inner_iterations), "nfev_real": counted.real,
            "nfev_complex": counted.complex, "history": list(r.residual_norms),
            "result": r, "time": elapsed}


def with_scipy(F, n, tol):
    counted = Counted(F)
    counted.norms.append(float(np.linalg.norm(F(np.ones(n)))))  # ||F(H0)||, not counted
    t0 = time.perf_counter()
    try:
        H = scipy.optimize.newton_krylov(counted, np.ones(n), f_tol=tol, callback=counted.step)
        converged, reason = True, "converged"
    except scipy.optimize.NoConvergence as e:
        H, converged, reason = e.args[0], False, "NoConvergence"
    elapsed = time.perf_counter() - t0
    return {"converged": converged, "reason": reason, "H": H, "steps": len(counted.norms) - 1,
            "nfev_real": counted.real, "history": counted.norms, "time": elapsed}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1000, help="quadrature nodes (unknowns)")
    parser.add_argument("--c", type=float, nargs="+", default=[0.9, 0.99, 0.9999],
                        help="albedos, each in (0, 1]; at c = 1 the Jacobian is singular at the solution")
    parser.add_argument("--tol", type=float, default=1e-12,
                        help="f_tol of both solvers: the target for max |F_i| (SciPy's norm)")
    parser.add_argument("--no-scipy", action="store_true", help="skip scipy.optimize.newton_krylov")
    args = parser.parse_args(argv)
    if not all(0.0 < c <= 1.0 for c in args.c):
        parser.error("every albedo c must lie in (0, 1]")

    print(f"Chandrasekhar H-equation, midpoint rule on n = {args.n} nodes, H0 = 1, "
          f"f_tol = {args.tol:g} on max |F_i| for both solvers")
    results = []
    for c in args.c:
        F = h_equation(args.n, c)
        runs = {"kelvarin": with_kelvarin(F, args.n, args.tol)}
        if not args.no_scipy:
            runs["scipy"] = with_scipy(F, args.n, args.tol)
        for run in runs.values():
            run["recomputed_residual"] = float(np.linalg.norm(F(run["H"])))
            run["moment_error"] = moment_error(run["H"], c)

        print(f"\nc = {c:g}")
        names = {"kelvarin": "kelvarin.root_krylov", "scipy": "scipy newton_krylov"}
        print("   step" + "".join(f"   {names[k] + ' ||F||_2':>29}" for k in runs))
        for step in range(max(len(r["history"]) for r in runs.values())):
            cells = [f"{r['history'][step]:29.3e}" if step < len(r["history"]) else " " * 29
                     for r in runs.values()]
            print(f"  {step:5d}" + "".join(f"   {cell}" for cell in cells))
        k = runs["kelvarin"]
        print(f"  kelvarin.root_krylov: converged={k['converged']} ({k['reason']}), {k['steps']} "
              f"Newton steps, {k['inner']} LGMRES iterations, F evaluations {k['nfev_real']} real + "
              f"{k['nfev_complex']} complex-step, {k['time'] * 1e3:.0f} ms")
        if "scipy" in runs:
            s = runs["scipy"]
            print(f"  scipy.optimize.newton_krylov: {s['reason']}, {s['steps']} Newton steps, "
                  f"{s['nfev_real']} F evaluations, {s['time'] * 1e3:.0f} ms")
        for name, run in runs.items():
            print(f"  {names[name]:>22}: recomputed ||F(H)||_2 = {run['recomputed_residual']:.2e}, "
                  f"|h0 - (2/c)(1 - sqrt(1 - c))| = {run['moment_error']:.1e}, "
                  f"H(mu_1) = {run['H'][0]:.6f}, H(mu_n) = {run['H'][-1]:.6f}")
        results.append({"c": c, **{f"{name}": run for name, run in runs.items()}})
    return results


if __name__ == "__main__":
    main()
