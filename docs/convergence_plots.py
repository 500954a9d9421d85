"""Convergence plots drawn by SolveResult.plot() and NewtonResult.plot() each
time the documentation is built (docs/conf.py calls make()), into
docs/_plots/: small solves of a second or less, so that the pages show what
the installed kelvarin does. Each figure is captioned with the machine, the
load average and the date of the build.

    python docs/convergence_plots.py [OUT_DIR]
"""

from __future__ import annotations

import datetime
import os
import platform
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    return cpu


def caption(fig):
    try:
        load = "/".join(f"{v:.2f}" for v in os.getloadavg())
    except OSError:
        load = "?"
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    fig.text(0.5, 0.005, f"Drawn at the docs build: {machine()}, {os.cpu_count()} CPUs; "
             f"load average (1/5/15 min) {load}; {date}", ha="center", va="bottom", fontsize=7, color="0.3")
    # room for the caption's line below the axes' labels
    fig.subplots_adjust(bottom=fig.subplotpars.bottom + 0.3 / fig.get_figheight())


def poisson(k):
    import scipy.sparse as sp

    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    return sp.csr_matrix(sp.kronsum(T, T))


def linear(out):
    import matplotlib.pyplot as plt
    import numpy as np

    import kelvarin

    A = poisson(64)
    b = np.ones(A.shape[0])
    fig, axes = plt.subplots(1, 2, figsize=(8, 3.4), sharey=True)
    for ax, method in zip(axes, ("gmres", "lgmres")):
        r = kelvarin.solve(A, b, method=method, rtol=1e-10, restart=20, threads=1)
        r.plot(ax)
        ax.set_title(f"{method}, 2-D Poisson n = {A.shape[0]:,}: {r.iterations} steps", fontsize=9)
    fig.tight_layout()
    caption(fig)
    fig.savefig(out, dpi=90)
    plt.close(fig)


def preconditioners(out):
    import matplotlib.pyplot as plt
    import numpy as np

    import kelvarin
    from kelvarin import preconditioners as pre

    A = poisson(96)
    b = np.ones(A.shape[0])
    cases = {"none": None, "ilu()": pre.ilu(A)}
    try:
        cases["amg()"] = pre.amg(A)
    except ImportError:  # pyamg is not installed
        pass
    fig, axes = plt.subplots(1, len(cases), figsize=(3.3 * len(cases), 3.4), sharey=True)
    for ax, (name, M) in zip(np.atleast_1d(axes), cases.items()):
        r = kelvarin.solve(A, b, M=M, side="right", rtol=1e-10, restart=30, maxiter=300, threads=1)
        r.plot(ax)
        ax.set_title(f"M = {name}: {r.iterations} steps{'' if r.converged else ', not converged'}", fontsize=9)
    fig.tight_layout()
    caption(fig)
    fig.savefig(out, dpi=90)
    plt.close(fig)


def newton(out):
    import matplotlib.pyplot as plt
    import numpy as np

    import kelvarin

    N = 64
    h = 1.0 / (N + 1)

    def bratu(u):
        U = np.pad(u.reshape(N, N), 1)
        lap = 4 * U[1:-1, 1:-1] - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
        return (lap - h * h * 6.0 * np.exp(U[1:-1, 1:-1])).ravel()

    x0 = np.zeros(N * N)
    fig, axes = plt.subplots(1, 2, figsize=(8, 3.4), sharey=True)
    runs = {"matrix-free, no preconditioner": {},
            "jac_sparsity, preconditioner='auto'": {"jac_sparsity": kelvarin.stencil_sparsity((N, N))}}
    for ax, (name, kw) in zip(axes, runs.items()):
        r = kelvarin.root_krylov(bratu, x0, f_tol=1e-10, tol_norm=np.linalg.norm, **kw)
        r.plot(ax)
        ax.set_title(f"Bratu N = {N}, {name}:\n{r.nit} steps, {r.nfev} F evaluations", fontsize=8)
    fig.tight_layout()
    caption(fig)
    fig.savefig(out, dpi=90)
    plt.close(fig)


PLOTS = {"linear_convergence.png": linear, "preconditioners_convergence.png": preconditioners,
         "newton_convergence.png": newton}


def make(out_dir=HERE / "_plots"):
    import matplotlib

    matplotlib.use("Agg")
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, draw in PLOTS.items():
        draw(out_dir / name)
    return sorted(PLOTS)


if __name__ == "__main__":
    print("\n".join(make(*sys.argv[1:])))
