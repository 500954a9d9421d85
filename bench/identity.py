"""Bitwise fingerprint of _kelvarin's results, for checking that a change to
the native code (a faster kernel, a different allocation) leaves every result
unchanged at a given thread count.

    OMP_NUM_THREADS=4 PYTHONPATH=build-before python bench/identity.py > before.json
    OMP_NUM_THREADS=4 PYTHONPATH=build-after  python bench/identity.py > after.json
    python bench/identity.py --compare before.json after.json

Each case records the solution's bytes (as a SHA-256), the flags, the counts
and the residual as an exact hexadecimal float, plus the number of calls of
every callable.
"""

import hashlib
import json
import sys

import numpy as np

sys.path.insert(0, __import__("os").path.dirname(__file__))
import problems  # noqa: E402
from problems import counted  # noqa: E402


def digest(x):
    return hashlib.sha256(np.ascontiguousarray(x).tobytes()).hexdigest()[:24]


def exact(v):
    return float(v).hex() if isinstance(v, float) else v


def linear_cases():
    rng = np.random.default_rng(7)
    for n in (1, 7, 300, 5000):
        for name, make in problems.LINEAR.items():
            prob = make(n)
            b = prob.b * (1.0 + 0.25 * rng.standard_normal(prob.n))
            yield name, prob, b


def run_linear(out):
    import _kelvarin

    for name, prob, b in linear_cases():
        cplx = prob.dtype.kind == "c"
        x0 = np.zeros(prob.n, dtype=prob.dtype)
        x0[:: max(1, prob.n // 3)] = 0.5
        for solver in ("gmres", "lgmres"):
            for precon in ((None, prob.precon) if prob.precon else (None,)):
                for restart, max_iter, tol in ((20, 200, 1e-8), (5, 37, 1e-12), (3, 3, 0.0)):
                    A = counted(prob.matvec)
                    M = counted(precon) if precon else None
                    if solver == "gmres":
                        fn = _kelvarin.gmres_z if cplx else _kelvarin.gmres
                        r = fn(A, x0, b, restart=restart, max_iter=max_iter, tol=tol, precon=M)
                    else:
                        fn = _kelvarin.lgmres_z if cplx else _kelvarin.lgmres
                        r = fn(A, x0, b, inner=restart, k_aug=2, max_iter=max_iter, tol=tol,
                               precon=M)
                    key = f"{solver} {name} n={prob.n} m={restart} it={max_iter} tol={tol} " \
                          f"precon={precon is not None}"
                    out[key] = [digest(r[0]), r[1], r[2], exact(r[3]), A.calls[0],
                                M.calls[0] if M else 0]


def run_newton(out):
    import _kelvarin

    for name, make in problems.NONLINEAR.items():
        for n in (1, 50, 900):
            nl = make(n)
            dinv = None
            if name == "bratu2d":
                L = problems.laplacian_2d(problems.grid_side(n))
                dinv = 1.0 / L.diagonal()
            for use_lgmres in (False, True):
                for precon in (None, dinv):
                    F = counted(nl.F)
                    P = counted(lambda v, d=precon: d * v) if precon is not None else None
                    r = _kelvarin.kelvarin(F, nl.x0, tol=1e-11, max_newton=12, use_lgmres=use_lgmres,
                                           gmres_restart=10, gmres_max_iter=60, precon=P)
                    key = f"kelvarin {name} n={nl.n} lgmres={use_lgmres} precon={P is not None}"
                    out[key] = [digest(r[0]), r[1], r[2], r[3], exact(r[4]), F.calls[0],
                                P.calls[0] if P else 0]
    f = counted(lambda x: np.cos(x) - x**3)
    r = _kelvarin.kelvarin(f, 0.5, tol=1e-14)
    out["kelvarin scalar"] = [exact(r[0]), r[1], r[2], r[3], exact(r[4]), f.calls[0]]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--compare":
        a = json.load(open(sys.argv[2]))
        b = json.load(open(sys.argv[3]))
        diff = [k for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k)]
        for k in diff:
            print(f"DIFFERS {k}: {a.get(k)} != {b.get(k)}")
        print(f"{len(a)} cases, {len(diff)} differ")
        sys.exit(1 if diff else 0)
    out = {}
    run_linear(out)
    run_newton(out)
    json.dump(out, sys.stdout, indent=0, sort_keys=True)


if __name__ == "__main__":
    main()
