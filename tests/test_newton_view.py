"""A view of every Newton–Krylov solve: NewtonResult.describe() and
NewtonResult.timings, whose phases hold the solve."""

import time

import numpy as np
import pytest

import kelvarin

PHASES = ("start", "coloring", "jacobian", "preconditioner_setup", "inner_solves", "line_search", "callbacks")


def bratu(N, lam=6.0):
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        return (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:] - h2 * lam * np.exp(c)).ravel()

    return F


@pytest.mark.parametrize("sparse", [False, True], ids=["matrix-free", "assembled-pattern"])
def test_the_phases_hold_a_solve_whose_time_is_in_f(sparse):
    pause = 1e-3
    base = bratu(8)

    def F(u):
        time.sleep(pause)
        return base(u)

    kw = {"jac_sparsity": kelvarin.stencil_sparsity((8, 8)), "preconditioner": "ilu"} if sparse else {}
    kelvarin.root_krylov(F, np.zeros(64), **kw)  # the first call's imports
    seen = []
    r = kelvarin.root_krylov(F, np.zeros(64), callback=lambda x, f: seen.append(1), **kw)
    assert r.converged and np.abs(base(r.x)).max() <= 6.1e-6
    t = r.timings
    measured = sum(t[p] for p in PHASES)
    assert measured <= t["total"] * (1 + 1e-12) and t["total"] <= r.time * (1 + 1e-12)
    # every evaluation of F is inside a phase: what is left is bookkeeping
    assert t["other"] <= 0.05 * t["total"]
    # the loop's own evaluations (the builds' apart) are charged to F
    built = sum(r.jacobian_nfev)
    assert t["F_real"] >= (r.nfev_real - (built if sparse else 0)) * pause
    assert t["F_complex"] >= (r.nfev_complex - built) * pause
    assert t["F_real"] + t["F_complex"] <= t["total"]
    if sparse:
        assert t["coloring"] > 0 and t["jacobian"] >= built * pause
        assert t["preconditioner_setup"] == pytest.approx(sum(r.preconditioner_setup_times))
    else:
        assert t["coloring"] == t["jacobian"] == t["preconditioner_setup"] == 0.0
    text = r.describe()
    assert f"F evaluations      {r.nfev_real} real, {r.nfev_complex} complex-step" in text
    assert f"inner solver       lgmres, {len(r.inner_iterations)} inner solves" in text
    assert ("preconditioner ilu set up" in text) == sparse
    for phase in PHASES + ("other",):
        assert f"    {phase:<20} " in text


def test_describe_names_the_line_search_and_its_fallbacks():
    F = lambda x: x + 1.2 * np.sin(2 * x) - 1  # noqa: E731  (the search fails at the second step)
    r = kelvarin.root_krylov(F, np.array([4.4]), on_search_failure="full-step")
    assert r.converged and r.search_fallbacks
    assert (f"line search        armijo, on failure full-step, {len(r.search_fallbacks)} fallbacks"
            in r.describe())
