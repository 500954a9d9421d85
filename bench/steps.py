"""The cost of one Arnoldi step, kelvarin against PETSc, side by side in one
process on one thread (and with kelvarin's default team), the same steps for
both: native CSR operators, no preconditioner, rtol 0.

    PYTHONPATH=<build> python bench/steps.py           # n = 1e3 .. 1e6 (about 15 minutes)
    PYTHONPATH=<build> python bench/steps.py --quick   # CI: small n, at most two processes
    PYTHONPATH=<build> python bench/steps.py --parts steps --sizes 1000 --out results-1e3  # one size
    PYTHONPATH=<build> python bench/steps.py --parts team --busy 7 --out results-team   # 7 busy loops
    PYTHONPATH=<build> python bench/steps.py --parts fixed --sizes 1000,10000   # one-iteration solves

The BLAS (PETSc's and NumPy's) is held to one thread throughout.

Parts:

product  The CSR product of a kelvarin.NativeOperator against PETSc's MatMult
         (AIJ) on the same matrix, as GB/s of the bytes a CSR product must
         move (12 per stored element with 32-bit indices, 4 per row pointer,
         8 read and 8 written per row), beside a NumPy add (a + b → c, 24
         bytes per element, on vectors of at least 2^23 elements: from
         memory) measured in the same run. One thread; each call also pays
         its Python call (about a microsecond).
steps    GMRES(20) and LGMRES(30, 3 outer vectors) on 2-D Poisson and
         convection–diffusion: µs per step for kelvarin and PETSc with
         modified Gram–Schmidt ("mgs"), classical in one pass ("cgs", PETSc's
         refinement "never") and classical with a second pass when needed
         ("cgs_selective", PETSc's "ifneeded"); the ratio is kelvarin's
         fastest over PETSc's fastest. Every run lasts about 50 ms (5 ms
         quick, at most 20000 steps), a thousand times a solve's fixed cost,
         so that the per-step figure is the steps' alone. SciPy's gmres
         runs beside them (GMRES only).
fixed    The fixed cost of a solve: one Arnoldi step, µs per call, for
         kelvarin.solve and the drop-ins kelvarin.gmres / kelvarin.lgmres on
         a NativeOperator and on the SciPy CSR matrix itself, against
         PETSc's KSPSolve with max_it 1 on its AIJ matrix (made once).
decomp   GMRES(m), m = 4, 8, 16, 32: per-step time = a + b·j̄ (j̄ = (m − 1)/2,
         the mean column), fitted per library: a is what a step costs
         whatever its column (the product, the norm, the scaled copy, a share
         of the restart), b the Gram–Schmidt cost per column, also in ns per
         element.
team     n ≥ 1e5: kelvarin's default team and one thread against PETSc (one
         process), on the machine as it is and with busy processes (--quick:
         one, so that at most two processes run).

Figures are medians over interleaved rounds; a ratio is the median of the
per-round ratios (< 1: kelvarin is faster). Results go to bench/results/
(steps.md, and steps.json with the date, the machine and the versions,
which bench/plots.py draws from) and the plots to docs/ (bench/results/ with --quick).
Nothing is asserted.
"""

import argparse
import contextlib
import json
import os
import sys
import time

import numpy as np

import kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import problems  # noqa: E402
from peers import PETSc, PetscGmres  # noqa: E402
from report import fmt, loadavg, machine, md_table, save_figure  # noqa: E402
from timing import busy_cores, interleaved, med, one_blas_thread, ratio  # noqa: E402

pc = time.perf_counter
PROBLEMS = {"poisson": problems.poisson, "convdiff": problems.convdiff}


ORTHOGONALIZATIONS = ("mgs", "cgs", "cgs_selective")


