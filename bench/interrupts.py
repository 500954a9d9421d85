"""Ctrl-C latency of a native kelvarin solve: the time from SIGINT to the
KeyboardInterrupt, measured by a parent process that signals a child.

    python bench/interrupts.py            # n = 2e6 restart 200, and a 1e7 set-up
    python bench/interrupts.py --quick    # smaller, for CI (one child at a time)

Two moments: inside the long Arnoldi steps of a large solve (n = 2e6,
restart 200: a step near the end of a cycle streams 200 basis vectors), and
during the set-up of a large solve (the native check and copy of a CSR
structure of 5e7 elements). The child runs on one thread. Nothing is asserted.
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
    print(f"# Ctrl-C latency (load before {load}, after {loadavg()}, one thread)\n")
    print(md_table(rows, [("phase", "phase"), ("n", "n"), ("restart", "restart"), ("median_ms", "median ms", ".1f"),
                          ("max_ms", "max ms", ".1f"), ("runs", "runs")]))


if __name__ == "__main__":
    main()
