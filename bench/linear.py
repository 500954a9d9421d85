"""The kelvarin package against SciPy (and PETSc, when petsc4py imports) on
linear systems, side by side in one process.

    python bench/linear.py            # n = 1e2 .. 1e6, all parts (about 20-30 minutes)
    python bench/linear.py --quick    # smoke test, well under a minute (run by CI)
    python bench/linear.py --parts native,callable   # some parts only

Parts:

native    A SciPy CSR matrix handed to kelvarin.gmres / kelvarin.lgmres (applied
          natively, lock released) and to SciPy's gmres / lgmres; PETSc's
          KSPGMRES on its own AIJ matrix (MGS, no preconditioner). Time to
          solution at rtol 1e-8 with the default settings and at one thread
          (kelvarin.solve(threads=1); SciPy with its BLAS limited to one thread).
          Every run's true residual ‖b − A·x‖/‖b‖ is recomputed here; only runs
          of the same accuracy are compared. Where a solve to 1e-8 would take
          SciPy more than the per-run budget, every library runs the same
          number of restart cycles instead ("capped"), and the rows are
          compared only when their true residuals agree.
callable  The same Python callable v -> A @ v for all: kelvarin.gmres,
          SciPy's gmres (through a LinearOperator) and PETSc's KSPGMRES on a
          shell matrix. Fixed work (rtol 0); overhead per Arnoldi step =
          (wall time − time inside the callable) / steps.
busy      Other processes keep all but two cores busy (--quick: one, so that two
          processes run in all); kelvarin's default
          team against explicit thread counts (native CSR, fixed work).
threads   Native CSR fixed work for a grid of n and explicit thread counts:
          the thread sweep, and the choice of the team-sizing grain
          (work_per_thread in src/krylov/reproducible.h) that the data favour.

Each figure is the median over interleaved repetitions (the order of the
runners rotates every round); a ratio is the median of the per-round ratios.
The load average is recorded before and after every part. Results go to
bench/results/ (linear.md, linear_*.csv, linear_*.png). Nothing is asserted.
"""

import argparse
import contextlib
import csv
import json
import math
import os
import platform
import signal
import subprocess
import sys
import time

import numpy as np
import scipy
import scipy.sparse.linalg as sla

import kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import problems  # noqa: E402
from report import loadavg, md_table, save_figure  # noqa: E402

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:  # the 1-thread SciPy rows then run with the BLAS default
    threadpool_info = threadpool_limits = None

try:
    from petsc4py import PETSc
except ImportError:
    PETSc = None

pc = time.perf_counter
TOL = 1e-8
RESTART = 20              # gmres, all libraries
INNER_M, OUTER_K = 30, 3  # lgmres, SciPy's defaults, both libraries


# ---------------------------------------------------------------------------
# environment


def ncpu():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def git_head():
    try:
        r = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def environment():
    env = {k: v for k, v in os.environ.items()
           if k.startswith(("OMP_", "OPENBLAS_", "GOMP_", "MKL_", "MALLOC_", "KMP_"))}
    pools = []
    if threadpool_info:
        pools = [f"{p['user_api']}:{p['internal_api']} {p.get('version') or ''} "
                 f"threads={p['num_threads']} ({os.path.basename(p['filepath'])})"
                 for p in threadpool_info()]
    petsc = None
    if PETSc is not None:
        import petsc4py
        petsc = f"PETSc {'.'.join(map(str, PETSc.Sys.getVersion()))}, petsc4py {petsc4py.__version__}"
    return {
        "python": sys.version.split()[0], "numpy": np.__version__, "scipy": scipy.__version__,
        "kelvarin": os.path.dirname(os.path.abspath(kelvarin.__file__)), "git": git_head(),
        "petsc": petsc or "not importable: PETSc columns skipped",
        "thread_pools": pools or "threadpoolctl not installed",
        "env": env, "cpu": cpu_model(), "cpu_count": os.cpu_count(), "affinity": ncpu(),
    }


# ---------------------------------------------------------------------------
# measurement helpers


from timing import SETTLE, Timed, _stop_busy, busy_cores, interleaved, med, one_blas_thread, ratio  # noqa: E402
from peers import PetscGmres  # noqa: E402


# ---------------------------------------------------------------------------
# the solvers; each returns {"wall", "x", ...}


