"""Distributed sparse Jacobians under mpiexec on 1 to 4 ranks: each rank's
rows exact, the colouring that of the whole pattern and the same on every
rank, one complex evaluation per colour on every rank, and failures raised
on every rank."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from test_distributed import mpiexec

CASES = Path(__file__).with_name("sparse_jacobian_cases.py")


def run(case, ranks, timeout=120):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(CASES), case, out],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    return sorted(reports, key=lambda d: d["rank"])


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_each_rank_gets_its_rows_exactly(ranks):
    reports = run("bratu", ranks)
    rows = 0
    for r in reports:
        assert r["count"] == 5 and r["nfev_complex"] == 5 and r["nfev_real"] == 1
        assert r["same_colours"] and r["colours"] == reports[0]["colours"]
        assert r["error"] <= 1e-14
        assert 0 < r["forward_error"] <= 1e-6
        assert r["shape"][1] == 99
        rows += r["shape"][0]
    assert rows == 99


def test_a_failure_on_one_rank_is_raised_on_all():
    reports = run("failure", 3)
    assert [r["raised"] for r in reports] == ["DistributedError", "DistributedError", "TypeError"]
    assert "failed on rank 2" in reports[0]["message"]
    assert "method='forward'" in reports[2]["message"]


def test_ranks_that_disagree():
    reports = run("mismatch", 2)
    assert all(r["columns"] == "ValueError" and r["colours"] == "ValueError" for r in reports)


@pytest.mark.parametrize("ranks", [2, 3])
@pytest.mark.parametrize("argument, what", [
    ("method", "kelvarin.SparseJacobian"), ("order", "kelvarin.SparseJacobian"),
    ("colors", "kelvarin.SparseJacobian"), ("fx", "building the sparse Jacobian"),
    ("color_order", "colouring the columns"),
])
def test_an_argument_given_differently_on_one_rank_fails_every_rank_alike(argument, what, ranks):
    # each once hung (method, fx: one rank alone in its own collectives or
    # in F's exchange) or failed with the wrong message (colors)
    reports = run(f"disagree_{argument}", ranks, timeout=60)
    argument = argument.removeprefix("color_")
    messages = {(r["error"], r["message"]) for r in reports}
    assert len(messages) == 1, messages
    error, message = messages.pop()
    assert error == "ValueError"
    assert message.startswith(f"{what}: the ranks disagree on `{argument}`: ") and f"on rank {ranks - 1}" in message


@pytest.mark.parametrize("ranks", [2, 3])
def test_non_finite_values_on_one_rank_fail_every_rank_alike(ranks):
    reports = run("complex_nan", ranks, timeout=60)
    assert {r["error"] for r in reports} == {"ValueError"}
    assert {r["message"] for r in reports} == {
        f"F returned non-finite values on rank {ranks - 1} at a complex-step point x + i·h·v "
        "(F(x) itself is finite)"}


@pytest.mark.parametrize("ranks", [2, 3])
def test_lost_imaginary_parts_on_one_rank_are_the_verdict_of_every_rank(ranks):
    reports = run("complex_real", ranks, timeout=60)
    assert len({r["message"] for r in reports}) == 1
    for r in reports:
        assert r["error"] == "LostComplexStep"  # a TypeError
        assert f"derivative zero (on rank {ranks - 1}): " in r["message"] and "method='forward'" in r["message"]


def test_complex_unknowns_on_one_rank_fail_every_rank():
    *others, culprit = run("complex_unknowns", 3, timeout=60)
    assert culprit["error"] == "TypeError" and culprit["message"].startswith("x is complex")
    for r in others:
        assert r["error"] == "DistributedError" and "failed on rank 2: TypeError: x is complex" in r["message"]
