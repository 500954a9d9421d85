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

import numpy as np
import pytest

import kelvarin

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
@pytest.mark.parametrize("case, cause", [
    ("real_only_on_one_rank", "returned a real float64 array"),
    ("non_finite_on_one_rank", "non-finite values at the complex-step point"),
    ("non_finite_on_one_rank_sparsity", "non-finite values at the complex-step point"),
])
def test_f_not_complex_safe_on_one_rank_makes_every_rank_fall_back(ranks, case, cause):
    reports = run(case, ranks)
    first = reports[0]
    assert first["error"] is None and first["converged"] and first["jvp"] == "forward", first
    assert cause in first["fallback"]
    x = np.array(first["x"])  # the whole vector: F is elementwise, the same on every rank
    assert np.abs(x**3 - 8 + np.sin(x)).max() <= 6.1e-6
    for r in reports:
        assert r["warnings"] == ["ComplexStepWarning"]
        assert (r["nit"], r["x"], r["fallback"]) == (first["nit"], first["x"], first["fallback"])


@pytest.mark.parametrize("ranks", [2, 3])
def test_a_failure_at_the_first_build_on_one_rank_is_raised_as_such(ranks):
    # the failing rank once took its own exception for the verdict that F is
    # not complex-safe, fell back to differences alone and hung
    *others, culprit = run("build_raise", ranks, timeout=60)
    assert culprit["error"] == "TypeError" and culprit["message"].startswith("F raised Failure (F at the first build")
    for r in others:
        assert r["error"] == "DistributedError" and f"failed on rank {ranks - 1}: TypeError: F raised Failure" in r["message"]


@pytest.mark.parametrize("ranks", [2, 3])
def test_nan_at_the_first_build_on_one_rank_fails_every_rank_alike(ranks):
    reports = run("build_nan", ranks, timeout=60)
    assert {(r["error"], r["message"]) for r in reports} == {
        ("ValueError", f"F returned non-finite values on rank {ranks - 1} at a complex-step point x + i·h·v "
                       "(F(x) itself is finite)")}


@pytest.mark.parametrize("ranks", [2, 3])
def test_imaginary_parts_lost_at_the_first_build_on_one_rank_make_every_rank_fall_back(ranks):
    reports = run("build_real", ranks, timeout=60)
    first = reports[0]
    assert first["error"] is None and first["converged"] and first["jvp"] == "forward"
    assert first["fallback"].endswith(f"which makes every derivative zero (on rank {ranks - 1})")
    for r in reports:
        assert r["warnings"] == ["ComplexStepWarning"]
        assert (r["nit"], r["x"], r["fallback"]) == (first["nit"], first["x"], first["fallback"])
    assert np.abs(np.arctan(first["x"])).max() <= 6.1e-6  # f_tol, recomputed on the gathered x


def test_a_bad_pattern_on_one_rank_fails_every_rank():
    # refused before the pattern's collectives, it once left the others waiting in them
    *others, culprit = run("bad_pattern_on_one_rank", 3, timeout=60)
    assert culprit["error"] == "ValueError" and "pattern must be 2-D" in culprit["message"]
    for r in others:
        assert r["error"] == "DistributedError" and "failed on rank 2: ValueError" in r["message"]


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


def test_an_assembled_jacobian_that_misses_entries_is_named_on_every_rank():
    reports = run("jacobian_lu_assembled_east_west", 2)
    for r in reports:
        assert r["error"] is None and not r["converged"], r
        assert "jac_sparsity misses entries of J" in r["message"]
        assert r["message"] == reports[0]["message"]


def bratu_serial(N=12, lam=6.0):
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        return (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
                - h2 * lam * np.exp(c)).ravel()

    return F


CHOICES = [("auto", "lu"), ("ilu", "ilu"), ("amg", "amg"), ("lu", "lu"), ("jacobi", "jacobi"),
           ("none", None)]


@pytest.mark.parametrize("ranks, preconditioner, used",
                         [(3, *c) for c in CHOICES] + [(2, *c) for c in CHOICES[:2]])
@pytest.mark.parametrize("jacobian", ["matrix-free", "assembled"])
def test_coloured_jacobian_preconditions_block_jacobi_over_ranks(ranks, preconditioner, used, jacobian):
    if preconditioner == "amg":
        pytest.importorskip("pyamg")
    reports = run(f"jacobian_{preconditioner}_{jacobian}", ranks)
    first = reports[0]
    assert first["error"] is None, first
    for r in reports:
        # the same solve on every rank: one complex evaluation per colour serves all
        assert {k: v for k, v in r.items() if k != "rank"} == {k: v for k, v in first.items() if k != "rank"}
    assert first["converged"] and first["preconditioner"] == used and first["colors"] == 5
    assert first["build_nfev"] == [5] * first["builds"]
    if jacobian == "assembled":
        assert first["jvp"] == "assembled" and first["builds"] == first["nit"]
        # the builds and the one probe of complex-safety before the first solve
        assert first["nfev_complex"] == 5 * first["builds"] + 1
    elif used is None:
        assert first["builds"] == 0
    F = bratu_serial()
    x = np.array(first["x"])
    assert np.abs(F(x)).max() <= 1e-10  # recomputed on the gathered solution
    serial = kelvarin.newton_krylov(F, np.zeros(144), f_tol=1e-12)
    np.testing.assert_allclose(x, serial, rtol=0, atol=1e-9)
