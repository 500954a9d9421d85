"""kelvarin.DistributedOperator under mpiexec on 1 to 4 ranks: products
against SciPy's product of the whole matrix, bit for bit; reproducible solves
bitwise identical for every number of ranks; bad rows and MPI errors raised
on every rank; the interpreter lock released during a native distributed
solve.

The cases run from tests/distributed_operator_cases.py through
test_distributed's runner; a hang is a TimeoutExpired."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import test_distributed


@pytest.fixture
def run(monkeypatch):
    monkeypatch.setattr(test_distributed, "CASES", Path(__file__).with_name("distributed_operator_cases.py"))
    return test_distributed.run


@pytest.mark.parametrize("ranks", [1, 2, 3, 4])
def test_products_equal_scipy_of_the_whole_matrix(run, ranks):
    done, reports = run("products", ranks)
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    for r in reports:
        seen = r["seen"]
        products = {k: v for k, v in seen.items() if isinstance(v, list) and len(v) == 4}
        assert len(products) == 2 * (len(("csr", "coo", "csc", "dense", "matrix")) + 1) * 2
        for name, (exchange, shape, dtype, equal) in products.items():
            assert (exchange, shape, dtype, equal) == ("native", True, True, True), name
        for name in ("float-canonical", "float-messy", "complex-canonical", "complex-messy"):
            assert seen[f"{name}-threads"] is True, name
            assert seen[f"{name}-python"] == ["python", True], name
    if ranks >= 3:
        assert reports[1]["offsets"][1] == reports[1]["offsets"][2]  # an empty rank took part
    holding = [r for r in reports if r["offsets"][r["rank"] + 1] > r["offsets"][r["rank"]]]
    assert all(r["ghosts"] > 0 for r in holding if ranks > 1)


def test_reproducible_solves_are_bitwise_identical_across_rank_counts(run, isa_variant):
    digests = test_distributed.digests_across_rank_counts("reproducible", run, isa_variant)
    # the native rows give the bits of the Python operator's rows
    for key, value in digests.items():
        if key.endswith("-native"):
            assert value == digests[key.replace("-native", "-chain")], key


@pytest.mark.parametrize("ranks", [2, 4])
def test_a_failure_on_one_rank_raises_on_every_rank(run, ranks):
    done, reports = run("failures", ranks, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    *others, culprit = [r["seen"] for r in reports]
    for case in ("columns", "rows"):
        # the shapes are every rank's to judge: one ValueError everywhere
        errors = {tuple(r["seen"][case]) for r in reports}
        assert len(errors) == 1, (case, errors)
        error, message = errors.pop()
        assert error == "ValueError" and "do not make up one square matrix" in message, message
    for case, error, fragment in (("one_dimensional", "ValueError", "must be 2-D"),
                                  ("not_a_matrix", "TypeError", "got list"),
                                  ("solve-native", "RuntimeError", "MPI_Isend of a halo failed"),
                                  ("solve-python", "RuntimeError", "MPI_Isend of a halo failed"),
                                  ("matvec", "RuntimeError", "MPI_Isend of a halo failed")):
        assert culprit[case][0] == error and fragment in culprit[case][1], (case, culprit[case])
        for other in others:
            assert other[case][0] == "DistributedError", (case, other[case])
            assert f"rank {ranks - 1}" in other[case][1] and fragment in other[case][1], (case, other[case])
    for seen in (*others, culprit):
        # nothing of the failure is left for the next solve or product
        assert seen["after-native"] == seen["after-python"] == [True, "converged"]
        assert seen["matvec_after"] == [None, ""]


def test_the_lock_is_released_during_a_native_distributed_solve(run):
    done, reports = run("lock", 2)
    assert done.returncode == 0, done.stderr
    for r in reports:
        assert r["lock_released"] == [True] * 4 + [False]  # three alone, one busy, the control
        assert r["count"] > 1000  # the busy thread ran during the solve
        # ...and did not slow it as it slows a solve that holds the lock (the
        # rest: the Python layer's own collectives, each a hand-over). Timed
        # only with a processor for each rank and each busy thread: with
        # fewer, a rank waits in every collective for its peer's turn on a
        # processor, lock or no lock.
        if len(os.sched_getaffinity(0)) >= 2 * len(reports):
            assert r["busy"] < 3 * r["alone"] + 0.5, r
            assert r["held"] > 5 * r["busy"], r


def test_docstring_examples(run):
    done, reports = run("doctest", 2)
    assert done.returncode == 0, done.stderr
    assert all(r["attempted"] > 0 and r["failed"] == 0 for r in reports), reports


def test_no_mpi_without_comm():
    code = textwrap.dedent("""
        import json, sys
        import numpy as np, scipy.sparse as sp
        import kelvarin
        A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(30, 30), format="csr")
        op = kelvarin.aslinearoperator(A)
        kelvarin.solve(op, np.ones(30))
        assert type(op) is kelvarin.NativeOperator
        maps = open("/proc/self/maps").read() if sys.platform == "linux" else ""
        print(json.dumps({"modules": sorted(m for m in sys.modules if m.split(".")[0] == "mpi4py"),
                          "libraries": sorted({l.split()[-1] for l in maps.splitlines() if "libmpi" in l})}))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"modules": [], "libraries": []}
