"""Distributed solves under mpiexec on 1, 2 and 4 ranks (3 as well for
bitwise reproducibility): agreement with the serial solve, the worked
example, bitwise identical results for every number of ranks, and bad input
(arguments that differ between ranks included), where every rank must end
with an error and none may hang.

Each case runs tests/distributed_cases.py under mpiexec with a timeout; a
missing mpiexec or mpi4py is an error here, not a skip."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

CASES = Path(__file__).with_name("distributed_cases.py")


def mpiexec():
    # the one next to this Python first: the MPI that mpi4py was built for
    here = Path(sys.executable).with_name("mpiexec")
    found = str(here) if here.exists() else shutil.which("mpiexec")
    assert found, "mpiexec not found: install the test extra (mpi4py and mpich)"
    return found


def run(case, ranks, timeout=180, isa=None):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if isa:
        env["KELVARIN_ISA"] = isa
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(CASES), case, out],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    return done, sorted(reports, key=lambda d: d["rank"])


@pytest.mark.parametrize("ranks", [1, 2, 4])
def test_distributed_solves_agree_with_the_serial_problem(ranks):
    done, reports = run("agree", ranks)
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    first = reports[0]["results"]
    for name, (converged, reason, iterations, residual, true) in first.items():
        assert converged, (name, reason)
        tol = 1e-9 if name.startswith("dropin") else 1e-10
        assert true <= tol * (1 + 1e-6), (name, true)
        if residual is not None:
            assert residual == pytest.approx(true, rel=1e-6)
    # every rank saw the same solve
    assert all(r["results"] == first for r in reports)


@pytest.mark.parametrize("ranks", [1, 2, 4])
def test_worked_example(ranks):
    done, reports = run("poisson_example", ranks)
    assert done.returncode == 0, done.stderr
    assert reports[0]["converged"] and reports[0]["true_residual"] <= 1e-8


def digests_across_rank_counts(case, runner=None, isa="baseline"):
    """The digests every rank of `case` reported with the block kernels of
    `isa`, checked to be one set for every number of ranks from 1 to 4, and
    the baseline's on one rank."""
    digests = {}
    for ranks in (1, 2, 3, 4):
        done, reports = (runner or run)(case, ranks, isa=isa)
        assert done.returncode == 0, done.stderr
        assert all(r["digests"] == reports[0]["digests"] and r["isa"] == isa for r in reports)
        digests[ranks] = reports[0]["digests"]
    if isa != "baseline":
        done, reports = (runner or run)(case, 1, isa="baseline")
        assert done.returncode == 0, done.stderr
        digests["baseline"] = reports[0]["digests"]
    assert all(d == digests[1] for d in digests.values()), digests
    return digests[1]


def test_reproducible_across_rank_counts(isa_variant):
    digests_across_rank_counts("reproducible", isa=isa_variant)


def test_worked_example_is_reproducible_across_rank_counts(isa_variant):
    x = set()
    for ranks, isa in ((1, "baseline"), (1, isa_variant), (3, isa_variant)):
        done, reports = run("poisson_example", ranks, isa=isa)
        assert done.returncode == 0, done.stderr
        assert reports[0]["isa"] == isa
        x.add(reports[0]["x_sha256"])
    assert len(x) == 1


@pytest.mark.parametrize("case, error, fragment", [
    ("inconsistent_lengths", "ValueError", "x0"),
    ("raise_on_one_rank", "Failure", "on the last rank"),
    ("wrong_length_on_one_rank", "ValueError", "elements on rank"),
])
@pytest.mark.parametrize("ranks", [2, 4])
def test_bad_input_on_one_rank_fails_every_rank(case, error, fragment, ranks):
    done, reports = run(case, ranks, timeout=120)  # a hang is a TimeoutExpired
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    culprit = reports[-1]
    assert culprit["error"] == error and fragment in culprit["message"]
    for other in reports[:-1]:
        # the others name the failing rank and what it raised
        assert other["error"] == "DistributedError", other
        assert f"rank {ranks - 1}" in other["message"] and fragment in other["message"]