def steps_for(n, quick):
    """Fixed work per run: about 50 ms (quick 5 ms) at a few ns per element per column."""
    target = 5e-3 if quick else 5e-2
    per_step = 1.5e-9 * n * 12
    return int(min(20000, max(60, target / per_step)) // 60 * 60) or 60


def kel_run(A, b, steps, method="gmres", orth="mgs", restart=20, threads=1):
    def go():
        t0 = pc()
        r = kelvarin.solve(A, b, method=method, rtol=0.0, maxiter=steps, restart=restart, inner_m=30,
                           outer_k=3, threads=threads, orthogonalization=orth, history=False)
        wall = pc() - t0
        return {"wall": wall, "steps": r.iterations, "step": wall / r.iterations, "threads": r.threads}
    return go


def petsc_run(A, b, steps, method="gmres", orth="mgs", restart=20):
    # PETSc's LGMRES restart counts the outer vectors too: 30 + 3 is
    # kelvarin's inner_m = 30 with outer_k = 3, one width of basis for both
    ksp = PetscGmres(A, restart=33 if method == "lgmres" else restart, orthogonalization=orth,
                     lgmres_augment=3 if method == "lgmres" else None)

    def go():
        r = ksp(b, steps, rtol=0.0)
        return {"wall": r["wall"], "steps": r["steps"], "step": r["wall"] / max(1, r["steps"])}
    return go


def scipy_run(A, b, steps, restart=20):
    """SciPy's gmres(restart) on its CSR matrix for `steps` steps (rtol 0)."""
    import scipy.sparse.linalg as sla

    A = A.tocsr()

    def go():
        count = [0]

        def step(_):
            count[0] += 1

        t0 = pc()
        sla.gmres(A, b, rtol=0.0, atol=0.0, restart=restart, maxiter=steps // restart, callback=step,
                  callback_type="pr_norm")
        wall = pc() - t0
        return {"wall": wall, "steps": count[0], "step": wall / max(1, count[0])}
    return go


def stream_add_gbs(n):
    a, c = np.ones(n), np.empty(n)
    best = float("inf")
    for _ in range(max(5, int(3e7 / n))):
        t0 = pc()
        np.add(a, a, out=c)
        best = min(best, pc() - t0)
    return 24.0 * n / best / 1e9


def run_product(n, quick):
    A = problems.poisson(n).matrix
    op = kelvarin.NativeOperator(A)
    v = np.random.default_rng(0).standard_normal(A.shape[0])
    reps = max(3, int(2e6 / A.nnz))
    # the native product with its call from Python (SciPy's LinearOperator
    # checks around op @ v would add about 15 µs)
    native = op._operator.native
    runners = {"kelvarin": lambda: _timed(lambda: kelvarin._core.apply(native, v, 1), reps)}
    if PETSc is not None:
        M = PetscGmres(A).mat
        x, y = M.createVecs()
        x.array[:] = v
        runners["petsc"] = lambda: _timed(lambda: M.mult(x, y), reps)
    res, rounds, _ = interleaved(runners, 0.3 if quick else 3.0, min_rounds=3, max_rounds=15)
    moved = A.nnz * 12 + (A.shape[0] + 1) * 4 + A.shape[0] * 16
    row = {"n": A.shape[0], "nnz": A.nnz, "add_gbs": stream_add_gbs(max(A.shape[0], 1 << 23)), "rounds": rounds}
    for k, rs in res.items():
        row[f"{k}_us"] = med([r["wall"] for r in rs]) * 1e6
        row[f"{k}_gbs"] = moved / (row[f"{k}_us"] * 1e-6) / 1e9
    row["ratio"] = ratio(res, "kelvarin", "petsc")
    return row


def _timed(fn, reps):
    t0 = pc()
    for _ in range(reps):
        fn()
    return {"wall": (pc() - t0) / reps}


def run_steps(n, name, method, quick):
    prob = PROBLEMS[name](n)
    A, b = kelvarin.NativeOperator(prob.matrix), prob.b
    steps = steps_for(prob.n, quick) * (3 if method == "lgmres" else 1)
    runners = {f"kel_{o}": kel_run(A, b, steps, method, o) for o in ORTHOGONALIZATIONS}
    if PETSc is not None:
        runners.update({f"petsc_{o}": petsc_run(prob.matrix, b, steps, method, o) for o in ORTHOGONALIZATIONS})
    if method == "gmres":
        runners["scipy"] = scipy_run(prob.matrix, b, steps)
    res, rounds, _ = interleaved(runners, 0.4 if quick else 4.0, min_rounds=2 if quick else 3,
                                 max_rounds=5 if quick else 11)
    row = {"n": prob.n, "problem": name, "method": method, "steps": steps, "rounds": rounds,
           "load": loadavg()[0] if loadavg() else None}
    for k, rs in res.items():
        row[k + "_us"] = med([r["step"] for r in rs]) * 1e6
    if PETSc is not None:
        per_round = []
        for i in range(rounds):
            ours = min(res[f"kel_{o}"][i]["step"] for o in ORTHOGONALIZATIONS)
            theirs = min(res[f"petsc_{o}"][i]["step"] for o in ORTHOGONALIZATIONS)
            per_round.append(ours / theirs)
        row["ratio"] = med(per_round)
        row["ratio_mgs"] = med([x["step"] / min(y["step"] for y in ys) for x, *ys in
                                zip(res["kel_mgs"], *(res[f"petsc_{o}"] for o in ORTHOGONALIZATIONS))])
        row["ratio_cgs"] = ratio(res, "kel_cgs", "petsc_cgs", key="step")
    return row


def run_fixed(n, method, quick):
    """µs per one-step solve, each way of calling kelvarin and PETSc."""
    prob = problems.poisson(n)
    A, b = prob.matrix, prob.b
    native = kelvarin.NativeOperator(A)
    reps = 20 if quick else max(20, int(2e-2 / (2e-5 + 2e-9 * prob.n)))
    lg = method == "lgmres"
    dropin = kelvarin.lgmres if lg else kelvarin.gmres
    one = dict(inner_m=1, outer_k=3) if lg else dict(restart=1)

    def calls(fn):
        def go():
            t0 = pc()
            for _ in range(reps):
                fn()
            return {"wall": (pc() - t0) / reps}
        return go

    runners = {
        "kel_solve_native": calls(lambda: kelvarin.solve(native, b, method=method, rtol=0.0, maxiter=1, **one)),
        "kel_solve_csr": calls(lambda: kelvarin.solve(A, b, method=method, rtol=0.0, maxiter=1, **one)),
        "kel_dropin_native": calls(lambda: dropin(native, b, rtol=0.0, maxiter=1, **one)),
        "kel_dropin_csr": calls(lambda: dropin(A, b, rtol=0.0, maxiter=1, **one)),
    }
    if PETSc is not None:
        ksp = PetscGmres(A, restart=4 if lg else 1, lgmres_augment=3 if lg else None)
        runners["petsc"] = calls(lambda: ksp(b, 1, rtol=0.0))
    res, rounds, _ = interleaved(runners, 0.3 if quick else 3.0, min_rounds=3, max_rounds=5 if quick else 15)
    row = {"n": prob.n, "method": method, "reps": reps, "rounds": rounds}
    for k, rs in res.items():
        row[k + "_us"] = med([r["wall"] for r in rs]) * 1e6
    if PETSc is not None:
        row["solve_over_petsc"] = ratio(res, "kel_solve_native", "petsc")
        row["dropin_over_petsc"] = ratio(res, "kel_dropin_native", "petsc")
    return row


def records(out, stamp):
    """The per-step and fixed-cost figures as flat records (n, problem, method,
    orthogonalization, tool, threads, seconds, load, date, machine), from
    which the plots are drawn."""
    common = {"date": stamp["date"], "machine": stamp["machine"], "isa": stamp["isa"]}
    rows = []
    for r in out["steps"]:
        for o in ORTHOGONALIZATIONS:
            for tool, prefix in (("kelvarin", "kel"), ("petsc", "petsc")):
                if f"{prefix}_{o}_us" in r:
                    rows.append({"n": r["n"], "problem": r["problem"], "method": r["method"],
                                 "orthogonalization": o, "tool": tool, "threads": 1, "measure": "step",
                                 "seconds": r[f"{prefix}_{o}_us"] * 1e-6, "load": r["load"], **common})
    for r in out["fixed"]:
        for key in r:
            if key.endswith("_us"):
                tool = "petsc" if key == "petsc_us" else "kelvarin"
                rows.append({"n": r["n"], "problem": "poisson", "method": r["method"], "orthogonalization": "mgs",
                             "tool": tool, "call": key[:-3], "threads": 1, "measure": "one-step solve",
                             "seconds": r[key] * 1e-6, "load": r["load"], **common})
    for r in out["team"]:
        for key, tool, threads in (("kel_default_us", "kelvarin", r["team"]), ("kel_1t_us", "kelvarin", 1),
                                   ("petsc_mgs_us", "petsc", 1)):
            if key in r:
                rows.append({"n": r["n"], "problem": r["problem"], "method": "gmres", "orthogonalization": "mgs",
                             "tool": tool, "threads": threads, "busy": r["busy"], "measure": "step",
                             "seconds": r[key] * 1e-6, "load": r["load"], **common})
    return rows


def run_decomposition(n, name, quick):
    prob = PROBLEMS[name](n)
    A, b = kelvarin.NativeOperator(prob.matrix), prob.b
    widths = (4, 8, 16, 32)
    steps = max(64, steps_for(prob.n, quick) // 32 * 32)
    runners = {}
    for m in widths:
        runners[f"kel_mgs_{m}"] = kel_run(A, b, steps, restart=m)
        runners[f"kel_cgs_{m}"] = kel_run(A, b, steps, orth="cgs", restart=m)
        if PETSc is not None:
            for o in ("mgs", "cgs"):
                runners[f"petsc_{o}_{m}"] = petsc_run(prob.matrix, b, steps, orth=o, restart=m)
    res, rounds, _ = interleaved(runners, 0.5 if quick else 6.0, min_rounds=2 if quick else 3,
                                 max_rounds=5 if quick else 9)
    rows = []
    for lib in ("kel_mgs", "kel_cgs", "petsc_mgs", "petsc_cgs"):
        if f"{lib}_4" not in res:
            continue
        t = [med([r["step"] for r in res[f"{lib}_{m}"]]) for m in widths]
        b_coef, a_coef = np.polyfit([(m - 1) / 2 for m in widths], t, 1)
        rows.append({"n": prob.n, "problem": name, "library": lib, "a_us": a_coef * 1e6, "b_us": b_coef * 1e6,
                     "b_ns_per_element": b_coef / prob.n * 1e9})
    return rows


def run_team(n, name, quick, busy):
    prob = PROBLEMS[name](n)
    A, b = kelvarin.NativeOperator(prob.matrix), prob.b
    steps = steps_for(prob.n, quick)
    runners = {"kel_default": kel_run(A, b, steps, threads=None), "kel_1t": kel_run(A, b, steps)}
    if PETSc is not None:
        runners["petsc_mgs"] = petsc_run(prob.matrix, b, steps)
    res, rounds, _ = interleaved(runners, 0.5 if quick else 4.0, min_rounds=2 if quick else 3,
                                 max_rounds=5 if quick else 11, settle=0.0 if quick else 0.15)
    row = {"n": prob.n, "problem": name, "busy": busy, "team": med([r["threads"] for r in res["kel_default"]]),
           "load": loadavg()[0] if loadavg() else None}
    for k, rs in res.items():
        row[k + "_us"] = med([r["step"] for r in rs]) * 1e6
    row["default_over_petsc"] = ratio(res, "kel_default", "petsc_mgs")
    row["default_over_1t"] = ratio(res, "kel_default", "kel_1t")
    return row


def plots(out_dir, step_rows, decomp_rows):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    if any("ratio" in r for r in step_rows):
        fig, ax = plt.subplots(figsize=(6, 3.6))
        for name in PROBLEMS:
            for method in ("gmres", "lgmres"):
                rs = [r for r in step_rows if r["problem"] == name and r["method"] == method and "ratio" in r]
                if rs:
                    ax.semilogx([r["n"] for r in rs], [r["ratio"] for r in rs], "o-", label=f"{method}, {name}")
        ax.axhline(1.0, color="grey", lw=0.8)
        ax.set_xlabel("n")
        ax.set_ylabel("kelvarin / PETSc, per step")
        ax.set_title("One thread, the same steps (faster orthogonalisation of each)", fontsize=9)
        ax.legend(fontsize=7)
        made.append(save_figure(fig, os.path.join(out_dir, "steps_ratio.png")))
    if decomp_rows:
        fig, axes = plt.subplots(1, 2, figsize=(8, 3.4))
        libs = sorted({r["library"] for r in decomp_rows})
        for ax, key, label in ((axes[0], "a_us", "a: µs per step"), (axes[1], "b_ns_per_element", "b: ns per element per column")):
            for lib in libs:
                rs = [r for r in decomp_rows if r["library"] == lib and r["problem"] == "poisson"]
                ax.loglog([r["n"] for r in rs], [max(r[key], 1e-3) for r in rs], "o-", label=lib) if key == "a_us" else \
                    ax.semilogx([r["n"] for r in rs], [r[key] for r in rs], "o-", label=lib)
            ax.set_xlabel("n (Poisson)")
            ax.set_title(label, fontsize=9)
        axes[0].legend(fontsize=7)
        made.append(save_figure(fig, os.path.join(out_dir, "steps_decomposition.png")))
    return made


def environment(quick):
    """The date, machine and versions of a run, for the captions of its plots."""
    import datetime
    import platform

    import scipy

    cpu = platform.processor()
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "cpu": cpu, "cpu_count": os.cpu_count(), "mode": "quick" if quick else "full",
            "kelvarin": kelvarin.__version__, "numpy": np.__version__, "scipy": scipy.__version__,
            "petsc": None if PETSc is None else ".".join(map(str, PETSc.Sys.getVersion()))}


def main():
    # PETSc's vector operations call the BLAS it links (OpenBLAS with a
    # thread per processor here): "one process" is one thread only with the
    # BLAS held to one, or PETSc's dots and updates run on every processor
    # and collapse when other processes are busy
    with one_blas_thread():
        run_all()


def run_all():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--parts", default="product,steps,fixed,decomp,team")
    ap.add_argument("--sizes", help="n of the one-thread parts, comma-separated (default 1e3..1e6)")
    ap.add_argument("--team-sizes", help="n of the team part (default 1e5 and 1e6)")
    ap.add_argument("--busy", type=int, help="busy processes of the team part (default: processors − 2)")
    ap.add_argument("--out", help="directory of the results (default bench/results)")
    args = ap.parse_args()
    quick, parts = args.quick, set(args.parts.split(","))
    sizes = [1000, 10_000] if quick else [1000, 10_000, 100_000, 1_000_000]
    if args.sizes:
        sizes = [int(float(v)) for v in args.sizes.split(",")]
    loads = [("start", loadavg())]
    out = {"product": [], "steps": [], "fixed": [], "decomp": [], "team": []}
    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    for n in sizes:
        if "product" in parts:
            out["product"].append(run_product(n, quick))
            log(f"product n={n}: {out['product'][-1]}")
        for method in ("gmres", "lgmres"):
            if "fixed" in parts:
                out["fixed"].append(run_fixed(n, method, quick))
                out["fixed"][-1]["load"] = loadavg()[0] if loadavg() else None
                log(f"fixed {method} n={n}: {out['fixed'][-1]}")
        for name in PROBLEMS:
            for method in ("gmres", "lgmres"):
                if "steps" in parts:
                    out["steps"].append(run_steps(n, name, method, quick))
                    log(f"steps {name} {method} n={n}: {fmt(out['steps'][-1].get('ratio'))}")
            if "decomp" in parts and (not quick or n == sizes[-1]):
                out["decomp"] += run_decomposition(n, name, quick)
    loads.append(("after the one-thread parts", loadavg()))
    if "team" in parts:
        team_sizes = [100_000] if quick else [100_000, 1_000_000]
        if args.team_sizes:
            team_sizes = [int(float(v)) for v in args.team_sizes.split(",")]
        for n in team_sizes:
            out["team"].append(run_team(n, "poisson", quick, 0))
        count = 1 if quick else max(1, (os.cpu_count() or 2) - 2)
        if args.busy is not None:
            count = args.busy
        with busy_cores(count) if count > 0 else contextlib.nullcontext():
            loads.append((f"{count} busy processes", loadavg()))
            for n in team_sizes:
                out["team"].append(run_team(n, "poisson", quick, count))
    loads.append(("end", loadavg()))

    res_dir = args.out or os.path.join(HERE, "results")
    partial = bool(args.out or args.sizes or args.team_sizes)  # the plots of docs/ only from a full run
    os.makedirs(res_dir, exist_ok=True)
    md = ["# One Arnoldi step: kelvarin against PETSc", "", f"Mode: {'quick' if quick else 'full'}; "
          f"kelvarin block kernels: {kelvarin._core._isa()}; load average (1, 5, 15 min):", ""]
    md += [f"- {what}: {val}" for what, val in loads]
    md += ["", "## CSR product", "", md_table(out["product"], [
        ("n", "n"), ("nnz", "nnz"), ("kelvarin_us", "kelvarin µs"), ("petsc_us", "PETSc µs"), ("ratio", "ratio"),
        ("kelvarin_gbs", "kelvarin GB/s"), ("petsc_gbs", "PETSc GB/s"), ("add_gbs", "NumPy add GB/s")])]
    md += ["", "## Per step, one thread (µs)", "", md_table(out["steps"], [
        ("n", "n"), ("problem", "problem"), ("method", "method"), ("steps", "steps"), ("kel_mgs_us", "kelvarin mgs"),
        ("kel_cgs_us", "kelvarin cgs"), ("kel_cgs_selective_us", "kelvarin cgs_selective"),
        ("petsc_mgs_us", "PETSc mgs"), ("petsc_cgs_us", "PETSc cgs never"),
        ("petsc_cgs_selective_us", "PETSc cgs ifneeded"), ("scipy_us", "SciPy"),
        ("ratio", "best / best"),
        ("ratio_mgs", "mgs / PETSc best"), ("ratio_cgs", "cgs / PETSc never")])]
    md += ["", "## One-step solves, one thread (µs per call; Poisson)", "", md_table(out["fixed"], [
        ("n", "n"), ("method", "method"), ("kel_solve_native_us", "solve, NativeOperator"),
        ("kel_solve_csr_us", "solve, CSR"), ("kel_dropin_native_us", "drop-in, NativeOperator"),
        ("kel_dropin_csr_us", "drop-in, CSR"), ("petsc_us", "PETSc"),
        ("solve_over_petsc", "solve / PETSc"), ("dropin_over_petsc", "drop-in / PETSc")])]
    md += ["", "## a + b·j per library (GMRES(m), m = 4..32)", "", md_table(out["decomp"], [
        ("n", "n"), ("problem", "problem"), ("library", "library"), ("a_us", "a µs"), ("b_us", "b µs/column"),
        ("b_ns_per_element", "b ns/element")])]
    md += ["", "## Default team against one thread and PETSc (Poisson)", "", md_table(out["team"], [
        ("n", "n"), ("busy", "busy processes"), ("load", "load"), ("team", "default team"),
        ("kel_default_us", "default µs"), ("kel_1t_us", "1 thread µs"), ("petsc_mgs_us", "PETSc µs"),
        ("default_over_petsc", "default / PETSc"), ("default_over_1t", "default / 1 thread")])]
    made = plots(res_dir if quick or partial else os.path.join(os.path.dirname(HERE), "docs"), out["steps"],
                 out["decomp"])
    md += ["", "Plots: " + ", ".join(os.path.relpath(p, os.path.dirname(HERE)) for p in made)] if made else []
    text = "\n".join(md) + "\n"
    open(os.path.join(res_dir, "steps.md"), "w").write(text)
    stamp = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "machine": machine(),
             "isa": kelvarin._core._isa()}
    json.dump({**stamp, "loads": loads, "environment": environment(quick), "records": records(out, stamp), **out},
              open(os.path.join(res_dir, "steps.json"), "w"), indent=1, default=str)
    print(text)


if __name__ == "__main__":
    main()
