"""A damped Helmholtz problem, -Laplace(u) - k^2 (1 + i*beta) u = f on the unit
square with u = 0 on the boundary and a point source f at (0.3, 0.4): a complex,
indefinite system, 5-point stencil on an N x N interior grid.

It is solved by kelvarin.solve (GMRES, right-preconditioned) with a more
strongly damped shifted Laplacian -Laplace - k^2 (1 + i*beta_M) as
preconditioner, approximately inverted by one algebraic-multigrid V-cycle
(kelvarin.preconditioners.amg; pyamg builds the levels, the cycle runs
natively) or by ILU(1) (kelvarin.preconditioners.ilu), and beside it by
scipy.sparse.linalg.gmres with the same preconditioner object (kelvarin's
preconditioners are SciPy LinearOperators). Both are checked against a direct
solve (scipy.sparse.linalg.splu), and the script recomputes each true
residual ||b - A x||/||b|| itself.

    python examples/helmholtz.py --N 100 --k 20
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin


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


def relative_residual(A, x, b):
    return float(np.linalg.norm(b - A @ x) / np.linalg.norm(b))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--N", type=int, default=100,
                        help="interior grid points per side (n = N*N unknowns)")
    parser.add_argument("--k", type=float, default=20.0, help="wave number")
    parser.add_argument("--beta", type=float, default=0.05, help="damping of the problem")
    parser.add_argument("--beta-precon", type=float, default=0.5,
                        help="damping of the shifted-Laplacian preconditioner")
    parser.add_argument("--precon", choices=["amg", "ilu"], default="amg",
                        help="how the shifted Laplacian is approximately inverted "
                             "(amg needs pyamg)")
    parser.add_argument("--restart", type=int, default=60)
    parser.add_argument("--maxiter", type=int, default=3000, help="budget of GMRES steps")
    parser.add_argument("--rtol", type=float, default=1e-8, help="target for ||b - A x||/||b||")
    parser.add_argument("--no-scipy", action="store_true", help="skip scipy.sparse.linalg.gmres")
    args = parser.parse_args(argv)

    N, k = args.N, args.k
    n = N * N
    A = shifted_laplacian(N, k**2 * (1 + 1j * args.beta))
    b = point_source(N)
    print(f"Damped Helmholtz problem -Laplace(u) - k^2 (1 + i*{args.beta:g}) u = delta, "
          f"k = {k:g}, {N} x {N} grid: n = {n} complex unknowns, "
          f"{(N + 1) * 2 * np.pi / k:.0f} grid points per wavelength")

    t0 = time.perf_counter()
    x_ref = spla.splu(A.tocsc()).solve(b)
    print(f"  reference: scipy.sparse.linalg.splu of A in {time.perf_counter() - t0:.2f} s, "
          f"||b - A x_ref||/||b|| = {relative_residual(A, x_ref, b):.1e}")

    S = shifted_laplacian(N, k**2 * (1 + 1j * args.beta_precon))
    t0 = time.perf_counter()
    if args.precon == "amg":
        M = kelvarin.preconditioners.amg(S)
        what = f"amg (smoothed aggregation, {M.info['levels']} levels)"
    else:
        M = kelvarin.preconditioners.ilu(S, fill=1)
        what = "ilu(fill=1)"
    print(f"  preconditioner: kelvarin.preconditioners.{what} of the shifted Laplacian with "
          f"damping {args.beta_precon:g}, set up in {time.perf_counter() - t0:.2f} s")

    runs = []

    def report(label, x, converged, iterations, elapsed, extra=""):
        run = {"solver": label, "x": x, "converged": converged, "iterations": iterations,
               "true_residual": relative_residual(A, x, b),
               "error": float(np.linalg.norm(x - x_ref) / np.linalg.norm(x_ref)), "time": elapsed}
        print(f"  {label}: converged={converged}, {iterations} iterations{extra}, "
              f"||b - A x||/||b|| = {run['true_residual']:.2e} (recomputed), "
              f"||x - x_ref||/||x_ref|| = {run['error']:.2e}, {elapsed * 1e3:.0f} ms")
        runs.append(run)

    t0 = time.perf_counter()
    r = kelvarin.solve(A, b, M=M, side="right", restart=args.restart, rtol=args.rtol,
                       maxiter=args.maxiter)
    elapsed = time.perf_counter() - t0
    report(f"kelvarin.solve(gmres, restart={args.restart}, right)", r.x, r.converged,
           r.iterations, elapsed, f" ({r.reason}), {r.matvecs} products with A, "
           f"{r.psolves} with M, reported residual {r.residual:.2e}")
    runs[-1].update(reason=r.reason, reported_residual=r.residual)

    if not args.no_scipy:
        steps = 0

        def count(_):
            nonlocal steps
            steps += 1

        t0 = time.perf_counter()
        x, info = spla.gmres(A, b, M=M, rtol=args.rtol, restart=args.restart,
                             maxiter=-(-args.maxiter // args.restart), callback=count,
                             callback_type="pr_norm")
        elapsed = time.perf_counter() - t0
        report(f"scipy.sparse.linalg.gmres(restart={args.restart}, left, same M)", x, info == 0,
               steps, elapsed, f" (info={info})")
    return runs


if __name__ == "__main__":
    main()
