"""A view of every solve: what it was (SolveResult.describe) and where its
time went (SolveResult.timings), the phases measured in the native loop."""

import time

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin
from kelvarin import preconditioners as P

PHASES = ("setup", "products", "preconditioner", "orthogonalization", "reductions", "callbacks")


def poisson(N):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    return (sp.kron(sp.identity(N), T) + sp.kron(T, sp.identity(N))).tocsr()


A = poisson(12)
b = np.ones(A.shape[0])

# (A as given, its name in the view, M, method, what the view names of the settings)
VIEWS = {
    "csr-ilu-gmres": (A, "CSR matrix (native)", P.ilu(A, fill=1), "gmres", {}, "side left, restart 20"),
    "dense-lgmres": (A.toarray(), "dense matrix (native)", None, "lgmres", {},
                     "side left, inner_m 30, outer_k 3"),
    "callable-amg-fgmres": (lambda v: A @ v, "Python callable", P.amg(A, method="rs"), "fgmres",
                            {"restart": 7}, "side flexible, restart 7"),
}


@pytest.mark.parametrize("name", VIEWS)
def test_describe_names_what_the_solve_was(name):
    op, kind, M, method, kw, shape = VIEWS[name]
    r = kelvarin.solve(op, b, M=M, method=method, rtol=1e-10, **kw)
    assert np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)
    text = r.describe()
    assert f"method            {method}, {shape}" in text
    assert "orthogonalization mgs" in text and f"team of {r.threads}" in text
    assert f"operator          {kind}, n = {A.shape[0]}, {r.matvecs} products" in text
    if M is None:
        assert "preconditioner    none" in text
    elif M.kind == "ilu":
        assert f"fill 1, replaced_pivots 0, nnz {M.info['nnz']}" in text
    else:
        levels = M.info["hierarchy"].levels
        assert len(levels) >= 2 and f"{r.psolves} applications" in text
        for i, level in enumerate(levels):
            assert f"level {i}: {level.A.shape[0]} rows, {level.A.nnz} nonzeros" in text
        assert "presmoother" in text and "cycle V" in text
    for phase in PHASES + ("other",):
        assert f"    {phase:<17} " in text


def test_the_phases_hold_the_solve():
    # a solve long enough for the clock: products and Gram–Schmidt sweeps are
    # nearly all of it, the vector updates the rest
    big = poisson(150)
    rhs = np.ones(big.shape[0])
    r = kelvarin.solve(big, rhs, rtol=1e-30, restart=30, maxiter=240, threads=1)
    t = r.timings
    measured = sum(t[p] for p in PHASES)
    assert all(t[p] >= 0.0 for p in PHASES + ("other",))
    assert measured <= t["total"] * (1 + 1e-12)      # no phase counted twice
    assert measured >= 0.9 * t["total"]              # and the timed phases hold the loop
    assert t["products"] > 0 and t["orthogonalization"] > 0 and t["callbacks"] == 0.0
    assert t["total"] <= r.time                      # the Python around it is not in it


def test_slow_python_is_charged_to_its_own_phase():
    pause = 2e-3

    def slow_A(v):
        time.sleep(pause)
        return A @ v

    def slow_M(v):
        time.sleep(pause)
        return v / 4.0

    calls = []

    def callback(progress):
        calls.append(progress)
        time.sleep(pause)

    r = kelvarin.solve(slow_A, b, M=slow_M, rtol=1e-8, restart=10, callback=callback)
    assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-8 * np.linalg.norm(b)
    t = r.timings
    assert t["products"] >= r.matvecs * pause
    assert t["preconditioner"] >= r.psolves * pause
    assert t["callbacks"] >= len(calls) * pause
    assert sum(t[p] for p in PHASES) <= t["total"] * (1 + 1e-12)
