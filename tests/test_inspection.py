"""What a user inspects: show_config's report of the installation, and
SolveResult.plot's drawing of the residual history."""

import io
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin
from kelvarin import _core


def config_text():
    out = io.StringIO()
    kelvarin.show_config(out)
    return out.getvalue()


def test_show_config_sections_and_numbers(capsys):
    text = config_text()
    headers = [line for line in text.splitlines() if not line.startswith(" ")]
    assert headers == ["kelvarin", "native build", "OpenMP", "MPI"]
    assert f"kelvarin   {kelvarin.__version__}" in text
    assert f"NumPy      {np.__version__}" in text
    info = _core.build_info()
    assert re.search(rf"kernels    {info['isa']} in use \(of the variants built, the widest this processor runs: {info['widest_isa']}", text)
    # what the processor runs and what the build carries, told apart: the
    # processor's from its own flags, whatever this build is
    flags = set(re.search(r"^flags\s*:(.*)$", pathlib.Path("/proc/cpuinfo").read_text(), re.M).group(1).split())
    runs = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "baseline"
    assert f"processor  runs {runs}\n" in text
    carried = re.search(r"build      carries (.*)", text).group(1)
    assert carried.split(" (")[0].split(", ") == info["built_isas"]
    assert info["built_isas"][0] == "baseline" and info["widest_isa"] in info["built_isas"]
    assert ["baseline", "avx2", "avx512"].index(info["widest_isa"]) == min(
        ["baseline", "avx2", "avx512"].index(runs), len(info["built_isas"]) - 1)
    assert "-ffp-contract=off" in text and not info["fast_math"]
    # the threads listed: one for short vectors, never more than the team limit
    # (beyond that they follow the idle processors of the moment)
    threads = {int(float(n)): int(t) for n, t in re.findall(r"n=(\S+): (\d+)", text)}
    assert threads[1000] == threads[10000] == 1
    assert all(1 <= t <= info["team_limit"] for t in threads.values())
    # no file: stdout
    kelvarin.show_config()
    assert capsys.readouterr().out.startswith("kelvarin\n")


def test_team_rule_reported_is_the_one_solves_use():
    # threads=None grows from one thread for short vectors; an explicit team is taken as asked
    assert _core.team_for(100) == 1
    assert _core.team_for(10**6, threads=2) == 2
    A = sp.identity(100, format="csr") * 2.0
    assert kelvarin.solve(A, np.ones(100)).threads == _core.team_for(100)


@pytest.mark.parametrize("imported", [False, True])
def test_show_config_never_imports_mpi4py(imported):
    script = textwrap.dedent(f"""
        import sys
        {"import mpi4py.MPI" if imported else ""}
        import kelvarin
        kelvarin.show_config()
        print("mpi4py.MPI" in sys.modules)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == str(imported)
    mpi = lines[lines.index("MPI") + 1:-1]
    if imported:
        assert mpi[0].startswith("  library") and "rank 0 of 1" in mpi[1]
        assert mpi[2].startswith("  collectives native")
    else:
        assert mpi == ["  mpi4py.MPI not imported: import it first to see the collectives distributed solves use"]


@pytest.fixture
def axes():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def test_plot_draws_the_history(axes):
    n = 300
    A = sp.diags([-1.0, 2.05, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
    r = kelvarin.solve(A, np.ones(n), restart=8, rtol=1e-8)
    assert r.plot(ax=axes) is axes
    assert axes.get_yscale() == "log"
    lines = {line.get_label(): line for line in axes.get_lines()}
    h = r.history
    np.testing.assert_array_equal(lines["residual"].get_xdata(), h.iteration)
    np.testing.assert_array_equal(lines["residual"].get_ydata(), h.residual)
    np.testing.assert_array_equal(lines["true residual"].get_ydata(), h.residual[h.true])
    np.testing.assert_array_equal(lines["estimate"].get_xdata(), h.iteration[~h.true])
    assert lines["true residual"].get_marker() != lines["estimate"].get_marker()


def test_plot_defaults_to_current_axes_and_skips_zeros(axes):
    import matplotlib.pyplot as plt

    r = kelvarin.solve(np.eye(3), np.zeros(3))  # b = 0: the residual is 0
    plt.sca(axes)
    assert r.plot() is axes
    assert all(line.get_xdata().size == 0 for line in axes.get_lines())


def test_plot_errors(monkeypatch):
    r = kelvarin.solve(np.eye(3), np.ones(3), history=False)
    with pytest.raises(ValueError, match="history=True"):
        r.plot()
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        kelvarin.solve(np.eye(3), np.ones(3)).plot()
