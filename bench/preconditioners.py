"""kelvarin's native preconditioners against PETSc's and SciPy's, side by side
in one process, on preconditioned GMRES(30) to a true relative residual of 1e-8.

    python bench/preconditioners.py            # n = 1e4, 1e5, 1e6 (about an hour)
    python bench/preconditioners.py --quick    # n = 1e4, well under a minute (CI)
    python bench/preconditioners.py --sizes 1e5 --problems poisson,elasticity
    python bench/preconditioners.py --setups --sizes 2.5e5,1e6   # ILU set-up times only

Peers, each with the same Krylov method: GMRES(30), modified Gram–Schmidt,
right preconditioning, stopping on the unpreconditioned residual
‖b − A·x‖ ≤ 1e-8·‖b‖ (PETSc: KSP NormType UNPRECONDITIONED, which its GMRES
supports on the right side; kelvarin: side="right"):
  kelvarin  jacobi, sor (SSOR, ω = 1), ilu0, amg (pyamg's smoothed aggregation
            set up, the V-cycle run natively), at one thread and, for
            n ≥ 1e5, with the default team;
  PETSc     PCJACOBI, PCSOR (its default: symmetric, ω = 1), PCILU (ILU(0),
            natural order), PCGAMG (with the rigid-body near null space for
            elasticity);
  SciPy     gmres (left preconditioning, its own true-residual test) with
            spilu (SuperLU's ILUTP, its defaults) and with pyamg's
            aspreconditioner() of the same hierarchy as kelvarin's amg.
Every result's true residual is recomputed here. Times are set-up, solve and
their total (time to solution), best of `--repeat` runs. At n = 1e6 the
budget is at most 1000 steps and Jacobi and spilu are left out (thousands of
steps, or hours of SciPy, that the smaller sizes already show); a run that
spends its budget is compared per step. The load average is printed before
and after. Nothing is asserted.
"""

import argparse
import os
import platform
import sys
import time

# the peers' BLAS on one thread, as their "one thread" rows say (kelvarin's
# team is OpenMP's, sized by the solve's threads argument)
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import kelvarin  # noqa: E402
from kelvarin import preconditioners as P  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import problems  # noqa: E402
from report import loadavg, md_table  # noqa: E402

try:
    import pyamg
except ImportError:
    pyamg = None
try:
    from petsc4py import PETSc
except ImportError:
    PETSc = None

TOL, RESTART = 1e-8, 30


# --- problems: (A as CSR, its block form for pyamg, near null space or None) -------------


def poisson(n):
    return problems.laplacian_2d(problems.grid_side(n)), None, None


def convection(n):
    # Péclet number |w|·L/ε = 100 on the unit square
    return problems.convection_diffusion_2d(problems.grid_side(n), 0.01), None, None


def anisotropic(n):
    stencil = pyamg.gallery.diffusion_stencil_2d(epsilon=0.001, theta=np.pi / 6, type="FD")
    N = problems.grid_side(n)
    return sp.csr_array(pyamg.gallery.stencil_grid(stencil, (N, N), format="csr")), None, None


def elasticity(n):
    N = problems.grid_side(n / 2)
    A, B = pyamg.gallery.linear_elasticity((N, N), format="bsr")
    return sp.csr_array(A), A, B


PROBLEMS = {"poisson": poisson, "convection": convection, "anisotropic": anisotropic,
            "elasticity": elasticity}


# --- runners: each returns (x, steps, set-up s, solve s, s per application of M) -----------------


def applications(apply, count=10):
    """Seconds per application of a preconditioner, best of `count`."""
    best = float("inf")
    for _ in range(count):
        start = time.perf_counter()
        apply()
        best = min(best, time.perf_counter() - start)
    return best


CHEBYSHEV = ("chebyshev", {"degree": 2})


def kelvarin_run(name, threads):
    def build(A, block, B):
        t = threads
        if name.startswith("amg"):
            smoothing = {"presmoother": CHEBYSHEV, "postsmoother": CHEBYSHEV} if name == "amg-cheb" else {}
            return P.amg(block if block is not None else A, B=B, threads=t, **smoothing)
        return {"jacobi": P.jacobi, "sor": P.sor, "ilu0": P.ilu}[name](A, threads=t)

    def run(A, block, B, b, budget):
        start = time.perf_counter()
        M = build(A, block, B)
        setup = time.perf_counter() - start
        r = kelvarin.solve(A, b, M=M, side="right", restart=RESTART, rtol=TOL, maxiter=budget,
                           threads=threads, history=False)
        return r.x, r.iterations, setup, r.time, applications(lambda: M._native.apply(b))
    return run


