"""Progress reports of the linear solvers through logging: the verbose lines
(one per restart cycle, then the result) with their numbers checked against
the history, DEBUG records when only logging asks for them, silence
otherwise, a stderr handler for a program that configured no logging, a
native solve that keeps running without the interpreter lock, and one
reporting rank under MPI."""

import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin
from kelvarin import _core

LINE = re.compile(r"cycle (\d+): (\d+) iterations, residual (\S+) true, (\S+) estimate, rate (\S+) per iteration")


@pytest.fixture
def kelvarin_logger():
    """The "kelvarin" logger, restored afterwards: verbose may set its level."""
    logger = logging.getLogger("kelvarin")
    level, handlers = logger.level, list(logger.handlers)
    yield logger
    logger.setLevel(level)
    logger.handlers[:] = handlers


def chain(n=400):
    A = sp.diags([np.full(n - 1, -1.0), np.full(n, 2.1), np.full(n - 1, -1.0)], [-1, 0, 1], format="csr")
    return A, np.linspace(1.0, 2.0, n)


def test_verbose_solve_reports_every_cycle_and_the_result(caplog, kelvarin_logger):
    A, b = chain()
    with caplog.at_level(logging.INFO, logger="kelvarin"):
        r = kelvarin.solve(A, b, restart=10, rtol=1e-8, verbose=True)
    assert r.converged
    lines = [rec for rec in caplog.records if rec.name == "kelvarin"]
    assert all(rec.levelno == logging.INFO for rec in lines)
    messages = [rec.getMessage() for rec in lines]
    assert "cycle 0: 0 iterations" in messages[0]
    cycles = [LINE.search(m) for m in messages[1:-1]]
    assert len(cycles) == r.cycles and all(cycles)
    # the numbers are the history's recomputed residuals, at its iterations
    h = r.history
    true_entries = list(zip(h.iteration[h.true][1:], h.residual[h.true][1:]))
    for k, (match, (iteration, residual)) in enumerate(zip(cycles, true_entries), start=1):
        assert int(match[1]) == k and int(match[2]) == iteration
        assert float(match[3]) == pytest.approx(residual, rel=1e-3)
    # rate: the cycle's reduction per iteration
    first_rate = (true_entries[0][1] / 1.0) ** (1 / true_entries[0][0])
    assert float(cycles[0][5]) == pytest.approx(first_rate, rel=1e-3)
    assert messages[-1].startswith("kelvarin.solve(gmres): converged after")
    assert f"{r.residual:.3e} true" in messages[-1]


@pytest.mark.parametrize("solver", [kelvarin.gmres, kelvarin.lgmres])
def test_verbose_drop_ins(solver, caplog, kelvarin_logger):
    A, b = chain()
    with caplog.at_level(logging.INFO, logger="kelvarin"):
        x, info = solver(A, b, verbose=True)
    assert info == 0
    messages = [rec.getMessage() for rec in caplog.records if rec.name == "kelvarin"]
    assert any(LINE.search(m) for m in messages)
    residual = np.linalg.norm(b - A @ x) / np.linalg.norm(b)
    reported = re.search(r"converged after \d+ iterations, residual (\S+) true", messages[-1])
    assert reported and float(reported[1]) == pytest.approx(residual, rel=1e-3)


def test_unverified_end_is_reported_as_an_estimate(caplog, kelvarin_logger):
    A, b = chain()
    with caplog.at_level(logging.INFO, logger="kelvarin"):
        r = kelvarin.solve(A, b, rtol=1e-3, verify=False, verbose=True)
    assert r.reason == "estimated"
    last = caplog.records[-1].getMessage()
    assert last.startswith("kelvarin.solve(gmres): estimated after") and f"residual {r.residual:.3e} estimate," in last


def test_quiet_unless_logging_asks(caplog, kelvarin_logger):
    A, b = chain()
    with caplog.at_level(logging.INFO, logger="kelvarin"):
        kelvarin.solve(A, b)
        kelvarin.gmres(A, b)
    assert not caplog.records
    # a logger enabled for DEBUG gets the same lines at DEBUG, without verbose
    with caplog.at_level(logging.DEBUG, logger="kelvarin"):
        kelvarin.solve(A, b, restart=10)
    assert caplog.records and all(rec.levelno == logging.DEBUG for rec in caplog.records)
    assert any(LINE.search(rec.getMessage()) for rec in caplog.records)


