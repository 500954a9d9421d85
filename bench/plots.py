"""The documentation's plots of measured figures, drawn from saved results
only (nothing is measured here), each captioned with the machine, the load
average and the date its JSON records.

    python bench/plots.py                 # every plot whose results exist, into docs/
    python bench/plots.py --out /tmp/p    # somewhere else
    python bench/plots.py --tables        # and the Markdown table of the newest amg_mpi run

Sources (bench/results/):
    amg_mpi-full-*.json       bench/amg_mpi.py: steps and set-up + solve time
                              against ranks, kelvarin and PETSc (SciPy with
                              pyamg on one rank; every saved
                              run of kelvarin drawn, labelled by its commit)
                              -> amg_mpi_scaling.png
    steps-full/steps.json     bench/steps.py --parts steps --out bench/results/steps-full:
                              time per GMRES step against n, kelvarin, PETSc
                              and SciPy -> steps_time.png
    newton-full/newton.json   bench/newton.py --jacobian-only --out bench/results/newton-full:
                              ‖F‖₂ against F evaluations, kelvarin, PETSc's
                              SNES and SciPy -> newton_peers.png
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = Path(__file__).resolve().parent

RESULTS = HERE / "results"
DOCS = HERE.parent / "docs"
STYLE = {"kelvarin": ("o-", "C0"), "petsc": ("s--", "C1"), "scipy": ("^:", "C2")}
LABEL = {"kelvarin": "kelvarin", "petsc": "PETSc", "scipy": "SciPy"}


def load_text(load):
    return "/".join(f"{v:g}" for v in load) if load else "?"


def caption(fig, machine, cores, load_before, load_after, date):
    fig.text(0.5, 0.005, f"{machine}, {cores} cores; load average (1/5/15 min) {load_text(load_before)} before, "
             f"{load_text(load_after)} after; {date}", ha="center", va="bottom", fontsize=7, color="0.3")
    # room for the caption's line below the axes' labels
    fig.subplots_adjust(bottom=fig.subplotpars.bottom + 0.3 / fig.get_figheight())


def amg_scaling(records, out):
    records = sorted(records, key=lambda r: r["date"])
    last = records[-1]
    problems = list(dict.fromkeys(run["problem"] for run in last["runs"]))
    fig, axes = plt.subplots(2, len(problems), figsize=(3.1 * len(problems), 5.6), squeeze=False)
    for col, problem in enumerate(problems):
        top, bottom = axes[0][col], axes[1][col]
        capped = False
        for i, record in enumerate(records):
            runs = sorted((r for r in record["runs"] if r["problem"] == problem), key=lambda r: r["ranks"])
            whos = ["kelvarin"] + (["petsc", "scipy"] if record is last else [])
            for who in whos:
                have = [r for r in runs if who in r]
                if not have:
                    continue
                style, color = STYLE[who]
                label = LABEL[who] + (f" ({record['commit']})" if who == "kelvarin" and len(records) > 1 else "")
                alpha = 1.0 if record is last else 0.45
                ranks = [r["ranks"] for r in have]
                top.plot(ranks, [r[who]["steps"] for r in have], style, color=color, alpha=alpha, label=label)
                bottom.plot(ranks, [r[who]["total"] for r in have], style, color=color, alpha=alpha, label=label)
                stopped = [r for r in have if not r[who].get("converged", True)]
                if stopped:  # at the step cap, short of the tolerance
                    top.plot([r["ranks"] for r in stopped], [r[who]["steps"] for r in stopped], "x", color="C3",
                             ms=9, label="stopped at the step cap")
                    capped = True
        if capped:
            top.legend(fontsize=7)
        n = next(r["n"] for r in last["runs"] if r["problem"] == problem)
        top.set_title(f"{problem}, n = {n:,}", fontsize=9)
        for ax in (top, bottom):
            ax.set_xscale("log", base=2)
            ax.set_xticks([1, 2, 4, 8], ["1", "2", "4", "8"])
            ax.grid(True, which="both", alpha=0.3)
        top.set_yscale("log")
        bottom.set_yscale("log")
        bottom.set_xlabel("ranks (one thread each)")
    axes[0][0].set_ylabel("GMRES(50) steps to 1e-8")
    axes[1][0].set_ylabel("set-up + solve, s")
    axes[0][0].legend(fontsize=7)
    machine = last["machine"]
    fig.tight_layout()
    caption(fig, machine.get("Model name", "?"), machine.get("cpus"), last["load_before"], last["load_after"],
            last["date"])
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def steps_time(record, out):
    env = record["environment"]
    fig, ax = plt.subplots(figsize=(6, 4))
    for problem in ("poisson", "convdiff"):
        rows = sorted((r for r in record["steps"] if r["problem"] == problem and r["method"] == "gmres"),
                      key=lambda r: r["n"])
        series = {"kelvarin": [min(r["kel_mgs_us"], r["kel_cgs_us"]) for r in rows]}
        if all("petsc_mgs_us" in r for r in rows):
            series["petsc"] = [min(r["petsc_mgs_us"], r["petsc_cgs_us"]) for r in rows]
        if all("scipy_us" in r for r in rows):
            series["scipy"] = [r["scipy_us"] for r in rows]
        for who, values in series.items():
            style, color = STYLE[who]
            ax.loglog([r["n"] for r in rows], values, style, color=color, alpha=1.0 if problem == "poisson" else 0.5,
                      label=f"{LABEL[who]}, {problem}")
    ax.set_xlabel("n")
    ax.set_ylabel("µs per GMRES(20) step, one thread")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    loads = dict(record["loads"])
    fig.tight_layout()
    caption(fig, env["cpu"], env["cpu_count"], loads.get("start"), loads.get("end"), env["date"])
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def newton_fnorm(record, out):
    env = record["environment"]
    rows = record["jacobian_rows"]
    whos = {"kelvarin": "auto", "petsc": "petsc ilu ew", "scipy": "scipy"}
    labels = {"kelvarin": "kelvarin, jac_sparsity, 'auto'", "petsc": "PETSc SNES, coloured J, ILU, EW",
              "scipy": "SciPy newton_krylov"}
    cols = min(3, len(rows))
    nrows = -(-len(rows) // cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(3.6 * cols, 3.0 * nrows + 0.4), squeeze=False)
    for ax in axes.flat[len(rows):]:
        ax.axis("off")
    for ax, row in zip(axes.flat, rows):
        for who, key in whos.items():
            if key not in row or "history" not in row[key]:
                continue
            style, color = STYLE[who]
            h = row[key]["history"]
            ax.semilogy([e for e, _ in h], [max(v, 1e-18) for _, v in h], style, color=color, ms=3,
                        label=labels[who])
        ax.axhline(row["target"], color="k", lw=0.6, ls=":")
        ax.set_xscale("log")
        ax.set_title(row["problem"], fontsize=8)
        ax.set_xlabel("F evaluations")
        ax.grid(True, which="both", alpha=0.3)
    for ax in axes[:, 0]:
        ax.set_ylabel("‖F‖₂")
    axes[0][0].legend(fontsize=6)
    fig.tight_layout()
    caption(fig, env["cpu"], env["cpu_count"], env.get("jac_loadavg_before"), env.get("jac_loadavg_after"),
            env.get("date", "?"))
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def amg_table(record):
    """The Markdown table of one amg_mpi run, as docs/mpi.md shows it."""
    head = ["problem", "ranks", "kelvarin steps", "set-up s", "solve s", "PETSc steps", "set-up s", "solve s",
            "kelvarin/PETSc total", "SciPy+pyamg steps", "total s"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for run in record["runs"]:
        k, p, s = run.get("kelvarin"), run.get("petsc"), run.get("scipy")
        steps = f"{k['steps']}" + ("" if k["converged"] else f" (stopped, residual {k['residual']:.2g})")
        cells = [run["problem"], str(run["ranks"]), steps, f"{k['setup']:.3g}", f"{k['solve']:.3g}"]
        cells += [str(p["steps"]), f"{p['setup']:.3g}", f"{p['solve']:.3g}", f"{k['total'] / p['total']:.2f}"] if p \
            else ["", "", "", ""]
        cells += [str(s["steps"]), f"{s['total']:.3g}"] if s else ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", type=Path, default=RESULTS)
    parser.add_argument("--out", type=Path, default=DOCS)
    parser.add_argument("--tables", action="store_true", help="print the Markdown tables of the newest runs")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    made = []
    amg = [json.loads(p.read_text()) for p in sorted(args.results.glob("amg_mpi-full-*.json"))]
    if amg:
        made.append(amg_scaling(amg, args.out / "amg_mpi_scaling.png"))
        if args.tables:
            print(amg_table(max(amg, key=lambda r: r["date"])))
    steps = args.results / "steps-full" / "steps.json"
    if steps.exists():
        made.append(steps_time(json.loads(steps.read_text()), args.out / "steps_time.png"))
    newton = args.results / "newton-full" / "newton.json"
    if newton.exists():
        made.append(newton_fnorm(json.loads(newton.read_text()), args.out / "newton_peers.png"))
    for path in made:
        print(path.name)


if __name__ == "__main__":
    main()
