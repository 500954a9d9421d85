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
