"""The convergence plot of docs/linear.md, made when the pages are built:
every method kelvarin.solve offers, on the page's convection–diffusion
system, one panel each from SolveResult.plot(), and a caption naming the
machine and the date. Called from conf.py; writes docs/_plots/."""

import datetime
import os
import pathlib
import platform

import numpy as np
import scipy.sparse as sp

import kelvarin
from kelvarin import _core


def _system(k=30):
    # the system of the page's examples
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    W = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    I = sp.identity(k)
    return (sp.kron(I, T) + sp.kron(T, I) + 0.5 * sp.kron(I, W)).tocsr(), np.ones(k * k)


def _processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def make(out: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    A, b = _system()
    results = {}
    for method in _core.methods:  # the native table: methods added there appear here
        try:
            results[method] = kelvarin.solve(A, b, method=method, rtol=1e-8, maxiter=2000)
        except ValueError:
            continue  # a method the system does not suit (or solve does not take)
    columns = min(3, len(results))
    rows = -(-len(results) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(3.6 * columns, 2.8 * rows), sharey=True,
                             squeeze=False)
    for ax, (method, r) in zip(axes.flat, results.items()):
        r.plot(ax)
        ax.set_title(f"{method}: {r.reason}, {r.matvecs} products", fontsize=9)
        if ax is not axes.flat[0]:
            ax.get_legend().remove()
    for ax in list(axes.flat)[len(results):]:
        ax.set_visible(False)
    fig.tight_layout()
    out.mkdir(exist_ok=True)
    fig.savefig(out / "convergence.png", dpi=110)
    plt.close(fig)
    today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    caption = (f"The relative residual of every method of `kelvarin.solve` on the 900-unknown "
               f"convection–diffusion system above (rtol=1e-8): the line through every residual, "
               f"the recomputed ones circled. Made when these pages were built, on "
               f"{_processor()} ({os.cpu_count()} processors), {today}.")
    (out / "convergence.md").write_text(
        f"```{{figure}} _plots/convergence.png\n:alt: residual histories of {', '.join(results)}\n\n{caption}\n```\n")
