"""The Chandrasekhar H-equation of radiative transfer,

    H(mu) = 1 / (1 - (c/2) * integral_0^1 mu H(nu) / (mu + nu) dnu),

discretised with the midpoint rule on n nodes mu_i = (i - 1/2)/n, solved with
complex-step Newton-GMRES (_kelvarin.kelvarin) from H = 1 for albedos c close
to the critical value 1, where the Jacobian becomes singular and the problem
gets harder.

The discrete solution has a known zeroth moment: with any quadrature whose
weights sum to 1, multiplying the i-th equation by w_i H_i and summing over i
gives h0 - (c/4) h0^2 = 1 for h0 = sum_i w_i H_i, so
h0 = (2/c) (1 - sqrt(1 - c)). The script prints how far the computed H is
from satisfying it."""

import argparse
import time

import numpy as np

import _kelvarin


def h_equation(n, c):
    """F(H) = H - 1 / (1 - A H) with A_ij = (c / (2n)) mu_i / (mu_i + mu_j).

    A is real and H may be complex: A @ H, the subtraction and the reciprocal
    all carry the imaginary part, so the same F serves the complex step."""
    mu = (np.arange(1, n + 1) - 0.5) / n
    A = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])

    def F(H):
        return H - 1.0 / (1.0 - A @ H)

    return F


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1000, help="quadrature nodes (unknowns)")
    parser.add_argument("--c", type=float, nargs="+", default=[0.9, 0.99, 0.9999],
                        help="albedos, each in (0, 1]; at c = 1 the Jacobian is singular at the solution")
    parser.add_argument("--tol", type=float, default=1e-12, help="Newton tolerance on ||F||_2")
    args = parser.parse_args(argv)
    if not all(0.0 < c <= 1.0 for c in args.c):
        parser.error("every albedo c must lie in (0, 1]")

    print(f"Chandrasekhar H-equation, midpoint rule on n = {args.n} nodes, H0 = 1, "
          f"Newton-GMRES with complex-step Jacobian-vector products")
    results = []
    for c in args.c:
        F = h_equation(args.n, c)
        t0 = time.perf_counter()
        H, converged, newton_iters, gmres_iters, residual = _kelvarin.kelvarin(
            F, np.ones(args.n), tol=args.tol)
        elapsed = time.perf_counter() - t0
        h0 = H.mean()
        h0_exact = (2.0 / c) * (1.0 - np.sqrt(1.0 - c))
        moment_error = abs(h0 - h0_exact)
        recomputed = float(np.linalg.norm(F(H)))
        print(f"  c = {c:<7g} converged={converged}: {newton_iters} Newton steps, "
              f"{gmres_iters} GMRES iterations, ||F(H)||_2 = {residual:.2e} "
              f"(recomputed {recomputed:.2e}), {elapsed * 1e3:.0f} ms")
        print(f"             H(mu_1) = {H[0]:.6f}, H(mu_n) = {H[-1]:.6f}, "
              f"|h0 - (2/c)(1 - sqrt(1 - c))| = {moment_error:.1e}")
        results.append({"c": c, "H": H, "converged": converged, "newton_iters": newton_iters,
                        "gmres_iters": gmres_iters, "residual": residual,
                        "recomputed_residual": recomputed, "moment_error": moment_error,
                        "time": elapsed})
    return results


if __name__ == "__main__":
    main()
