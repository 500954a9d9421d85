"""GCROT(m, k): kelvarin.gcrotmk as SciPy's drop-in and solve(method="gcrotmk"),
over the named systems, both truncations, the recycled pairs kept between
calls, and the stop reasons, with every residual recomputed here."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin

TRUNCATE = ["oldest", "smallest"]


@pytest.mark.parametrize("truncate", TRUNCATE)
def test_named_systems(system, truncate):
    b, x0 = system.b.copy(), system.x0.copy()
    CU = []
    x, info = kelvarin.gcrotmk(system.A, b, x0, M=system.precon, rtol=1e-10, m=8, k=4, truncate=truncate,
                               CU=CU, maxiter=300)
    np.testing.assert_array_equal(b, system.b)
    np.testing.assert_array_equal(x0, system.x0)
    assert x.dtype == system.dtype and x.shape == (system.n,)
    bnorm = np.linalg.norm(system.b)
    true = np.linalg.norm(system.b - system.matrix @ x)
    if system.solution is None:
        # no NaN, no claim: the least-squares residual of diag(1..9, 0) is what remains
        assert info > 0 and np.isfinite(x).all() and true >= 0.99 * abs(system.b[-1])
        return
    assert info == 0 and true <= 1e-10 * max(bnorm, 1e-300) * (1 + 1e-12) + (bnorm == 0) * 1e-300
    np.testing.assert_allclose(x, system.solution, rtol=0, atol=1e-7 * max(np.abs(system.solution).max(), 1e-300))
    if bnorm > 0:
        # the pairs: c = A·u orthonormal, the solution appended without its c
        *pairs, (c_last, u_last) = CU
        assert c_last is None and np.array_equal(u_last, x)
        for c, u in pairs:
            assert np.linalg.norm(c) == pytest.approx(1.0, rel=1e-10)
            np.testing.assert_allclose(system.matrix @ u, c, atol=1e-8)


@pytest.fixture(scope="module")
def convection():
    k = 14
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(i, t) + sp.kron(t, i) + 3.0 * sp.kron(i, up)).tocsr()


@pytest.mark.parametrize("truncate", TRUNCATE)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_as_scipy(convection, truncate, dtype):
    # the same outer iterations as SciPy's on a fresh space, and a true
    # residual that meets the tolerance
    A = convection.astype(dtype)
    b = np.random.default_rng(0).standard_normal(A.shape[0]).astype(dtype)
    ours, theirs = [], []
    x, info = kelvarin.gcrotmk(A, b, rtol=1e-8, m=10, k=5, truncate=truncate, callback=ours.append)
    y, sinfo = spla.gcrotmk(A, b, rtol=1e-8, m=10, k=5, truncate=truncate, callback=theirs.append)
    assert (info, sinfo) == (0, 0)
    assert len(ours) == len(theirs)
    assert np.linalg.norm(b - A @ x) <= 1e-8 * np.linalg.norm(b)
    np.testing.assert_allclose(x, y, rtol=0, atol=1e-6 * np.abs(y).max())


@pytest.mark.parametrize("truncate", TRUNCATE)
def test_recycling_cuts_steps_on_a_sequence(convection, truncate, counting):
    # slowly changing right-hand sides: the pairs kept between calls carry
    # what the earlier solves learnt
    rng = np.random.default_rng(1)
    b0 = rng.standard_normal(convection.shape[0])
    rhs = [b0 + 1e-4 * j * rng.standard_normal(b0.size) for j in range(5)]
    products = {}
    for recycle in (False, True):
        A = counting(lambda v: convection @ v)
        CU = []
        for b in rhs:
            x, info = kelvarin.gcrotmk(A, b, rtol=1e-9, m=10, k=6, truncate=truncate, CU=CU if recycle else None)
            assert info == 0 and np.linalg.norm(b - convection @ x) <= 1e-9 * np.linalg.norm(b)
        products[recycle] = A.calls
    assert products[True] < 0.8 * products[False]


def test_recycled_pairs_without_c_and_discard(convection, counting):
    b = np.random.default_rng(2).standard_normal(convection.shape[0])
    CU = []
    kelvarin.gcrotmk(convection, b, rtol=1e-8, m=10, k=4, CU=CU)
    pairs = [(None, u.copy()) for _, u in CU]
    A = counting(lambda v: convection @ v)
    x, info = kelvarin.gcrotmk(A, b, rtol=1e-8, m=10, k=4, CU=pairs, discard_C=True)
    # each u's c recomputed (one product each), and the old solution is the
    # answer already: no step needed
    assert info == 0 and A.calls == len(CU) + 1
    assert all(c is None for c, _ in pairs)
    assert np.linalg.norm(b - convection @ x) <= 1e-8 * np.linalg.norm(b)


def test_solve_result_is_honest(convection):
    b = np.random.default_rng(3).standard_normal(convection.shape[0])
    r = kelvarin.solve(convection, b, method="gcrotmk", rtol=1e-10, restart=8, recycle=4)
    assert r.converged and r.reason == "converged"
    true = np.linalg.norm(b - convection @ r.x)
    assert r.residual_norm == pytest.approx(true, rel=1e-6) and true <= 1e-10 * np.linalg.norm(b)
    assert r.history.true[-1] and r.history.residual[-1] == r.residual
    short = kelvarin.solve(convection, b, method="gcrotmk", rtol=1e-14, restart=4, max_cycles=3)
    assert short.reason == "max_iterations" and short.cycles == 3 and not short.converged
    # the reported residual is of the returned x, not the recursive one
    assert short.residual_norm == pytest.approx(np.linalg.norm(b - convection @ short.x), rel=1e-10)
    one = kelvarin.solve(convection, b, method="gcrotmk", threads=1, rtol=1e-10)
    four = kelvarin.solve(convection, b, method="gcrotmk", threads=4, rtol=1e-10)
    assert (one.threads, four.threads) == (1, 4)
    np.testing.assert_array_equal(one.x, four.x)


@pytest.mark.parametrize("call, error, message", [
    (lambda A, b: kelvarin.gcrotmk(A, b, truncate="newest"), ValueError, "Invalid value for 'truncate': 'newest'"),
    (lambda A, b: kelvarin.solve(A, b, method="gcrotmk", truncate="x"), ValueError, "Invalid value for 'truncate': 'x'"),
    (lambda A, b: kelvarin.solve(A, b, method="gcrotmk", side="left"), ValueError,
     "gcrotmk preconditions flexibly: side must be 'flexible'"),
    (lambda A, b: kelvarin.gcrotmk(A, b, m=0), ValueError, "kelvarin.gcrotmk: m must be positive, not 0"),
    (lambda A, b: kelvarin.gcrotmk(A, b, k=1.5), TypeError, None),
])
def test_errors(convection, call, error, message):
    with pytest.raises(error) as e:
        call(convection, np.ones(convection.shape[0]))
    if message is not None:
        assert str(e.value) == message


def bratu(N, lam=6.0):
    h = 1.0 / (N + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    L = ((sp.kron(sp.identity(N), t) + sp.kron(t, sp.identity(N))) / h**2).tocsr()
    return lambda u: L @ u - lam * np.exp(u)


def test_newton_carries_the_pairs_natively(monkeypatch):
    # SciPy's solver is not called, and the pairs carried from step to step
    # save inner steps against a fresh space every step
    import kelvarin.newton._inner as inner

    def refuse(*args, **kwargs):
        raise AssertionError("SciPy's gcrotmk was called")

    monkeypatch.setattr(spla, "gcrotmk", refuse)
    F = bratu(32)
    carried = kelvarin.root_krylov(F, np.zeros(32 * 32), method="gcrotmk", f_tol=1e-8)
    assert carried.converged and np.abs(F(carried.x)).max() <= 1e-8
    real = inner.solve

    def fresh(*args, **kwargs):
        kwargs["CU"] = []
        return real(*args, **kwargs)

    monkeypatch.setattr(inner, "solve", fresh)
    alone = kelvarin.root_krylov(F, np.zeros(32 * 32), method="gcrotmk", f_tol=1e-8)
    assert alone.converged
    assert sum(carried.inner_iterations) < 0.8 * sum(alone.inner_iterations)


def test_distributed_is_bitwise_across_ranks():
    import json
    import os
    import shutil
    import subprocess
    import sys
    from pathlib import Path

    here = Path(sys.executable).with_name("mpiexec")
    mpiexec = str(here) if here.exists() else shutil.which("mpiexec")
    assert mpiexec, "mpiexec not found"
    cases = Path(__file__).with_name("gcrotmk_distributed_cases.py")
    results = []
    for ranks in (1, 2, 3):
        done = subprocess.run([mpiexec, "-n", str(ranks), sys.executable, str(cases)], capture_output=True,
                              text=True, timeout=180, env=dict(os.environ, OMP_NUM_THREADS="1"))
        assert done.returncode == 0, done.stderr
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
    for out in results:
        for case in out.values():
            assert case["reason"] == "converged" and case["true"] <= 1e-10
            assert case["info"] == 0 and case["again"] <= 1e-8
    assert all(out[t]["sha"] == results[0][t]["sha"] for out in results for t in ("oldest", "smallest"))
