"""Steady 2-D convection-diffusion, -eps*Laplace(u) + w.grad(u) = 1 on the unit
square with u = 0 on the boundary, upwind differences on an N x N interior grid,
solved with _kelvarin.gmres through a SciPy sparse matvec, without and with an
incomplete-LU left preconditioner (scipy.sparse.linalg.spilu). The true
residual is recomputed by SciPy after each solve and printed next to the one
the solver tested."""

import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _kelvarin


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
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--N", type=int, default=100, help="interior points per side")
    parser.add_argument("--restart", type=int, default=30)
    parser.add_argument("--tol", type=float, default=1e-8)
    args = parser.parse_args(argv)

    A = convection_diffusion(args.N)
    n = A.shape[0]
    b = np.ones(n)
    x0 = np.zeros(n)
    # An incomplete LU factorisation as left preconditioner. (Jacobi would only
    # rescale here: the diagonal of this matrix is constant.)
    t0 = time.perf_counter()
    ilu = spla.spilu(A.tocsc(), drop_tol=1e-4, fill_factor=10)
    ilu_time = time.perf_counter() - t0
    print(f"2-D convection-diffusion, eps = 0.01, wind = (1, 0.5), {args.N}x{args.N} grid: "
          f"n = {n} unknowns, {A.nnz} nonzeros; ILU preconditioner (scipy.sparse.linalg.spilu, "
          f"drop_tol=1e-4) in {ilu_time * 1e3:.0f} ms")
    results = []

    # With a left preconditioner the solver tests (and reports) the
    # preconditioned residual ||M^-1 (b - A x)|| / ||b||: the numerator is
    # preconditioned, the denominator is not. Scaling tol by ||M^-1 b|| / ||b||
    # makes that the usual preconditioned relative test. Neither bounds the
    # true residual ||b - A x|| / ||b||, printed next to it: with this ILU the
    # two differ by a factor of about 200.
    ilu_tol = args.tol * np.linalg.norm(ilu.solve(b)) / np.linalg.norm(b)
    for label, precon, tol in [("no preconditioner", None, args.tol),
                               ("ILU preconditioner", ilu.solve, ilu_tol)]:
        calls = 0

        def matvec(v):
            nonlocal calls
            calls += 1
            return A @ v

        t0 = time.perf_counter()
        x, converged, iterations, residual = _kelvarin.gmres(
            matvec, x0, b, restart=args.restart, max_iter=5000, tol=tol, precon=precon)
        elapsed = time.perf_counter() - t0
        true_res = np.linalg.norm(b - A @ x) / np.linalg.norm(b)
        tested = "||M^-1 (b - A x)||/||b||" if precon is not None else "||b - A x||/||b||"
        print(f"  gmres(restart={args.restart}, tol={tol:.2e}), {label}: converged={converged}, "
              f"iterations={iterations}, matvec calls={calls}, "
              f"tested {tested} = {residual:.3e}, "
              f"true ||b - A x||/||b|| (recomputed by SciPy) = {true_res:.3e}, "
              f"{elapsed * 1e3:.1f} ms")
        results.append({"precon": label, "converged": converged, "iterations": iterations,
                        "matvecs": calls, "residual": residual, "true_residual": true_res,
                        "time": elapsed})
    return results


if __name__ == "__main__":
    main()
