"""The short recurrences, cg, minres, bicgstab, cgs and tfqmr: a table of
named systems (SPD Poisson, Hermitian, symmetric indefinite, nonsymmetric
convection–diffusion, complex) crossed with the methods that suit them, the
preconditioner and its side, checked against a direct solve with the
residual recomputed here; breakdowns and a matrix or preconditioner that is
not positive definite end with their reason, never with a claimed success;
the bits do not depend on the thread count (the ranks: under mpiexec); the
SciPy drop-ins keep SciPy's signatures, info codes and callbacks; Ctrl-C
stops a native solve."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import json
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin
import test_distributed

SYMMETRIC = ("cg", "minres")
TWO_SIDED = ("bicgstab", "cgs", "tfqmr")
# products with A per step
PER_STEP = {"cg": 1, "minres": 1, "bicgstab": 2, "cgs": 2, "tfqmr": 1}


def _poisson(k):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.eye(k)
    return sp.csr_array(sp.kron(T, I) + sp.kron(I, T))


def _convection(k, c=0.4):
    """Upwind-free central convection–diffusion on a k×k grid (nonsymmetric)."""
    D = sp.diags([-1.0 - c, 2.0, -1.0 + c], [-1, 0, 1], shape=(k, k))
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.eye(k)
    return sp.csr_array(sp.kron(D, I) + sp.kron(I, T))


def _skew(k):
    return sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k))


K = 12
N = K * K
SYSTEMS = {
    # name: (matrix, the methods it suits)
    "poisson": (_poisson(K), SYMMETRIC + TWO_SIDED),
    "hermitian": (sp.csr_array(_poisson(K) + 0.05j * sp.kron(_skew(K), sp.eye(K))), SYMMETRIC + TWO_SIDED),
    "indefinite": (sp.csr_array(_poisson(K) - 3.7 * sp.eye(N)), ("minres",)),
    "convection": (_convection(K), TWO_SIDED),
    "complex-convection": (sp.csr_array(_convection(K) + 0.3j * sp.eye(N)), TWO_SIDED),
}
CASES = [(name, method, M, side)
         for name, (_, methods) in SYSTEMS.items() for method in methods
         for M in (None, "jacobi")
         for side in ((None,) if method in SYMMETRIC else ("left", "right"))]


def _rhs(A, seed=0):
    rng = np.random.default_rng(seed)
    b = rng.standard_normal(A.shape[0])
    return b + 1j * rng.standard_normal(A.shape[0]) if np.iscomplexobj(A.data) else b


@pytest.mark.parametrize("name, method, M, side", CASES,
                         ids=[f"{n}-{m}-{p or 'plain'}-{s or 'sym'}" for n, m, p, s in CASES])
def test_named_systems_against_a_direct_solve(name, method, M, side):
    A, _ = SYSTEMS[name]
    b = _rhs(A)
    x0 = 0.1 * _rhs(A, 1)
    x0_before = x0.copy()
    pre = kelvarin.preconditioners.jacobi(A) if M else None
    rtol = 1e-9
    r = kelvarin.solve(A, b, x0, method=method, side=side, M=pre, rtol=rtol, maxiter=4000)
    assert r.converged and r.reason == "converged", r.reason
    np.testing.assert_array_equal(x0, x0_before)
    true = np.linalg.norm(b - A @ r.x)
    bnorm = np.linalg.norm(b)
    assert true <= rtol * bnorm
    assert r.residual == pytest.approx(true / bnorm, rel=1e-6)
    assert r.history.true[-1] and r.history.residual[-1] == r.residual
    exact = spla.spsolve(sp.csc_array(A), b)
    kappa = np.linalg.cond(A.toarray())
    assert np.linalg.norm(r.x - exact) <= 2 * kappa * rtol * np.linalg.norm(exact)
    # every step costs its products and no more (restarts and recomputed residuals aside)
    per = PER_STEP[method]
    assert per * r.iterations - 1 <= r.matvecs <= per * r.iterations + 2 * r.cycles + 1
    assert (r.psolves > 0) == bool(M)


def test_iterations_as_scipy_counts_them():
    """Without a preconditioner each method steps as SciPy's: the same
    iteration count to the same tolerance (cg, bicgstab: to the step)."""
    A = _poisson(K)
    C = _convection(K)
    b = _rhs(A)
    for method, matrix in (("cg", A), ("bicgstab", C), ("cgs", C), ("tfqmr", C)):
        steps = []
        getattr(spla, method)(matrix, b, rtol=1e-8, callback=lambda x: steps.append(1))
        r = kelvarin.solve(matrix, b, method=method, rtol=1e-8)
        assert r.converged
        assert abs(r.iterations - len(steps)) <= (0 if method in ("cg", "bicgstab") else 2), method


# name, A, b, M, method, side, reason
BREAKDOWNS = [
    ("omega", np.diag([-2.0, -2.0, 1.0]), np.ones(3), None, "bicgstab", "right", "breakdown_omega"),
    ("omega-left", np.diag([-2.0, -2.0, 1.0]), np.ones(3), None, "bicgstab", "left", "breakdown_omega"),
    *[(f"skew-{m}", np.array([[0.0, 1.0], [-1.0, 0.0]]), np.array([1.0, 0.0]), None, m, "right",
       "breakdown_epsilon") for m in TWO_SIDED],
    ("cg-indefinite", np.diag([1.0, -1.0, 2.0]), np.array([1.0, 1.0, 0.0]), None, "cg", None, "indefinite"),
    ("cg-negative-M", 2 * np.eye(3), np.ones(3), -np.eye(3), "cg", None, "indefinite_preconditioner"),
    ("minres-negative-M", 2 * np.eye(3), np.ones(3), -np.eye(3), "minres", None, "indefinite_preconditioner"),
    ("cg-zero-M", 2 * np.eye(3), np.ones(3), np.zeros((3, 3)), "cg", None, "null_preconditioner"),
    ("bicgstab-zero-M", 2 * np.eye(3), np.ones(3), np.zeros((3, 3)), "bicgstab", "left",
     "null_preconditioner"),
    *[(f"nan-{m}", "nan", np.ones(4), None, m, None, "non_finite") for m in SYMMETRIC + TWO_SIDED],
]


@pytest.mark.parametrize("name, A, b, M, method, side, reason", BREAKDOWNS, ids=[c[0] for c in BREAKDOWNS])
def test_breakdowns_end_with_their_reason(name, A, b, M, method, side, reason):
    op = (lambda v: v * np.nan) if isinstance(A, str) else A
    r = kelvarin.solve(op, b, method=method, side=side, M=M, rtol=1e-10)
    assert r.reason == reason and not r.converged
    if isinstance(A, str):
        return
    assert np.isfinite(r.x).all()
    true = np.linalg.norm(b - A @ r.x) / np.linalg.norm(b)
    assert true > 1e-10 and r.residual == pytest.approx(true, rel=1e-12)


def test_a_restart_from_the_true_residual_saves_a_drifted_recurrence():
    """Started far from the solution, the recurred residual of CG drifts
    below what x attains; the claim is checked and the recurrence restarted
    from the true residual, which then converges (or the solve says why not)."""
    A = _poisson(K)
    b = _rhs(A)
    x0 = 1e12 * _rhs(A, 2)
    r = kelvarin.solve(A, b, x0, method="cg", rtol=1e-10, maxiter=5000)
    true = np.linalg.norm(b - A @ r.x) / np.linalg.norm(b)
    assert r.residual == pytest.approx(true, rel=1e-6)
    assert r.converged == (true <= 1e-10)
    assert r.converged or r.reason == "stagnated"
    assert r.cycles >= 2  # the first claim did not hold


@pytest.mark.parametrize("method", SYMMETRIC + TWO_SIDED)
def test_the_bits_do_not_depend_on_the_thread_count(method):
    A = _poisson(60) if method in SYMMETRIC else _convection(60)
    b = _rhs(A)
    M = kelvarin.preconditioners.jacobi(A)
    digests = {t: kelvarin.solve(A, b, method=method, M=M, rtol=1e-10, threads=t, reproducible=True)
               for t in (1, 2, 3)}
    assert digests[1].threads == 1 and digests[3].threads == 3
    assert all(d.x.tobytes() == digests[1].x.tobytes() and d.iterations == digests[1].iterations
               for d in digests.values())


CASES_FILE = Path(__file__).with_name("short_recurrence_cases.py")


def _run_cases(case, ranks, isa=None):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if isa:
        env["KELVARIN_ISA"] = isa
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([test_distributed.mpiexec(), "-n", str(ranks), sys.executable, str(CASES_FILE),
                               case, out], capture_output=True, text=True, timeout=180, env=env)
        reports = [json.loads(p.read_text()) for p in Path(out).glob("*.json")]
    return done, sorted(reports, key=lambda d: d["rank"])


def test_the_bits_do_not_depend_on_the_rank_count():
    test_distributed.digests_across_rank_counts("reproducible", runner=_run_cases)


def test_distributed_solves_converge():
    done, reports = _run_cases("agree", 3)
    assert done.returncode == 0, done.stderr
    for name, (converged, reason, true) in reports[0]["results"].items():
        assert converged and true <= 1e-10, (name, reason, true)
    assert all(r["results"] == reports[0]["results"] for r in reports)


# --- the SciPy drop-ins -------------------------------------------------------

DROP_INS = ("cg", "minres", "bicgstab", "cgs", "tfqmr")


def _matrix_for(name):
    return _poisson(K) if name in SYMMETRIC else _convection(K)


@pytest.mark.parametrize("name", DROP_INS)
def test_drop_ins_keep_scipys_signature(name):
    import inspect
    ours = inspect.signature(getattr(kelvarin, name)).parameters
    theirs = inspect.signature(getattr(spla, name)).parameters
    if "tol" in theirs:
        pytest.skip("this SciPy's signature predates the one the drop-ins follow (tol removed in 1.14)")
    for p, q in theirs.items():
        assert p in ours and ours[p].default == q.default and ours[p].kind == q.kind, p


@pytest.mark.parametrize("name", DROP_INS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_drop_ins_solve_in_every_dtype(name, dtype):
    A = _matrix_for(name).astype(dtype)
    b = _rhs(_matrix_for(name)).astype(dtype)
    if np.dtype(dtype).kind == "c":
        b = b + 1j * _rhs(_matrix_for(name), 3).astype(dtype)
    seen = []
    x, info = getattr(kelvarin, name)(A, b, rtol=1e-5, callback=lambda xk: seen.append(xk.copy()))
    assert info == 0 and x.dtype == dtype
    # after rounding to the output dtype, in double precision
    wide = np.complex128 if np.dtype(dtype).kind == "c" else np.float64
    true = np.linalg.norm(b.astype(wide) - A.astype(wide) @ x.astype(wide))
    assert true <= 1e-5 * np.linalg.norm(b.astype(wide))
    # callback(xk) after every iteration, the last with the x returned
    assert len(seen) > 1 and np.allclose(seen[-1], x)


@pytest.mark.parametrize("name", DROP_INS)
def test_drop_ins_start_from_Mb_and_stop_at_maxiter(name):
    A = _matrix_for(name)
    b = _rhs(A)
    M = sp.diags(1.0 / A.diagonal()).tocsr()
    x, info = getattr(kelvarin, name)(A, b, x0="Mb", M=M, rtol=1e-8)
    assert info == 0 and np.linalg.norm(b - A @ x) <= 1e-8 * np.linalg.norm(b)
    x, info = getattr(kelvarin, name)(A, b, M=M, rtol=1e-12, maxiter=3)
    assert info == 3


@pytest.mark.parametrize("name, info", [("bicgstab", -11), ("cgs", -11), ("tfqmr", -1)])
def test_drop_in_breakdowns_give_scipys_codes(name, info):
    A = np.array([[0.0, 1.0], [-1.0, 0.0]])
    assert getattr(kelvarin, name)(A, np.array([1.0, 0.0]))[1] == info


def test_minres_shift_check_and_indefinite_preconditioner():
    A = _poisson(K)
    b = _rhs(A)
    x, info = kelvarin.minres(A, b, shift=3.7, rtol=1e-10)
    assert info == 0
    assert np.linalg.norm(b - (A @ x - 3.7 * x)) <= 1e-10 * np.linalg.norm(b)
    with pytest.raises(ValueError, match="^non-symmetric matrix$"):
        kelvarin.minres(_convection(K), b, check=True)
    with pytest.raises(ValueError, match="^non-symmetric preconditioner$"):
        kelvarin.minres(A, b, M=sp.csr_array(sp.eye(N) + sp.diags([0.5], [1], shape=(N, N))), check=True)
    with pytest.raises(ValueError, match="^indefinite preconditioner$"):
        kelvarin.minres(A, b, M=-sp.eye(N))


def test_show_prints_the_outcome(capsys):
    C = _convection(K)
    kelvarin.tfqmr(C, _rhs(C), show=True)
    assert capsys.readouterr().out.startswith("TFQMR: Linear solve converged due to reach TOL iterations ")
    kelvarin.minres(_poisson(K), _rhs(C), show=True)
    out = capsys.readouterr().out
    assert out.startswith("Enter minres.") and "Exit  minres." in out


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(rtol=-1.0), ValueError, "invalid `rtol`"),
    (dict(maxiter=1.5), TypeError, "maxiter"),
    (dict(method="cg", side="left"), ValueError, "side must be None"),
    (dict(method="bicgstab", side="flexible"), ValueError, "side must be 'left' or 'right'"),
])
def test_bad_arguments(kwargs, error, message):
    A = _poisson(4)
    method = kwargs.pop("method", None)
    call = (lambda: kelvarin.solve(A, np.ones(16), method=method, **kwargs)) if method else \
        (lambda: kelvarin.cg(A, np.ones(16), **kwargs))
    with pytest.raises(error, match=message):
        call()


CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, scipy.sparse as sp, kelvarin
k = 300
T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
A = sp.csr_array(sp.kron(T, sp.eye(k)) + sp.kron(sp.eye(k), T))
print("ready", flush=True)
try:
    kelvarin.solve(A, np.ones(k * k), method={method!r}, rtol=0.0, maxiter=10**9, threads=1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("method", SYMMETRIC + TWO_SIDED)
def test_ctrl_c_stops_a_native_solve(method):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD.format(method=method))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, OMP_NUM_THREADS="1"))
    try:
        assert child.stdout.readline().strip() == "ready"
        import time
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert "interrupted" in out, err


@pytest.mark.parametrize("method", SYMMETRIC + TWO_SIDED)
def test_newton_runs_them_natively(method, monkeypatch):
    """newton_krylov's inner solves by these methods are kelvarin's own: SciPy's
    solver of the name is never called, and SciPy's inner keywords still reach it."""
    monkeypatch.setattr(spla, method, lambda *a, **k: pytest.fail(f"SciPy's {method} was called"))
    n = 40
    h = 1.0 / (n + 1)

    def F(u):  # a symmetric, positive definite Jacobian: −Δu + u³ = 1
        lap = 2 * u - np.concatenate(([0.0], u[:-1])) - np.concatenate((u[1:], [0.0]))
        return lap / h**2 + u**3 - 1.0

    steps = []
    x = kelvarin.newton_krylov(F, np.zeros(n), method=method, f_tol=1e-9, inner_maxiter=200,
                               inner_callback=lambda xk: steps.append(1))
    assert np.abs(F(x)).max() <= 1e-9 and steps
