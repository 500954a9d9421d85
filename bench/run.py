"""_kelvarin against SciPy, side by side in one process.

    python bench/run.py            # n = 10 .. 1e5, all modes, thread sweeps
    python bench/run.py --full     # adds n = 1e6 and larger Newton problems
    python bench/run.py --quick    # smoke test, well under a minute

Every comparison hands the same Python callable to both libraries (SciPy gets
it wrapped in a LinearOperator, as a user would), runs ours and SciPy's
alternately on every repetition (the order flips each time), and reports the
median of the per-pair ratios ours / SciPy. Time inside the callables is
measured by a wrapper around them, so the solver overhead per Arnoldi step is
(wall time - time inside the callables) / steps. A floor model, calibrated in
the same run from micro-measurements (bench/floor.c), gives a lower bound of
the time for the same work: each kernel in the fastest form measured (serial
or parallel, a blocked eight-lane dot) and nothing the step can do without;
figures are also reported as ratios to it.

The converge-to-tolerance rows compare runs of the same accuracy: SciPy stops
on ‖b − A·x‖ ≤ rtol·‖b‖, _kelvarin on ‖M⁻¹(b − A·x)‖ < tol·‖b‖, which differ
with a preconditioner; there our tolerance is tightened until the recomputed
true residual meets 1e-8 as SciPy's does, and a row whose true residuals
differ in kind is left out of the targets.

Results go to bench/results/ (results.md, results.json, one CSV per table,
PNG plots when matplotlib is installed) and the Markdown is printed. Nothing
is asserted: machines are shared and noisy.
"""

import argparse
import contextlib
import csv
import ctypes
import gc
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import sysconfig
import time
import warnings

import numpy as np
import scipy
import scipy.optimize
import scipy.sparse.linalg as sla

import _kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lgmres_demo  # noqa: E402
import problems  # noqa: E402
from report import loadavg, md_table, save_figure  # noqa: E402

pc = time.perf_counter

# ---------------------------------------------------------------------------
# environment


def loaded_blas():
    libs = set()
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                name = os.path.basename(line.split()[-1]) if "/" in line else ""
                if any(k in name.lower() for k in ("blas", "mkl", "lapack", "gomp", "omp")):
                    libs.add(name)
    except OSError:
        pass
    return sorted(libs)


def numpy_blas():
    try:
        cfg = np.show_config(mode="dicts")
        blas = cfg["Build Dependencies"]["blas"]
        return f"{blas.get('name')} {blas.get('version', '')}".strip()
    except Exception:  # noqa: BLE001 - only informative
        return "unknown"


def environment(floor_mod):
    env = {k: v for k, v in os.environ.items()
           if k.startswith(("OMP_", "OPENBLAS_", "GOMP_", "MKL_", "MALLOC_", "KMP_"))}
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "numpy_blas": numpy_blas(),
        "loaded_libraries": loaded_blas(),
        "kelvarin_module": os.path.abspath(_kelvarin.__file__),
        "omp_threads": floor_mod.region_ns(10)[1] if floor_mod else None,
        "cpu": cpu,
        "cpu_count": os.cpu_count(),
        "affinity": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "env": env,
        "loadavg_before": loadavg(),
    }


# ---------------------------------------------------------------------------
# the floor helper


def build_floor():
    """Compiles bench/floor.c into a module next to the results, or None."""
    out_dir = os.path.join(HERE, "results", "_floor")
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "_kfloor" + sysconfig.get_config_var("EXT_SUFFIX"))
    src = os.path.join(HERE, "floor.c")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(src):
        cc = os.environ.get("CC", "cc")
        cmd = [cc, "-O3", "-fopenmp", "-fno-fast-math", "-ffp-contract=off", "-fPIC", "-shared",
               "-I" + sysconfig.get_paths()["include"], "-I" + np.get_include(), src, "-o", target]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print("floor helper not built, floor model skipped:\n" + r.stderr, file=sys.stderr)
            return None
    sys.path.insert(0, out_dir)
    import _kfloor
    return _kfloor


# ---------------------------------------------------------------------------
# callables with counters


def timed(fn):
    """fn wrapped: counts calls and the seconds spent inside fn."""
    state = [0, 0.0]

    def wrapper(v):
        t0 = pc()
        r = fn(v)
        state[1] += pc() - t0
        state[0] += 1
        return r

    wrapper.state = state
    return wrapper


def timed_newton(fn):
    """F wrapped for Newton: calls, complex calls, seconds inside F."""
    state = [0, 0.0, 0]

    def wrapper(v):
        t0 = pc()
        r = fn(v)
        state[1] += pc() - t0
        state[0] += 1
        if v.dtype.kind == "c":
            state[2] += 1
        return r

    wrapper.state = state
    return wrapper


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peak_rss_delta(run):
    """Peak resident memory (bytes) above the level before run(), from the
    kernel's high-water mark, reset first; None where that is not possible."""
    gc.collect()
    # Memory freed by earlier runs but still mapped would be reused without
    # raising the resident size: hand it back to the system first.
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None).malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open("/proc/self/status") as f:
            status = f.read()
    except OSError:
        return None

    def field(text, name):
        for line in text.splitlines():
            if line.startswith(name):
                return int(line.split()[1]) * 1024
        return None

    base = field(status, "VmRSS:")
    run()
    with open("/proc/self/status") as f:
        peak = field(f.read(), "VmHWM:")
    return None if base is None or peak is None else peak - base


# ---------------------------------------------------------------------------
# one solve of each library; each returns a dict of measurements


