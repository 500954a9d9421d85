"""kelvarin.newton_krylov against scipy.optimize.newton_krylov on SciPy code as
people write it, side by side in one process:

- float32 and complex64 starting points: how many converged claims hold at
  the x returned (random systems A·x + c·x³ = b, f_tol near the precision);
- SciPy's documented inner preconditioners (InverseJacobian(BroydenFirst()),
  InverseJacobian(KrylovJacobian()), the tutorial's spilu) through
  root(method='krylov') on the tutorial problem;
- an F that cannot take a complex argument (test_nonlin.py's, with float()).

    python bench/newton_scipy_code.py [--trials 600] [--grid 25]

Nothing is asserted; the counts and times are printed with the load average."""

import argparse
import os
import sys
import time
import warnings

import numpy as np
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from scipy.optimize import BroydenFirst, InverseJacobian, KrylovJacobian

import kelvarin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import loadavg  # noqa: E402


def low_precision_claims(trials, seed=2024):
    """(claims, false claims) of each solver over random low-precision problems."""
    rng = np.random.default_rng(seed)
    counts = {"scipy": [0, 0], "kelvarin": [0, 0]}
    for trial in range(trials):
        n = int(rng.integers(2, 30))
        scale = 10.0 ** rng.uniform(-3, 4)
        A = rng.standard_normal((n, n)) + n * np.eye(n)
        b, c = scale * rng.standard_normal(n), rng.uniform(0, 1)
        dtype = (np.float32, np.complex64)[trial % 2]
        x0 = (rng.standard_normal(n) * scale ** (1 / 3)).astype(dtype)
        f_tol = float(10.0 ** rng.uniform(-8, -4)) * max(1.0, scale)

        def F(x):
            return A @ x + c * x**3 - b

        for who, solver in (("scipy", scipy.optimize.newton_krylov), ("kelvarin", kelvarin.newton_krylov)):
            try:
                x = solver(F, x0, f_tol=f_tol, maxiter=200)
            except (scipy.optimize.NoConvergence, ValueError, np.linalg.LinAlgError):
                continue
            counts[who][0] += 1
            counts[who][1] += bool(np.abs(F(x)).max() > f_tol)  # F at the x returned
    return counts


def tutorial(nx, ny):
    hx, hy = 1.0 / (nx - 1), 1.0 / (ny - 1)

    def residual(P):
        residual.calls += 1
        d2x, d2y = np.zeros_like(P), np.zeros_like(P)
        d2x[1:-1] = (P[2:] - 2 * P[1:-1] + P[:-2]) / hx / hx
        d2x[0] = (P[1] - 2 * P[0]) / hx / hx
        d2x[-1] = (-2 * P[-1] + P[-2]) / hx / hx
        d2y[:, 1:-1] = (P[:, 2:] - 2 * P[:, 1:-1] + P[:, :-2]) / hy / hy
        d2y[:, 0] = (P[:, 1] - 2 * P[:, 0]) / hy / hy
        d2y[:, -1] = (1 - 2 * P[:, -1] + P[:, -2]) / hy / hy
        return d2x + d2y + 5 * np.cosh(P).mean() ** 2

    def laplacian(k, h):
        return sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(k, k)) / h / h

    J1 = (sp.kron(laplacian(nx, hx), sp.identity(ny)) + sp.kron(sp.identity(nx), laplacian(ny, hy))).tocsc()
    residual.calls = 0
    return residual, J1


def preconditioners(grid):
    F, J1 = tutorial(grid, grid)
    ilu = spla.spilu(J1)
    makers = {"none": lambda: None,
              "spilu (tutorial)": lambda: spla.LinearOperator(J1.shape, matvec=ilu.solve),
              "InverseJacobian(BroydenFirst())": lambda: InverseJacobian(BroydenFirst()),
              "InverseJacobian(KrylovJacobian())": lambda: InverseJacobian(KrylovJacobian())}
    rows = []
    for name, make in makers.items():
        for who, solver in (("scipy", scipy.optimize.newton_krylov), ("kelvarin", kelvarin.newton_krylov)):
            F.calls = 0
            steps = []
            t = time.perf_counter()
            try:
                x = solver(F, np.zeros((grid, grid)), inner_M=make(), maxiter=300,
                           callback=lambda x, f: steps.append(1))
                ok = bool(np.abs(F(x)).max() <= 6.1e-6)
                F.calls -= 1
            except (scipy.optimize.NoConvergence, ValueError) as e:
                ok = f"{type(e).__name__}"
            rows.append((name, who, ok, len(steps), F.calls, time.perf_counter() - t))
    return rows


def real_only():
    def F(x):
        F.calls += 1
        d = np.diag([3, 2, 1.5, 1, 0.5])
        return -d @ x - 0.01 * float(x.T @ x) * x

    out = {}
    for who, solver in (("scipy", scipy.optimize.newton_krylov), ("kelvarin", kelvarin.newton_krylov)):
        F.calls = 0
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            x = solver(F, np.ones(5))
        out[who] = (F.calls, float(np.abs(F(x)).max()), sorted({w.category.__name__ for w in caught}))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trials", type=int, default=600)
    ap.add_argument("--grid", type=int, default=25)
    args = ap.parse_args()
    print(f"load average {loadavg()}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for who, (claims, false) in low_precision_claims(args.trials).items():
            print(f"float32/complex64, {args.trials} problems: {who}: {claims} converged, {false} false")
        print(f"\ntutorial problem {args.grid}x{args.grid} (root's krylov): preconditioner, solver, "
              "converged, steps, F evaluations, seconds")
        for row in preconditioners(args.grid):
            print("  {:<34} {:<9} {!s:<14} {:>4} {:>6} {:8.3f}".format(*row))
    print("\ntest_nonlin.py's F (float()):", real_only())
    print(f"load average {loadavg()}")


if __name__ == "__main__":
    main()
