"""The scripts in examples/, at small sizes: each one as a command (exit status
and output), and each one's main() for what it solved and how well, judged by
numbers the tests recompute or know independently, not by the scripts' word."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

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
    # one process, without mpiexec; test_mpi_poisson_under_mpiexec runs it on two ranks
    "mpi_poisson.py": (["--k", "12"], "converged=True"),
}

# the relative true residuals an example prints, and the rtol they must meet
RECOMPUTED = re.compile(r"\|\|b - A x\|\|/\|\|b\|\| = (\S+) \(recomputed\)")
RTOL = {"helmholtz.py": 1e-8, "convection_diffusion.py": 1e-8, "mpi_poisson.py": 1e-8}


def load(name):
    found = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def example_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(_kelvarin.__file__), env.get("PYTHONPATH")]))
    return env


def test_every_example_is_exercised():
    assert {p.name for p in EXAMPLES.glob("*.py")} == set(SMALL)


@pytest.mark.parametrize("script", sorted(SMALL))
def test_example_runs_as_a_command(script):
    args, expected = SMALL[script]
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *args], env=example_env(),
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert expected in result.stdout
    assert "converged=False" not in result.stdout
    printed = [float(v) for v in RECOMPUTED.findall(result.stdout)]
    if script in RTOL:
        assert printed and max(printed) <= RTOL[script] * (1 + 1e-6), result.stdout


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
        "kelvarin.root_krylov", "kelvarin.newton_krylov", "scipy.optimize.newton_krylov (no preconditioner)"]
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
    assert 'preconditioner="auto" chose lu: 400 unknowns: a sparse LU' in out


@pytest.mark.parametrize("pyamg, chose", [(True, "amg"), (False, "ilu")])
def test_bratu_says_what_auto_chose_and_why(pyamg, chose):
    # 5 184 unknowns: past the size a sparse LU is chosen for
    code = ("import sys, runpy; sys.argv = ['bratu.py', '--n', '72', '--cap', '0']; "
            + ("" if pyamg else "sys.modules['pyamg'] = None; ")
            + f"runpy.run_path({str(EXAMPLES / 'bratu.py')!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=example_env())
    assert done.returncode == 0, done.stderr
    line = next(l for l in done.stdout.splitlines() if "preconditioner=\"auto\" chose" in l)
    assert line.strip().startswith(f'preconditioner="auto" chose {chose}: 5184 unknowns, J nearly symmetric')
    if not pyamg:
        assert 'pyamg is not installed; pip install "kelvarin[amg]" (from an index) or pip install ".[amg]"' in line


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


def five_point(U, center, west, east, south, north):
    """The 5-point stencil applied to grid values U[j, i] (x along i) with
    zero boundary values: independent of the examples' sparse assembly."""
    P = np.pad(U, 1)
    return (center * U + west * P[1:-1, :-2] + east * P[1:-1, 2:]
            + south * P[:-2, 1:-1] + north * P[2:, 1:-1])


def h_equation_residual(H, c):
    """F(H) of the midpoint H-equation, from its definition."""
    n = H.size
    mu = (np.arange(n) + 0.5) / n
    integral = np.array([np.sum(m * H / (m + mu)) for m in mu]) / n
    return H - 1.0 / (1.0 - 0.5 * c * integral)


def test_h_equation_both_solvers_meet_the_tolerance_and_the_exact_moment(capsys):
    tol = 1e-11
    results = load("h_equation").main(["--n", "60", "--c", "0.5", "0.9999", "--tol", str(tol)])
    assert [r["c"] for r in results] == [0.5, 0.9999]
    for r in results:
        c, k, s = r["c"], r["kelvarin"], r["scipy"]
        h0 = (2.0 / c) * (1.0 - np.sqrt(1.0 - c))
        for run in (k, s):
            assert run["converged"]
            F = h_equation_residual(run["H"], c)
            assert np.max(np.abs(F)) <= tol
            assert abs(run["H"].mean() - h0) < 1e-11
            assert np.all(np.diff(run["H"]) > 0) and run["H"][0] > 1.0  # H increases from H(0) = 1
            # the printed history ends at the returned H
            assert run["history"][-1] == pytest.approx(np.linalg.norm(F), rel=1e-3, abs=1e-13)
        np.testing.assert_allclose(k["H"], s["H"], rtol=1e-10)
        # the example's own count of F calls is kelvarin's
        assert (k["nfev_real"], k["nfev_complex"]) == (k["result"].nfev_real, k["result"].nfev_complex)
        assert k["nfev_complex"] >= k["inner"] > 0
    out = capsys.readouterr().out
    assert out.count("kelvarin.root_krylov: converged=True") == 2
    assert out.count("scipy.optimize.newton_krylov: converged") == 2


@pytest.mark.parametrize("precon", ["amg", "ilu"])
def test_helmholtz_solutions_solve_the_stencil_and_match_splu(precon, capsys):
    if precon == "amg":
        pytest.importorskip("pyamg")
    N, k, beta = 12, 6.0, 0.05
    runs = load("helmholtz").main(["--N", str(N), "--k", str(k), "--precon", precon])
    assert [r["solver"].split("(")[0] for r in runs] == ["kelvarin.solve", "scipy.sparse.linalg.gmres"]
    h = 1.0 / (N + 1)
    b = np.zeros((N, N), dtype=complex)
    b[round(0.4 / h) - 1, round(0.3 / h) - 1] = 1.0 / h**2
    for run in runs:
        assert run["converged"], run["solver"]
        AU = five_point(run["x"].reshape(N, N), 4 / h**2 - k**2 * (1 + 1j * beta),
                        *[-1 / h**2] * 4)
        true = np.linalg.norm(b - AU) / np.linalg.norm(b)
        assert true <= 1e-8 * (1 + 1e-6)
        assert run["true_residual"] == pytest.approx(true, rel=1e-6)
        assert run["error"] < 1e-6
    kelvarin_run = runs[0]
    assert kelvarin_run["reported_residual"] == pytest.approx(kelvarin_run["true_residual"], rel=1e-6)


