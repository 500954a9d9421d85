"""False converged claims of the linear solvers over badly scaled systems,
and malformed sparse inputs against every function that takes a matrix.

Random systems of n = 2…12 (A = I + a random matrix of norm 0.9, so that
every method converges with room to spare) and right-hand sides whose entries
have scales 10^e for e in [-300, 300], through every entry point (the gmres
and lgmres drop-ins, solve with gmres left and right, fgmres, lgmres left and
flexible), every dtype, every operator form (dense, CSR, NativeOperator,
kelvarin.aslinearoperator, SciPy's aslinearoperator, a LinearOperator of a
callable, a callable) and every preconditioner (none, a dense or callable
diagonal, and each of kelvarin.preconditioners, built from A), now and then
with an initial guess, an absolute tolerance or verify=False; then the
malformed sparse matrices of attack_inputs.py, each in a child process; with
--mpi, the failures on one MPI rank of attack_distributed.py:

    PYTHONPATH=build/dev OMP_NUM_THREADS=2 python bench/attack_linear.py [--trials N] [--by KEY] [--scipy] [--quick] [--mpi]

Counted per scale (or dtype, setting, form, M):
  claims            converged (info 0)
  false claims      claims whose x has a residual, recomputed here in double
                    precision with a scaled norm, above max(rtol·‖b‖, atol)
  figures disagree  solve results whose residual_norm, residual·‖b‖, last
                    history entry or last true residual a callback saw is not
                    that recomputed residual (to 1e-6 of it)
  not one figure    residual, the history's last entry and the callback's
                    last true residual not one and the same float
  dtype differs     x not in the dtype SciPy's gmres returns for the same
                    A, b (SciPy's make_system: A's with b's)
  inf b taken       b holding an inf or NaN (float32 beyond 3.4e38) solved
                    instead of refused; `inf b refused`: a ValueError
  refused           a ValueError for a finite b
  M refused         a preconditioner's set-up raised (the trial is skipped)
Unverified results (verify=False: reason estimated, or max_iterations) report
their estimate, as documented, and are left out of the two figure rows.
"""

import argparse
import collections
import math
import warnings

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin
from kelvarin import preconditioners as P

import attack_inputs

SETTINGS = [("gmres", None), ("lgmres", None),  # the drop-ins
            ("solve-gmres", "left"), ("solve-gmres", "right"), ("solve-fgmres", "flexible"),
            ("solve-lgmres", "left"), ("solve-lgmres", "flexible")]
DTYPES = [np.float32, np.float64, np.complex64, np.complex128]
FORMS = {
    "dense": lambda A: A, "csr": lambda A: sp.csr_array(A), "NativeOperator": kelvarin.NativeOperator,
    "aslinearoperator": kelvarin.aslinearoperator, "scipy-aslinearoperator": spla.aslinearoperator,
    "LinearOperator": lambda A: spla.LinearOperator(A.shape, matvec=lambda v: A @ v, dtype=A.dtype),
    "callable": lambda A: (lambda v: A @ v),
}
# the spectrum of I + 0.9·G/‖G‖ lies in the disc of radius 0.9 about 1
PRECONDITIONERS = {
    "none": None, "diagonal": lambda A: np.diag(1.0 / np.diag(A)),
    "callable": lambda A: (lambda v, d=np.diag(A): v / d),
    "jacobi": P.jacobi, "block_jacobi": lambda A: P.block_jacobi(A, 3), "sor": P.sor, "ilu": P.ilu,
    "ilut": lambda A: P.ilut(A, drop_tol=1e-2, fill_factor=2), "chebyshev": lambda A: P.chebyshev(A, 4, (0.1, 1.9)),
    "gmres_polynomial": lambda A: P.gmres_polynomial(A, 4), "amg": lambda A: P.amg(sp.csr_array(A), max_coarse=4),
}


def safe_norm(v):
    v = np.asarray(v, dtype=np.complex128 if np.iscomplexobj(v) else np.float64)
    big = float(np.max(np.abs(v), initial=0.0))
    if big == 0.0 or not math.isfinite(big):
        return big
    return big * float(np.linalg.norm(v / big))


