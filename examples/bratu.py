"""The 2-D Bratu problem, -Laplace(u) - lam*exp(u) = 0 on the unit square with
u = 0 on the boundary, solved by complex-step Newton-Krylov (_kelvarin.kelvarin)
on an N x N interior grid with the 5-point stencil, once with the discrete
Laplacian as preconditioner (factored by scipy.sparse.linalg.splu) and once
without any. The solution is checked against a Newton solve with the exact
sparse Jacobian and a direct sparse solver."""

import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _kelvarin


def laplacian(N):
    """The 5-point Laplacian times h^2 (4 on the diagonal, -1 for each
    neighbour) on an N x N interior grid, unknowns in row-major order, CSC."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    I = sp.identity(N)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsc()


def bratu_residual(N, lam):
    """F(u) = h^2 * (-Laplace_h(u) - lam*exp(u)), the discrete Bratu operator
    scaled by h^2 so that its entries are of order one on every grid.

    Written once for real and complex arguments: np.pad keeps the dtype of u
    (a np.zeros((N + 2, N + 2)) buffer would be float64 and silently drop the
    imaginary parts the complex step puts into u), and np.exp, slicing,
    products and sums all carry the imaginary part through."""
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        U = np.pad(u.reshape(N, N), 1)  # zero Dirichlet boundary, same dtype as u
        c = U[1:-1, 1:-1]
        lap = 4.0 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
        return (lap - h2 * lam * np.exp(c)).ravel()

    return F


def reference_solution(N, lam, L, tol=1e-13, max_steps=30):
    """Newton's method with the exact Jacobian L - h^2*lam*diag(exp(u)) and a
    direct sparse solve at every step: the solution kelvarin is checked against."""
    F = bratu_residual(N, lam)
    h2 = 1.0 / (N + 1) ** 2
    u = np.zeros(N * N)
    for _ in range(max_steps):
        r = F(u)
        if np.linalg.norm(r) < tol:
            break
        J = (L - sp.diags(h2 * lam * np.exp(u))).tocsc()
        u = u - spla.spsolve(J, r)
    return u


class Recorder:
    """Wraps F: keeps ||F(u)|| at every real evaluation (the driver evaluates F
    at real points only at the start and after each Newton step) and counts the
    complex evaluations (one per Jacobian-vector product) between them."""

    def __init__(self, F):
        self.F = F
        self.norms = []
        self.jv_per_step = []

    def __call__(self, u):
        r = self.F(u)
        if np.iscomplexobj(u):
            self.jv_per_step[-1] += 1
        else:
            self.norms.append(float(np.linalg.norm(r)))
            self.jv_per_step.append(0)
        return r


def solve(F, N, label, precon, args):
    rec = Recorder(F)
    t0 = time.perf_counter()
    u, converged, newton_iters, inner_iters, residual = _kelvarin.kelvarin(
        rec, np.zeros(N * N), max_newton=args.max_newton, tol=args.tol,
        gmres_restart=args.restart, gmres_max_iter=args.inner_max_iter,
        gmres_tol=args.inner_tol, precon=precon, use_lgmres=args.krylov == "lgmres")
    elapsed = time.perf_counter() - t0
    print(f"\nNewton-{args.krylov.upper()}(restart={args.restart}), {label}:")
    print("   step     ||F(u)||   J*v products in the step")
    for k, norm in enumerate(rec.norms):
        jv = f"{rec.jv_per_step[k - 1]:8d}" if k > 0 else ""
        print(f"  {k:5d}   {norm:10.3e}   {jv}")
    print(f"  converged={converged}: {newton_iters} Newton steps, {inner_iters} inner "
          f"iterations, ||F(u)||_2 = {residual:.3e}, {elapsed:.2f} s")
    return {"label": label, "u": u, "converged": converged, "newton_iters": newton_iters,
            "inner_iters": inner_iters, "residual": residual, "time": elapsed,
            "history": rec.norms, "jv_per_step": rec.jv_per_step}


def plot_history(runs, path, title):
    try:
        import matplotlib
    except ImportError:
        print("--plot: matplotlib is not installed, no figure written", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.ticker import MaxNLocator

    fig, (by_step, by_work) = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for run in runs:
        by_step.semilogy(range(len(run["history"])), run["history"], "o-", label=run["label"])
        # Jacobian-vector products (complex F calls) are the work of an inner solve
        work = np.concatenate([[0], np.cumsum(run["jv_per_step"][:-1])])
        by_work.semilogy(work, run["history"], "o-", label=run["label"])
    by_step.xaxis.set_major_locator(MaxNLocator(integer=True))
    by_step.set_xlabel("Newton step")
    by_step.set_ylabel("||F(u)||_2")
    by_work.set_xlabel("Jacobian-vector products (complex F calls), cumulative")
    for ax in (by_step, by_work):
        ax.grid(True, which="both", alpha=0.3)
    by_step.legend()
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"\nwrote {path}")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--N", type=int, default=150,
                        help="interior grid points per side (n = N*N unknowns, default 150)")
    parser.add_argument("--lam", type=float, default=6.0,
                        help="the parameter lambda (solutions exist up to about 6.81)")
    parser.add_argument("--tol", type=float, default=1e-10, help="Newton tolerance on ||F||_2")
    parser.add_argument("--krylov", choices=["gmres", "lgmres"], default="lgmres",
                        help="inner Krylov solver")
    parser.add_argument("--restart", type=int, default=30,
                        help="GMRES restart / LGMRES inner steps per cycle")
    parser.add_argument("--inner-max-iter", type=int, default=300,
                        help="inner iteration budget per Newton step")
    parser.add_argument("--inner-tol", type=float, default=1e-6,
                        help="relative tolerance of each inner solve")
    parser.add_argument("--max-newton", type=int, default=50)
    parser.add_argument("--no-unpreconditioned", action="store_true",
                        help="skip the (slower) solve without preconditioner")
    parser.add_argument("--plot", metavar="PNG",
                        help="write ||F|| per Newton step to this PNG (needs matplotlib)")
    args = parser.parse_args(argv)

    N = args.N
    n = N * N
    F = bratu_residual(N, args.lam)
    L = laplacian(N)
    print("2-D Bratu problem  -Laplace(u) - lam*exp(u) = 0  on the unit square, u = 0 on the boundary")
    print(f"  lam = {args.lam:g}, {N} x {N} interior grid, 5-point stencil: n = {n} unknowns; "
          f"OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset (runtime default)')}")

    t0 = time.perf_counter()
    lu = spla.splu(L)
    print(f"  Laplacian preconditioner: scipy.sparse.linalg.splu of the 5-point Laplacian "
          f"({L.nnz} nonzeros) in {time.perf_counter() - t0:.2f} s")

    runs = [solve(F, N, "Laplacian preconditioner (splu)", lu.solve, args)]
    if not args.no_unpreconditioned:
        runs.append(solve(F, N, "no preconditioner", None, args))

    t0 = time.perf_counter()
    u_ref = reference_solution(N, args.lam, L)
    print(f"\nCheck against Newton with the exact sparse Jacobian and spsolve "
          f"({time.perf_counter() - t0:.2f} s): max u = {u_ref.max():.6f}")
    for run in runs:
        run["recomputed_residual"] = float(np.linalg.norm(F(run["u"])))
        run["error"] = float(np.max(np.abs(run["u"] - u_ref)))
        print(f"  {run['label']}: max|u - u_ref| = {run['error']:.2e}, "
              f"recomputed ||F(u)||_2 = {run['recomputed_residual']:.2e}")

    if args.plot:
        plot_history(runs, args.plot,
                     f"Bratu, lam = {args.lam:g}, n = {n}: Newton-{args.krylov.upper()}")
    return runs


if __name__ == "__main__":
    main()