def solve_ours_linear(prob, *, restart, max_iter, tol, lgmres=False):
    A = timed(prob.matvec)
    M = timed(prob.precon) if prob.precon else None
    x0 = np.zeros(prob.n, dtype=prob.dtype)
    cplx = prob.dtype.kind == "c"
    f0 = minor_faults()
    t0 = pc()
    if lgmres:
        fn = _kelvarin.lgmres_z if cplx else _kelvarin.lgmres
        x, conv, it, res = fn(A, x0, prob.b, inner=restart, k_aug=2, max_iter=max_iter, tol=tol,
                              precon=M)
    else:
        fn = _kelvarin.gmres_z if cplx else _kelvarin.gmres
        x, conv, it, res = fn(A, x0, prob.b, restart=restart, max_iter=max_iter, tol=tol,
                              precon=M)
    wall = pc() - t0
    faults = minor_faults() - f0
    inside = A.state[1] + (M.state[1] if M else 0.0)
    calls = A.state[0] + (M.state[0] if M else 0)
    return {"wall": wall, "inside": inside, "steps": it, "matvec": A.state[0],
            "precon": M.state[0] if M else 0, "converged": bool(conv), "faults": faults,
            "calls": calls, "x": x}


def solve_scipy_linear(prob, *, restart, cycles, tol, lgmres=False, count_steps=False):
    A = timed(prob.matvec)
    M = timed(prob.precon) if prob.precon else None
    x0 = np.zeros(prob.n, dtype=prob.dtype)
    steps = [0]

    def cb(_):
        steps[0] += 1

    f0 = minor_faults()
    t0 = pc()
    Aop = sla.LinearOperator((prob.n, prob.n), matvec=A, dtype=prob.dtype)
    Mop = sla.LinearOperator((prob.n, prob.n), matvec=M, dtype=prob.dtype) if M else None
    if lgmres:
        x, info = sla.lgmres(Aop, prob.b, x0=x0, rtol=tol, atol=0.0, inner_m=restart, outer_k=2,
                             maxiter=cycles, M=Mop)
    elif count_steps:
        x, info = sla.gmres(Aop, prob.b, x0=x0, rtol=tol, atol=0.0, restart=restart,
                            maxiter=cycles, M=Mop, callback=cb, callback_type="pr_norm")
    else:
        x, info = sla.gmres(Aop, prob.b, x0=x0, rtol=tol, atol=0.0, restart=restart,
                            maxiter=cycles, M=Mop)
    wall = pc() - t0
    faults = minor_faults() - f0
    inside = A.state[1] + (M.state[1] if M else 0.0)
    calls = A.state[0] + (M.state[0] if M else 0)
    return {"wall": wall, "inside": inside, "steps": steps[0] if count_steps else None,
            "matvec": A.state[0], "precon": M.state[0] if M else 0, "converged": info == 0,
            "faults": faults, "calls": calls, "x": x}


def paired(run_ours, run_scipy, budget, min_reps=None, max_reps=60):
    """Warm-up, then repetitions of (ours, SciPy) pairs, alternating which
    goes first; returns the two lists of measurement dicts."""
    w_o = run_ours()
    w_s = run_scipy()
    per_pair = max(w_o["wall"] + w_s["wall"], 1e-6)
    if min_reps is None:
        min_reps = MIN_PAIRS
    reps = int(min(max_reps, max(min_reps, budget / per_pair)))
    ours, theirs = [], []
    for i in range(reps):
        if i % 2 == 0:
            ours.append(run_ours())
            theirs.append(run_scipy())
        else:
            theirs.append(run_scipy())
            ours.append(run_ours())
    return ours, theirs