PETSC_PC = {"jacobi": "jacobi", "sor": "sor", "ilu0": "ilu", "amg": "gamg"}


def petsc_run(name):
    def run(A, block, B, b, budget):
        comm = PETSc.COMM_SELF
        start = time.perf_counter()
        mat = PETSc.Mat().createAIJ(size=A.shape, csr=(A.indptr.astype(PETSc.IntType),
                                                       A.indices.astype(PETSc.IntType), A.data), comm=comm)
        if block is not None:
            mat.setBlockSize(block.blocksize[0])
        mat.assemble()
        if B is not None and name == "amg":
            vectors = []
            Q, _ = np.linalg.qr(np.asarray(B))
            for column in Q.T:
                v = mat.createVecLeft()
                v.array[:] = column
                vectors.append(v)
            mat.setNearNullSpace(PETSc.NullSpace().create(vectors=vectors, comm=comm))
        ksp = PETSc.KSP().create(comm=comm)
        ksp.setOperators(mat)
        ksp.setType("gmres")
        ksp.setGMRESRestart(RESTART)
        prefix = f"pb{id(ksp)}_"
        ksp.setOptionsPrefix(prefix)
        PETSc.Options()[prefix + "ksp_orthogonalization"] = "mgs"
        ksp.setFromOptions()
        ksp.getPC().setType(PETSC_PC[name])
        ksp.setPCSide(PETSc.PC.Side.RIGHT)
        ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
        ksp.setTolerances(rtol=TOL, atol=0.0, max_it=budget)
        x, rhs = mat.createVecs()
        rhs.array[:] = b
        matrix_done = time.perf_counter()
        ksp.setUp()
        setup = time.perf_counter() - matrix_done
        start = time.perf_counter()
        ksp.solve(rhs, x)
        solve = time.perf_counter() - start
        y = x.duplicate()
        return x.array.copy(), ksp.getIterationNumber(), setup, solve, applications(lambda: ksp.getPC().apply(rhs, y))
    return run


