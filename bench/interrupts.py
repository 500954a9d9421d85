"""Ctrl-C latency of a native kelvarin solve: the time from SIGINT to the
KeyboardInterrupt, measured by a parent process that signals a child.

    python bench/interrupts.py            # n = 2e6 restart 200, and a 1e7 set-up
    python bench/interrupts.py --quick    # smaller, for CI (one child at a time)

Two moments of a solve: inside the long Arnoldi steps of a large solve
(n = 2e6, restart 200: a step near the end of a cycle streams 200 basis
vectors), and during the set-up of a large solve (the native check and copy
of a CSR structure of 5e7 elements). Then the long native set-ups outside a
solve: ILU(2) of a large 2-D Poisson matrix, ILUT with a large fill_factor
of a 3-D one, the colouring of a pattern with long rows in a named order,
and a multigrid whose coarsest level is a large dense LU. The child runs on
one thread. Nothing is asserted.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from report import loadavg, md_table  # noqa: E402

CHILD = """
import signal, sys, time
# SIGINT may be ignored in a child of a background job: Ctrl-C as in a terminal
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, scipy.sparse as sp, kelvarin
n, restart, phase = int(float(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
A = sp.diags([-1.0, 2.01, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
if phase == "setup":   # more stored elements per row: a long check and copy
    A = sp.csr_array(sp.diags([-1.0] * 4 + [4.01] + [-1.0] * 4, range(-4, 5), shape=(n, n), format="csr"))
b = np.ones(n)
print("ready", flush=True)
try:
    kelvarin.solve(A, b, rtol=0.0, maxiter=10**6, restart=restart, threads=1, history=False)
    print("finished", time.time())
except KeyboardInterrupt:
    print("interrupted", time.time())
"""


SETUP_CHILD = """
import signal, sys, time, warnings
signal.signal(signal.SIGINT, signal.default_int_handler)
warnings.simplefilter("ignore")
import numpy as np, scipy.sparse as sp, kelvarin
from kelvarin import preconditioners as pc
what, size = sys.argv[1], int(float(sys.argv[2]))
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(size, size))
I = sp.eye(size)
if what == "ilu":
    A = sp.csr_array(sp.kron(T, I) + sp.kron(I, T))
    setup = lambda: pc.ilu(A, fill=2)
elif what == "ilut":
    A = sp.csr_array(sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T))
    setup = lambda: pc.ilut(A, drop_tol=0.0, fill_factor=50)
elif what == "coloring":
    rng = np.random.default_rng(0)
    d = size // 3
    cols = np.concatenate([np.sort(rng.choice(size, d, replace=False)) for _ in range(size)])
    P = sp.csr_array((np.ones(size * d), cols, np.arange(0, size * d + 1, d)), shape=(size, size))
    setup = lambda: kelvarin.color_columns(P, order="smallest-last")
else:
    A = sp.csr_array(sp.kron(T, I) + sp.kron(I, T))
    setup = lambda: pc.amg(A, max_coarse=size * size + 1)
print("ready", flush=True)
try:
    setup()
    print("finished", time.time())
except KeyboardInterrupt:
    print("interrupted", time.time())
"""

SETUPS = {  # (what, size, delay s): size of the grid side or of the pattern
    "ilu(fill=2), 2-D Poisson n=4.1e6": ("ilu", 2025, 0.5),
    "ilut(fill_factor=50), 3-D Poisson n=2.7e4": ("ilut", 30, 1.0),
    "color_columns smallest-last, 3000 columns, 1000 per row": ("coloring", 3000, 2.0),
    "amg, a 3600-row coarsest level": ("amg", 60, 2.0),
}
QUICK_SETUPS = {"ilut(fill_factor=50), 3-D Poisson n=1.7e4": ("ilut", 26, 0.5)}


def setup_latency(what, size, delay):
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SETUP_CHILD), what, str(size)],
                             stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(delay)
    sent = time.time()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=600)
    word, at = out.split()
    return (float(at) - sent) * 1e3 if word == "interrupted" else float("nan")


def latency(n, restart, phase, delay):
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), str(n), str(restart), phase],
                             stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(delay)
    sent = time.time()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=600)
    word, at = out.split()
    return (float(at) - sent) * 1e3 if word == "interrupted" else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    cases = [("steps", 2e5, 200, 1.5, 3), ("setup", 2e6, 20, 0.01, 3)] if args.quick else \
            [("steps", 2e6, 200, 4.0, 5), ("setup", 1e7, 20, 0.02, 5)]
    rows = []
    load = loadavg()
    for phase, n, restart, delay, reps in cases:
        ms = [latency(n, restart, phase, delay) for _ in range(reps)]
        rows.append({"phase": phase, "n": f"{n:.0e}", "restart": restart, "median_ms": statistics.median(ms),
                     "max_ms": max(ms), "runs": reps})
    setups = []
    for name, (what, size, delay) in (QUICK_SETUPS if args.quick else SETUPS).items():
        ms = [setup_latency(what, size, delay) for _ in range(3)]
        setups.append({"setup": name, "median_ms": statistics.median(ms), "max_ms": max(ms), "runs": len(ms)})
    print(f"# Ctrl-C latency (load before {load}, after {loadavg()}, one thread)\n")
    print(md_table(rows, [("phase", "phase"), ("n", "n"), ("restart", "restart"), ("median_ms", "median ms", ".1f"),
                          ("max_ms", "max ms", ".1f"), ("runs", "runs")]))
    print()
    print(md_table(setups, [("setup", "set-up"), ("median_ms", "median ms", ".1f"), ("max_ms", "max ms", ".1f"),
                            ("runs", "runs")]))


if __name__ == "__main__":
    main()