def kel_gmres(A, b, cycles, tol=TOL, threads=None, restart=RESTART):
    """kelvarin.gmres with its defaults, or kelvarin.solve with an explicit team."""
    t0 = pc()
    if threads is None:
        x, info = kelvarin.gmres(A, b, rtol=tol, atol=0.0, restart=restart, maxiter=cycles)
        wall = pc() - t0
        return {"wall": wall, "x": x, "converged": info == 0, "team": None}
    r = kelvarin.solve(A, b, method="gmres", rtol=tol, atol=0.0, restart=restart,
                       maxiter=cycles * restart, threads=threads, history=False)
    wall = pc() - t0
    return {"wall": wall, "x": r.x, "converged": r.converged, "team": r.threads,
            "steps": r.iterations, "cycles": r.cycles}


def lgmres_steps(cycles):
    """Arnoldi columns of `cycles` full LGMRES cycles: inner_m Krylov columns
    plus one per outer vector stored so far."""
    return sum(INNER_M + min(c, OUTER_K) for c in range(cycles))


def kel_lgmres(A, b, cycles, tol=TOL, threads=None):
    t0 = pc()
    if threads is None:
        x, info = kelvarin.lgmres(A, b, rtol=tol, atol=0.0, inner_m=INNER_M, outer_k=OUTER_K,
                                  maxiter=cycles)
        wall = pc() - t0
        return {"wall": wall, "x": x, "converged": info == 0, "team": None}
    r = kelvarin.solve(A, b, method="lgmres", rtol=tol, atol=0.0, inner_m=INNER_M,
                       outer_k=OUTER_K, maxiter=lgmres_steps(cycles), threads=threads,
                       history=False)
    wall = pc() - t0
    return {"wall": wall, "x": r.x, "converged": r.converged, "team": r.threads,
            "steps": r.iterations, "cycles": r.cycles}


def sp_gmres(A, b, cycles, tol=TOL, one_thread=False, restart=RESTART):
    with one_blas_thread() if one_thread else contextlib.nullcontext():
        t0 = pc()
        x, info = sla.gmres(A, b, rtol=tol, atol=0.0, restart=restart, maxiter=cycles)
        wall = pc() - t0
    return {"wall": wall, "x": x, "converged": info == 0}


def sp_lgmres(A, b, cycles, tol=TOL, one_thread=False):
    with one_blas_thread() if one_thread else contextlib.nullcontext():
        t0 = pc()
        x, info = sla.lgmres(A, b, rtol=tol, atol=0.0, inner_m=INNER_M, outer_k=OUTER_K,
                             maxiter=cycles)
        wall = pc() - t0
    return {"wall": wall, "x": x, "converged": info == 0}


# ---------------------------------------------------------------------------
# part: native CSR operator


def true_residual(A, b, x):
    return float(np.linalg.norm(b - A @ x) / np.linalg.norm(b))


def same_accuracy(res, converged, capped, tol=TOL):
    """Converged runs: every true residual meets tol. Capped runs (the same
    number of cycles for all): the true residuals agree within 20%."""
    vals = [v for v in res.values() if v is not None]
    if not vals or not all(math.isfinite(v) for v in vals):
        return False
    if not capped:
        return all(converged.values()) and max(vals) <= tol * (1 + 1e-6)
    return max(vals) <= 1.2 * min(vals)