def med(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return statistics.median(values) if values else float("nan")


def overhead(r, steps):
    return (r["wall"] - r["inside"]) / steps


# ---------------------------------------------------------------------------
# floor model


def measure(call, target):
    """call(reps) -> ns per repetition, with reps grown until one measurement
    takes about `target` seconds (the first, short call is a warm-up)."""
    reps = 1
    while True:
        t0 = pc()
        value = call(reps)
        dt = pc() - t0
        if dt >= target or reps >= 1 << 20:
            return value
        reps = int(min(1 << 20, max(2 * reps, reps * target / max(dt, 1e-9))))


class Floor:
    """Micro-measured costs at one n and dtype, and the floor of a GMRES solve:
    every kernel in the fastest form measured here (serial or one parallel
    region; the dot also as fixed blocks with eight accumulators), the
    callable's round trip with one refilled argument array if that is
    cheaper than a fresh one, and no work the step can do without."""

    def __init__(self, fm, n, cplx, cols, quick):
        self.n = n
        self.cplx = cplx
        elem = n * (2 if cplx else 1)
        target = 0.004 if quick else 0.04

        def best(fn, count):
            """(the least time over serial and parallel, and which it was)"""
            par = measure(lambda r: fn(n, count, r, cplx, True), target) * 1e-9
            ser = measure(lambda r: fn(n, count, r, cplx, False), target) * 1e-9
            return (par, "parallel") if par <= ser else (ser, "serial")

        self.region = measure(lambda r: fm.region_ns(r)[0], target) * 1e-9
        # the dot the _kelvarin kernels use (one running sum), for reference
        self.serial_dot = measure(lambda r: fm.dot_ns(n, cols, r, cplx), target) * 1e-9
        self.dot, self.dot_kind = best(fm.dot8_ns, cols)
        if self.serial_dot < self.dot:
            self.dot, self.dot_kind = self.serial_dot, "serial, one sum"
        self.axpy, self.axpy_kind = best(fm.axpy_ns, cols)
        self.norm, _ = best(fm.norm_ns, cols)
        self.scaled_copy, _ = best(fm.scaled_copy_ns, cols)
        self.copy = measure(lambda r: fm.copy_ns(n, cols, r, cplx), target) * 1e-9
        self.update, _ = best(fm.update_ns, cols - 1)

        def roundtrip(reuse):
            def run(reps):
                ident = timed(lambda v: v)
                total = fm.roundtrip_ns(ident, n, reps, cplx, reuse) * reps
                return (total - ident.state[1] * 1e9) / reps
            return run

        self.roundtrip_fresh = measure(roundtrip(False), target) * 1e-9
        self.roundtrip = min(self.roundtrip_fresh, measure(roundtrip(True), target) * 1e-9)
        bytes_axpy = 3 * 8 * elem
        self.axpy_gbs = bytes_axpy / self.axpy / 1e9 if self.axpy > 0 else float("nan")

    def gmres_solve(self, steps, restart, precon):
        """Least time of a GMRES(restart) solve of `steps` steps from x0 = 0,
        outside the callables. Without a preconditioner M⁻¹ costs nothing:
        the operator writes straight into the new vector."""
        m_cost = self.roundtrip if precon else 0.0
        t = 0.0
        for s in range(steps):
            j = s % restart
            # w = M⁻¹A·v_j, modified Gram–Schmidt against j + 1 vectors,
            # ‖w‖, v_{j+1} = w/‖w‖ in one pass
            t += self.roundtrip + m_cost
            t += (j + 1) * (self.dot + self.axpy) + self.norm + self.scaled_copy
        cycles = math.ceil(steps / restart)
        # r = b − A·x (the difference costs an axpy), M⁻¹r, its norm
        residual = self.roundtrip + self.axpy + m_cost + self.norm
        # per cycle: x += V·y, the new residual, v_0 = z/‖z‖; the first
        # cycle's residual is b itself (x0 = 0)
        t += cycles * (self.update + residual + self.scaled_copy) - residual
        t += self.norm  # ‖b‖ (and ‖r0‖ = ‖b‖)
        if precon:
            t += m_cost + self.norm  # M⁻¹b for the first basis vector
        return t

    def row(self):
        return {"n": self.n, "dtype": "complex128" if self.cplx else "float64",
                "region_us": self.region * 1e6,
                "serial_dot_ns_per_elem": self.serial_dot / self.n * 1e9,
                "dot_ns_per_elem": self.dot / self.n * 1e9, "dot_kind": self.dot_kind,
                "axpy_us": self.axpy * 1e6, "axpy_kind": self.axpy_kind,
                "axpy_GBs": self.axpy_gbs, "norm_us": self.norm * 1e6,
                "scaled_copy_us": self.scaled_copy * 1e6, "copy_us": self.copy * 1e6,
                "update_us": self.update * 1e6, "roundtrip_us": self.roundtrip * 1e6,
                "roundtrip_fresh_us": self.roundtrip_fresh * 1e6}


# ---------------------------------------------------------------------------
# modes

MIN_PAIRS = 3
# the diagonal operator of the converge-to-tolerance runs: d in [1, 100]
CONVERGE_KW = {"diagonal": {"top": 100.0}}
FIXED_STEPS = 200
RESTART = 20


def fixed_restart(n):
    # A Krylov space of an n-dimensional problem has at most n dimensions; for
    # tiny n the cycle is shortened so that 200 steps stay possible in both.
    return min(RESTART, max(1, n // 2))


def run_fixed(prob, floor, budget):
    restart = fixed_restart(prob.n)
    cycles = FIXED_STEPS // restart
    steps = cycles * restart
    # the step count of SciPy, verified once with a per-step callback
    check = solve_scipy_linear(prob, restart=restart, cycles=cycles, tol=0.0, count_steps=True)
    ours, theirs = paired(
        lambda: solve_ours_linear(prob, restart=restart, max_iter=steps, tol=0.0),
        lambda: solve_scipy_linear(prob, restart=restart, cycles=cycles, tol=0.0),
        budget)
    o_steps = ours[0]["steps"]
    s_steps = check["steps"]
    ovh_ratio = med([overhead(a, o_steps) / overhead(b, s_steps) for a, b in zip(ours, theirs)])
    wall_ratio = med([a["wall"] / b["wall"] for a, b in zip(ours, theirs)])
    o_ovh = med([overhead(a, o_steps) for a in ours])
    s_ovh = med([overhead(b, s_steps) for b in theirs])
    fl = floor.gmres_solve(o_steps, restart, prob.precon is not None) / o_steps if floor else None
    mem_o = peak_rss_delta(lambda: solve_ours_linear(prob, restart=restart, max_iter=steps,
                                                     tol=0.0))
    mem_s = peak_rss_delta(lambda: solve_scipy_linear(prob, restart=restart, cycles=cycles,
                                                      tol=0.0))
    return {
        "problem": prob.name, "n": prob.n, "dtype": str(prob.dtype), "restart": restart,
        "pairs": len(ours), "steps_ours": o_steps, "steps_scipy": s_steps,
        "same_work": o_steps == s_steps == steps,
        "calls_ours": ours[0]["calls"], "calls_scipy": theirs[0]["calls"],
        "ovh_step_ours_us": o_ovh * 1e6, "ovh_step_scipy_us": s_ovh * 1e6,
        "ovh_ratio": ovh_ratio, "wall_ratio": wall_ratio,
        "wall_ours_ms": med([a["wall"] for a in ours]) * 1e3,
        "wall_scipy_ms": med([b["wall"] for b in theirs]) * 1e3,
        "inside_ours_ms": med([a["inside"] for a in ours]) * 1e3,
        "inside_scipy_ms": med([b["inside"] for b in theirs]) * 1e3,
        "floor_step_us": fl * 1e6 if fl else None,
        "ours_over_floor": o_ovh / fl if fl else None,
        "scipy_over_floor": s_ovh / fl if fl else None,
        "faults_per_call_ours": med([a["faults"] / a["calls"] for a in ours]),
        "faults_per_call_scipy": med([b["faults"] / b["calls"] for b in theirs]),
        "peak_mb_ours": mem_o / 2**20 if mem_o is not None else None,
        "peak_mb_scipy": mem_s / 2**20 if mem_s is not None else None,
    }


TARGET = 1e-8  # ‖b − A·x‖/‖b‖ of the converge-to-tolerance runs, both libraries


def matched_tol(prob, restart, max_steps, lgmres):
    """Our tol for a true residual ‖b − A·x‖/‖b‖ ≤ TARGET. _kelvarin tests
    ‖M⁻¹r‖/‖b‖, SciPy ‖r‖/‖b‖: without a preconditioner they are the same
    test; with one, ours is tightened by decades until the recomputed true
    residual meets TARGET, then loosened back by bisection (in log scale) as
    far as it still does, so that neither side does more work than the
    accuracy asks. Returns (tol, met)."""
    def meets(tol):
        r = solve_ours_linear(prob, restart=restart, max_iter=max_steps, tol=tol, lgmres=lgmres)
        return r["converged"] and prob.residual(r["x"]) <= TARGET

    if prob.precon is None:
        return TARGET, True
    if meets(TARGET):
        return TARGET, True
    hi = TARGET  # misses
    lo = None
    tol = TARGET
    for _ in range(10):
        tol /= 10
        if meets(tol):
            lo = tol
            break
        hi = tol
    if lo is None:
        return tol, False
    for _ in range(4):
        mid = math.sqrt(lo * hi)
        if meets(mid):
            lo = mid
        else:
            hi = mid
    return lo, True


def run_converge(prob, budget, max_steps, lgmres=False, floor=None):
    inner = RESTART
    if lgmres:
        cycles = max(1, max_steps // (inner + 2))
    else:
        cycles = max(1, max_steps // inner)
    tol, _ = matched_tol(prob, inner, max_steps, lgmres)
    run_o = lambda: solve_ours_linear(prob, restart=inner, max_iter=max_steps, tol=tol,  # noqa: E731
                                      lgmres=lgmres)
    run_s = lambda: solve_scipy_linear(prob, restart=inner, cycles=cycles, tol=TARGET,  # noqa: E731
                                       lgmres=lgmres)
    ours, theirs = paired(run_o, run_s, budget)
    s_steps = None
    if not lgmres:
        s_steps = solve_scipy_linear(prob, restart=inner, cycles=cycles, tol=TARGET,
                                     count_steps=True)["steps"]
    o, s = ours[0], theirs[0]
    res_o, res_s = prob.residual(o["x"]), prob.residual(s["x"])
    row = {
        "solver": "lgmres" if lgmres else "gmres", "problem": prob.name, "n": prob.n,
        "pairs": len(ours), "tol_ours": tol,
        "converged_ours": o["converged"], "converged_scipy": s["converged"],
        "steps_ours": o["steps"], "steps_scipy": s_steps,
        "matvec_ours": o["matvec"], "matvec_scipy": s["matvec"],
        "precon_ours": o["precon"], "precon_scipy": s["precon"],
        "residual_ours": res_o, "residual_scipy": res_s,
        # both reached the target, or neither did (a stalled pair is not
        # compared either: their residuals are not the same accuracy)
        "same_accuracy": bool(o["converged"] and s["converged"]
                              and res_o <= TARGET and res_s <= TARGET),
        "time_ours_ms": med([a["wall"] for a in ours]) * 1e3,
        "time_scipy_ms": med([b["wall"] for b in theirs]) * 1e3,
        "time_ratio": med([a["wall"] / b["wall"] for a, b in zip(ours, theirs)]),
    }
    if floor is not None and not lgmres:
        # the solver's floor plus the time the callables themselves take
        fl = floor.gmres_solve(o["steps"], inner, prob.precon is not None)
        row["floor_ms"] = (fl + med([a["inside"] for a in ours])) * 1e3
        row["ours_over_floor"] = row["time_ours_ms"] / row["floor_ms"]
    return row


def newton_ours(nl, tol, use_lgmres, max_newton=50, history=False):
    F = timed_newton(nl.F)
    hist = []
    if history:
        def G(v):
            r = F(v)
            if v.dtype.kind != "c":
                hist.append((F.state[0], float(np.linalg.norm(r))))
            return r
    else:
        G = F
    t0 = pc()
    x, conv, k, inner, res = _kelvarin.kelvarin(G, nl.x0, max_newton=max_newton, tol=tol,
                                               use_lgmres=use_lgmres)
    wall = pc() - t0
    return {"wall": wall, "inside": F.state[1], "calls": F.state[0], "complex_calls": F.state[2],
            "newton": k, "inner": inner, "converged": bool(conv),
            "fnorm": float(np.linalg.norm(nl.F(x))), "history": hist}


def newton_scipy(nl, tol, method, maxiter=50, history=False):
    F = timed_newton(nl.F)
    hist = []
    its = [0]

    def cb(x, f):
        its[0] += 1
        if history:
            hist.append((F.state[0], float(np.linalg.norm(f))))

    t0 = pc()
    conv = True
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            x = scipy.optimize.newton_krylov(F, nl.x0, f_tol=tol, tol_norm=np.linalg.norm,
                                             method=method, maxiter=maxiter, callback=cb)
    except scipy.optimize.NoConvergence as e:
        conv = False
        x = np.asarray(e.args[0])
    except (ValueError, np.linalg.LinAlgError, FloatingPointError):
        conv = False
        x = None
    wall = pc() - t0
    fnorm = float(np.linalg.norm(nl.F(x))) if x is not None else float("nan")
    if x is not None and not np.isfinite(fnorm):
        conv = False
    return {"wall": wall, "inside": F.state[1], "calls": F.state[0], "complex_calls": 0,
            "newton": its[0], "inner": None, "converged": conv and fnorm <= tol,
            "fnorm": fnorm, "history": hist}


def run_newton(nl, budget, use_lgmres):
    f0 = float(np.linalg.norm(nl.F(nl.x0)))
    tol = 1e-8 * f0
    method = "lgmres" if use_lgmres else "gmres"
    ours, theirs = paired(lambda: newton_ours(nl, tol, use_lgmres),
                          lambda: newton_scipy(nl, tol, method), budget, max_reps=20)
    o, s = ours[0], theirs[0]
    # the smallest ‖F‖ each can reach: an unreachable target, a fixed step budget
    lo = newton_ours(nl, 0.0, use_lgmres, max_newton=12, history=True)
    ls = newton_scipy(nl, 0.0, method, maxiter=30, history=True)
    return {
        "problem": nl.name, "n": nl.n, "inner": method, "pairs": len(ours),
        "target": tol,
        "converged_ours": o["converged"], "converged_scipy": s["converged"],
        "newton_ours": o["newton"], "newton_scipy": s["newton"],
        "inner_steps_ours": o["inner"],
        "F_real_ours": o["calls"] - o["complex_calls"], "F_complex_ours": o["complex_calls"],
        "F_calls_scipy": s["calls"],
        "inside_F_ours_ms": med([a["inside"] for a in ours]) * 1e3,
        "inside_F_scipy_ms": med([b["inside"] for b in theirs]) * 1e3,
        "fnorm_ours": o["fnorm"], "fnorm_scipy": s["fnorm"],
        "time_ours_ms": med([a["wall"] for a in ours]) * 1e3,
        "time_scipy_ms": med([b["wall"] for b in theirs]) * 1e3,
        "time_ratio": med([a["wall"] / b["wall"] for a, b in zip(ours, theirs)]),
        "min_fnorm_ours": min([h[1] for h in lo["history"]], default=float("nan")),
        "min_fnorm_scipy": min([h[1] for h in ls["history"]] + [f0], default=float("nan")),
        "history_ours": lo["history"], "history_scipy": [(0, f0)] + ls["history"],
    }


# ---------------------------------------------------------------------------
# sweeps: subprocesses with other OpenMP settings


def worker(job):
    """Runs the sweep subset (fixed work) in this process; prints JSON."""
    fm = build_floor()
    out = {"omp_threads": fm.region_ns(10)[1] if fm else None, "loadavg": loadavg(), "rows": []}
    for name, n in job["cases"]:
        prob = problems.LINEAR[name](n)
        floor = Floor(fm, prob.n, prob.dtype.kind == "c", fixed_restart(prob.n) + 1,
                      job["quick"]) if fm else None
        row = run_fixed(prob, floor, job["budget"])
        row["region_us"] = floor.region * 1e6 if floor else None
        out["rows"].append(row)
    print(json.dumps(out))


def busy_process():
    return subprocess.Popen([sys.executable, "-c", "while True:\n    pass\n"])


def run_sweeps(cases, quick, budget):
    ncpu = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    threads = sorted({1, 2, ncpu}) if not quick else [1]
    policies = [None, "passive"] if not quick else [None]
    busies = [False, True] if not quick else [False]
    results = []
    job = json.dumps({"cases": cases, "quick": quick, "budget": budget})
    for t in threads:
        for pol in policies:
            for busy in busies:
                env = dict(os.environ)
                env["OMP_NUM_THREADS"] = str(t)
                env.pop("OMP_WAIT_POLICY", None)
                if pol:
                    env["OMP_WAIT_POLICY"] = pol
                helper = busy_process() if busy else None
                try:
                    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", job],
                                       env=env, capture_output=True, text=True, timeout=900)
                finally:
                    if helper is not None:
                        helper.kill()
                        helper.wait()
                if r.returncode != 0:
                    print(f"sweep threads={t} policy={pol} busy={busy} failed:\n{r.stderr}",
                          file=sys.stderr)
                    continue
                data = json.loads(r.stdout.strip().splitlines()[-1])
                for row in data["rows"]:
                    results.append({"threads": t, "wait_policy": pol or "unset",
                                    "busy_process": busy, "team": data["omp_threads"],
                                    "loadavg": data["loadavg"][0] if data["loadavg"] else None,
                                    **{k: row[k] for k in ("problem", "n", "ovh_step_ours_us",
                                                           "ovh_step_scipy_us", "ovh_ratio",
                                                           "wall_ratio", "floor_step_us",
                                                           "ours_over_floor", "region_us")}})
    return results


# ---------------------------------------------------------------------------
# output


def write_csv(path, rows):
    if not rows:
        return
    keys = [k for k in rows[0] if not k.startswith("history")]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow(r)


def targets(fixed, n10, lg):
    out = []

    def add(what, rows, limit, key="ovh_ratio"):
        for r in rows:
            v = r.get(key)
            out.append({"target": what, "problem": r["problem"], "n": r["n"], "value": v,
                        "limit": limit, "met": (v is not None and v <= limit)})

    for r in fixed:
        if not r["same_work"]:
            continue  # a breakdown ended one solve early: not the same work
        lim = 0.25 if r["n"] <= 1000 else 0.5 if r["n"] <= 10000 else 1.0 if r["n"] <= 100000 \
            else None
        if lim is not None:
            add("overhead/step vs SciPy gmres", [r], lim)
        add("overhead/step vs floor", [r], 1.5, key="ours_over_floor")
    add("whole n≈10 solve vs SciPy gmres", [r for r in n10 if r["same_accuracy"]], 0.5,
        key="time_ratio")
    add("lgmres time to 1e-8 vs SciPy lgmres",
        [r for r in lg if r["n"] <= 10000 and r["same_accuracy"]], 0.5,
        key="time_ratio")
    return out


def plots(out_dir, fixed, newton):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    names = sorted({r["problem"] for r in fixed})
    fig, axes = plt.subplots(1, len(names), figsize=(4 * len(names), 3.6), squeeze=False)
    for ax, name in zip(axes[0], names):
        rows = sorted([r for r in fixed if r["problem"] == name], key=lambda r: r["n"])
        n = [r["n"] for r in rows]
        ax.loglog(n, [r["ovh_step_ours_us"] for r in rows], "o-", label="kelvarin gmres")
        ax.loglog(n, [r["ovh_step_scipy_us"] for r in rows], "s-", label="SciPy gmres")
        if rows and rows[0].get("floor_step_us"):
            ax.loglog(n, [r["floor_step_us"] for r in rows], "k:", label="floor model")
        ax.set_title(name)
        ax.set_xlabel("n")
        ax.set_ylabel("overhead per Arnoldi step (µs)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend()
    made.append(save_figure(fig, os.path.join(out_dir, "overhead_per_step.png")))

    if newton:
        fig, axes = plt.subplots(1, len(newton), figsize=(4 * len(newton), 3.6), squeeze=False)
        for ax, r in zip(axes[0], newton):
            ho, hs = r["history_ours"], r["history_scipy"]
            # an exact zero is drawn at 1e-18, below any rounding-level norm
            ax.semilogy([h[0] for h in ho], [max(h[1], 1e-18) for h in ho], "o-",
                        label="kelvarin (complex step)")
            ax.semilogy([h[0] for h in hs], [max(h[1], 1e-18) for h in hs], "s-",
                        label="SciPy newton_krylov")
            ax.set_title(f"{r['problem']} n={r['n']} ({r['inner']})")
            ax.set_xlabel("F calls")
            ax.set_ylabel("‖F(x)‖₂")
            ax.grid(True, which="both", alpha=0.3)
        axes[0][0].legend()
        made.append(save_figure(fig, os.path.join(out_dir, "newton_fnorm.png")))
    return made


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--quick", action="store_true", help="smoke test, well under a minute")
    g.add_argument("--full", action="store_true", help="adds n = 1e6")
    ap.add_argument("--no-sweeps", action="store_true", help="skip the thread sweeps")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    quick, full = args.quick, args.full
    global MIN_PAIRS
    if quick:
        MIN_PAIRS = 2
    if quick:
        sizes = [10, 100, 1000]
        budget = 0.15
    else:
        sizes = [10, 100, 1000, 10000, 100000] + ([1000000] if full else [])
        budget = 1.0
    os.makedirs(args.out, exist_ok=True)
    t_start = pc()
    # The quick mode stops starting new measurements after this many seconds,
    # so that a smoke test on a busy machine stays short; skipped parts are
    # listed in the output.
    deadline = 40.0 if quick else float("inf")
    skipped = []

    def over(what):
        if pc() - t_start > deadline:
            skipped.append(what)
            return True
        return False

    fm = build_floor()
    env = environment(fm)

    def log(msg):
        print(f"[{pc() - t_start:6.1f}s] {msg}", file=sys.stderr, flush=True)

    # floor calibration, per size and dtype
    floors = {}
    floor_rows = []
    if fm:
        for n in sizes:
            for cplx in (False, True):
                fl = Floor(fm, n, cplx, RESTART + 1, quick)
                floors[(n, cplx)] = fl
                floor_rows.append(fl.row())
        log("floor calibrated")

    def floor_for(prob):
        if not fm:
            return None
        key = (prob.n, prob.dtype.kind == "c")
        if key not in floors:
            floors[key] = Floor(fm, prob.n, key[1], fixed_restart(prob.n) + 1, quick)
        return floors[key]

    # fixed work
    fixed = []
    names = list(problems.LINEAR)
    for name in names:
        for n in sizes:
            if quick and name not in ("diagonal", "poisson2d", "shifted_laplacian_z") and n > 100:
                continue
            if over(f"fixed work {name} n={n}"):
                continue
            prob = problems.LINEAR[name](n)
            fixed.append(run_fixed(prob, floor_for(prob), budget if n < 1e5 else budget * 3))
            log(f"fixed work {name} n={prob.n}")

    # converge to tolerance, GMRES and LGMRES, and the whole solve at n ≈ 10
    conv_sizes = [n for n in sizes if n <= (100 if quick else 10000)]
    converge, lg = [], []
    max_steps = 400 if quick else 2000
    for name in names:
        for n in conv_sizes:
            if over(f"converge {name} n={n}"):
                continue
            prob = problems.LINEAR[name](n, **CONVERGE_KW.get(name, {}))
            converge.append(run_converge(prob, budget, max_steps, floor=floor_for(prob)))
            lg.append(run_converge(prob, budget, max_steps, lgmres=True))
            log(f"converge {name} n={prob.n}")
    n10 = [r for r in converge if r["n"] <= 10]

    # Newton
    newton = []
    newton_sizes = {"bratu2d": [100] if quick else [100, 1024, 4096]
                    + ([10000] if full else []),
                    "chandrasekhar_h": [100] if quick else [100, 400, 1000]
                    + ([2000] if full else [])}
    for name, ns in newton_sizes.items():
        for n in ns:
            if over(f"newton {name} n={n}"):
                continue
            nl = problems.NONLINEAR[name](n)
            for use_lgmres in (False, True):
                newton.append(run_newton(nl, budget, use_lgmres))
            log(f"newton {name} n={nl.n}")

    # LGMRES against restarted GMRES on a strongly convective system
    demo = None
    if not over("lgmres demo"):
        demo = lgmres_demo.compare(N=24 if quick else 64)
        log("lgmres demo")

    # sweeps
    sweeps = []
    if not args.no_sweeps and not over("sweeps"):
        cases = [("diagonal", 100), ("diagonal", 10000)] if not quick else [("diagonal", 100)]
        if not quick:
            cases.append(("poisson2d", 1000))
        sweeps = run_sweeps(cases, quick, budget * 0.5)
        log("sweeps")

    env["loadavg_after"] = loadavg()
    env["seconds"] = pc() - t_start
    tg = targets(fixed, n10, [r for r in lg])

    # ---- write
    md = ["# _kelvarin against SciPy", "",
          f"Mode: {'quick' if quick else 'full' if full else 'default'}; "
          f"{env['seconds']:.0f} s. Ratios are medians of per-pair ratios ours / SciPy "
          "(< 1: ours is faster). Overhead per step = (wall - time inside the callables) / "
          "Arnoldi steps.", "",
          "## Environment", ""]
    for k in ("python", "numpy", "scipy", "numpy_blas", "loaded_libraries", "omp_threads", "cpu",
              "cpu_count", "affinity", "env", "loadavg_before", "loadavg_after",
              "kelvarin_module"):
        md.append(f"- {k}: {env[k]}")
    if floor_rows:
        md += ["", "## Floor model: micro-measurements", "",
               "Per call, the least of a serial loop and one parallel region at the team size in "
               "use (the kind that won is named for the dot and the axpy); the dot also as fixed "
               "blocks of 1024 elements with eight accumulators, and, for reference, the serial "
               "dot with one running sum that the _kelvarin kernels use. The round trip is one "
               "call of an identity callable, its argument refilled (or fresh, when that is "
               "cheaper), its result converted and copied back. The floor of a step charges "
               "one round trip (two with a preconditioner), j + 1 dots and axpys, a norm and "
               "one scaled copy, and no copy for a missing preconditioner.", "",
               md_table(floor_rows, [("n", "n"), ("dtype", "dtype"), ("region_us", "region µs"),
                                     ("serial_dot_ns_per_elem", "serial dot ns/elem"),
                                     ("dot_ns_per_elem", "floor dot ns/elem"),
                                     ("dot_kind", "dot kind"), ("axpy_us", "axpy µs"),
                                     ("axpy_kind", "axpy kind"),
                                     ("axpy_GBs", "axpy GB/s"), ("norm_us", "norm µs"),
                                     ("scaled_copy_us", "scaled copy µs"),
                                     ("update_us", "update(20) µs"),
                                     ("roundtrip_us", "round trip µs"),
                                     ("roundtrip_fresh_us", "fresh-array round trip µs")])]
    md += ["", f"## Fixed work: {FIXED_STEPS} Arnoldi steps, restart {RESTART} in both", "",
           "SciPy: gmres(rtol=0, atol=0, restart=20, maxiter=10 cycles), steps counted with a "
           "per-step callback in a separate run; ours: gmres(tol=0, restart=20, max_iter=200). "
           "For n < 40 the restart is n // 2 so that no Krylov space is exhausted; a row whose "
           "step counts differ (a breakdown ended a solve early) is not counted in the targets.",
           "",
           md_table(fixed, [("problem", "problem"), ("n", "n"), ("restart", "m"),
                            ("steps_ours", "steps ours"), ("steps_scipy", "steps SciPy"),
                            ("same_work", "same work"), ("calls_ours", "calls ours"), ("calls_scipy", "calls SciPy"),
                            ("ovh_step_ours_us", "ovh/step ours µs"),
                            ("ovh_step_scipy_us", "ovh/step SciPy µs"),
                            ("ovh_ratio", "ovh ratio"), ("floor_step_us", "floor µs"),
                            ("ours_over_floor", "ours/floor"),
                            ("scipy_over_floor", "SciPy/floor"), ("wall_ratio", "wall ratio"),
                            ("inside_ours_ms", "in callables ours ms"),
                            ("inside_scipy_ms", "in callables SciPy ms"),
                            ("faults_per_call_ours", "faults/call ours"),
                            ("faults_per_call_scipy", "faults/call SciPy"),
                            ("peak_mb_ours", "peak MB ours"), ("peak_mb_scipy", "peak MB SciPy"),
                            ("pairs", "pairs")])]
    conv_cols = [("problem", "problem"), ("n", "n"), ("tol_ours", "tol ours", ".2g"),
                 ("converged_ours", "conv ours"),
                 ("converged_scipy", "conv SciPy"), ("steps_ours", "steps ours"),
                 ("steps_scipy", "steps SciPy"), ("matvec_ours", "matvec ours"),
                 ("matvec_scipy", "matvec SciPy"), ("precon_ours", "precon ours"),
                 ("precon_scipy", "precon SciPy"), ("residual_ours", "‖b−Ax‖/‖b‖ ours", ".2e"),
                 ("residual_scipy", "‖b−Ax‖/‖b‖ SciPy", ".2e"),
                 ("same_accuracy", "same accuracy"), ("time_ours_ms", "ms ours"), ("time_scipy_ms", "ms SciPy"),
                 ("time_ratio", "time ratio"), ("pairs", "pairs")]
    md += ["", "## Converge to 1e-8: gmres(restart=20) against SciPy gmres", "",
           f"At most {max_steps} steps. Our test is ‖M⁻¹r‖/‖b‖ < tol, SciPy's ‖r‖ ≤ rtol·‖b‖ "
           "with rtol = 1e-8; with a preconditioner our tol is tightened until the recomputed "
           "‖b−Ax‖/‖b‖ meets 1e-8 too (tol ours). The residual columns are recomputed here; "
           "only rows of the same accuracy (both ≤ 1e-8) count in the targets. The n ≈ 10 "
           "rows are the fixed cost of a whole solve.", "", md_table(converge, conv_cols + [("ours_over_floor", "ours/floor")]),
           "", "## Converge to 1e-8: lgmres(inner=20, k_aug=2) against SciPy "
           "lgmres(inner_m=20, outer_k=2)", "", md_table(lg, conv_cols)]
    md += ["", "## Newton: kelvarin against scipy.optimize.newton_krylov", "",
           "Same ‖F‖₂ target (1e-8·‖F(x0)‖₂, newton_krylov with tol_norm=numpy.linalg.norm), "
           "defaults otherwise (ours: complex-step J·v, full steps; SciPy: finite-difference "
           "J·v, Armijo line search). Smallest ‖F‖: an unreachable target and 12 (ours) or 30 "
           "(SciPy) Newton steps.", "",
           md_table(newton, [("problem", "problem"), ("n", "n"), ("inner", "inner"),
                             ("converged_ours", "conv ours"), ("converged_scipy", "conv SciPy"),
                             ("newton_ours", "Newton ours"), ("newton_scipy", "Newton SciPy"),
                             ("F_real_ours", "F real ours"), ("F_complex_ours", "F complex ours"),
                             ("F_calls_scipy", "F calls SciPy"),
                             ("inside_F_ours_ms", "in F ours ms"),
                             ("inside_F_scipy_ms", "in F SciPy ms"),
                             ("fnorm_ours", "‖F‖ ours", ".2e"), ("fnorm_scipy", "‖F‖ SciPy", ".2e"),
                             ("time_ours_ms", "ms ours"), ("time_scipy_ms", "ms SciPy"),
                             ("time_ratio", "time ratio"),
                             ("min_fnorm_ours", "min ‖F‖ ours", ".2e"),
                             ("min_fnorm_scipy", "min ‖F‖ SciPy", ".2e")])]
    if demo:
        md += ["", "## LGMRES against restarted GMRES, strongly convective", "",
               lgmres_demo.markdown(demo)]
    if sweeps:
        md += ["", "## Sweeps: OpenMP threads, wait policy, one busy process beside", "",
               "Fixed work as above, each configuration in its own process.", "",
               md_table(sweeps, [("threads", "OMP_NUM_THREADS"), ("wait_policy", "OMP_WAIT_POLICY"),
                                 ("busy_process", "busy process"), ("team", "team"),
                                 ("problem", "problem"), ("n", "n"), ("region_us", "region µs"),
                                 ("ovh_step_ours_us", "ovh/step ours µs"),
                                 ("ovh_step_scipy_us", "ovh/step SciPy µs"),
                                 ("ovh_ratio", "ovh ratio"), ("ours_over_floor", "ours/floor"),
                                 ("loadavg", "load")])]
    md += ["", "## Targets", "",
           md_table(tg, [("target", "target"), ("problem", "problem"), ("n", "n"),
                         ("value", "value"), ("limit", "limit"), ("met", "met")])]
    if skipped:
        md += ["", "## Skipped (quick mode's time limit)", ""] + [f"- {w}" for w in skipped]
    text = "\n".join(md) + "\n"
    made = plots(args.out, fixed, [r for r in newton if r["inner"] == "gmres"])
    if made:
        text += "\n" + "\n".join(f"![{os.path.basename(p)}]({os.path.basename(p)})"
                                 for p in made) + "\n"
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    for name, rows in (("floor", floor_rows), ("fixed_work", fixed), ("converge_gmres", converge),
                       ("converge_lgmres", lg), ("newton", newton), ("sweeps", sweeps),
                       ("targets", tg), ("lgmres_demo", demo["rows"] if demo else [])):
        write_csv(os.path.join(args.out, name + ".csv"), rows)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"environment": env, "floor": floor_rows, "fixed_work": fixed,
                   "converge_gmres": converge, "converge_lgmres": lg, "newton": newton,
                   "lgmres_demo": demo, "sweeps": sweeps, "targets": tg}, f, indent=1,
                  default=str)
    print(text)


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        main()
