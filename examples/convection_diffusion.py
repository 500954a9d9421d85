"""Steady 2-D convection-diffusion, -eps*Laplace(u) + w.grad(u) = 1 on the unit
square with u = 0 on the boundary, upwind differences on an N x N interior grid:
a nonsymmetric sparse system. It is solved by kelvarin.solve (GMRES) without a
preconditioner and with kelvarin.preconditioners.ilu(A) (ILU(k), native), and
beside them by scipy.sparse.linalg.gmres with an incomplete LU from
scipy.sparse.linalg.spilu. The script recomputes every true residual
||b - A x||/||b|| itself.

    python examples/convection_diffusion.py --N 100
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin


def convection_diffusion(N, eps=0.01, wind=(1.0, 0.5)):
    """The upwind 5-point matrix of -eps*Laplace(u) + wind.grad(u) in CSR."""
    h = 1.0 / (N + 1)
    wx, wy = wind
    # Upwind first differences for positive wind components.
    main = 4 * eps / h**2 + (wx + wy) / h
    west = -eps / h**2 - wx / h
    east = -eps / h**2
    south = -eps / h**2 - wy / h
    north = -eps / h**2
    I = sp.identity(N, format="csr")
    Tx = sp.diags([west, 0.0, east], [-1, 0, 1], shape=(N, N))
    Ty = sp.diags([south, 0.0, north], [-1, 0, 1], shape=(N, N))
    A = sp.kron(I, Tx) + sp.kron(Ty, I) + main * sp.identity(N * N)
    return A.tocsr()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--N", type=int, default=100, help="interior points per side")
    parser.add_argument("--eps", type=float, default=0.01, help="diffusion coefficient")
    parser.add_argument("--fill", type=int, default=0, help="level of fill of kelvarin's ILU(k)")
    parser.add_argument("--restart", type=int, default=30)
    parser.add_argument("--rtol", type=float, default=1e-8, help="target for ||b - A x||/||b||")
    parser.add_argument("--no-scipy", action="store_true", help="skip scipy.sparse.linalg.gmres")
    args = parser.parse_args(argv)

    A = convection_diffusion(args.N, eps=args.eps)
    n = A.shape[0]
    b = np.ones(n)
    print(f"2-D convection-diffusion, eps = {args.eps:g}, wind = (1, 0.5), upwind, "
          f"{args.N} x {args.N} grid: n = {n} unknowns, {A.nnz} nonzeros; "
          f"GMRES({args.restart}), rtol = {args.rtol:g}")
    results = []

    def report(label, x, converged, iterations, elapsed, extra=""):
        true = float(np.linalg.norm(b - A @ x) / np.linalg.norm(b))
        print(f"  {label}: converged={converged}, {iterations} iterations{extra}, "
              f"||b - A x||/||b|| = {true:.2e} (recomputed), {elapsed * 1e3:.0f} ms")
        results.append({"solver": label, "x": x, "converged": converged, "iterations": iterations,
                        "true_residual": true, "time": elapsed})

    # Jacobi would only rescale here: the diagonal of this matrix is constant
    t0 = time.perf_counter()
    ilu = kelvarin.preconditioners.ilu(A, fill=args.fill)
    setup = time.perf_counter() - t0
    for label, M in [("kelvarin.solve, no preconditioner", None),
                     (f"kelvarin.solve, M = preconditioners.ilu(A, fill={args.fill}) "
                      f"(set up in {setup * 1e3:.0f} ms)", ilu)]:
        t0 = time.perf_counter()
        r = kelvarin.solve(A, b, M=M, restart=args.restart, rtol=args.rtol)
        elapsed = time.perf_counter() - t0
        report(label, r.x, r.converged, r.iterations, elapsed,
               f" ({r.reason}), reported residual {r.residual:.2e}")
        results[-1].update(reason=r.reason, reported_residual=r.residual)

    if not args.no_scipy:
        t0 = time.perf_counter()
        factor = spla.spilu(A.tocsc(), drop_tol=1e-4, fill_factor=10)
        setup = time.perf_counter() - t0
        M = spla.LinearOperator(A.shape, factor.solve)
        steps = 0

        def count(_):
            nonlocal steps
            steps += 1

        t0 = time.perf_counter()
        x, info = spla.gmres(A, b, M=M, rtol=args.rtol, restart=args.restart,
                             callback=count, callback_type="pr_norm")
        elapsed = time.perf_counter() - t0
        report(f"scipy.sparse.linalg.gmres, M = spilu(A, drop_tol=1e-4, fill_factor=10) "
               f"(set up in {setup * 1e3:.0f} ms)", x, info == 0, steps, elapsed, f" (info={info})")
    return results


if __name__ == "__main__":
    main()
