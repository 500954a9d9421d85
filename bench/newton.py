"""kelvarin.newton_krylov against scipy.optimize.newton_krylov, side by side
in one process.

    python bench/newton.py            # Bratu N = 64, 128, 256 and the rest
    python bench/newton.py --quick    # smaller grids, one repetition: under a minute
    python bench/newton.py --jacobian-only   # only the jac_sparsity rows below

Both solvers get the same F, with their defaults (LGMRES inner solves, outer
vectors kept between steps, Armijo line search). Three comparisons per
problem:

- default: both with their defaults (f_tol = 6e-6 in the max-norm);
- same final ‖F‖∞: ours with f_tol set to the ‖F‖∞ SciPy's default run
  ended at, so that ours ends at least as accurate, against that SciPy run;
- tight: both asked for ‖F‖₂ ≤ 1e-12 (tol_norm = 2-norm), at most
  `--tight-steps` Newton steps.

F evaluations are counted by a wrapper around F: one complex evaluation
counts as one. Times are medians over repetitions in which the two solvers
alternate, the order flipping each time. The cost of one real and one
complex evaluation of each F is measured too, since the complex step pays
complex arithmetic. Nothing is asserted: the targets are reported as met or
missed. Results go to bench/results/newton.{md,json} and newton.png (with
matplotlib).

The jac_sparsity rows (Bratu N = 64 ... 512, a convection–diffusion–reaction
problem and the offset Bratu): kelvarin with the coloured complex-step
Jacobian as preconditioner (matrix-free, and jacobian="assembled"; "auto",
and ILU(0) to match PETSc) against SciPy's newton_krylov (no preconditioner,
stopped at --scipy-cap seconds) and, where petsc4py imports, PETSc's SNES
with coloured finite differences (-snes_fd_color) and GMRES + ILU(0). All
run to the same ‖F‖₂ target, at one thread: run the script with
OMP_NUM_THREADS=1 (inner_threads=1 is passed to kelvarin).
"""

import argparse
import datetime
import json
import math
import os
import platform
import statistics
import sys
import time
import timeit

import numpy as np
import scipy
import scipy.optimize

import kelvarin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from bratu import bratu_residual  # noqa: E402
from report import fmt, loadavg, save_figure  # noqa: E402

pc = time.perf_counter
TIGHT = 1e-12


# ---------------------------------------------------------------------------
# problems: F written once for real and complex arguments


def bratu(N, lam=6.0, offset=0.0):
    F = bratu_residual(N, lam)
    if offset:
        def shifted(u):
            # adding and removing 1e6 rounds F to 1e6·eps ≈ 2e-10: finite
            # differences with σ ≈ 1e-8 lose six digits
            return (F(u) + offset) - offset
        return shifted
    return F


def chandrasekhar(n, c):
    """H − 1/(1 − (c/2n)·Σ μ_i H_j/(μ_i + μ_j)), midpoint rule. The dense
    kernel is applied to the real and imaginary parts apart: NumPy would
    otherwise copy the real matrix to complex on every call (15× the time)."""
    mu = (np.arange(1, n + 1) - 0.5) / n
    K = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])

    def F(h):
        if np.iscomplexobj(h):
            Kh = K @ h.real + 1j * (K @ h.imag)
        else:
            Kh = K @ h
        return h - 1.0 / (1.0 - Kh)

    return F


def convection_diffusion_reaction(N, eps=1.0, wind=(40.0, 20.0), sigma=10.0, f=100.0):
    """h²·(−ε·Δu + w·∇u + σ·u³ − f) on the unit square, u = 0 on the
    boundary, central differences."""
    h = 1.0 / (N + 1)
    wx, wy = wind

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        lap = 4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
        ux = (U[1:-1, 2:] - U[1:-1, :-2]) * (0.5 * h)
        uy = (U[2:, 1:-1] - U[:-2, 1:-1]) * (0.5 * h)
        return (eps * lap + wx * ux + wy * uy + h * h * (sigma * c**3 - f)).ravel()

    return F


def scipy_F1(x):
    # SciPy's F with float(x.T @ x) written as a product, which keeps Im
    d = np.diag([3, 2, 1.5, 1, 0.5])
    return -d @ x - 0.01 * (x @ x) * x


