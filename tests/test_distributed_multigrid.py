"""The multigrid cycle across MPI ranks under mpiexec: the cycle of a pyamg
hierarchy split by rows equals the one-process cycle (NumPy's, and the
package's native one), bit for bit on any split; solves with it converge
to the same x on every rank count; bad input and an MPI error raise on
every rank. Runs tests/distributed_multigrid_cases.py; a missing mpiexec is
an error."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from test_distributed import mpiexec

pytest.importorskip("pyamg")

CASES = Path(__file__).with_name("distributed_multigrid_cases.py")


def run(case, ranks, *args, timeout=240, threads=1):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([mpiexec(), "-n", str(ranks), sys.executable, str(CASES), case, out, *map(str, args)],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    return sorted(reports, key=lambda d: d["rank"])


@pytest.mark.parametrize("ranks", [1, 2, 3, 4])
def test_cycle_is_the_one_process_cycle(ranks):
    reports = run("cycle", ranks)
    for name, r in reports[0]["results"].items():
        assert r["error"] <= 1e-13, name  # against the NumPy cycle on the whole hierarchy
        if "hybrid" not in name or ranks == 1:
            assert r["same_as_one_process"], name  # bit for bit
        assert r["levels"] == reports[0]["depth"], name
        if name.startswith("poisson/"):
            assert r["asymmetry"] <= 1e-13, name
        assert len(r["lambdas"]) == (reports[0]["depth"] - 1 if "chebyshev" in name else 0), name
        # λ̂ of every smoothed level of the symmetric problem: a Ritz value
        # of D⁻¹A, below λmax and near it
        if name.startswith("poisson/chebyshev"):
            for estimate, truth in zip(r["lambdas"], r["truths"], strict=True):
                assert 0.97 * truth <= estimate <= truth * (1 + 1e-12), (name, estimate, truth)
    assert all(r["results"] == reports[0]["results"] for r in reports)


def test_cycle_is_the_native_one_process_cycle():
    for r in run("native_one_process", 3):
        assert r["errors"]["jacobi"] <= 1e-13 and r["errors"]["gauss_seidel"] <= 1e-13, r["errors"]


def test_solves_give_the_same_x_on_every_rank_count():
    alone = run("solve", 1)[0]["results"]
    for name, r in alone.items():
        assert r["converged"] and r["true"] <= 1e-8, name  # the recomputed residual
    assert alone["chebyshev/gmres"]["iterations"] <= 15
    for ranks in (2, 3, 4):
        reports = run("solve", ranks)
        assert all(r["results"] == reports[0]["results"] for r in reports)
        for name, r in reports[0]["results"].items():
            assert r["converged"] and r["true"] <= 1e-8, (ranks, name)
            assert r["iterations"] <= 1.25 * alone[name]["iterations"], (ranks, name)
            # partition-independent smoothers: the same solve, bit for bit
            if not name.startswith("hybrid"):
                assert r["digest"] == alone[name]["digest"], (ranks, name)


def test_solves_give_the_same_x_on_every_team():
    one = run("solve", 2, 48, 1)[0]["results"]
    three = run("solve", 2, 48, 3, threads=3)[0]["results"]
    assert one == three


def test_bad_input_raises_on_every_rank():
    reports = run("bad_input", 3)
    shape = [r["outcomes"]["shape"] for r in reports]
    assert shape[2].startswith("ValueError: ") and "P of level 0 has shape (129, 47)" in shape[2]
    assert all(s.startswith("DistributedError: ") and "failed on rank 2" in s for s in shape[:2])
    for r in reports:
        assert r["outcomes"]["disagree"] == ("ValueError: kelvarin.preconditioners.amg: the ranks disagree on "
                                             "`smoother`: 'chebyshev' on rank 0; 'l1_jacobi' on ranks 1, 2")
        assert r["outcomes"]["offsets"].startswith("ValueError: ")
        assert r["outcomes"]["smoother"] == ("ValueError: kelvarin.preconditioners.amg: smoother must be one of "
                                             "'chebyshev', 'jacobi', 'l1_jacobi', 'hybrid_gauss_seidel', not 'gauss'")
        assert r["outcomes"]["complex"].startswith("TypeError: " if r["rank"] == 0 else "DistributedError: ")
        assert "the distributed cycle takes real matrices; A of level 0 is complex" in r["outcomes"]["complex"]
        assert r["outcomes"]["python"] == ("ValueError: kelvarin.preconditioners.amg: the distributed cycle needs MPI "
                                           "called from native code (unset KELVARIN_MPI_COLLECTIVES)")


def test_halo_failure_in_a_solve_raises_on_every_rank():
    reports = run("failure", 3, timeout=120)
    assert reports[0]["outcome"].startswith("RuntimeError: ") and "MPI_Isend of a halo failed" in reports[0]["outcome"]
    for r in reports[1:]:
        assert r["outcome"].startswith("DistributedError: ") and "failed on rank 0" in r["outcome"]
    assert all(r["after"] == 3 for r in reports)


def test_ctrl_c_in_a_solve_stops_every_rank():
    # without the cycle's poll the solve would run its million steps: the
    # timeout is the hang detector
    reports = run("interrupt", 2, timeout=120)
    assert reports[0]["outcome"] == "KeyboardInterrupt"
    assert reports[1]["outcome"] == "DistributedError: kelvarin.gmres failed on rank 0: KeyboardInterrupt: "
    assert all(r["after"] == 2 for r in reports)


def test_amg_is_one_hierarchy_across_the_ranks():
    alone = run("amg", 1)[0]["results"]
    assert alone["poisson/even"]["rows"] == alone["one_process_rows"]
    assert alone["poisson/even"]["nonzeros"] == alone["one_process_nonzeros"]
    for ranks in (2, 3, 4):
        reports = run("amg", ranks)
        assert all(r["results"] == reports[0]["results"] for r in reports)
        for name, r in reports[0]["results"].items():
            if "/" not in name:
                continue
            assert r["converged"] and r["true"] <= 1e-8, (ranks, name)  # the recomputed residual
            one = alone[name.split("/")[0] + "/even"]
            # the hierarchy does not depend on the split, nor does the solve
            assert (r["rows"], r["nonzeros"], r["iterations"], r["digest"]) == \
                (one["rows"], one["nonzeros"], one["iterations"], one["digest"]), (ranks, name)
    assert alone["poisson/even"]["iterations"] <= 15 and alone["elasticity/even"]["iterations"] <= 30


def test_amg_bad_input_raises_on_every_rank():
    reports = run("amg_bad_input", 3)
    b_rows = [r["outcomes"]["B_rows"] for r in reports]
    assert b_rows[2].startswith("ValueError: ") and "B must have this rank's" in b_rows[2]
    assert all(s.startswith("DistributedError: ") and "failed on rank 2" in s for s in b_rows[:2])
    for r in reports:
        out = r["outcomes"]
        assert out["disagree"].startswith("ValueError: ") and "disagree on `presmoother`" in out["disagree"]
        assert "with comm, method='sa' takes real matrices" in out["complex"]
        assert "must have shape" in out["width"] or "failed on rank 0" in out["width"]
        assert "takes the native set-up's options only" in out["pyamg_only"]
        assert r["after"] == 3


def test_rigid_body_modes_of_split_nodes_are_the_whole_bodys():
    for r in run("rigid_body_modes", 3):
        assert all(error <= 1e-14 for error in r["results"].values()), r["results"]