def test_a_level_set_by_the_program_is_respected(caplog, kelvarin_logger):
    A, b = chain()
    kelvarin_logger.setLevel(logging.WARNING)
    with caplog.at_level(logging.WARNING):
        kelvarin.solve(A, b, verbose=True)
    assert kelvarin_logger.level == logging.WARNING
    assert not [rec for rec in caplog.records if rec.name == "kelvarin"]


def test_unconfigured_program_sees_lines_on_stderr():
    script = textwrap.dedent("""
        import numpy as np, scipy.sparse as sp, kelvarin
        n = 300
        A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
        kelvarin.solve(A, np.ones(n), restart=10)
        print("quiet")
        kelvarin.solve(A, np.ones(n), restart=10, verbose=True)
        kelvarin.gmres(A, np.ones(n), verbose=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "quiet\n"
    lines = done.stderr.splitlines()
    assert lines[0].startswith("kelvarin.solve(gmres): cycle 0")
    assert any(LINE.search(line) for line in lines)
    assert sum("converged after" in line for line in lines) == 2
    # one handler, attached once: each solve's first line appears once
    assert sum(line.startswith("kelvarin.solve(gmres): cycle 0") for line in lines) == 1


def test_the_cycle_hook_leaves_the_lock_released():
    A, b = chain()
    seen = []
    out = _core.solve("gmres", ("csr", A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64)),
                      ("identity",), b, np.zeros_like(b), atol=1e-8 * np.linalg.norm(b), max_steps=10**6,
                      max_cycles=10**6, restart=10, cycle_callback=lambda *a: seen.append(a))
    assert out["lock_released"] and out["exit"] == "converged"
    assert len(seen) == out["cycles"] + 1
    assert [s[0] for s in seen] == sorted(s[0] for s in seen) and seen[-1][0] == out["iterations"]
    assert np.isnan(seen[0][1]) and seen[-1][2] == pytest.approx(out["residual_norm"] / out["b_norm"])


def test_a_failing_hook_does_not_end_the_solve(monkeypatch):
    A, b = chain()

    def hook(*args):
        raise RuntimeError("broken handler")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    out = _core.solve("gmres", ("csr", A.data, A.indices.astype(np.int64), A.indptr.astype(np.int64)),
                          ("identity",), b, np.zeros_like(b), atol=1e-8 * np.linalg.norm(b),
                          max_steps=10**6, max_cycles=10**6, cycle_callback=hook)
    assert out["exit"] == "converged"
    assert len(unraisable) == out["cycles"] + 1
    assert isinstance(unraisable[0].exc_value, RuntimeError)


CASE = textwrap.dedent("""
    import json, logging, sys
    import numpy as np
    from mpi4py import MPI
    import kelvarin

    comm = MPI.COMM_WORLD
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    logger = logging.getLogger("kelvarin")
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)  # every rank listens
    n = 200
    d = np.linspace(2.0, 3.0, n * comm.size)[comm.rank * n:(comm.rank + 1) * n]
    r = kelvarin.solve(lambda v: d * v, np.ones(n), comm=comm, restart=3, verbose=comm.rank == 0)
    x, info = kelvarin.gmres(lambda v: d * v, np.ones(n), comm=comm, restart=3, verbose=True)
    with open(sys.argv[1] + f"/{comm.rank}.json", "w") as f:
        json.dump({"rank": comm.rank, "lines": seen, "converged": bool(r.converged and info == 0)}, f)
""")


def test_only_rank_zero_reports():
    here = Path(sys.executable).with_name("mpiexec")
    mpiexec = str(here) if here.exists() else shutil.which("mpiexec")
    assert mpiexec, "mpiexec not found: install the test extra (mpi4py and mpich)"
    with tempfile.TemporaryDirectory() as out:
        script = Path(out, "case.py")
        script.write_text(CASE)
        done = subprocess.run([mpiexec, "-n", "2", sys.executable, str(script), out], capture_output=True,
                              text=True, timeout=180, env=dict(os.environ, OMP_NUM_THREADS="1"))
        assert done.returncode == 0, done.stderr
        reports = sorted((json.loads(p.read_text()) for p in Path(out).glob("*.json")), key=lambda r: r["rank"])
    assert [r["rank"] for r in reports] == [0, 1] and all(r["converged"] for r in reports)
    assert reports[1]["lines"] == []
    lines = reports[0]["lines"]
    assert any(line.startswith("kelvarin.solve(gmres): cycle 1:") for line in lines)
    assert any(line.startswith("kelvarin.gmres: converged") for line in lines)