@pytest.mark.parametrize("ranks", [2, 4])
def test_nan_on_one_rank_is_seen_by_all(ranks):
    done, reports = run("nan_on_one_rank", ranks, timeout=120)
    assert done.returncode == 0, done.stderr
    assert [r["reason"] for r in reports] == ["non_finite"] * ranks
    assert not any(r["converged"] for r in reports)


@pytest.mark.parametrize("ranks", [2, 4])
def test_a_stop_asked_on_one_rank_stops_all(ranks):
    done, reports = run("callback_on_one_rank", ranks, timeout=120)
    assert done.returncode == 0, done.stderr
    assert {(r["reason"], r["iterations"]) for r in reports} == {("callback", 3)}


@pytest.mark.parametrize("ranks", [1, 2, 4])
def test_newton_krylov_on_split_unknowns(ranks):
    done, reports = run("newton", ranks)
    assert done.returncode == 0, done.stderr
    for r in reports:
        assert r["converged"] and r["max_residual"] <= 1e-10
        assert r["difference"] <= 1e-9  # the solution of one process
    assert len({(r["nit"], r["reason"]) for r in reports}) == 1  # one decision for all


@pytest.mark.parametrize("ranks", [2, 3])
def test_every_disagreement_raises_on_every_rank(ranks):
    # One run through the whole table: every rank raises from the one
    # collective at the start of each solve and so reaches the next case.
    done, reports = run("disagreements", ranks, timeout=120)  # a hang is a TimeoutExpired
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    others = "rank 0" if ranks == 2 else "ranks " + ", ".join(map(str, range(ranks - 1)))
    for r in reports:
        assert list(r["seen"]) == r["keys"]  # every case reached
    for key in reports[0]["keys"]:
        solver, _, name = key.rpartition(":")
        name = "callback" if name == "callback_type" else name
        messages = {tuple(r["seen"][key]) for r in reports}
        assert len(messages) == 1, (key, messages)  # the same error everywhere
        error, message = messages.pop()
        assert error == "ValueError", (key, message)
        assert re.fullmatch(rf"kelvarin\.{solver or 'solve'}: the ranks disagree on `{name}`: "
                            rf".+ on {others}; .+ on rank {ranks - 1}", message), message


@pytest.mark.parametrize("ranks", [2, 4])
def test_local_arguments(ranks):
    done, reports = run("local_arguments", ranks, timeout=120)
    assert done.returncode == 0, done.stderr
    assert [r["seen"]["threads"] for r in reports] == [[True, "converged"]] * ranks
    for name in ("solve", "gmres", "lgmres"):
        # the bad argument's rank raises its TypeError, the others name it
        *others, culprit = [r["seen"][f"{name}-restart"] for r in reports]
        assert culprit[0] == "TypeError" and "cannot be interpreted as an integer" in culprit[1]
        for error, message in others:
            assert error == "DistributedError" and f"rank {ranks - 1}: TypeError" in message
        # a non-finite b anywhere is SciPy's lgmres ValueError everywhere
        assert {tuple(r["seen"][f"{name}-rhs"]) for r in reports} == {
            ("ValueError", "RHS must contain only finite numbers")}


@pytest.mark.parametrize("ranks", [1, 3])
def test_split_solves_are_honest_at_every_scale(ranks):
    done, reports = run("scales", ranks)
    assert done.returncode == 0, done.stderr
    first = reports[0]["results"]
    assert all(r["results"] == first for r in reports)  # one decision, one figure
    for name, (converged, reason, true, tol, residual, history_last, callback_last, scale) in first.items():
        assert converged, (name, reason)
        # the rounding of one product of the whole vector
        assert true <= tol + 1e-13 * (scale + tol / 1e-6), (name, true, tol)
        assert residual == history_last == callback_last, name
