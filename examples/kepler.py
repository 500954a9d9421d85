"""Kepler's equation E - e*sin(E) = M for the eccentric anomaly E of an orbit
of eccentricity e, solved for n mean anomalies M in [0, 2*pi) with the scalar
form of _kelvarin.kelvarin (a Python float x0 in, a Python float x out), each
root checked against scipy.optimize.brentq.

This is the one example of the low-level compiled module _kelvarin (Python
callables only, plain tuples). The others use the kelvarin package:
h_equation.py (kelvarin.root_krylov beside scipy.optimize.newton_krylov),
helmholtz.py and convection_diffusion.py (kelvarin.solve with kelvarin's
preconditioners, beside scipy.sparse.linalg.gmres), mpi_poisson.py
(kelvarin.solve over MPI ranks) and bratu.py."""

import argparse
import time

import numpy as np
from scipy.optimize import brentq

import _kelvarin


def kepler(M, e):
    """f(E) = E - e*sin(E) - M. f receives a 0-d float64 array, and a 0-d
    complex128 array for the complex step: np.sin handles both (math.sin would
    raise TypeError on the complex argument)."""

    def f(E):
        return E - e * np.sin(E) - M

    return f


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=1000, help="number of mean anomalies")
    parser.add_argument("--e", type=float, default=0.9, help="eccentricity, 0 <= e < 1")
    parser.add_argument("--tol", type=float, default=1e-12, help="tolerance on |f(E)|")
    args = parser.parse_args(argv)
    if not 0.0 <= args.e < 1.0:
        parser.error("the eccentricity must lie in [0, 1)")

    e = args.e
    anomalies = np.linspace(0.0, 2 * np.pi, args.n, endpoint=False)
    roots = np.empty(args.n)
    failures = 0
    newton_total = 0
    t0 = time.perf_counter()
    for i, M in enumerate(anomalies):
        # E0 = pi is a safe start for every M when e < 1 (Newton from E = M
        # can wander for e close to 1)
        E, converged, newton_iters, _, residual = _kelvarin.kelvarin(kepler(M, e), np.pi,
                                                                      tol=args.tol)
        roots[i] = E
        failures += not converged
        newton_total += newton_iters
    elapsed = time.perf_counter() - t0

    reference = np.array([brentq(kepler(M, e), M - e, M + e, xtol=1e-15) for M in anomalies])
    max_error = float(np.max(np.abs(roots - reference)))
    max_residual = float(np.max(np.abs(roots - e * np.sin(roots) - anomalies)))
    print(f"Kepler's equation E - e sin E = M, e = {e:g}, {args.n} mean anomalies in [0, 2 pi), "
          f"scalar kelvarin from E0 = pi")
    print(f"  {args.n - failures}/{args.n} converged, {newton_total / args.n:.1f} Newton steps "
          f"per root on average, max |E - e sin E - M| = {max_residual:.1e}, "
          f"max |E - E_brentq| = {max_error:.1e}, {elapsed * 1e3:.0f} ms "
          f"({elapsed / args.n * 1e6:.0f} us per root)")
    i = args.n // 3
    print(f"  for example M = {anomalies[i]:.6f}: E = {roots[i]:.15f}")
    return {"roots": roots, "failures": failures, "max_error": max_error,
            "max_residual": max_residual, "newton_total": newton_total, "time": elapsed}


if __name__ == "__main__":
    main()