def run_native(prob, method, quick, log):
    A, b, n = prob.matrix, prob.b, prob.n
    gm = method == "gmres"
    steps_per_cycle = RESTART if gm else INNER_M + OUTER_K
    # cycles a solve may take: enough for SciPy to spend about `per_run` s
    per_run = 0.25 if quick else 2.5
    t_cycle = float("inf")
    for _ in range(2):  # one cycle of SciPy's at one BLAS thread, the faster of two
        t0 = pc()
        (sp_gmres if gm else sp_lgmres)(A, b, 1, tol=0.0, one_thread=True)
        t_cycle = min(t_cycle, max(pc() - t0, 1e-5))
    cap = int(max(3, min(10 * n if gm else 1000, per_run / t_cycle)))
    # does a solve to 1e-8 fit into the cap? (kelvarin's run is the probe)
    probe = (kel_gmres if gm else kel_lgmres)(A, b, cap)
    capped = not probe["converged"]
    tol = 0.0 if capped else TOL  # capped: every library runs exactly `cap` cycles
    kel = kel_gmres if gm else kel_lgmres
    sp = sp_gmres if gm else sp_lgmres
    runners = {
        "kelvarin": lambda: kel(A, b, cap, tol),
        "kelvarin_1t": lambda: kel(A, b, cap, tol, threads=1),
        "scipy": lambda: sp(A, b, cap, tol),
        "scipy_1t": lambda: sp(A, b, cap, tol, one_thread=True),
    }
    petsc_note = ""
    if PETSc is not None and gm:
        ps = PetscGmres(A)
        max_it = cap * RESTART
        rtol = tol
        # PETSc stops on its estimate: tighten its rtol until its true
        # residual meets the target too (a converged solve only)
        for _ in range(8):
            r = ps(b, max_it, rtol)
            if capped or (r["converged"] and true_residual(A, b, r["x"]) <= TOL):
                break
            rtol *= 0.5
        if rtol != tol:
            petsc_note = f"PETSc rtol tightened to {rtol:.3g} to meet ‖b−Ax‖/‖b‖ ≤ {TOL:g}"
        runners["petsc"] = lambda: ps(b, max_it, rtol)
    budget = 1.0 if quick else (8.0 if n < 1e5 else 12.0)
    results, rounds, warm = interleaved(runners, budget, min_rounds=2 if quick else 3,
                                        max_rounds=9 if quick else 15,
                                        settle=settle_for(n, quick))
    res = {k: true_residual(A, b, warm[k]["x"]) for k in runners}
    conv = {k: warm[k]["converged"] for k in runners}
    same = same_accuracy(res, conv, capped)
    t = {k: med([r["wall"] for r in results[k]]) for k in runners}
    row = {"problem": prob.name, "method": method, "n": n, "capped": capped,
           "cycles_cap": cap, "steps_per_cycle": steps_per_cycle,
           "steps": kel_steps_of(A, b, method, cap, tol), "rounds": rounds,
           "same_accuracy": same, "note": petsc_note}
    for k in runners:
        row[f"t_{k}_ms"] = t[k] * 1e3
        row[f"res_{k}"] = res[k]
    row["kelvarin_over_scipy"] = ratio(results, "kelvarin", "scipy")
    row["kelvarin1t_over_scipy1t"] = ratio(results, "kelvarin_1t", "scipy_1t")
    row["kelvarin1t_over_scipy"] = ratio(results, "kelvarin_1t", "scipy")
    row["kelvarin1t_over_petsc"] = ratio(results, "kelvarin_1t", "petsc")
    row["kelvarin_over_petsc"] = ratio(results, "kelvarin", "petsc")
    row["team_default"] = default_team(A, b, method)
    log(f"native {prob.name} {method} n={n}: kelvarin {t['kelvarin'] * 1e3:.3g} ms, "
        f"scipy {t['scipy'] * 1e3:.3g} ms{' (capped)' if capped else ''}")
    return row


def settle_for(n, quick):
    return SETTLE if n >= 10_000 and not quick else 0.0


def kel_steps_of(A, b, method, cap, tol):
    """Arnoldi steps of the kelvarin solve (1 thread: the count does not
    depend on the team)."""
    if method == "gmres":
        r = kelvarin.solve(A, b, rtol=tol, atol=0.0, restart=RESTART, maxiter=cap * RESTART,
                           threads=1, history=False)
    else:
        r = kelvarin.solve(A, b, method="lgmres", rtol=tol, atol=0.0, inner_m=INNER_M,
                           outer_k=OUTER_K, maxiter=lgmres_steps(cap), threads=1, history=False)
    return r.iterations


def default_team(A, b, method):
    r = kelvarin.solve(A, b, method=method, rtol=0.0, atol=0.0, maxiter=1, history=False)
    return r.threads


# ---------------------------------------------------------------------------
# part: Python callable operator, fixed work


def callable_steps(n, quick):
    if quick:
        return 60
    return 200 if n <= 10_000 else 100 if n <= 100_000 else 40