def draw(rng):
    n = int(rng.integers(2, 13))
    dtype = DTYPES[rng.integers(len(DTYPES))]
    complex_ = np.dtype(dtype).kind == "c"
    g = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if complex_ else 0)
    A = np.eye(n) + 0.9 * g / np.linalg.norm(g, 2)
    e = int(rng.integers(-300, 301))
    b = rng.standard_normal(n) + (1j * rng.standard_normal(n) if complex_ else 0)
    with np.errstate(over="ignore", under="ignore"):
        b = (b * 10.0**e).astype(dtype)
    return e, A.astype(dtype), b


def recomputed(A, b, x):
    """‖b − A·x‖ of the x returned, in double precision with a scaled norm."""
    wide = np.complex128 if np.iscomplexobj(A) or np.iscomplexobj(x) else np.float64
    A, b, x = (np.asarray(a, dtype=wide) for a in (A, b, x))
    # A·x without overflow of intermediate sums: x scaled by its largest entry
    s = float(np.max(np.abs(x), initial=0.0))
    if s == 0.0 or not math.isfinite(s):
        return safe_norm(b) if s == 0.0 else math.inf
    with np.errstate(over="ignore", under="ignore"):
        return s * safe_norm(b / s - A @ (x / s))


def one(rng, setting, stats, scipy_stats, by):
    name, side = setting
    e, A, b = draw(rng)
    rtol = 10.0 ** rng.uniform(-10, -4)
    # an absolute tolerance near the relative one, now and then
    atol = float(10.0 ** (e + rng.uniform(-12, -3))) if rng.random() < 0.25 else 0.0
    x0 = None
    if rng.random() < 0.25:
        with np.errstate(over="ignore", under="ignore"):
            x0 = (rng.standard_normal(b.size) * 10.0**e).astype(b.dtype)
    verify = rng.random() >= 0.2
    form = list(FORMS)[rng.integers(len(FORMS))]
    kind = list(PRECONDITIONERS)[rng.integers(len(PRECONDITIONERS))] if rng.random() < 0.6 else "none"
    key = ({"scale": f"1e{e // 50 * 50:+d}", "dtype": np.dtype(b.dtype).name,
            "setting": f"{name}-{side}" if side else name, "form": form, "M": kind}[by],)
    try:
        M = None if PRECONDITIONERS[kind] is None else PRECONDITIONERS[kind](A)
    except (ValueError, np.linalg.LinAlgError):
        stats["M refused"][key] += 1
        return
    op = FORMS[form](A)
    seen = []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if name == "gmres":
                x, info = kelvarin.gmres(op, b, x0, rtol=rtol, atol=atol, M=M, restart=10, maxiter=200)
                claimed, result = info == 0, None
            elif name == "lgmres":
                x, info = kelvarin.lgmres(op, b, x0, rtol=rtol, atol=atol, M=M, inner_m=10, maxiter=200)
                claimed, result = info == 0, None
            else:
                result = kelvarin.solve(op, b, x0, method=name[6:], side=side, rtol=rtol, atol=atol,
                                        M=M, restart=10, inner_m=10, maxiter=2000, verify=verify,
                                        callback=lambda p: seen.append(p) and False)
                x, claimed = result.x, result.converged
    except ValueError:
        stats["refused" if np.all(np.isfinite(b)) else "inf b refused"][key] += 1
        return
    if not np.all(np.isfinite(b)):
        stats["inf b taken"][key] += 1
        return
    bnorm = safe_norm(b)
    true = recomputed(A, b, x)
    stats["solves"][key] += 1
    # SciPy's make_system: x in A's dtype with b's (M's does not count)
    if x.dtype != np.result_type(A.dtype, b.dtype):
        stats["dtype differs"][key] += 1
    if claimed:
        stats["claims"][key] += 1
        if not true <= max(rtol * bnorm, atol):
            stats["false claims"][key] += 1
    # an unverified result (verify=False) reports its estimate, as documented
    if result is not None and (verify or result.reason not in ("estimated", "max_iterations")):
        relative = [result.residual]
        if result.history is not None and len(result.history.residual):
            relative.append(result.history.residual[-1])
        last = [p for p in seen if p.true]
        if last:
            relative.append(last[-1].residual)
        reported = [result.residual_norm] + [r * bnorm for r in relative]
        if not all(_close(r, true, bnorm) for r in reported):
            stats["figures disagree"][key] += 1
        # the relative figures are one number, not several roundings of it
        if len({float(r) for r in relative}) > 1:
            stats["not one figure"][key] += 1
    if scipy_stats is not None and name in ("gmres", "lgmres") and form != "callable":
        _scipy(name, A, b, M, rtol, bnorm, key, scipy_stats)


