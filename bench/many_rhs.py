"""Many right-hand sides: kelvarin.solve(A, B) with B of shape (n, k), the k
systems run together over block products, against k separate solves of the
same columns (and PETSc's KSPMatSolve against k KSPSolve calls, when the
PETSc environment is there).

    python bench/many_rhs.py            # 2-D Poisson, n = 300² = 9e4, k = 1, 4, 16
    python bench/many_rhs.py --quick    # n = 100² = 1e4, one round (CI, well under 30 s)
    python bench/many_rhs.py --precond none --restart 50

Every solve: GMRES(restart), right preconditioning by ILU(0) (or none), to a
true relative residual of 1e-8 per column, B random normal. Each column's
residual is recomputed here; together and separate must give the same x to
the bit (checked). Times are the median of interleaved rounds (timing.py);
the ratio is together / separate, per round. PETSc runs in its own
interpreter (/work/petsc/venv by default, --petsc-python), with GMRES(restart),
PCILU, right side and the unpreconditioned norm. The load average is printed
before and after. Nothing is asserted beyond the bits and residuals.

Then block CG (method "cg" on B, one Krylov space shared by the columns,
M = the same ILU(0), symmetric for this matrix) against k separate CG solves
and against the GMRES block above, in interleaved rounds of their own; each
column's residual recomputed here (--no-cg skips it).
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import problems  # noqa: E402
import timing  # noqa: E402

import kelvarin  # noqa: E402

PETSC_SCRIPT = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from petsc4py import PETSc
    side, k, restart, precond, rounds = map(json.loads, sys.argv[1:6])
    n = side * side
    A = PETSc.Mat().createAIJ([n, n], nnz=5)
    for i in range(side):
        for j in range(side):
            r = i * side + j
            A.setValue(r, r, 4.0)
            for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                if 0 <= i + di < side and 0 <= j + dj < side:
                    A.setValue(r, (i + di) * side + j + dj, -1.0)
    A.assemble()
    B = np.random.default_rng(0).standard_normal((n, k))
    def ksp_of():
        ksp = PETSc.KSP().create()
        ksp.setOperators(A)
        ksp.setType("gmres")
        ksp.setGMRESRestart(restart)
        ksp.getPC().setType("ilu" if precond == "ilu" else "none")
        ksp.setPCSide(PETSc.PC.Side.RIGHT)
        ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
        ksp.setTolerances(rtol=1e-8, atol=0.0, max_it=100000)
        ksp.setUp()
        return ksp
    out = {"together": [], "separate": []}
    for _ in range(rounds):
        ksp = ksp_of()
        Bm = PETSc.Mat().createDense([n, k], array=B.copy())
        Xm = PETSc.Mat().createDense([n, k])
        t = time.perf_counter(); ksp.matSolve(Bm, Xm); out["together"].append(time.perf_counter() - t)
        ksp = ksp_of()
        x, b = A.createVecs()
        t = time.perf_counter()
        for c in range(k):
            b.setArray(B[:, c].copy()); ksp.solve(b, x)
        out["separate"].append(time.perf_counter() - t)
    print(json.dumps(out))
""")


def poisson(side):
    return problems.laplacian_2d(side, scaled=False).tocsr()


