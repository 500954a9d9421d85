"""Distributed newton_krylov under mpiexec: an exception on one rank at any of
the Newton loop's own evaluations (F at x0, at a line-search trial, at a
complex-step point; the callback, tol_norm, the preconditioner's setup and
update) ends every rank with an error, never a hang; arguments that differ
between ranks are an error on all; the fallback from the complex step, the
float32 verdict and the norms are the same on every rank.

Each case runs tests/distributed_newton_cases.py under mpiexec with a
timeout (a hang is a TimeoutExpired)."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from test_distributed import mpiexec

CASES = Path(__file__).with_name("distributed_newton_cases.py")


def run(case, ranks, timeout=120):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(CASES), case, out],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    return sorted(reports, key=lambda d: d["rank"])


@pytest.mark.parametrize("where, fragment", [
    ("x0", "F at x0"), ("trial", "F at trial"), ("product", "F at product"),
    ("callback", "callback on"), ("tol_norm", "tol_norm on"), ("setup", "setup on"),
    ("update", "update on"),
])
@pytest.mark.parametrize("ranks", [2, 3])
def test_an_exception_on_one_rank_raises_on_every_rank(where, fragment, ranks):
    reports = run(f"raise_{where}", ranks)
    culprit = reports[-1]
    assert culprit["error"] == "Failure" and fragment in culprit["message"], culprit
    for other in reports[:-1]:
        assert other["error"] == "DistributedError", other
        assert f"rank {ranks - 1}" in other["message"] and fragment in other["message"]


@pytest.mark.parametrize("argument, culprit_error", [
    ("f_tol", "ValueError"), ("method", "ValueError"), ("callback", "ValueError"),
    ("maxiter", "TypeError"),
])
def test_arguments_that_differ_between_ranks_fail_every_rank(argument, culprit_error):
    reports = run(f"disagree_{argument}", 2)
    if culprit_error == "TypeError":  # refused on its own rank, named on the others
        assert reports[1]["error"] == "TypeError" and "maxiter" in reports[1]["message"]
        assert reports[0]["error"] == "DistributedError" and "rank 1" in reports[0]["message"]
    else:
        for r in reports:
            assert r["error"] == "ValueError" and argument in r["message"], r


@pytest.mark.parametrize("ranks", [2, 3])
def test_real_only_f_on_one_rank_makes_every_rank_fall_back(ranks):
    reports = run("real_only_on_one_rank", ranks)
    first = reports[0]
    assert first["error"] is None and first["converged"] and first["jvp"] == "forward"
    assert "returned a real float64 array" in first["fallback"]
    for r in reports:
        assert r["warnings"] == ["ComplexStepWarning"]
        assert (r["nit"], r["x"], r["fallback"]) == (first["nit"], first["x"], first["fallback"])


def test_float32_verdict_is_the_same_on_every_rank():
    reports = run("float32", 2)
    # the rounding loses the tolerance on the last rank's slice only
    assert [r["reason"] for r in reports] == ["precision", "precision"]


@pytest.mark.parametrize("ranks", [2, 3])
def test_norms_over_ranks_for_any_scale(ranks):
    for r in run("norms", ranks):
        for name, (ours, whole) in r["norms"].items():
            assert ours == pytest.approx(whole, rel=1e-14), name
        assert r["normal_bitwise"] and r["nan"] == float("inf")
