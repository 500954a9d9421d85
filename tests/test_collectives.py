"""MPI's collectives called natively against the Python fallback: the path
every solve takes (and that all ranks take the same one), identical bits on
both, the interpreter lock released while a rank waits in a collective, and
no MPI at all in a process that never passes comm=.

The cases run under mpiexec from tests/collectives_cases.py, through
test_distributed's runner; the rest of the distributed tests run on the
native path in test_distributed.py and on the fallback in
test_distributed_fallback.py."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import test_distributed


@pytest.fixture
def run(monkeypatch):
    monkeypatch.setattr(test_distributed, "CASES", Path(__file__).with_name("collectives_cases.py"))
    return test_distributed.run


@pytest.mark.parametrize("ranks", [1, 3])
def test_each_path_is_taken_and_both_give_the_same_bits(run, ranks):
    done, reports = run("paths", ranks)
    assert done.returncode == 0, done.stderr
    assert len(reports) == ranks
    for r in reports:
        assert r["native"]["collectives"] == "native" and r["native"]["taken"] == ["native"]
        assert r["python"]["collectives"] == "python" and r["python"]["taken"] == ["python"]
        assert r["library_version"]
        native, python = r["native"]["digests"], r["python"]["digests"]
        reproducible = [k for k in native if k.endswith("reproducible")]
        assert reproducible and all(native[k] == python[k] for k in reproducible)
    assert all(r["native"]["digests"] == reports[0]["native"]["digests"] for r in reports)


def test_the_ranks_agree_on_one_path(run):
    done, reports = run("one_rank_forces_python", 3)
    assert done.returncode == 0, done.stderr
    assert [(r["taken"], r["converged"], r["collectives"]) for r in reports] == [(["python"], True, "python")] * 3


@pytest.mark.parametrize("path", ["", "python"])
def test_the_lock_is_released_while_a_rank_waits(run, monkeypatch, path):
    monkeypatch.setenv("KELVARIN_MPI_COLLECTIVES", path)
    done, reports = run("lock", 2)
    assert done.returncode == 0, done.stderr
    waiting = reports[0]
    # rank 0 spent about a second in one collective; its thread ran throughout
    assert waiting["solve_time"] >= 0.9 and waiting["iterations"] == 20
    assert waiting["largest_gap"] < 0.5, waiting


def test_no_mpi_without_comm():
    code = textwrap.dedent("""
        import json, sys
        import numpy as np
        import kelvarin
        A = np.diag(np.arange(1.0, 31.0))
        kelvarin.solve(A, np.ones(30))
        kelvarin.gmres(lambda v: A @ v, np.ones(30))
        try:
            maps = open("/proc/self/maps").read()
        except OSError:
            maps = ""
        print(json.dumps({"modules": sorted(m for m in sys.modules if m.split(".")[0] == "mpi4py"),
                          "libraries": sorted({l.split()[-1] for l in maps.splitlines() if "libmpi" in l})}))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"modules": [], "libraries": []}