def run_callable(n, quick, log):
    prob = problems.poisson(n)
    b, n = prob.b, prob.n
    steps = callable_steps(n, quick)
    cycles = steps // RESTART

    def with_fn(run):
        def go():
            f = Timed(prob.matvec)
            r = run(f)
            r["inside"] = f.inside
            r["calls"] = f.calls
            return r
        return go

    def sp(one_thread):
        def run(f):
            op = sla.LinearOperator((n, n), matvec=f, dtype=np.float64)
            return sp_gmres(op, b, cycles, tol=0.0, one_thread=one_thread)
        return run

    runners = {
        "kelvarin_1t": with_fn(lambda f: kel_gmres(f, b, cycles, tol=0.0, threads=1)),
        "kelvarin": with_fn(lambda f: kel_gmres(f, b, cycles, tol=0.0)),
        "scipy_1t": with_fn(sp(True)),
        "scipy": with_fn(sp(False)),
    }
    if PETSc is not None:
        shells = {}

        def petsc_run(f):
            # one shell matrix per wrapper is too costly to make: one shell,
            # its callable swapped for this run's wrapper
            if "ksp" not in shells:
                shells["ksp"] = PetscGmres(shell=f, n=n)
            ks = shells["ksp"]
            ks.mat.getPythonContext().fn = f
            return ks(b, steps, rtol=0.0)
        runners["petsc"] = with_fn(petsc_run)
    budget = 0.6 if quick else 6.0
    results, rounds, warm = interleaved(runners, budget, min_rounds=2 if quick else 3,
                                        max_rounds=9 if quick else 15,
                                        settle=settle_for(n, quick))
    # Arnoldi steps: kelvarin's and PETSc's own counts; SciPy runs full
    # cycles with rtol = 0 (a breakdown would show as a different matvec count)
    k1 = kelvarin.solve(prob.matvec, b, rtol=0.0, atol=0.0, restart=RESTART, maxiter=steps,
                        threads=1, history=False)
    step_count = {"kelvarin_1t": k1.iterations, "kelvarin": k1.iterations,
                  "scipy_1t": steps, "scipy": steps}
    if "petsc" in runners:
        step_count["petsc"] = warm["petsc"]["steps"]
    row = {"n": n, "steps": steps, "rounds": rounds}
    for k in runners:
        ovh = [(r["wall"] - r["inside"]) / step_count[k] for r in results[k]]
        for r, o in zip(results[k], ovh):
            r["ovh"] = o
        row[f"ovh_{k}_us"] = med(ovh) * 1e6
        row[f"calls_{k}"] = warm[k]["calls"]
        row[f"steps_{k}"] = step_count[k]
        row[f"inside_{k}_ms"] = med([r["inside"] for r in results[k]]) * 1e3
    row["team_default"] = kelvarin.solve(prob.matvec, b, rtol=0.0, atol=0.0, maxiter=1,
                                         history=False).threads
    row["kelvarin1t_over_scipy1t"] = ratio(results, "kelvarin_1t", "scipy_1t", "ovh")
    row["kelvarin_over_scipy"] = ratio(results, "kelvarin", "scipy", "ovh")
    row["kelvarin1t_over_petsc"] = ratio(results, "kelvarin_1t", "petsc", "ovh")
    row["kelvarin_over_petsc"] = ratio(results, "kelvarin", "petsc", "ovh")
    log(f"callable n={n}: overhead/step kelvarin(1t) {row['ovh_kelvarin_1t_us']:.3g} µs, "
        f"scipy(1t) {row['ovh_scipy_1t_us']:.3g} µs")
    return row


# ---------------------------------------------------------------------------
# parts: threads (sweep and grain) and the busy machine


def fixed_steps(n, quick):
    if quick:
        return 20
    return 200 if n <= 10_000 else 100 if n <= 100_000 else 40


def team_runners(A, b, steps, threads_list):
    """Fixed work (rtol 0, `steps` Arnoldi steps) at each explicit team and
    with the default (kelvarin.gmres, team from the work)."""
    cycles = steps // RESTART
    runners = {"default": lambda: kel_gmres(A, b, cycles, tol=0.0)}
    for t in threads_list:
        runners[f"t{t}"] = (lambda t=t: kel_gmres(A, b, cycles, tol=0.0, threads=t))
    return runners