def scipy_run(name):
    def run(A, block, B, b, budget):
        start = time.perf_counter()
        if name == "spilu":
            lu = spla.spilu(sp.csc_matrix(A))
            M = spla.LinearOperator(A.shape, lu.solve)
        else:
            state = np.random.get_state()
            np.random.seed(0)  # the hierarchy of kelvarin's amg(A, seed=0)
            ml = pyamg.smoothed_aggregation_solver(block if block is not None else sp.csr_matrix(A), B=B)
            np.random.set_state(state)
            M = ml.aspreconditioner()
        setup = time.perf_counter() - start
        steps = [0]

        def count(_):
            steps[0] += 1

        start = time.perf_counter()
        x, _ = spla.gmres(A, b, M=M, rtol=TOL, atol=0.0, restart=RESTART,
                          maxiter=max(1, budget // RESTART), callback=count, callback_type="pr_norm")
        solve = time.perf_counter() - start
        return x, steps[0], setup, solve, applications(lambda: M @ b)
    return run


def runners(n):
    """n is the nominal size: the team rows from 1e5 on."""
    out = []
    for name in ("jacobi", "sor", "ilu0", "amg", "amg-cheb"):
        if name.startswith("amg") and pyamg is None or name == "amg-cheb" and n < 1e5:
            continue
        out.append(("kelvarin", name, 1, kelvarin_run(name, 1)))
        if n >= 1e5:
            out.append(("kelvarin", name, "team", kelvarin_run(name, None)))
        if PETSc is not None and name in PETSC_PC:
            out.append(("PETSc", name, 1, petsc_run(name)))
    out.append(("SciPy", "spilu", 1, scipy_run("spilu")))
    if pyamg is not None:
        out.append(("SciPy", "pyamg", 1, scipy_run("pyamg")))
    return out


# --- measurement and report ------------------------------------------------------------------


def measure(problem, n, budget, repeat, skip):
    A, block, B = PROBLEMS[problem](n)
    A.sort_indices()
    b = problems.rhs(A.shape[0])
    bnorm = np.linalg.norm(b)
    rows = []
    for library, precond, threads, run in runners(n):
        if (library, precond) in skip or (precond == "spilu" and A.shape[0] > 3e5):
            continue  # a peer too slow to finish within the budget at this size
        best = None
        for _ in range(repeat):
            result = run(A, block, B, b, budget)
            if best is None or result[2] + result[3] < best[2] + best[3]:
                best = result
        x, steps, setup, solve, apply = best
        true = float(np.linalg.norm(b - A @ x) / bnorm)
        rows.append({"problem": problem, "n": A.shape[0], "library": library, "pc": precond,
                     "threads": threads, "steps": steps, "true": true, "converged": true <= TOL * (1 + 1e-9),
                     "setup": setup, "solve": solve, "total": setup + solve,
                     "per_step": solve / max(steps, 1), "apply": apply})
        print(f"  {problem:12s} n={A.shape[0]:8d} {library:8s} {precond:8s} t={threads!s:4s} "
              f"steps={steps:5d} true={true:.1e} setup={setup:.3f}s solve={solve:.3f}s", flush=True)
    return rows


def ratios(rows):
    """The targets: kelvarin against PETSc's same preconditioner (steps, time
    at one thread), amg against SciPy + pyamg and PETSc GAMG, the team
    against one thread."""
    out = []
    keyed = {(r["problem"], r["n"], r["library"], r["pc"], r["threads"]): r for r in rows}
    for (problem, n, library, pc, threads), k in keyed.items():
        if library != "kelvarin" or threads != 1:
            continue
        row = {"problem": problem, "n": n, "pc": pc, "kelvarin_steps": k["steps"], "converged": k["converged"]}
        petsc = keyed.get((problem, n, "PETSc", pc, 1))
        if petsc:
            row.update(petsc_steps=petsc["steps"], steps_ratio=k["steps"] / max(petsc["steps"], 1),
                       petsc_converged=petsc["converged"], time_vs_petsc=k["total"] / petsc["total"],
                       per_step_vs_petsc=k["per_step"] / petsc["per_step"],
                       apply_vs_petsc=k["apply"] / petsc["apply"])
        team = keyed.get((problem, n, "kelvarin", pc, "team"))
        if team:
            row["team_speedup"] = k["total"] / team["total"]
        gamg = keyed.get((problem, n, "PETSc", "amg", 1))
        if pc.startswith("amg") and gamg:
            row["gamg_over_kelvarin"] = gamg["total"] / k["total"]
            if team:
                row["gamg_over_team"] = gamg["total"] / team["total"]
        scipy_amg = keyed.get((problem, n, "SciPy", "pyamg", 1))
        if pc == "amg" and scipy_amg:
            row["scipy_pyamg_over_kelvarin"] = scipy_amg["total"] / k["total"]
            row["scipy_solve_over_kelvarin"] = scipy_amg["solve"] / k["solve"]
            row["scipy_steps"] = scipy_amg["steps"]
            if team:
                row["scipy_pyamg_over_team"] = scipy_amg["total"] / team["total"]
                row["scipy_solve_over_team"] = scipy_amg["solve"] / team["solve"]
        out.append(row)
    return out


COLUMNS = [("problem", "problem"), ("n", "n"), ("library", "library"), ("pc", "preconditioner"),
           ("threads", "threads"), ("steps", "steps"), ("true", "true residual", ".1e"),
           ("converged", "converged"), ("setup", "set-up s"), ("solve", "solve s"), ("total", "total s"),
           ("per_step", "s/step", ".2e"), ("apply", "s/apply M", ".2e")]
RATIO_COLUMNS = [("problem", "problem"), ("n", "n"), ("pc", "preconditioner"),
                 ("kelvarin_steps", "kelvarin steps"), ("petsc_steps", "PETSc steps"),
                 ("steps_ratio", "steps ratio"), ("converged", "kelvarin converged"),
                 ("petsc_converged", "PETSc converged"), ("time_vs_petsc", "time 1t / PETSc"),
                 ("per_step_vs_petsc", "s/step 1t / PETSc"), ("apply_vs_petsc", "apply M 1t / PETSc"),
                 ("team_speedup", "1t / team"),
                 ("scipy_steps", "SciPy+pyamg steps"), ("scipy_pyamg_over_kelvarin", "SciPy+pyamg / 1t"),
                 ("scipy_pyamg_over_team", "SciPy+pyamg / team"),
                 ("scipy_solve_over_kelvarin", "solve: SciPy+pyamg / 1t"),
                 ("scipy_solve_over_team", "solve: SciPy+pyamg / team"),
                 ("gamg_over_kelvarin", "PETSc GAMG / 1t"), ("gamg_over_team", "PETSc GAMG / team")]


SETUP_COLUMNS = [(c, c) for c in ("n", "fill", "kelvarin fresh ms", "kelvarin refactor ms", "PETSc fresh ms",
                                  "PETSc refactor ms")] + [("saving", "refactor saves", ".0%")]


def setup_rows(sizes, repeat):
    """ILU(k) set-up on 2-D Poisson, best of `repeat` interleaved rounds: a
    fresh factorization, and a refactorization of a matrix of the same
    pattern (kelvarin: ilu(B, reuse=M); PETSc: new values, PCSetUp again)."""
    rows = []
    for n in sizes:
        A = sp.csr_array(poisson(n)[0])
        B = A.copy()
        B.data = B.data * np.random.default_rng(0).uniform(0.5, 1.5, B.nnz)
        for fill in (0, 1):
            old = P.ilu(A, fill, threads=1)
            runs = {"kelvarin fresh ms": lambda: P.ilu(B, fill, threads=1),
                    "kelvarin refactor ms": lambda: P.ilu(B, fill, threads=1, reuse=old)}
            if PETSc is not None:
                def petsc_pc(M):
                    pc = PETSc.PC().create(comm=PETSc.COMM_SELF)
                    pc.setType("ilu")
                    pc.setFactorLevels(fill)
                    pc.setOperators(M)
                    return pc
                mats = [PETSc.Mat().createAIJ(M.shape, csr=(M.indptr, M.indices, M.data), comm=PETSc.COMM_SELF)
                        for M in (A, B)]
                kept = petsc_pc(mats[0])
                kept.setUp()

                def petsc_refactor():
                    mats[0].setValuesCSR(B.indptr, B.indices, B.data)
                    mats[0].assemble()
                    kept.setUp()
                runs["PETSc fresh ms"] = lambda: petsc_pc(mats[1]).setUp()
                runs["PETSc refactor ms"] = petsc_refactor
            best = {key: float("inf") for key in runs}
            for _ in range(repeat):
                for key, run in runs.items():
                    start = time.perf_counter()
                    run()
                    best[key] = min(best[key], 1e3 * (time.perf_counter() - start))
            row = {"n": f"{A.shape[0]:.2g}", "fill": fill, **best}
            row["saving"] = 1.0 - best["kelvarin refactor ms"] / best["kelvarin fresh ms"]
            rows.append(row)
            print(row, flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="n = 1e4, small budgets (CI)")
    parser.add_argument("--sizes", default="1e4,1e5,1e6")
    parser.add_argument("--problems", default=",".join(PROBLEMS))
    parser.add_argument("--budget", type=int, default=3000, help="GMRES steps per solve")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "preconditioners.md"))
    parser.add_argument("--setups", action="store_true", help="the ILU set-up times alone")
    args = parser.parse_args()
    sizes = [1e4] if args.quick else [float(s) for s in args.sizes.split(",")]
    if args.setups:
        print(f"ILU set-ups, load {loadavg()}")
        rows = setup_rows(sizes, max(args.repeat, 7))
        print(md_table(rows, SETUP_COLUMNS), f"\nload {loadavg()}", sep="\n")
        return
    names = [p for p in args.problems.split(",") if pyamg is not None or p in ("poisson", "convection")]
    budget = 600 if args.quick else args.budget
    start_load = loadavg()
    print(f"kelvarin preconditioners, {platform.machine()} with {os.cpu_count()} processors, "
          f"load {start_load}, PETSc {'yes' if PETSc else 'not importable'}, pyamg {'yes' if pyamg else 'no'}")
    rows = []
    for n in sizes:
        for problem in names:
            # Jacobi's thousands of steps at n = 1e6 say nothing the smaller sizes do not
            skip = {("kelvarin", "jacobi"), ("PETSc", "jacobi")} if n >= 1e6 else set()
            rows += measure(problem, n, budget if n < 1e6 else min(budget, 1000), args.repeat, skip)
    end_load = loadavg()
    text = "\n\n".join([
        f"# Preconditioned GMRES({RESTART}) to ‖b − A·x‖/‖b‖ ≤ {TOL:g}",
        f"{time.strftime('%Y-%m-%d')}, {platform.machine()} with {os.cpu_count()} processors; "
        f"load average {start_load} before, {end_load} after; budget {budget} steps.",
        md_table(rows, COLUMNS), "## Ratios (kelvarin at one thread unless named)",
        md_table(ratios(rows), RATIO_COLUMNS)])
    print("\n" + text)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text + "\n")
    print(f"\nwritten to {args.out}")


if __name__ == "__main__":
    main()