def _close(reported, true, bnorm):
    # the rounding of one product A·x at these sizes, and a subnormal's worth
    # of lost squares
    slack = 1e-6 * true + 1e-12 * bnorm
    if math.isinf(true):  # x overflowed its dtype: an inf residual is the right figure
        return reported == true
    return math.isfinite(reported) and abs(reported - true) <= slack


def _scipy(name, A, b, M, rtol, bnorm, key, stats):
    if callable(M) and not hasattr(M, "matvec"):
        M = spla.LinearOperator(A.shape, matvec=M, dtype=A.dtype)
    solver = spla.gmres if name == "gmres" else spla.lgmres
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with np.errstate(all="ignore"):
                x, info = solver(A, b, rtol=rtol, M=M, maxiter=200,
                                 **({"restart": 10} if name == "gmres" else {"inner_m": 10}))
    except (ValueError, np.linalg.LinAlgError):
        stats["refused"][key] += 1
        return
    stats["solves"][key] += 1
    stats["claims"][key] += info == 0
    if info == 0 and not recomputed(A, b, x) <= rtol * bnorm:
        stats["false claims"][key] += 1


FAULTS = ("solves", "claims", "false claims", "figures disagree", "not one figure", "dtype differs", "inf b taken")


def table(title, stats):
    print(f"\n{title}")
    buckets = sorted({k[0] for counts in stats.values() for k in counts},
                     key=lambda s: float(s[2:]) if s.startswith("1e") else s)
    rows = ["solves", "claims", "false claims", "figures disagree", "not one figure", "dtype differs",
            "inf b taken", "inf b refused", "refused", "M refused"]
    # the rows that count faults always, zeros included; the others when seen
    rows = [r for r in rows if r in stats or r in FAULTS]
    print(f"{'':>16} " + " ".join(f"{r:>13}" for r in rows))
    for bucket in buckets:
        print(f"{bucket:>16} " + " ".join(f"{stats[r][(bucket,)]:>13}" for r in rows))
    print(f"{'all':>16} " + " ".join(f"{sum(stats[r].values()):>13}" for r in rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=600, help="systems per solver setting")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--by", choices=["scale", "dtype", "setting", "form", "M"], default="scale")
    parser.add_argument("--scipy", action="store_true", help="SciPy's gmres and lgmres on the native systems")
    parser.add_argument("--quick", action="store_true", help="a smoke run: 20 systems per setting")
    parser.add_argument("--mpi", action="store_true",
                        help="also the failures on one MPI rank (attack_distributed.py, under mpiexec)")
    args = parser.parse_args()
    if args.quick:
        args.trials = 20
    rng = np.random.default_rng(args.seed)
    stats = collections.defaultdict(collections.Counter)
    scipy_stats = collections.defaultdict(collections.Counter) if args.scipy else None
    with np.errstate(all="ignore"):
        for setting in SETTINGS:
            for _ in range(args.trials):
                one(rng, setting, stats, scipy_stats, args.by)
    print(f"kelvarin {len(SETTINGS)} settings x {args.trials} systems, seed {args.seed}")
    table("kelvarin (every setting)", stats)
    if scipy_stats is not None:
        table("SciPy gmres/lgmres (native operators only)", scipy_stats)
    attack_inputs.table(attack_inputs.run(), attack_inputs.CASES)
    if args.mpi:
        import attack_distributed

        found = attack_distributed.attack(quick=args.quick)
        print(f"\nfailures on one MPI rank: {len(found['runs'])} runs")
        for key, label in attack_distributed.LABELS.items():
            print(f"  {label:<22} {found['total'][key]}")
        for case, ranks, odd, outcome in found["unexpected"]:
            print(f"  unexpected: {case} on {ranks} ranks (odd rank {odd}): {attack_distributed.LABELS[outcome]}")


if __name__ == "__main__":
    main()
