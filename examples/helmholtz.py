"""A damped Helmholtz problem, -Laplace(u) - k^2 (1 + i*beta) u = f on the unit
square with u = 0 on the boundary and a point source f at (0.3, 0.4): the
complex shifted Laplacian, 5-point stencil on an N x N interior grid. It is
solved with _kelvarin.gmres_z and _kelvarin.lgmres_z through a SciPy sparse
matvec, first without a preconditioner and then with a more strongly damped
shifted Laplacian -Laplace - k^2 (1 + i*beta_M), factored once by
scipy.sparse.linalg.splu, as left preconditioner. Each solution is checked
against scipy.sparse.linalg.spsolve."""

import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _kelvarin


def shifted_laplacian(N, shift):
    """-Laplace_h - shift*I on an N x N interior grid (h = 1/(N+1)), complex CSR."""
    h = 1.0 / (N + 1)
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N)) / h**2
    I = sp.identity(N)
    return (sp.kron(I, T) + sp.kron(T, I) - shift * sp.identity(N * N)).astype(complex).tocsr()


def point_source(N, where=(0.3, 0.4)):
    """A discrete delta: 1/h^2 at the grid point nearest to `where`."""
    h = 1.0 / (N + 1)
    f = np.zeros((N, N), dtype=complex)
    i, j = (int(round(w / h)) - 1 for w in where)
    f[j, i] = 1.0 / h**2
    return f.ravel()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--N", type=int, default=100,
                        help="interior grid points per side (n = N*N unknowns)")
    parser.add_argument("--k", type=float, default=20.0, help="wave number")
    parser.add_argument("--beta", type=float, default=0.05, help="damping of the problem")
    parser.add_argument("--beta-precon", type=float, default=0.5,
                        help="damping of the shifted-Laplacian preconditioner")
    parser.add_argument("--restart", type=int, default=30,
                        help="GMRES restart / LGMRES inner steps per cycle")
    parser.add_argument("--max-iter", type=int, default=1000)
    parser.add_argument("--tol", type=float, default=1e-8,
                        help="target for ||b - A x||/||b|| (unpreconditioned), "
                             "||M^-1 (b - A x)||/||M^-1 b|| (preconditioned)")
    args = parser.parse_args(argv)

    N, k = args.N, args.k
    n = N * N
    A = shifted_laplacian(N, k**2 * (1 + 1j * args.beta))
    b = point_source(N)
    x0 = np.zeros(n, dtype=complex)
    print(f"Damped Helmholtz problem -Laplace(u) - k^2 (1 + i*{args.beta:g}) u = delta, "
          f"k = {k:g}, {N} x {N} grid: n = {n} complex unknowns, "
          f"{(N + 1) * 2 * np.pi / k:.0f} grid points per wavelength")

    t0 = time.perf_counter()
    x_ref = spla.spsolve(A.tocsc(), b)
    print(f"  reference: scipy.sparse.linalg.spsolve in {time.perf_counter() - t0:.2f} s")
    t0 = time.perf_counter()
    M = spla.splu(shifted_laplacian(N, k**2 * (1 + 1j * args.beta_precon)).tocsc())
    print(f"  preconditioner: splu of the shifted Laplacian with damping {args.beta_precon:g} "
          f"in {time.perf_counter() - t0:.2f} s")

    # With a preconditioner the solvers test ||M^-1 (b - A x)|| / ||b||: the
    # numerator is preconditioned, the denominator is not. Scaling tol by
    # ||M^-1 b|| / ||b|| turns that into the usual preconditioned relative test.
    tol_precon = args.tol * np.linalg.norm(M.solve(b)) / np.linalg.norm(b)
    print(f"  with the preconditioner, tol = {args.tol:g} * ||M^-1 b||/||b|| = {tol_precon:.2e}")

    solvers = [
        (f"gmres_z(restart={args.restart})",
         lambda mv, pc, tol: _kelvarin.gmres_z(mv, x0, b, restart=args.restart,
                                               max_iter=args.max_iter, tol=tol, precon=pc)),
        (f"lgmres_z(inner={args.restart}, k_aug=2)",
         lambda mv, pc, tol: _kelvarin.lgmres_z(mv, x0, b, inner=args.restart, k_aug=2,
                                                max_iter=args.max_iter, tol=tol, precon=pc)),
    ]
    results = []
    for pc_label, precon, tol in [("no preconditioner", None, args.tol),
                                  ("shifted-Laplacian preconditioner", M.solve, tol_precon)]:
        for name, run in solvers:
            calls = 0

            def matvec(v):
                nonlocal calls
                calls += 1
                return A @ v

            t0 = time.perf_counter()
            x, converged, iterations, residual = run(matvec, precon, tol)
            elapsed = time.perf_counter() - t0
            true_residual = float(np.linalg.norm(b - A @ x) / np.linalg.norm(b))
            error = float(np.linalg.norm(x - x_ref) / np.linalg.norm(x_ref))
            print(f"  {name}, {pc_label}: converged={converged}, {iterations} iterations, "
                  f"{calls} matvecs, reported residual {residual:.2e}, "
                  f"||b - A x||/||b|| = {true_residual:.2e}, "
                  f"||x - x_ref||/||x_ref|| = {error:.2e}, {elapsed:.2f} s")
            results.append({"solver": name, "precon": pc_label, "converged": converged,
                            "iterations": iterations, "residual": residual,
                            "true_residual": true_residual, "error": error, "time": elapsed})
    if not all(r["converged"] for r in results if r["precon"] == "no preconditioner"):
        print(f"  (without a preconditioner the Krylov solvers stall on this indefinite system "
              f"within {args.max_iter} iterations; the shifted-Laplacian preconditioner is "
              f"what makes it tractable)")
    return results


if __name__ == "__main__":
    main()
