"""The 2-D Bratu problem, -Laplace(u) - lam*exp(u) = 0 on the unit square with
u = 0 on the boundary, on an n x n interior grid with the 5-point stencil
(default 512 x 512: 262,144 unknowns), from a plain NumPy residual F:

    r = kelvarin.root_krylov(F, u0, jac_sparsity=kelvarin.stencil_sparsity((n, n)))

(root_krylov is newton_krylov with a result object). kelvarin colours the
stencil's columns (5 groups), builds the exact Jacobian from 5 complex
evaluations of F, and makes it the inner solves' preconditioner: for this
size algebraic multigrid when pyamg is installed, else ILU(0), several times
slower here (pip install ".[amg]" in a clone, "kelvarin[amg]" from an
index); the output says which one preconditioner="auto" chose, and why.
Beside it, on the same problem: kelvarin's matrix-free Newton-Krylov without
a preconditioner, and scipy.optimize.newton_krylov (which has none either);
these two are stopped at a time cap (--cap seconds) when they have not
converged by then, and say so. Every solution is compared
with a direct sparse Newton solution (exact Jacobian, scipy.sparse.linalg.splu)."""

import argparse
import os
import sys
import time

import numpy as np
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin


def laplacian(N):
    """The 5-point Laplacian times h^2 (4 on the diagonal, -1 for each
    neighbour) on an N x N interior grid, unknowns in row-major order."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    I = sp.identity(N)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsr()


def bratu_residual(N, lam):
    """F(u) = h^2 * (-Laplace_h(u) - lam*exp(u)), scaled by h^2 so that its
    entries are of order one on every grid.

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


class TimeUp(Exception):
    pass


class Watch:
    """F, counted: real evaluations, complex evaluations along one colour
    group (a Jacobian build: the imaginary part is on that group's columns
    only) and along a dense direction (a Jacobian-vector product); and,
    through callback(x, f) after every Newton step, ||F||_2, the counts and
    the time so far. When another step like the last would end past `cap`
    seconds, the callback stops the solve."""

    def __init__(self, F, cap=None):
        self.F = F
        self.cap = cap
        self.real = self.builds = self.products = 0
        self.steps = []
        self.x = None
        self.start = time.perf_counter()

    def __call__(self, u):
        if np.iscomplexobj(u):
            if np.count_nonzero(u.imag) < u.size:
                self.builds += 1
            else:
                self.products += 1
        else:
            self.real += 1
        return self.F(u)

    def callback(self, x, f):
        self.x = x
        now = time.perf_counter() - self.start
        last = now - (self.steps[-1][-1] if self.steps else 0.0)
        self.steps.append((float(np.linalg.norm(f)), self.real, self.builds, self.products, now))
        if self.cap is not None and now + last > self.cap:
            raise TimeUp


def solve(label, method, F, u0, args, cap=None):
    watch = Watch(F, cap)
    kw = dict(f_tol=args.tol, callback=watch.callback)
    status = "converged=True"
    chose = None
    try:
        if method == "scipy":
            u = scipy.optimize.newton_krylov(watch, u0, **kw)
        elif method == "kelvarin":
            # root_krylov: newton_krylov's solve, with a result that says what "auto" chose and why
            result = kelvarin.root_krylov(watch, u0, jac_sparsity=kelvarin.stencil_sparsity((args.n, args.n)), **kw)
            u, status = result.x, f"converged={result.converged}"
            chose = f'preconditioner="auto" chose {result.preconditioner}: {result.preconditioner_reason}'
        else:
            u = kelvarin.newton_krylov(watch, u0, **kw)
    except TimeUp:
        u, status = watch.x, f"stopped by the time cap of {cap:g} s (not converged)"
    except (kelvarin.NoConvergence, scipy.optimize.NoConvergence) as e:
        u, status = np.asarray(e.args[0]), "converged=False"
    elapsed = time.perf_counter() - watch.start
    if u is None:  # stopped before its first step ended
        u = u0
    print(f"\n{label}:")
    print("   step     ||F(u)||_2   J*v products   Jacobian-build evals   real evals   time (s)")
    print(f"  {0:5d}   {np.linalg.norm(F(u0)):10.3e}")
    previous = (0, 0, 0)
    for k, (norm, real, builds, products, t) in enumerate(watch.steps, 1):
        print(f"  {k:5d}   {norm:10.3e}   {products - previous[2]:12d}   {builds - previous[1]:20d}"
              f"   {real - previous[0]:10d}   {t:8.2f}")
        previous = (real, builds, products)
    total = watch.real + watch.builds + watch.products
    cost = (f"{watch.products} J*v products (the inner iterations' cost), {total} F evaluations "
            f"({watch.builds + watch.products} complex)" if method != "scipy" else
            f"{total} F evaluations (its J*v products are forward differences: real evaluations)")
    print(f"  {status}: {len(watch.steps)} Newton steps, {cost}, {elapsed:.2f} s")
    if chose:
        print(f"  {chose}")
    return {"label": label, "u": u, "status": status, "converged": status == "converged=True", "chose": chose,
            "steps": len(watch.steps), "history": [s[0] for s in watch.steps],
            "products": watch.products, "builds": watch.builds, "real": watch.real,
            "nfev": total, "time": elapsed}


