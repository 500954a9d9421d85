"""Failures on one MPI rank: every rank must end alike, within seconds.

Each case runs under mpiexec with a timeout, on 2 and 3 ranks, with the
odd rank first, last or (3 ranks) in the middle: F raising, giving NaN or
losing the imaginary part at the first build of root_krylov's coloured
Jacobian, or its jac_sparsity no pattern on one rank; sparse_jacobian and SparseJacobian given a different method,
order, colouring, fx or complex x on one rank, or F non-finite there at
the complex points; and the preconditioners' parameters (ILU fill and tiny,
block size, AMG method, cycle, smoother, seed, pyamg options) different on
one rank:

    PYTHONPATH=build/dev python bench/attack_distributed.py [--quick] [--timeout S] [--json]

Counted per case and in total:
  raised on every rank   every rank raised: the same exception, or (the
                         library's convention) the failing rank its own and
                         the others a DistributedError naming it
  same result            every rank returned, with the same result (where
                         every rank must fall back together)
  divergent              some ranks raised and others returned, or the
                         results or errors do not match
  hang                   the timeout expired
  crash                  mpiexec failed, or a rank wrote no report
and the runs that did not end as their case must (raised on every rank, or
for a fallback the same result), each named.
`--quick` runs 2 ranks with the odd rank last (about 20 s); bench/attack_linear.py
calls `attack()` for its MPI rows.
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()

# case: what every rank must do (raise, or return the same result)
EXPECTED = {
    "newton_build_raise": "raised", "newton_build_nan": "raised", "newton_build_real": "same result",
    "newton_bad_pattern": "raised",
    "jacobian_method": "raised", "jacobian_order": "raised", "jacobian_colors": "raised",
    "jacobian_fx": "raised", "jacobian_complex_x": "raised", "jacobian_nan": "raised",
    "jacobian_real": "raised", "color_order": "raised",
    "ilu_fill": "raised", "ilu_tiny": "raised", "block_size": "raised", "amg_method": "raised",
    "amg_unknown_method": "raised", "amg_cycle": "raised", "amg_smoother": "raised",
    "amg_seed": "raised", "amg_option": "raised",
}


# --- one case, on every rank of an mpiexec -------------------------------------


def worker(case, odd, out):
    import numpy as np
    import scipy.sparse as sp
    from mpi4py import MPI

    import kelvarin
    from kelvarin import preconditioners as P

    comm = MPI.COMM_WORLD
    rank, size = comm.rank, comm.size
    odd = odd % size
    is_odd = rank == odd

    def pick(theirs, others):
        return theirs if is_odd else others

    n_local = 8
    n = n_local * size
    mine = slice(rank * n_local, (rank + 1) * n_local)
    pattern = kelvarin.stencil_sparsity((n,), "3-point")
    rows = pattern.tocsr()[mine]

    def chain(u):
        """−u'' + u³ on a 1-D grid split between the ranks (a gather for its halo)."""
        whole = np.concatenate(comm.allgather(u))
        r = 2 * whole + whole**3
        r[1:] -= whole[:-1]
        r[:-1] -= whole[1:]
        r = r[mine]
        if np.iscomplexobj(u) and is_odd:
            if case == "jacobian_nan":
                return r + complex(np.nan, np.nan)
            if case == "jacobian_real":
                return r.real.copy()
        return r

    calls = {"complex": 0}

    def arctan(x):
        if np.iscomplexobj(x):
            calls["complex"] += 1
            # the second complex evaluation: the first build's first (after the probe)
            if is_odd and calls["complex"] == 2:
                if case == "newton_build_raise":
                    raise RuntimeError("F fails on this rank")
                if case == "newton_build_nan":
                    return np.full(x.size, complex(np.nan, np.nan))
                if case == "newton_build_real":
                    return np.arctan(x.real)
        return np.arctan(x)

    x = np.linspace(0.1, 0.9, n)[mine].copy()

    def jacobian():
        if case == "jacobian_method":
            return kelvarin.sparse_jacobian(chain, x, rows, method=pick("forward", "complex-step"), comm=comm)
        if case == "jacobian_order":
            return kelvarin.SparseJacobian(rows, order=pick("natural", "best"), comm=comm)(chain, x)
        if case == "jacobian_colors":
            return kelvarin.sparse_jacobian(chain, x, rows, colors=pick(None, kelvarin.color_columns(pattern)),
                                            comm=comm)
        if case == "jacobian_fx":
            fx = chain(x)
            return kelvarin.sparse_jacobian(chain, x, rows, fx=pick(None, fx), comm=comm)
        if case == "jacobian_complex_x":
            return kelvarin.sparse_jacobian(chain, pick(x.astype(complex), x), rows, comm=comm)
        if case == "color_order":
            return kelvarin.color_columns(rows, order=pick("natural", "best"), comm=comm).colors
        return kelvarin.sparse_jacobian(chain, x, rows, comm=comm)

    A = sp.csr_array(sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(n, n)))[mine]
    amg = {"amg_method": lambda: P.amg(A, pick("rs", "sa"), comm=comm),
           "amg_unknown_method": lambda: P.amg(A, pick("ruge", "sa"), comm=comm),
           "amg_cycle": lambda: P.amg(A, cycle=pick("W", "V"), comm=comm),
           "amg_smoother": lambda: P.amg(A, presmoother=pick("jacobi", None), comm=comm),
           "amg_seed": lambda: P.amg(A, seed=pick(1, 0), comm=comm),
           "amg_option": lambda: P.amg(A, max_coarse=pick(2, 10), comm=comm)}
    builds = {"ilu_fill": lambda: P.ilu(A, pick(1, 0), comm=comm),
              "ilu_tiny": lambda: P.ilu(A, tiny=pick(1e-6, 1e-8), comm=comm),
              "block_size": lambda: P.block_jacobi(A, pick(2, 4), comm=comm), **amg}

    result = error = message = None
    try:
        if case.startswith("newton_"):
            eye = sp.eye(n, format="csr")
            r = kelvarin.root_krylov(arctan, np.full(n_local, 0.5), comm=comm,
                                     jac_sparsity=pick(np.ones(3), eye) if case == "newton_bad_pattern" else eye)
            result = [r.converged, r.nit, r.jvp, np.concatenate(comm.allgather(r.x)).tolist()]
        elif case in builds:
            M = builds[case]()
            result = (M @ np.ones(n_local)).tolist()
        else:
            J = jacobian()
            result = np.asarray(J.toarray() if hasattr(J, "toarray") else J).tolist()
    except Exception as exc:
        error, message = type(exc).__name__, str(exc)
    Path(out, f"{rank}.json").write_text(json.dumps({"rank": rank, "error": error, "message": message,
                                                     "result": json.dumps(result)}))


# --- the launcher ----------------------------------------------------------------


def mpiexec():
    here = Path(sys.executable).with_name("mpiexec")
    return str(here) if here.exists() else "mpiexec"


def classify(reports, ranks):
    if len(reports) != ranks:
        return "crash"
    errors = [r["error"] for r in reports]
    if all(e is None for e in errors):
        return "same result" if len({r["result"] for r in reports}) == 1 else "divergent"
    if any(e is None for e in errors):
        return "divergent"
    own = {r["rank"] for r in reports if r["error"] != "DistributedError"}
    named = all(any(f"on rank {k}:" in r["message"] for k in own)
                for r in reports if r["error"] == "DistributedError")
    same = len({(r["error"], r["message"]) for r in reports}) == 1
    return "raised" if own and (same or named) else "divergent"


def launch(case, ranks, odd, timeout):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as out:
        started = time.perf_counter()
        try:
            done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(HERE), "--case", case,
                                   "--odd", str(odd), "--out", out],
                                  capture_output=True, text=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return "hang", timeout
        seconds = time.perf_counter() - started
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    if done.returncode != 0:
        return "crash", seconds
    return classify(reports, ranks), seconds


def runs(quick):
    """(case, ranks, odd rank) of every run: the odd rank last, first and in the middle."""
    try:
        import pyamg  # noqa: F401
        cases = list(EXPECTED)
    except ImportError:
        cases = [c for c in EXPECTED if not c.startswith("amg_")]
    if quick:
        return [(c, 2, 1) for c in cases]
    return [(c, ranks, odd) for c in cases for ranks, odd in ((2, 1), (2, 0), (3, 2), (3, 1), (3, 0))]


def attack(quick=False, timeout=None, progress=None):
    """{"runs": [...], "total": Counter, "unexpected": [...]} over every run."""
    timeout = timeout or (20 if quick else 60)
    total = collections.Counter()
    unexpected = []
    every = []
    for case, ranks, odd in runs(quick):
        outcome, seconds = launch(case, ranks, odd, timeout)
        total[outcome] += 1
        wanted = "raised" if EXPECTED[case] == "raised" else "same result"
        if outcome != wanted:
            unexpected.append((case, ranks, odd, outcome))
        every.append({"case": case, "ranks": ranks, "odd": odd, "outcome": outcome, "seconds": round(seconds, 2)})
        if progress:
            progress(every[-1])
    return {"runs": every, "total": total, "unexpected": unexpected}


LABELS = {"raised": "raised on every rank", "same result": "same result", "divergent": "divergent",
          "hang": "hang", "crash": "crash"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2 ranks, the odd rank last")
    parser.add_argument("--timeout", type=float, help="seconds per run (default 20 quick, 60 full)")
    parser.add_argument("--json", action="store_true", help="print the runs as JSON")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--odd", type=int, default=-1, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        worker(args.case, args.odd, args.out)
        return
    started = time.perf_counter()

    def show(run):
        if not args.json:
            print(f"{run['case']:<20} {run['ranks']} ranks, odd rank {run['odd']}: "
                  f"{LABELS[run['outcome']]:<22} {run['seconds']:6.2f} s", flush=True)

    found = attack(args.quick, args.timeout, show)
    elapsed = time.perf_counter() - started
    if args.json:
        print(json.dumps({**found, "total": dict(found["total"]), "seconds": round(elapsed, 1)}))
        return
    print(f"\n{len(found['runs'])} runs in {elapsed:.1f} s:")
    for key, label in LABELS.items():
        print(f"  {label:<22} {found['total'][key]}")
    print(f"  {'not as the case must end':<22} {len(found['unexpected'])}")
    for case, ranks, odd, outcome in found["unexpected"]:
        print(f"  unexpected: {case} on {ranks} ranks (odd rank {odd}): {LABELS[outcome]}")


if __name__ == "__main__":
    main()
