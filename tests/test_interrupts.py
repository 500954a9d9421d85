"""Ctrl-C during the long native set-ups: factorisations, colourings and a
multigrid's coarse LU stop with KeyboardInterrupt, and an interrupted set-up
leaves nothing behind. Each case runs in a child process signalled by the
test; the latency target itself is measured by bench/interrupts.py."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = """
import os, signal, sys, threading, time, warnings
# SIGINT may be ignored in a child of a background job: Ctrl-C as in a terminal
signal.signal(signal.SIGINT, signal.default_int_handler)
warnings.simplefilter("ignore")
import numpy as np, scipy.sparse as sp, kelvarin
from kelvarin import preconditioners as pc

def poisson(k, d):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.eye(k)
    if d == 2:
        return sp.csr_array(sp.kron(T, I) + sp.kron(I, T))
    return sp.csr_array(sp.kron(sp.kron(T, I), I) + sp.kron(sp.kron(I, T), I) + sp.kron(sp.kron(I, I), T))

def random_rows(m, n, d):
    rng = np.random.default_rng(0)
    cols = np.concatenate([np.sort(rng.choice(n, d, replace=False)) for _ in range(m)])
    return sp.csr_array((np.ones(m * d), cols, np.arange(0, m * d + 1, d)), shape=(m, n))

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

{prepare}
setup = lambda: {setup}
print("ready", flush=True)
try:
    setup()
    print("finished", time.time(), 0.0, flush=True)
    sys.exit(0)
except KeyboardInterrupt:
    at = time.time()
# interrupted again and again, the set-up must not keep what it had made
before = rss_mb()
for _ in range(3):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        setup()
    except KeyboardInterrupt:
        pass
    timer.join()
print("interrupted", at, rss_mb() - before, flush=True)
"""

CASES = {
    "ilu fill=10, 3-D Poisson": ("A = poisson(40, 3)", "pc.ilu(A, fill=10)"),
    "ilut fill_factor=50, 3-D Poisson": ("A = poisson(30, 3)", "pc.ilut(A, drop_tol=0.0, fill_factor=50)"),
    "colouring of 900 of 3000 columns per row": ("P = random_rows(3000, 3000, 900)",
                                                 "kelvarin.color_columns(P, order='smallest-last')"),
    "amg with a 3600-row coarse LU": ("A = poisson(60, 2)", "pc.amg(A, max_coarse=4000)"),
    "amg's smoothed-aggregation set-up, 3-D Poisson": ("A = poisson(110, 3)", "pc.amg(A)"),
}


@pytest.mark.parametrize("prepare, setup", CASES.values(), ids=CASES.keys())
def test_ctrl_c_stops_a_long_set_up(prepare, setup):
    code = textwrap.dedent(CHILD).replace("{prepare}", prepare).replace("{setup}", setup)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)  # into the set-up, which takes seconds
    sent = time.time()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    word, at, grown = out.split()
    assert word == "interrupted"
    assert float(at) - sent < 1.5  # generous: the figure itself is measured by bench/interrupts.py
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        # (AddressSanitizer holds freed memory back in its quarantine)
        assert float(grown) < 64.0  # MiB after three more interrupted set-ups