def scipy_F2(x):
    return x


def scipy_F3(x):
    A = np.array([[-2, 1, 0.], [1, -2, 1], [0, 1, -2]])
    return A @ x - np.array([1, 2, 3.])


def scipy_F4(x):
    A = 1e4
    return np.array([A * x[0] * x[1] - 1, np.exp(-x[0]) + np.exp(-x[1]) - (1 + 1 / A)])


def scipy_F5(x):
    P = 0.5 * x**2
    return np.hstack((P[1:] - P[0], x.sum() - 4))


def scipy_F6(x):
    x1, x2 = x
    J0 = np.array([[-4.256, 14.7], [0.8394989, 0.59964207]])
    v = np.array([(x1 + 3) * (x2**5 - 7) + 3 * 6, np.sin(x2 * np.exp(x1) - 1)])
    return -np.linalg.solve(J0, v)


def problems(quick):
    out = []
    for N in ([32, 64] if quick else [64, 128, 256]):
        out.append(("bratu", f"bratu N={N}", bratu(N), np.zeros(N * N), "λ = 6, h²-scaled"))
    for c in (0.9, 0.99, 0.9999):
        out.append(("h-equation", f"H-equation c={c}", chandrasekhar(1000, c), np.ones(1000),
                    "n = 1000"))
    N = 32 if quick else 64
    out.append(("cdr", f"conv-diff-reaction N={N}", convection_diffusion_reaction(N),
                np.zeros(N * N), "ε = 1, w = (40, 20), σu³, f = 100"))
    out.append(("badly scaled", f"bratu N={N} + 1e6 − 1e6", bratu(N, offset=1e6),
                np.zeros(N * N), "F + 1e6 − 1e6"))
    for name, F, x0 in (("F1", scipy_F1, [1, 1, 1, 1, 1]), ("F2", scipy_F2, [1, 2, 3, 4, 5, 6]),
                        ("F3", scipy_F3, [1, 2, 3]), ("F4 Powell", scipy_F4, [-1, -2]),
                        ("F5", scipy_F5, [2., 0, 2, 0]), ("F6", scipy_F6, [-0.5, 1.4])):
        out.append(("scipy", f"SciPy {name}", F, np.asarray(x0, dtype=float), "test_nonlin.py"))
    return [dict(zip(("group", "name", "F", "x0", "note"), p)) for p in out]


# ---------------------------------------------------------------------------
# running


class Counted:
    """F counted, and ‖F‖₂ recorded against the evaluations so far after
    every Newton step (both solvers call callback(x, f) then)."""

    def __init__(self, F):
        self.F = F
        self.calls = 0
        self.history = []

    def __call__(self, x):
        self.calls += 1
        return self.F(x)

    def callback(self, x, f):
        self.history.append((self.calls, float(np.linalg.norm(f))))


def run(solver, p, **kw):
    F = Counted(p["F"])
    F.history.append((1, float(np.linalg.norm(p["F"](p["x0"])))))
    t0 = pc()
    if solver == "scipy":
        try:
            x = scipy.optimize.newton_krylov(F, p["x0"].copy(), callback=F.callback, **kw)
            ok, why = True, "converged"
        except scipy.optimize.NoConvergence as e:
            x, ok, why = np.asarray(e.args[0]), False, "NoConvergence"
        except (ValueError, np.linalg.LinAlgError) as e:
            x, ok, why = p["x0"], False, f"{type(e).__name__}: {e}"[:60]
    else:
        r = kelvarin.root_krylov(F, p["x0"].copy(), callback=F.callback, **kw)
        x, ok, why = r.x, r.converged, r.reason
    elapsed = pc() - t0
    f = np.asarray(p["F"](x), dtype=float)  # recomputed, not the solver's word
    out = {"ok": ok, "why": why, "nfev": F.calls, "time": elapsed,
           "fmax": float(np.abs(f).max()), "f2": float(np.linalg.norm(f)),
           "steps": len(F.history) - 1, "history": F.history}
    if solver != "scipy":
        # every inner solve ends with one product for its true residual
        out["inner_solves"] = len(r.inner_iterations)
    return out


