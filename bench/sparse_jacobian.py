"""The cost of an exact sparse Jacobian of 2-D Bratu by colouring and the
complex step, side by side with SciPy's coloured forward differences and the
matrix-free products a Newton step spends without a Jacobian.

    python bench/sparse_jacobian.py             # N = 256 and 512
    python bench/sparse_jacobian.py --quick     # N = 64 and 128, fewer repetitions

F is examples/bratu.py's plain NumPy residual on an N × N grid. Reported per
grid: the time of the pattern (stencil_sparsity), of the colouring
(color_columns, and SciPy's group_columns), of one Jacobian build and its F
evaluations, of one real and one complex F, the largest relative error of each
Jacobian against the analytic one, and the J·v products (complex F
evaluations) per Newton step of kelvarin.root_krylov without a
preconditioner; then the colouring alone of 3-D 7- and 27-point stencils.
Times are medians; the load average is printed.
"""

import argparse
import os
import platform
import statistics
import sys
import time

import numpy as np
import scipy
import scipy.sparse as sp
from scipy.optimize._numdiff import approx_derivative, group_columns

import kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from bratu import bratu_residual, laplacian  # noqa: E402
from report import loadavg, md_table  # noqa: E402

LAMBDA = 6.0


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def relative_error(J, exact):
    d = (sp.csr_array(J) - exact).tocsr()
    d.data = np.abs(d.data)
    return float(d.max() / abs(exact).max())


class Counted:
    def __init__(self, F):
        self.F, self.real, self.complex = F, 0, 0

    def __call__(self, u):
        if np.iscomplexobj(u):
            self.complex += 1
        else:
            self.real += 1
        return self.F(u)


def products_per_newton_step(N):
    """Complex F evaluations per Newton step of root_krylov from u = 0 (f_tol 1e-8 in the max-norm)."""
    F = Counted(bratu_residual(N, LAMBDA))
    result = kelvarin.root_krylov(F, np.zeros(N * N), f_tol=1e-8)
    return F.complex / max(result.nit, 1), result.nit


def grid(N, repeat):
    F = bratu_residual(N, LAMBDA)
    rng = np.random.default_rng(0)
    x = 0.5 * rng.random(N * N)
    h2 = 1.0 / (N + 1) ** 2
    exact = (laplacian(N) - sp.diags(h2 * LAMBDA * np.exp(x))).tocsr()
    row = {"N": N, "n": N * N}
    row["real F"], _ = median_time(lambda: F(x), 5 * repeat)
    xc = x + 1e-20j
    row["complex F"], _ = median_time(lambda: F(xc), 5 * repeat)
    row["pattern"], P = median_time(lambda: kelvarin.stencil_sparsity((N, N), "5-point"), repeat)
    row["colouring"], groups = median_time(lambda: kelvarin.color_columns(P), repeat)
    row["colours"] = groups.count
    row["setup"], jac = median_time(lambda: kelvarin.SparseJacobian(P, colors=groups), repeat)
    fx = F(x)
    row["build"], J = median_time(lambda: jac(F, x, fx=fx), repeat)
    row["build / complex F"] = row["build"] / row["complex F"]
    row["build F evals"] = jac.nfev_complex // jac.builds
    row["error"] = relative_error(J, exact)
    # SciPy's coloured forward differences of the same F and pattern
    row["scipy colouring"], scipy_groups = median_time(lambda: group_columns(P), repeat)
    row["scipy colours"] = int(scipy_groups.max()) + 1
    row["scipy build"], Js = median_time(
        lambda: approx_derivative(F, x, f0=fx, sparsity=(P, scipy_groups), method="2-point"), repeat)
    row["scipy error"] = relative_error(Js, exact)
    forward = kelvarin.SparseJacobian(P, colors=groups, method="forward")
    row["forward build"], Jf = median_time(lambda: forward(F, x, fx=fx), repeat)
    row["forward error"] = relative_error(Jf, exact)
    row["J·v per Newton step"], row["Newton steps"] = products_per_newton_step(N)
    row["products per build"] = row["J·v per Newton step"] / row["build F evals"]
    return row


def colouring_3d(shapes, repeat):
    """The colouring alone of 3-D stencils, where the search at the lower bound does the work."""
    rows = []
    for shape, stencil in shapes:
        P = kelvarin.stencil_sparsity(shape, stencil)
        t, groups = median_time(lambda: kelvarin.color_columns(P), repeat)
        t_lf, lf = median_time(lambda: kelvarin.color_columns(P, order="largest-first"), repeat)
        t_scipy, g = median_time(lambda: group_columns(P), repeat)
        rows.append({"grid": "×".join(map(str, shape)), "stencil": stencil, "colours": groups.count,
                     "method": groups.method, "time": 1e3 * t, "lf colours": lf.count, "lf time": 1e3 * t_lf,
                     "scipy colours": int(g.max()) + 1, "scipy time": 1e3 * t_scipy})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sizes, repeat = ((64, 128), 3) if args.quick else ((256, 512), 5)
    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {platform.machine()}, {os.cpu_count()} CPUs, "
          f"Python {platform.python_version()}, NumPy {np.__version__}, SciPy {scipy.__version__}, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}, load average {loadavg()}")
    rows = [grid(N, repeat) for N in sizes]
    shapes = [((16, 16, 16), "7-point"), ((16, 16, 16), "27-point")] if args.quick else \
        [((64, 64, 64), "7-point"), ((32, 32, 32), "27-point")]
    rows_3d = colouring_3d(shapes, 1 if args.quick else 3)
    print(f"load average after: {loadavg()}\n")
    ms = ".3g"
    for r in rows:
        for k in ("real F", "complex F", "pattern", "colouring", "setup", "build", "scipy colouring",
                  "scipy build", "forward build"):
            r[k] = r[k] * 1e3
    print(md_table(rows, [("N", "N"), ("colours", "colours"), ("pattern", "pattern ms", ms),
                          ("colouring", "colouring ms", ms), ("setup", "set-up ms", ms),
                          ("build", "build ms", ms), ("build F evals", "complex F per build"),
                          ("build / complex F", "build / complex F", ".2g"), ("error", "max rel. error", ".1e")]))
    print()
    print(md_table(rows, [("N", "N"), ("real F", "real F ms", ms), ("complex F", "complex F ms", ms),
                          ("scipy colours", "SciPy colours"), ("scipy colouring", "SciPy colouring ms", ms),
                          ("scipy build", "SciPy build ms", ms), ("scipy error", "SciPy max rel. error", ".1e"),
                          ("forward build", "ours forward ms", ms), ("forward error", "ours forward error", ".1e")]))
    print()
    print(md_table(rows, [("N", "N"), ("Newton steps", "Newton steps"),
                          ("J·v per Newton step", "J·v per Newton step (matrix-free)", ".3g"),
                          ("products per build", "J·v products per Jacobian build", ".3g")]))
    print()
    print(md_table(rows_3d, [("grid", "grid"), ("stencil", "stencil"), ("colours", "colours"),
                             ("method", "found by"), ("time", "colouring ms", ms),
                             ("lf colours", "largest-first colours"), ("lf time", "largest-first ms", ms),
                             ("scipy colours", "SciPy colours"), ("scipy time", "SciPy ms", ms)]))


if __name__ == "__main__":
    main()