def test_convection_diffusion_solutions_solve_the_stencil(capsys):
    N, eps, wx, wy = 16, 0.01, 1.0, 0.5
    results = load("convection_diffusion").main(["--N", str(N)])
    plain, ilu, scipy_run = results
    h = 1.0 / (N + 1)
    for run in results:
        assert run["converged"], run["solver"]
        AU = five_point(run["x"].reshape(N, N), 4 * eps / h**2 + (wx + wy) / h,
                        -eps / h**2 - wx / h, -eps / h**2, -eps / h**2 - wy / h, -eps / h**2)
        true = np.linalg.norm(1.0 - AU) / N
        assert true <= 1e-8 * (1 + 1e-6), run["solver"]
        assert run["true_residual"] == pytest.approx(true, rel=1e-6)
    for run in (plain, ilu):
        assert run["reported_residual"] == pytest.approx(run["true_residual"], rel=1e-6)
    assert ilu["iterations"] < plain["iterations"]
    np.testing.assert_allclose(ilu["x"], scipy_run["x"], rtol=1e-5)


def poisson_matrix(k):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    return (sp.kron(sp.identity(k), T) + sp.kron(T, sp.identity(k))).tocsr()


@pytest.mark.parametrize("ranks", [1, 2, 3, 5])
def test_mpi_poisson_rows_of_every_split_make_the_global_matrix(ranks):
    poisson = load("mpi_poisson")
    k = 7
    split = poisson.row_split(k, ranks)
    blocks = [poisson.local_rows(k, split[r], split[r + 1]) for r in range(ranks)]
    assert (sp.vstack(blocks) != poisson_matrix(k)).nnz == 0
    for r, block in enumerate(blocks):  # the extended columns of the hand-written operator
        first, last = split[r], split[r + 1]
        stencil = poisson.local_stencil(k, first, last)
        assert stencil.shape == ((last - first) * k, (last - first + 2) * k)
        x = np.random.default_rng(r).standard_normal(k * k)
        padded = np.concatenate([np.zeros(k), x, np.zeros(k)])
        np.testing.assert_allclose(stencil @ padded[first * k:(last + 2) * k], block @ x, rtol=1e-15)


@pytest.mark.parametrize("args", [[], ["--precon", "amg"], ["--precon", "chebyshev"],
                                  ["--operator", "python", "--precon", "none"]])
def test_mpi_poisson_in_one_process_matches_a_direct_solve(args, monkeypatch, capsys):
    if "amg" in args:
        pytest.importorskip("pyamg")
    import kelvarin

    solved = []
    solve = kelvarin.solve
    monkeypatch.setattr(kelvarin, "solve", lambda *a, **kw: solved.append(solve(*a, **kw)) or solved[-1])
    k = 16
    out = load("mpi_poisson").main(["--k", str(k), *args])
    assert out["ranks"] == 1 and out["converged"]
    (result,) = solved
    P, b = poisson_matrix(k), np.ones(k * k)
    true = np.linalg.norm(b - P @ result.x) / np.linalg.norm(b)
    assert true <= 1e-8 * (1 + 1e-6)
    assert out["true_residual"] == pytest.approx(true, rel=1e-6)
    np.testing.assert_allclose(result.x, spla.spsolve(P.tocsc(), b), rtol=1e-6)
    printed = capsys.readouterr().out
    assert float(RECOMPUTED.search(printed).group(1)) == pytest.approx(true, rel=1e-2)


def test_mpi_poisson_under_mpiexec_on_two_ranks():
    from test_distributed import mpiexec

    env = dict(example_env(), OMP_NUM_THREADS="1")
    hashes = {}
    for operator in ("native", "python"):
        done = subprocess.run([mpiexec(), "-n", "2", sys.executable, str(EXAMPLES / "mpi_poisson.py"),
                               "--k", "24", "--reproducible", "--operator", operator],
                              env=env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "on 2 ranks" in done.stdout and "converged=True" in done.stdout
        assert float(RECOMPUTED.search(done.stdout).group(1)) <= 1e-8 * (1 + 1e-6)
        # rank 0 alone prints
        assert done.stdout.count("2-D Poisson") == 1
        hashes[operator] = re.search(r"x ([0-9a-f]{16})$", done.stdout.strip()).group(1)
    # the same rows summed in the same order: the same bits from either operator, and in one process
    one = load("mpi_poisson").main(["--k", "24", "--reproducible"])
    assert hashes["native"] == hashes["python"] == one["x_sha256"]


def test_kepler_roots_match_brentq(capsys):
    result = load("kepler").main(["--n", "12", "--e", "0.95"])
    assert result["failures"] == 0
    assert result["max_residual"] < 1e-12
    assert result["max_error"] < 1e-9
    M = np.linspace(0.0, 2 * np.pi, 12, endpoint=False)
    E = result["roots"]
    np.testing.assert_allclose(E - 0.95 * np.sin(E), M, atol=1e-12)