def paired(p, reps, scipy_kw, ours_kw):
    """Counts from the first pair, times the median over `reps` pairs whose
    order alternates."""
    times = {"scipy": [], "ours": []}
    first = {}
    for rep in range(reps):
        order = ("scipy", "ours") if rep % 2 == 0 else ("ours", "scipy")
        for who in order:
            out = run(who, p, **(scipy_kw if who == "scipy" else ours_kw))
            first.setdefault(who, out)
            times[who].append(out["time"])
    for who in first:
        first[who]["time"] = statistics.median(times[who])
    return first["scipy"], first["ours"]


def evaluation_cost(F, x0):
    """Seconds per real and per complex evaluation of F near x0."""
    x = np.asarray(x0, dtype=float) + 0.01
    z = x + 1e-20j * np.ones_like(x)
    real = min(timeit.repeat(lambda: F(x), number=20, repeat=3)) / 20
    cplx = min(timeit.repeat(lambda: F(z), number=20, repeat=3)) / 20
    return real, cplx


def measure(p, reps, tight_steps):
    row = {"group": p["group"], "problem": p["name"], "n": int(p["x0"].size), "note": p["note"]}
    row["t_real_us"], row["t_complex_us"] = (1e6 * t for t in evaluation_cost(p["F"], p["x0"]))
    sc, ours = paired(p, reps, {}, {})
    row["default"] = {"scipy": sc, "ours": ours}
    # ours asked for the accuracy SciPy's default run reached
    target = sc["fmax"] if sc["ok"] else None
    if target is not None and target > 0:
        _, same = paired(p, reps, {}, {"f_tol": target})
        same["time_scipy"] = sc["time"]
        row["same"] = {"target": target, "ours": same}
    two = {"tol_norm": np.linalg.norm, "f_tol": TIGHT, "maxiter": tight_steps}
    sc_t, ours_t = paired(p, max(1, reps // 2), two, two)
    row["tight"] = {"scipy": sc_t, "ours": ours_t}
    return row


# ---------------------------------------------------------------------------
# report


def table(rows, cols):
    lines = ["| " + " | ".join(c for c, _ in cols) + " |", "|" + "---|" * len(cols)]
    for r in rows:
        lines.append("| " + " | ".join(fmt(get(r), missing="—") for _, get in cols) + " |")
    return "\n".join(lines)


def ratio(a, b):
    return a / b if a is not None and b else None


def targets(rows):
    """Each target, per problem: met, missed, or not applicable (None)."""
    out = []
    for r in rows:
        d, t = r["default"], r["tight"]
        same = r.get("same")
        badly = r["group"] == "badly scaled"
        conv = d["ours"]["ok"] if (d["scipy"]["ok"] or badly) else None
        ev = ratio(same["ours"]["nfev"], d["scipy"]["nfev"]) if same else None
        tm = ratio(same["ours"]["time"], same["ours"]["time_scipy"]) if same else None
        if same and not same["ours"]["ok"]:
            ev = tm = None
        tight = t["ours"]["f2"] <= TIGHT if not t["scipy"]["f2"] <= TIGHT else None
        out.append({"problem": r["problem"], "converges": conv, "evals_ratio": ev,
                    "evals_met": None if ev is None else ev <= 0.7, "time_ratio": tm,
                    "time_met": None if tm is None else tm <= 0.7, "tight_met": tight})
    return out


def report(rows, env, args):
    md = ["# kelvarin.newton_krylov against scipy.optimize.newton_krylov", ""]
    md.append(f"Python {env['python']}, NumPy {env['numpy']}, SciPy {env['scipy']}, "
              f"{env['cpu']} ({env['cpu_count']} CPUs), OMP_NUM_THREADS="
              f"{env['env'].get('OMP_NUM_THREADS', 'unset')}, load average "
              f"{env['loadavg_before']} before, {env['loadavg_after']} after; "
              f"{'quick' if args.quick else 'default'} mode, {args.reps} repetitions "
              f"(median time), {env['seconds']:.0f} s.")
    md += ["", "## Defaults of both (f_tol = 6e-6 in ‖·‖∞)", ""]
    md.append(table(rows, [
        ("problem", lambda r: r["problem"]), ("n", lambda r: r["n"]),
        ("SciPy conv.", lambda r: r["default"]["scipy"]["ok"]),
        ("ours conv.", lambda r: r["default"]["ours"]["ok"]),
        ("SciPy F evals", lambda r: r["default"]["scipy"]["nfev"]),
        ("ours F evals", lambda r: r["default"]["ours"]["nfev"]),
        ("SciPy ‖F‖∞", lambda r: r["default"]["scipy"]["fmax"]),
        ("ours ‖F‖∞", lambda r: r["default"]["ours"]["fmax"]),
        ("SciPy s", lambda r: r["default"]["scipy"]["time"]),
        ("ours s", lambda r: r["default"]["ours"]["time"]),
        ("complex/real F cost", lambda r: r["t_complex_us"] / r["t_real_us"]),
    ]))
    md += ["", "## At SciPy's final ‖F‖∞ (ours run to the ‖F‖∞ SciPy's default ended at)", ""]
    same_rows = [r for r in rows if "same" in r]
    md.append(table(same_rows, [
        ("problem", lambda r: r["problem"]), ("‖F‖∞ target", lambda r: r["same"]["target"]),
        ("ours conv.", lambda r: r["same"]["ours"]["ok"]),
        ("SciPy F evals", lambda r: r["default"]["scipy"]["nfev"]),
        ("ours F evals", lambda r: r["same"]["ours"]["nfev"]),
        ("evals ratio", lambda r: ratio(r["same"]["ours"]["nfev"], r["default"]["scipy"]["nfev"])),
        ("time ratio", lambda r: ratio(r["same"]["ours"]["time"], r["same"]["ours"]["time_scipy"])),
    ]))
    md += ["", f"## Tight: ‖F‖₂ ≤ {TIGHT:g}, at most {args.tight_steps} Newton steps", ""]
    md.append(table(rows, [
        ("problem", lambda r: r["problem"]),
        ("SciPy ‖F‖₂", lambda r: r["tight"]["scipy"]["f2"]),
        ("ours ‖F‖₂", lambda r: r["tight"]["ours"]["f2"]),
        ("SciPy steps", lambda r: r["tight"]["scipy"]["steps"]),
        ("ours steps", lambda r: r["tight"]["ours"]["steps"]),
        ("SciPy F evals", lambda r: r["tight"]["scipy"]["nfev"]),
        ("ours F evals", lambda r: r["tight"]["ours"]["nfev"]),
        ("SciPy s", lambda r: r["tight"]["scipy"]["time"]),
        ("ours s", lambda r: r["tight"]["ours"]["time"]),
        ("SciPy end", lambda r: r["tight"]["scipy"]["why"]),
        ("ours end", lambda r: r["tight"]["ours"]["why"]),
    ]))
    tg = targets(rows)
    md += ["", "## Targets (reported, never asserted)", ""]
    md.append(table(tg, [
        ("problem", lambda t: t["problem"]),
        ("converges where SciPy does, or badly scaled", lambda t: t["converges"]),
        ("evals ≤ 0.7× SciPy", lambda t: None if t["evals_ratio"] is None
         else f"{'met' if t['evals_met'] else 'missed'} ({t['evals_ratio']:.2f})"),
        ("time ≤ 0.7× SciPy", lambda t: None if t["time_ratio"] is None
         else f"{'met' if t['time_met'] else 'missed'} ({t['time_ratio']:.2f})"),
        ("‖F‖₂ ≤ 1e-12 where SciPy does not", lambda t: t["tight_met"]),
    ]))
    count = {k: (sum(t[k] is True for t in tg), sum(t[k] is not None for t in tg))
             for k in ("converges", "evals_met", "time_met", "tight_met")}
    md += ["", "Met / applicable: " + ", ".join(f"{k} {a}/{b}" for k, (a, b) in count.items())]
    return "\n".join(md) + "\n", tg


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    cols = 4
    nrows = math.ceil(len(rows) / cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(4.2 * cols, 3.3 * nrows), squeeze=False)
    for ax, r in zip(axes.flat, rows):
        for who, style, label in (("scipy", "s-", "SciPy"), ("ours", "o-", "kelvarin")):
            h = r["tight"][who]["history"]
            ax.semilogy([e for e, _ in h], [max(v, 1e-18) for _, v in h], style, ms=3, label=label)
        ax.axhline(TIGHT, color="k", lw=0.6, ls=":")
        ax.set_title(r["problem"], fontsize=9)
        ax.set_xlabel("F evaluations")
        ax.set_ylabel("‖F‖₂")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(rows):]:
        ax.axis("off")
    axes[0][0].legend(fontsize=8)
    save_figure(fig, path, dpi=100)
    return True


# ---------------------------------------------------------------------------
# jac_sparsity: preconditioned kelvarin, SciPy and PETSc's coloured differences


try:
    from petsc4py import PETSc
except ImportError:
    PETSc = None


class TimeUp(Exception):
    pass


def capped(F, cap):
    """A callback(x, f) that stops a solve past `cap` seconds, keeping x."""
    state = {"x": None, "start": pc()}

    def callback(x, f):
        state["x"] = np.array(x)
        F.callback(x, f)
        if pc() - state["start"] > cap:
            raise TimeUp

    return callback, state


def jacobian_problems(quick):
    out = []
    for N in ([32, 64] if quick else [64, 128, 256, 512]):
        out.append((f"bratu N={N}", bratu(N), N, 1e-9))
    N = 64 if quick else 256
    out.append((f"conv-diff-reaction N={N}", convection_diffusion_reaction(N), N, 1e-9))
    N = 32 if quick else 128
    # F rounded to ~2e-10 per entry: ‖F‖₂ cannot go far below 2e-10·N
    out.append((f"bratu N={N} + 1e6 − 1e6", bratu(N, offset=1e6), N, 1e-6))
    return out


def petsc_snes(F, N, target, pc_type="ilu", ew=False):
    """PETSc's Newton (line search bt) with the Jacobian by coloured forward
    differences on the 5-point pattern, GMRES + ILU(0) (or, pc_type="gamg",
    PETSc's smoothed-aggregation AMG) inner solves (with `ew`,
    Eisenstat–Walker forcing terms, as kelvarin's, instead of PETSc's default
    rtol 1e-5)."""
    n = N * N
    pattern = kelvarin.stencil_sparsity((N, N)).tocsr()
    counted = Counted(F)
    opts = PETSc.Options()
    settings = [("snes_fd_color", None), ("ksp_type", "gmres"), ("pc_type", pc_type),
                ("snes_linesearch_type", "bt")] + ([("snes_ksp_ew", None)] if ew else [])
    for key, value in settings:
        opts[key] = value
    snes = PETSc.SNES().create(comm=PETSc.COMM_SELF)

    def residual(snes, X, R):
        R.setArray(counted(X.getArray(readonly=True)))

    r = PETSc.Vec().createSeq(n)
    snes.setFunction(residual, r)
    J = PETSc.Mat().createAIJ((n, n), csr=(pattern.indptr.astype(PETSc.IntType),
                                           pattern.indices.astype(PETSc.IntType), np.zeros(pattern.nnz)),
                              comm=PETSc.COMM_SELF)
    J.assemble()
    snes.setJacobian(None, J, J)
    snes.setTolerances(rtol=1e-50, atol=target, stol=0.0, max_it=200)
    snes.setFromOptions()
    x = PETSc.Vec().createSeq(n)
    x.set(0.0)
    # ‖F‖₂ against the evaluations so far, at x0 and after every Newton step
    snes.setMonitor(lambda snes, its, fnorm: counted.history.append((counted.calls, float(fnorm))))
    t0 = pc()
    snes.solve(None, x)
    elapsed = pc() - t0
    for key, _ in settings:
        del opts[key]
    u = x.getArray().copy()
    out = {"time": elapsed, "nfev": counted.calls, "steps": snes.getIterationNumber(),
           "inner": snes.getLinearSolveIterations(), "f2": float(np.linalg.norm(F(u))),
           "ok": snes.getConvergedReason() > 0, "why": str(snes.getConvergedReason()),
           "history": counted.history}
    snes.destroy()
    J.destroy()
    return out


def kelvarin_jacobian_run(F, N, target, **kw):
    counted = Counted(F)
    counted.history.append((1, float(np.linalg.norm(F(np.zeros(N * N))))))
    t0 = pc()
    r = kelvarin.root_krylov(counted, np.zeros(N * N), f_tol=target, tol_norm=np.linalg.norm,
                             jac_sparsity=kelvarin.stencil_sparsity((N, N)), inner_threads=1,
                             callback=counted.callback, **kw)
    elapsed = pc() - t0
    return {"time": elapsed, "nfev": counted.calls, "steps": r.nit, "inner": sum(r.inner_iterations),
            "f2": float(np.linalg.norm(F(r.x))), "ok": r.converged, "why": r.reason,
            "preconditioner": r.preconditioner, "builds": r.jacobian_builds, "colors": r.colors,
            "setup": sum(r.preconditioner_setup_times), "jac_time": r.jacobian_time,
            "history": counted.history}


def scipy_jacobian_run(F, N, target, cap):
    counted = Counted(F)
    counted.history.append((1, float(np.linalg.norm(F(np.zeros(N * N))))))
    callback, state = capped(counted, cap)
    t0 = pc()
    try:
        x = scipy.optimize.newton_krylov(counted, np.zeros(N * N), f_tol=target, tol_norm=np.linalg.norm,
                                         callback=callback)
        why = "converged"
    except TimeUp:
        x, why = state["x"], f"stopped at {cap:g} s"
    except scipy.optimize.NoConvergence as e:
        x, why = np.asarray(e.args[0]), "NoConvergence"
    elapsed = pc() - t0
    f2 = float(np.linalg.norm(F(x)))
    return {"time": elapsed, "nfev": counted.calls, "steps": len(counted.history) - 1, "f2": f2,
            "ok": why == "converged", "why": why, "history": counted.history}


KELVARIN_CONFIGS = {
    "auto": {},
    "auto assembled": {"jacobian": "assembled"},
    "ilu assembled": {"jacobian": "assembled", "preconditioner": "ilu"},
}

PETSC_CONFIGS = ("petsc ilu", "petsc ilu ew", "petsc gamg", "petsc gamg ew")


def measure_jacobian(name, F, N, target, cap):
    row = {"problem": name, "n": N * N, "target": target}
    for label, kw in KELVARIN_CONFIGS.items():
        row[label] = kelvarin_jacobian_run(F, N, target, **kw)
    if PETSc is not None:
        row["petsc ilu"] = petsc_snes(F, N, target)
        row["petsc ilu ew"] = petsc_snes(F, N, target, ew=True)
        row["petsc gamg"] = petsc_snes(F, N, target, pc_type="gamg")
        row["petsc gamg ew"] = petsc_snes(F, N, target, pc_type="gamg", ew=True)
    row["scipy"] = scipy_jacobian_run(F, N, target, cap)
    return row


def jacobian_report(rows, env):
    md = ["## With jac_sparsity: kelvarin against SciPy and PETSc (one thread)", ""]
    md.append(f"Load average {env['jac_loadavg_before']} before, {env['jac_loadavg_after']} after; "
              f"OMP_NUM_THREADS=1, inner_threads=1; {env['petsc']}. Every solver is asked for "
              "‖F‖₂ ≤ target; ‖F‖₂ is recomputed from the x returned. F evaluations count a "
              "complex one as one. kelvarin: `jac_sparsity=stencil_sparsity((N, N))`, "
              "`preconditioner='auto'` (AMG or LU as it chose) or ILU(0), matrix-free or "
              "`jacobian='assembled'`. PETSc: SNES newtonls (bt), `-snes_fd_color`, GMRES + "
              "ILU(0) or GAMG, its default rtol 1e-5 or (ew) `-snes_ksp_ew`. SciPy: newton_krylov, "
              "defaults, stopped after the cap.")
    md.append("")
    whos = (["auto", "auto assembled", "ilu assembled"]
            + (list(PETSC_CONFIGS) if PETSc is not None else []) + ["scipy"])
    head = ["problem", "n", "target"] + [f"{w}: s / F evals / steps / ‖F‖₂" for w in whos]
    md.append("| " + " | ".join(head) + " |")
    md.append("|" + "---|" * len(head))
    for r in rows:
        cells = [r["problem"], str(r["n"]), fmt(r["target"])]
        for w in whos:
            o = r[w]
            extra = f" ({o['preconditioner']})" if "preconditioner" in o and w.startswith("auto") else ""
            end = "" if o["ok"] else f", {o['why']}"
            cells.append(f"{o['time']:.3g} / {o['nfev']} / {o['steps']} / {o['f2']:.2g}{extra}{end}")
        md.append("| " + " | ".join(cells) + " |")
    md += ["", "Targets (reported, never asserted):", ""]
    for r in rows:
        best = min((r[w] for w in KELVARIN_CONFIGS if r[w]["ok"]), key=lambda o: o["time"], default=None)
        if best is None:
            md.append(f"- {r['problem']}: no kelvarin configuration converged")
            continue
        sc = r["scipy"]
        speed = sc["time"] / best["time"]
        lower = "" if sc["ok"] else " (SciPy stopped unconverged: a lower bound)"
        md.append(f"- {r['problem']}: fastest kelvarin {best['time']:.3g} s; SciPy {sc['time']:.3g} s "
                  f"→ {speed:.3g}× faster{lower}" + ("; target ≥10× " + ("met" if speed >= 10 else "missed")
                                                      if r["problem"] == "bratu N=256" else ""))
        for who in PETSC_CONFIGS:
            if who not in r:
                continue
            ps = r[who]
            for w in KELVARIN_CONFIGS:
                o = r[w]
                md.append(f"  - {w} vs {who}: F evals {o['nfev']} vs {ps['nfev']} "
                          f"({'fewer' if o['nfev'] < ps['nfev'] else 'not fewer'}), time {o['time']:.3g} vs "
                          f"{ps['time']:.3g} s ({'no more' if o['time'] <= ps['time'] else 'more'})")
    return "\n".join(md) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller grids, one repetition")
    ap.add_argument("--reps", type=int, default=None, help="timed repetitions (default 3, quick 1)")
    ap.add_argument("--tight-steps", type=int, default=60, help="Newton steps for the tight runs")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--jacobian-only", action="store_true", help="only the jac_sparsity rows")
    ap.add_argument("--scipy-cap", type=float, default=60.0,
                    help="seconds after which SciPy's solve is stopped in the jac_sparsity rows")
    args = ap.parse_args()
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    start = pc()
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    env = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "python": sys.version.split()[0], "numpy": np.__version__, "scipy": scipy.__version__,
           "cpu": cpu, "cpu_count": os.cpu_count(), "loadavg_before": loadavg(),
           "env": {k: v for k, v in os.environ.items() if k.startswith(("OMP_", "OPENBLAS_"))}}
    rows = []
    jac_rows = []
    env["petsc"] = ("not importable: PETSc columns skipped" if PETSc is None else
                    f"PETSc {'.'.join(map(str, PETSc.Sys.getVersion()))}")
    env["jac_loadavg_before"] = loadavg()
    for name, F, N, target in jacobian_problems(args.quick):
        t0 = pc()
        jac_rows.append(measure_jacobian(name, F, N, target, args.scipy_cap))
        print(f"  {name} (jac_sparsity): {pc() - t0:.1f} s", file=sys.stderr)
    env["jac_loadavg_after"] = loadavg()
    for p in ([] if args.jacobian_only else problems(args.quick)):
        t0 = pc()
        rows.append(measure(p, args.reps, args.tight_steps))
        print(f"  {p['name']}: {pc() - t0:.1f} s", file=sys.stderr)
    env["loadavg_after"] = loadavg()
    env["seconds"] = pc() - start
    md, tg = report(rows, env, args) if rows else ("", [])
    md = md + "\n" + jacobian_report(jac_rows, env)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "newton.md"), "w") as f:
        f.write(md)
    with open(os.path.join(args.out, "newton.json"), "w") as f:
        json.dump({"environment": env, "rows": rows, "targets": tg, "jacobian_rows": jac_rows}, f,
                  indent=1, default=str)
    if rows and plot(rows, os.path.join(args.out, "newton.png")):
        md += f"\nPlot: {os.path.join(args.out, 'newton.png')}\n"
    print(md)


if __name__ == "__main__":
    main()
