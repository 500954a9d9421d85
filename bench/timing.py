"""What the benchmark scripts share in their timing: interleaved rounds of
runners with medians and per-round ratios, a wrapper that times a callable,
the BLAS limited to one thread, and busy processes for the shared-machine
cases."""

import atexit
import contextlib
import math
import statistics
import subprocess
import sys
import time
from time import perf_counter as pc

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the 1-thread SciPy rows then run with the BLAS default
    threadpool_limits = None


def med(values):
    values = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
    return statistics.median(values) if values else float("nan")


def one_blas_thread():
    """SciPy's BLAS limited to one thread (nothing when threadpoolctl is missing)."""
    if threadpool_limits is None:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


# Seconds of rest before each timed run of a large problem: the thread pools
# of the run before (OpenBLAS's workers spin for about 0.1 s after a call,
# OpenMP's for a while after a region) go idle first, so that no library is
# timed while another one's idle workers still hold cores.
SETTLE = 0.15


def interleaved(runners, budget, min_rounds, max_rounds=25, settle=0.0):
    """runners: {name: fn() -> dict with "wall"}. One warm-up each, then rounds
    of every runner, the order rotated by one every round. Returns
    {name: [result, ...]} (the warm-up not included) and the round count."""
    names = list(runners)

    def one(k):
        if settle:
            time.sleep(settle)
        return runners[k]()

    warm = {k: one(k) for k in names}
    per_round = sum(max(r["wall"], 1e-6) + settle for r in warm.values())
    rounds = int(min(max_rounds, max(min_rounds, budget / per_round)))
    out = {k: [] for k in names}
    for i in range(rounds):
        order = names[i % len(names):] + names[:i % len(names)]
        for k in order:
            out[k].append(one(k))
    return out, rounds, warm


def ratio(results, a, b, key="wall"):
    """Median of the per-round ratios results[a] / results[b]."""
    if a not in results or b not in results:
        return None
    return med([x[key] / y[key] for x, y in zip(results[a], results[b]) if y[key] > 0])


class Timed:
    """A callable wrapped: counts its calls and the seconds spent inside it."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0
        self.inside = 0.0

    def __call__(self, v):
        t0 = pc()
        r = self.fn(v)
        self.inside += pc() - t0
        self.calls += 1
        return r


# ---------------------------------------------------------------------------
# busy processes


_busy = []


def _stop_busy():
    while _busy:
        p = _busy.pop()
        with contextlib.suppress(OSError):
            p.kill()
        with contextlib.suppress(OSError, subprocess.SubprocessError):
            p.wait(timeout=10)


atexit.register(_stop_busy)


@contextlib.contextmanager
def busy_cores(count):
    """`count` processes spinning in Python for the duration of the block;
    always killed on the way out (also on an exception or Ctrl-C)."""
    try:
        for _ in range(count):
            _busy.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                          stdin=subprocess.DEVNULL))
        time.sleep(0.5)  # let them reach full speed
        yield
    finally:
        _stop_busy()