def run_petsc(python, side, k, restart, precond, rounds):
    if not os.path.exists(python):
        return None
    args = [json.dumps(v) for v in (side, k, restart, precond, rounds)]
    p = subprocess.run([python, "-c", PETSC_SCRIPT, *args], capture_output=True, text=True,
                       env={**os.environ, "OMP_NUM_THREADS": "1"})
    if p.returncode != 0:
        print(f"  PETSc failed: {p.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(p.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--side", type=int, default=None, help="grid points per side (n = side²)")
    ap.add_argument("--ks", default="1,4,16")
    ap.add_argument("--restart", type=int, default=30)
    ap.add_argument("--precond", choices=("ilu", "none"), default="ilu")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--petsc-python", default="/work/petsc/venv/bin/python")
    ap.add_argument("--no-petsc", action="store_true")
    ap.add_argument("--no-cg", action="store_true")
    a = ap.parse_args()
    side = a.side or (100 if a.quick else 300)
    rounds = a.rounds or (1 if a.quick else 3)
    ks = [int(k) for k in a.ks.split(",")]
    A = poisson(side)
    n = A.shape[0]
    M = kelvarin.preconditioners.ilu(A) if a.precond == "ilu" else None
    print(f"load before: {os.getloadavg()}  n = {n}, GMRES({a.restart}), precond {a.precond}, "
          f"rtol 1e-8, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    opts = dict(rtol=1e-8, restart=a.restart, M=M, side="right", maxiter=10**6, threads=a.threads)
    for k in ks:
        B = np.random.default_rng(0).standard_normal((n, k))
        if k == 1:
            B = B[:, 0]
        kept = {}

        def together(B=B):
            t = timing.pc()
            r = kelvarin.solve(A, B, **opts)
            kept["together"] = r
            return {"wall": timing.pc() - t}

        def separate(B=B):
            cols = B.reshape(n, -1)
            t = timing.pc()
            kept["separate"] = [kelvarin.solve(A, cols[:, c], **opts) for c in range(cols.shape[1])]
            return {"wall": timing.pc() - t}

        results, got, _ = timing.interleaved({"together": together, "separate": separate}, budget=0.0,
                                             min_rounds=rounds, max_rounds=rounds)
        single = kept["separate"]
        X = kept["together"].x.reshape(n, -1)
        same = all(np.array_equal(X[:, c], s.x) for c, s in enumerate(single))
        Bk = B.reshape(n, -1)
        worst = max(np.linalg.norm(Bk[:, c] - A @ X[:, c]) / np.linalg.norm(Bk[:, c]) for c in range(X.shape[1]))
        steps = sum(s.iterations for s in single)
        tw, sw = timing.med([r["wall"] for r in results["together"]]), timing.med([r["wall"] for r in results["separate"]])
        print(f"k = {k:2d}: together {tw:8.3f} s  separate {sw:8.3f} s  ratio {timing.ratio(results, 'together', 'separate'):.3f}"
              f"  steps {steps}  same bits {same}  worst residual {worst:.2e}  ({got} rounds)")
        if not a.no_petsc and k > 1:
            p = run_petsc(a.petsc_python, side, k, a.restart, a.precond, rounds)
            if p:
                pt, ps = timing.med(p["together"]), timing.med(p["separate"])
                print(f"        PETSc KSPMatSolve {pt:8.3f} s  {k} KSPSolve {ps:8.3f} s  ratio {pt / ps:.3f}")
        if not a.no_cg:
            block_cg(A, B, M, a.threads, rounds, opts)
    print(f"load after: {os.getloadavg()}")


def block_cg(A, B, M, threads, rounds, gmres_opts):
    """Block CG on B against k separate CG solves and the GMRES block."""
    n = A.shape[0]
    cg_opts = dict(method="cg", rtol=1e-8, M=M, maxiter=10**6, threads=threads)
    kept = {}

    def run(name, call):
        def timed():
            t = timing.pc()
            kept[name] = call()
            return {"wall": timing.pc() - t}
        return timed

    cols = B.reshape(n, -1)
    k = cols.shape[1]
    results, got, _ = timing.interleaved({
        "block": run("block", lambda: kelvarin.solve(A, B, **cg_opts)),
        "separate": run("separate", lambda: [kelvarin.solve(A, cols[:, c], **cg_opts) for c in range(k)]),
        "gmres": run("gmres", lambda: kelvarin.solve(A, B, **gmres_opts)),
    }, budget=0.0, min_rounds=rounds, max_rounds=rounds)
    X = kept["block"].x.reshape(n, -1)
    worst = max(np.linalg.norm(cols[:, c] - A @ X[:, c]) / np.linalg.norm(cols[:, c]) for c in range(k))
    steps = np.max(kept["block"].iterations)
    single = sum(s.iterations for s in kept["separate"])
    med = {name: timing.med([r["wall"] for r in results[name]]) for name in results}
    print(f"        block CG {med['block']:8.3f} s  {k} CG {med['separate']:8.3f} s  "
          f"ratio {timing.ratio(results, 'block', 'separate'):.3f}  vs GMRES block "
          f"{timing.ratio(results, 'block', 'gmres'):.3f}  block steps {steps}  separate steps {single}"
          f"  worst residual {worst:.2e}  ({got} rounds)")


if __name__ == "__main__":
    main()
