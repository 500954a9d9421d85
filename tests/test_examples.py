"""The scripts in examples/, at small sizes: each one as a command (exit status
and output), and each one's main() for what it solved and how well, judged by
numbers the tests recompute or know independently, not by the scripts' word."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import _kelvarin

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

# script → tiny arguments for the command-line run, and a fragment its output
# must contain. The numbers are checked through main() below; these runs are
# kept tiny because every solver step is several OpenMP parallel regions, which
# cost milliseconds each on a busy machine with many threads.
SMALL = {
    "bratu.py": (["--n", "8"], "converged=True"),
    "h_equation.py": (["--n", "16", "--c", "0.9"], "converged=True"),
    "helmholtz.py": (["--N", "6", "--k", "4"], "converged=True"),
    "kepler.py": (["--n", "4"], "4/4 converged"),
    "convection_diffusion.py": (["--N", "8"], "converged=True"),
    # one rank here; test_distributed runs it under mpiexec
    "mpi_poisson.py": (["--k", "12"], "converged=True"),
}


def load(name):
    found = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_every_example_is_exercised():
    assert {p.name for p in EXAMPLES.glob("*.py")} == set(SMALL)


@pytest.mark.parametrize("script", sorted(SMALL))
def test_example_runs_as_a_command(script):
    args, expected = SMALL[script]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(_kelvarin.__file__), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *args], env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert expected in result.stdout
    assert "converged=False" not in result.stdout


def test_bratu_residual_gives_exact_jacobian_products_by_complex_step():
    # The example's F is written for complex arguments too; its complex step
    # must reproduce the exact Jacobian (L - h^2 lam diag(exp u)) v.
    bratu = load("bratu")
    N, lam, h_cs = 9, 6.0, 1e-20
    F = bratu.bratu_residual(N, lam)
    rng = np.random.default_rng(7)
    u, v = rng.standard_normal(N * N), rng.standard_normal(N * N)
    jv = F(u + 1j * h_cs * v).imag / h_cs
    J = bratu.laplacian(N) - sp.diags(lam / (N + 1) ** 2 * np.exp(u))
    np.testing.assert_allclose(jv, J @ v, rtol=1e-13, atol=1e-13)
    assert F(u).dtype == np.float64


def test_bratu_three_solvers_agree_with_a_direct_newton_solve(capsys):
    N, lam = 20, 6.0
    runs = load("bratu").main(["--n", str(N), "--cap", "60"])
    assert [r["label"].split(",")[0] for r in runs] == [
        "kelvarin.newton_krylov", "kelvarin.newton_krylov", "scipy.optimize.newton_krylov (no preconditioner)"]
    # the exact discrete solution, by dense Newton steps independent of the example
    F = load("bratu").bratu_residual(N, lam)
    L = load("bratu").laplacian(N).toarray()
    u = np.zeros(N * N)
    for _ in range(20):
        u -= np.linalg.solve(L - np.diag(lam / (N + 1) ** 2 * np.exp(u)), F(u))
    for run in runs:
        assert run["converged"], run["status"]
        assert np.linalg.norm(F(run["u"])) == pytest.approx(run["recomputed_residual"])
        assert np.abs(F(run["u"])).max() <= 1e-10
        assert np.abs(run["u"] - u).max() < 1e-8
        assert run["error"] < 1e-8  # the example's own reference agrees
        assert len(run["history"]) == run["steps"]
    preconditioned, plain, scipy_run = runs
    # 5 colours: one Jacobian build of 5 complex evaluations, then far fewer products
    assert preconditioned["builds"] == 5
    assert preconditioned["products"] * 4 < plain["products"]
    assert plain["builds"] == 0 and scipy_run["builds"] == scipy_run["products"] == 0
    out = capsys.readouterr().out
    assert "n = 400 unknowns" in out


def test_bratu_time_cap_is_reported_as_such(capsys):
    runs = load("bratu").main(["--n", "48", "--cap", "0"])
    assert runs[0]["converged"]
    for run in runs[1:]:
        assert not run["converged"] and run["status"].startswith("stopped by the time cap")
        assert run["steps"] == 1
        assert run["recomputed_residual"] == pytest.approx(run["history"][-1])
    assert "not converged" in capsys.readouterr().out


def test_bratu_plot(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "history.png"
    load("bratu").main(["--n", "8", "--plot", str(path)])
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_h_equation_meets_its_exact_moment(capsys):
    results = load("h_equation").main(["--n", "50", "--c", "0.5", "0.99"])
    assert [r["c"] for r in results] == [0.5, 0.99]
    for r in results:
        assert r["converged"]
        assert r["recomputed_residual"] < 1e-12
        assert r["moment_error"] < 1e-12
        assert np.all(r["H"] >= 1.0)  # H is increasing from H(0) = 1
        assert np.all(np.diff(r["H"]) > 0)


def test_helmholtz_gmres_z_and_lgmres_z_agree_with_spsolve(capsys):
    results = load("helmholtz").main(["--N", "8", "--k", "6"])
    assert len(results) == 4
    for r in results:
        assert r["converged"], r
        assert r["error"] < 1e-6
        if r["precon"] == "no preconditioner":
            assert r["true_residual"] < 1.01e-8
    plain = [r["iterations"] for r in results if r["precon"] == "no preconditioner"]
    preconditioned = [r["iterations"] for r in results if r["precon"] != "no preconditioner"]
    assert max(preconditioned) < min(plain)


def test_kepler_roots_match_brentq(capsys):
    result = load("kepler").main(["--n", "12", "--e", "0.95"])
    assert result["failures"] == 0
    assert result["max_residual"] < 1e-12
    assert result["max_error"] < 1e-9
    M = np.linspace(0.0, 2 * np.pi, 12, endpoint=False)
    E = result["roots"]
    np.testing.assert_allclose(E - 0.95 * np.sin(E), M, atol=1e-12)


def test_convection_diffusion_converges(capsys):
    results = load("convection_diffusion").main(["--N", "12"])
    plain, ilu = results
    assert plain["converged"] and ilu["converged"]
    assert plain["true_residual"] < 1.01e-8
    assert ilu["iterations"] < plain["iterations"]