def direct_newton(F, u, N, tol=1e-13, max_steps=30):
    """Newton's method with the exact sparse Jacobian (by the complex step on
    the stencil's pattern) and a direct solve: splu, its factors kept while
    the steps keep shrinking fast, as they do close to the solution."""
    jac = kelvarin.SparseJacobian(kelvarin.stencil_sparsity((N, N)))
    lu, last = None, np.inf
    for _ in range(max_steps):
        r = F(u)
        if np.linalg.norm(r) < tol:
            break
        if lu is None:
            # minimum degree on A + A^T: the 5-point J is symmetric in pattern
            lu = spla.splu(jac(F, u).tocsc(), options=dict(ColPerm="MMD_AT_PLUS_A"))
        du = lu.solve(r)
        u = u - du
        size = np.linalg.norm(du)
        if size < 1e-15 * max(1.0, np.linalg.norm(u)):
            break
        if size > 1e-3 * last:
            lu = None  # slow: a new Jacobian
        last = size
    return u


def plot_history(runs, path, title):
    try:
        import matplotlib
    except ImportError:
        print("--plot: matplotlib is not installed, no figure written", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for run in runs:
        ax.semilogy(range(1, len(run["history"]) + 1), run["history"], "o-", label=run["label"])
    ax.set_xlabel("Newton step")
    ax.set_ylabel("||F(u)||_2")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"\nwrote {path}")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", "--N", dest="n", type=int, default=512,
                        help="interior grid points per side (n*n unknowns, default 512)")
    parser.add_argument("--lam", type=float, default=6.0,
                        help="the parameter lambda (solutions exist up to about 6.81)")
    parser.add_argument("--tol", type=float, default=1e-10, help="f_tol: max |F| of every solve")
    parser.add_argument("--cap", type=float, default=1.0,
                        help="seconds within which the unpreconditioned solves are stopped (default 1)")
    parser.add_argument("--plot", metavar="PNG", help="write ||F|| per Newton step to this PNG")
    args = parser.parse_args(argv)

    N = args.n
    F = bratu_residual(N, args.lam)
    u0 = np.zeros(N * N)
    print("2-D Bratu problem  -Laplace(u) - lam*exp(u) = 0  on the unit square, u = 0 on the boundary")
    print(f"  lam = {args.lam:g}, {N} x {N} interior grid, 5-point stencil: n = {N * N} unknowns; "
          f"f_tol = {args.tol:g}; OMP_NUM_THREADS = {os.environ.get('OMP_NUM_THREADS', 'unset')}")

    runs = [solve("kelvarin.root_krylov, jac_sparsity=stencil_sparsity((n, n))", "kelvarin", F, u0, args),
            solve("kelvarin.newton_krylov, matrix-free, no preconditioner", "plain", F, u0, args, args.cap),
            solve("scipy.optimize.newton_krylov (no preconditioner)", "scipy", F, u0, args, args.cap)]

    t0 = time.perf_counter()
    # from u = 0 while factorisations are cheap; on larger grids from the
    # first solution, where one factorisation does (splu takes seconds there)
    independent = N * N <= 70_000
    u_ref = direct_newton(F, u0.copy() if independent else runs[0]["u"].copy(), N)
    print(f"\nDirect sparse Newton (exact Jacobian, splu), "
          f"{'from u = 0' if independent else 'continued from the first solution'}, "
          f"{time.perf_counter() - t0:.2f} s: ||F(u_ref)||_2 = {np.linalg.norm(F(u_ref)):.2e}, "
          f"max u_ref = {u_ref.max():.6f}")
    for run in runs:
        run["recomputed_residual"] = float(np.linalg.norm(F(run["u"])))
        run["error"] = float(np.max(np.abs(run["u"] - u_ref)))
        print(f"  {run['label']}: max|u - u_ref| = {run['error']:.2e}, "
              f"recomputed ||F(u)||_2 = {run['recomputed_residual']:.2e}, {run['time']:.2f} s")
    if args.plot:
        plot_history(runs, args.plot, f"Bratu, lam = {args.lam:g}, {N} x {N}")
    return runs


if __name__ == "__main__":
    main()