def run_threads(n, threads_list, quick, log, label=""):
    prob = problems.poisson(n)
    steps = fixed_steps(prob.n, quick)
    runners = team_runners(prob.matrix, prob.b, steps, threads_list)
    runners["scipy"] = lambda: sp_gmres(prob.matrix, prob.b, steps // RESTART, tol=0.0)
    load0 = loadavg()
    results, rounds, _ = interleaved(runners, 0.5 if quick else 4.0,
                                     min_rounds=2 if quick else 3, max_rounds=9 if quick else 12,
                                     settle=settle_for(prob.n, quick))
    per_step = {k: med([r["wall"] for r in v]) / steps for k, v in results.items()}
    explicit = {k: v for k, v in per_step.items() if k.startswith("t")}
    best = min(explicit, key=explicit.get)
    row = {"n": prob.n, "steps": steps, "rounds": rounds, "load_before": load0,
           "load_after": loadavg(), "team_default": default_team(prob.matrix, prob.b, "gmres"),
           "best": best, "default_over_best": ratio(results, "default", best),
           "scipy_step_us": per_step["scipy"] * 1e6}
    for k, v in per_step.items():
        if k != "scipy":
            row[f"{k}_step_us"] = v * 1e6
    log(f"threads{label} n={prob.n}: default {per_step['default'] * 1e6:.3g} µs/step "
        f"(team {row['team_default']}), best {best} {explicit[best] * 1e6:.3g} µs/step")
    return row


def grain_analysis(rows, threads_list, cap):
    """For each candidate grain g, the team the rule max(1, n/g) (at most
    `cap`) picks for the vector kernels, and its measured time against the
    best explicit team at that n. The CSR product sizes its team from about
    12n doubles (2 nnz + 2 n), so it runs wider than the vector kernels; with
    an explicit team both use the same count, which is what was measured."""
    out = []
    for e in range(12, 19):
        g = 1 << e
        regrets = []
        picks = []
        for r in rows:
            want = max(1, min(cap, r["n"] // g))
            # the largest measured team not above the rule's
            t = max(x for x in threads_list if x <= want)
            best = min(r[f"t{x}_step_us"] for x in threads_list)
            regrets.append(r[f"t{t}_step_us"] / best)
            picks.append(f"{r['n']}:{t}")
        out.append({"grain": g, "log2": e, "worst_over_best": max(regrets),
                    "geomean_over_best": math.exp(sum(map(math.log, regrets)) / len(regrets)),
                    "teams": " ".join(picks)})
    return out


# ---------------------------------------------------------------------------
# output


def write_csv(path, rows):
    if not rows:
        return
    keys = []
    for r in rows:
        keys += [k for k in r if k not in keys]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        w.writerows(rows)


def targets(native, callable_rows, busy):
    out = []

    def add(what, n, value, limit, note=""):
        out.append({"target": what, "n": n, "value": value, "limit": limit,
                    "met": value is not None and not math.isnan(value) and value <= limit,
                    "note": note})

    for r in native:
        label = f"{r['problem']} {r['method']}"
        note = "" if r["same_accuracy"] else "accuracies differ: not compared"
        if r["capped"]:
            note = (note + "; " if note else "") + f"capped at {r['cycles_cap']} cycles"
        if not r["same_accuracy"]:
            continue
        if r["n"] >= 10_000:
            add(f"native {label}: defaults vs SciPy defaults", r["n"], r["kelvarin_over_scipy"],
                0.25, note)
        if r["n"] >= 100:
            add(f"native {label}: 1 thread vs SciPy 1 thread", r["n"],
                r["kelvarin1t_over_scipy1t"], 1.0, note)
        if r.get("kelvarin1t_over_petsc") is not None:
            add(f"native {label}: 1 thread vs PETSc AIJ", r["n"], r["kelvarin1t_over_petsc"], 1.0,
                note)
    for r in callable_rows:
        lim = 0.5 if r["n"] <= 100_000 else 0.7
        add("callable overhead/step: 1 thread vs SciPy 1 thread", r["n"],
            r["kelvarin1t_over_scipy1t"], lim)
        add("callable overhead/step: defaults vs SciPy defaults", r["n"], r["kelvarin_over_scipy"],
            lim)
        if r.get("kelvarin1t_over_petsc") is not None:
            add("callable overhead/step: 1 thread vs PETSc shell", r["n"],
                r["kelvarin1t_over_petsc"], 1.0)
            if r["n"] >= 90_000:  # the grid's n ≈ 1e5 is 316² = 99856
                add("callable overhead/step: defaults vs PETSc shell", r["n"],
                    r["kelvarin_over_petsc"], 1.0)
    for r in busy:
        add(f"busy machine: default vs best ({r['best']})", r["n"], r["default_over_best"], 2.0)
    return out


def plots(out_dir, native, callable_rows, sweep, threads_list):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    series = [("kelvarin", "kelvarin (defaults)", "o-"), ("kelvarin_1t", "kelvarin, 1 thread", "o--"),
              ("scipy", "SciPy (defaults)", "s-"), ("scipy_1t", "SciPy, 1 BLAS thread", "s--"),
              ("petsc", "PETSc AIJ (1 process)", "^-")]
    cases = sorted({(r["problem"], r["method"]) for r in native})
    if cases:
        cols = min(2, len(cases))
        nrows = math.ceil(len(cases) / cols)
        fig, axes = plt.subplots(nrows, cols, figsize=(5.2 * cols, 4.0 * nrows), squeeze=False)
        flat = [ax for row in axes for ax in row]
        for ax in flat[len(cases):]:
            ax.set_visible(False)
        for ax, (prob, meth) in zip(flat, cases):
            rows = sorted([r for r in native if (r["problem"], r["method"]) == (prob, meth)],
                          key=lambda r: r["n"])
            for key, label, style in series:
                pts = [(r["n"], r[f"t_{key}_ms"] / 1e3 / max(r["steps"], 1))
                       for r in rows if f"t_{key}_ms" in r]
                if pts:
                    ax.loglog(*zip(*pts), style, label=label, ms=4)
            capped = [r["n"] for r in rows if r["capped"]]
            title = f"{prob}, {meth}"
            if capped:
                title += f"\n(capped at n ≥ {min(capped):g})"
            ax.set_title(title, fontsize=9)
            ax.set_xlabel("n")
            ax.set_ylabel("solve time / steps (s)")
            ax.grid(True, which="both", alpha=0.3)
        flat[0].legend(fontsize=7)
        fig.suptitle("Native CSR operator, rtol 1e-8: time to solution (or to the cap) divided "
                     "by kelvarin's step count", fontsize=9)
        made.append(save_figure(fig, os.path.join(out_dir, "linear_native_time.png")))
    if callable_rows:
        fig, ax = plt.subplots(figsize=(5.2, 3.8))
        rows = sorted(callable_rows, key=lambda r: r["n"])
        labels = {"kelvarin_1t": "kelvarin, 1 thread", "kelvarin": "kelvarin (defaults)",
                  "scipy_1t": "SciPy, 1 BLAS thread", "scipy": "SciPy (defaults)",
                  "petsc": "PETSc shell matrix"}
        styles = {"kelvarin_1t": "o--", "kelvarin": "o-", "scipy_1t": "s--", "scipy": "s-",
                  "petsc": "^-"}
        for key, label in labels.items():
            pts = [(r["n"], r[f"ovh_{key}_us"]) for r in rows if f"ovh_{key}_us" in r]
            if pts:
                ax.loglog(*zip(*pts), styles[key], label=label, ms=4)
        ax.set_xlabel("n")
        ax.set_ylabel("overhead per Arnoldi step (µs)")
        ax.set_title("Python callable operator: time outside the callable", fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        made.append(save_figure(fig, os.path.join(out_dir, "linear_callable_overhead.png")))
    if sweep:
        fig, ax = plt.subplots(figsize=(5.2, 3.8))
        for r in sorted(sweep, key=lambda r: r["n"]):
            ts = [t for t in threads_list if f"t{t}_step_us" in r]
            line, = ax.loglog(ts, [r[f"t{t}_step_us"] for t in ts], "o-", ms=4, label=f"n={r['n']}")
            ax.axhline(r["default_step_us"], color=line.get_color(), ls=":", lw=1)
        ax.set_xscale("log", base=2)
        ax.set_xlabel("threads (explicit); dotted: the default team")
        ax.set_ylabel("time per Arnoldi step (µs)")
        ax.set_title("Native CSR GMRES(20), fixed work", fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        made.append(save_figure(fig, os.path.join(out_dir, "linear_threads.png")))
    return made


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smoke test, well under a minute")
    ap.add_argument("--parts", default="native,callable,busy,threads")
    ap.add_argument("--sizes", help="comma-separated n for the native and callable parts")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    args = ap.parse_args()
    parts = set(args.parts.split(","))
    quick = args.quick
    os.makedirs(args.out, exist_ok=True)
    t_start = pc()
    # the quick mode starts no new measurement after this many seconds
    deadline = 35.0 if quick else float("inf")
    skipped = []

    def log(msg):
        print(f"[{pc() - t_start:6.1f}s] {msg}", file=sys.stderr, flush=True)

    def over(what):
        if pc() - t_start > deadline:
            skipped.append(what)
            return True
        return False

    # a SIGTERM ends the run through the normal exits, so the busy
    # processes are killed
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    env = environment()
    env["mode"] = "quick" if quick else "full"
    env["loadavg_before"] = loadavg()
    loads = []
    cpus = ncpu()
    threads_list = [t for t in ((1, 2) if quick else (1, 2, 3, 4, 6, 8, 12, 16)) if t <= cpus]
    if args.sizes:
        sizes = [int(float(s)) for s in args.sizes.split(",")]
    else:
        sizes = [100, 1000] if quick else [100, 1000, 10_000, 100_000, 1_000_000]

    native = []
    if "native" in parts:
        loads.append(("native, before", loadavg()))
        for name in ("poisson2d", "convdiff"):
            for method in ("gmres", "lgmres"):
                for n in sizes:
                    if over(f"native {name} {method} n={n}"):
                        continue
                    native.append(run_native(problems.LINEAR[name](n), method, quick, log))
        loads.append(("native, after", loadavg()))

    callable_rows = []
    if "callable" in parts:
        loads.append(("callable, before", loadavg()))
        for n in ([1000, 10_000] if quick else [n for n in sizes if n >= 1000]):
            if over(f"callable n={n}"):
                continue
            callable_rows.append(run_callable(n, quick, log))
        loads.append(("callable, after", loadavg()))

    sweep = []
    grain = []
    if "threads" in parts:
        loads.append(("threads, before", loadavg()))
        grid = [1000, 10_000] if quick else [1000, 3000, 10_000, 30_000, 100_000, 300_000,
                                             1_000_000]
        for n in grid:
            if over(f"threads n={n}"):
                continue
            sweep.append(run_threads(n, threads_list, quick, log))
        if sweep:
            grain = grain_analysis(sweep, threads_list, cpus)
        loads.append(("threads, after", loadavg()))

    busy = []
    # quick (CI): one busy process, two processes in all
    busy_count = 1 if quick else max(1, cpus - 2)
    if "busy" in parts and not over("busy machine"):
        with busy_cores(busy_count):
            loads.append((f"busy ({busy_count} spinning processes), start", loadavg()))
            for n in ([1000] if quick else [1000, 100_000]):
                if over(f"busy n={n}"):
                    continue
                # fewer teams: a wide team on busy cores is very slow
                row = run_threads(n, [t for t in threads_list if t in (1, 2, 4, 8, 16)], quick,
                                  log, label=" (busy)")
                row["busy_processes"] = busy_count
                busy.append(row)
            loads.append(("busy, end", loadavg()))

    env["loadavg_after"] = loadavg()
    env["seconds"] = round(pc() - t_start, 1)
    tg = targets(native, callable_rows, busy)

    # ---- write
    md = ["# kelvarin against SciPy and PETSc: linear systems", "",
          f"Mode: {env['mode']}; {env['seconds']:.0f} s. Figures are medians over interleaved "
          "rounds; ratios are medians of per-round ratios (< 1: kelvarin is faster).", "",
          "## Environment", ""]
    for k in ("python", "numpy", "scipy", "petsc", "kelvarin", "git", "thread_pools", "env", "cpu",
              "cpu_count", "affinity", "loadavg_before", "loadavg_after"):
        md.append(f"- {k}: {env[k]}")
    md += ["", "Load average (1, 5, 15 min) around each part:", ""]
    md += [f"- {what}: {val}" for what, val in loads]
    t_cols = [("t_kelvarin_ms", "kelvarin ms"), ("t_kelvarin_1t_ms", "kelvarin 1t ms"),
              ("t_scipy_ms", "SciPy ms"), ("t_scipy_1t_ms", "SciPy 1t ms"),
              ("t_petsc_ms", "PETSc ms")]
    r_cols = [("res_kelvarin", "res kelvarin", ".2e"), ("res_kelvarin_1t", "res kelvarin 1t", ".2e"),
              ("res_scipy", "res SciPy", ".2e"), ("res_scipy_1t", "res SciPy 1t", ".2e"),
              ("res_petsc", "res PETSc", ".2e")]
    md += ["", "## Native CSR operator, no preconditioner, rtol 1e-8", "",
           f"gmres: restart {RESTART} in every library (PETSc: KSPGMRES, modified Gram–Schmidt, "
           f"PCNONE, AIJ matrix and KSP made once). lgmres: inner_m {INNER_M}, outer_k {OUTER_K}. "
           "1t: kelvarin.solve(threads=1); SciPy with its BLAS limited to one thread. "
           "res = ‖b − A·x‖/‖b‖ recomputed here. A capped row ran every library for the same "
           "number of cycles (rtol 0); its times are for that work, compared only when the "
           "residuals agree within 20% (same accuracy). team: kelvarin's default team.", "",
           md_table(native, [("problem", "problem"), ("method", "method"), ("n", "n"),
                             ("capped", "capped"), ("cycles_cap", "cycles cap"),
                             ("steps", "steps"), ("team_default", "team")] + t_cols
                    + [("kelvarin_over_scipy", "kel/SciPy"),
                       ("kelvarin1t_over_scipy1t", "kel 1t/SciPy 1t"),
                       ("kelvarin1t_over_petsc", "kel 1t/PETSc"),
                       ("same_accuracy", "same accuracy")] + r_cols
                    + [("rounds", "rounds"), ("note", "note")])]
    o_cols = [("ovh_kelvarin_1t_us", "kelvarin 1t µs"), ("ovh_kelvarin_us", "kelvarin µs"),
              ("ovh_scipy_1t_us", "SciPy 1t µs"), ("ovh_scipy_us", "SciPy µs"),
              ("ovh_petsc_us", "PETSc µs")]
    md += ["", "## Python callable operator: overhead per Arnoldi step", "",
           "The same callable v -> A @ v (SciPy CSR, 2-D Poisson) for all; fixed work with rtol 0. "
           "Overhead = (wall − time inside the callable) / Arnoldi steps.", "",
           md_table(callable_rows, [("n", "n"), ("steps", "steps"),
                                    ("team_default", "team")] + o_cols
                    + [("kelvarin1t_over_scipy1t", "kel 1t/SciPy 1t"),
                       ("kelvarin_over_scipy", "kel/SciPy"),
                       ("kelvarin1t_over_petsc", "kel 1t/PETSc"),
                       ("kelvarin_over_petsc", "kel/PETSc"),
                       ("inside_kelvarin_1t_ms", "in callable kel ms"),
                       ("inside_scipy_1t_ms", "in callable SciPy ms"),
                       ("calls_kelvarin_1t", "calls kel"), ("calls_scipy_1t", "calls SciPy"),
                       ("calls_petsc", "calls PETSc"), ("rounds", "rounds")])]
    th_cols = ([("n", "n"), ("steps", "steps"), ("team_default", "default team"),
                ("default_step_us", "default µs/step")]
               + [(f"t{t}_step_us", f"{t} thr µs/step") for t in threads_list]
               + [("scipy_step_us", "SciPy µs/step"), ("best", "best"),
                  ("default_over_best", "default/best"), ("load_before", "load before"),
                  ("load_after", "load after")])
    md += ["", "## Threads: native CSR GMRES(20), fixed work, per-step time", "",
           "2-D Poisson, rtol 0; explicit teams through kelvarin.solve(threads=t), the default "
           "through kelvarin.gmres.", "", md_table(sweep, th_cols)]
    if grain:
        md += ["", "### Team-sizing grain (work_per_thread)", "",
               "For each grain g, the team the rule max(1, n/g) picks (vector kernels; capped at "
               f"{cpus}; rounded down to the nearest measured team) at every n above, and the "
               "measured time at that team against the best measured team. The CSR product sizes "
               "its team from about 12n doubles, so under the default it runs wider than this "
               "(compare the default column with the explicit teams); with explicit teams both "
               "use the same count, which is what the table measures.", "",
               md_table(grain, [("log2", "log2 g"), ("grain", "g"),
                                ("worst_over_best", "worst/best"),
                                ("geomean_over_best", "geomean/best"),
                                ("teams", "n:team picked")])]
    if busy:
        md += ["", f"## Busy machine: {busy_count} spinning processes beside", "",
               md_table(busy, [("busy_processes", "busy")] + th_cols)]
    md += ["", "## Targets", "",
           md_table(tg, [("target", "target"), ("n", "n"), ("value", "value"), ("limit", "limit"),
                         ("met", "met"), ("note", "note")])]
    if skipped:
        md += ["", "## Skipped (quick mode's time limit)", ""] + [f"- {w}" for w in skipped]
    text = "\n".join(md) + "\n"
    made = plots(args.out, native, callable_rows, sweep, threads_list)
    if made:
        text += "\n" + "\n".join(f"![{os.path.basename(p)}]({os.path.basename(p)})"
                                 for p in made) + "\n"
    with open(os.path.join(args.out, "linear.md"), "w") as f:
        f.write(text)
    for name, rows in (("native", native), ("callable", callable_rows), ("threads", sweep),
                       ("grain", grain), ("busy", busy), ("targets", tg)):
        write_csv(os.path.join(args.out, f"linear_{name}.csv"), rows)
    with open(os.path.join(args.out, "linear.json"), "w") as f:
        json.dump({"environment": env, "loads": loads, "native": native,
                   "callable": callable_rows, "threads": sweep, "grain": grain, "busy": busy,
                   "targets": tg}, f, indent=1, default=str)
    print(text)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    finally:
        _stop_busy()
