"""Preconditioners with comm= under mpiexec: each rank's diagonal block
(additive Schwarz without overlap) built from its own rows, in distributed
solves; a set-up failure on one rank raised on all. Runs
tests/distributed_preconditioner_cases.py; a missing mpiexec is an error."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from test_distributed import mpiexec

CASES = Path(__file__).with_name("distributed_preconditioner_cases.py")


def run(case, ranks, timeout=180):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(CASES), case, out],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    return done, sorted(reports, key=lambda d: d["rank"])


@pytest.mark.parametrize("ranks", [1, 3])
def test_each_rank_preconditions_its_diagonal_block(ranks):
    done, reports = run("schwarz", ranks)
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    for r in reports:
        for name, (same, converged, iterations, true, counted) in r["results"].items():
            assert same, name  # the serial preconditioner of the rank's block, bit for bit
            assert converged and true <= 1e-8 * (1 + 1e-6) and counted, (name, true)
            assert iterations < r["plain"], name
    # one solve: the ranks agree on everything
    assert all(r["results"] == reports[0]["results"] for r in reports)


def test_a_singular_block_on_one_rank_fails_every_rank():
    done, reports = run("singular_block_on_one_rank", 3, timeout=120)
    assert done.returncode == 0, done.stderr
    *others, culprit = reports
    assert culprit["error"] == "ValueError" and "singular" in culprit["message"]
    for other in others:
        assert other["error"] == "DistributedError" and "rank 2" in other["message"], other


@pytest.mark.parametrize("ranks", [2, 3])
@pytest.mark.parametrize("case, name, argument", [
    ("ilu_fill", "ilu", "fill"), ("ilu_tiny", "ilu", "tiny"), ("block_size", "block_jacobi", "block_size"),
    ("amg_method", "amg", "method"), ("amg_cycle", "amg", "cycle"), ("amg_presmoother", "amg", "presmoother"),
    ("amg_seed", "amg", "seed"), ("amg_max_coarse", "amg", "max_coarse"),
    # refused on its own rank before any collective, it once left the others waiting
    ("amg_unknown_method", "amg", "method"),
    ("amg_modes", "amg", "modes"),
])
def test_a_parameter_given_differently_on_one_rank_fails_every_rank_alike(case, name, argument, ranks):
    if name == "amg":
        pytest.importorskip("pyamg")
    done, reports = run(f"disagree_{case}", ranks, timeout=60)
    assert done.returncode == 0, done.stderr
    messages = {(r["error"], r["message"]) for r in reports}
    assert len(reports) == ranks and len(messages) == 1, messages
    error, message = messages.pop()
    assert error == "ValueError"
    assert message.startswith(f"kelvarin.preconditioners.{name}: the ranks disagree on `{argument}`: ")
    assert f"on rank {ranks - 1}" in message
