"""kelvarin.newton_krylov and kelvarin.root_krylov: SciPy's own test problems
for newton_krylov, the three kinds of Jacobian-vector products, the forcing
terms, the line search and the outer vectors on problems where each matters,
complex unknowns, the result record, and bad input.

Convergence is always checked on F recomputed here at the returned x."""

import logging
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin
from kelvarin.distributed._ranks import Norms
from kelvarin.jacobian._products import ComplexStep, Problem


def max_residual(F, x):
    return float(np.max(np.abs(np.asarray(F(x), dtype=complex))))


class Recorder:
    """F with its calls counted, real and complex apart."""

    def __init__(self, F):
        self.F = F
        self.real = 0
        self.complex = 0

    def __call__(self, x):
        if np.iscomplexobj(x):
            self.complex += 1
        else:
            self.real += 1
        return self.F(x)


# ---------------------------------------------------------------------------
# SciPy's test problems (scipy/optimize/tests/test_nonlin.py)

def F1(x):
    # SciPy's F with float(x.T @ x) written as a product, which keeps Im
    x = np.asarray(x).T
    d = np.diag([3, 2, 1.5, 1, 0.5])
    return -d @ x - 0.01 * (x.T @ x) * x


def F1_scipy(x):
    x = np.asarray(x).T
    d = np.diag([3, 2, 1.5, 1, 0.5])
    return -d @ x - 0.01 * float(x.T @ x) * x


def F2(x):
    return x


def F3(x):
    A = np.array([[-2, 1, 0.], [1, -2, 1], [0, 1, -2]])
    return A @ x - np.array([1, 2, 3.])


def F4_powell(x):
    A = 1e4
    return [A * x[0] * x[1] - 1, np.exp(-x[0]) + np.exp(-x[1]) - (1 + 1 / A)]


def F5(x):
    # pressure_network(x, 4, [.5, .5, .5, .5]) of test_minpack.py
    P = 0.5 * x**2
    return np.hstack((P[1:] - P[0], x.sum() - 4))


def F6(x):
    x1, x2 = x
    J0 = np.array([[-4.256, 14.7], [0.8394989, 0.59964207]])
    v = np.array([(x1 + 3) * (x2**5 - 7) + 3 * 6, np.sin(x2 * np.exp(x1) - 1)])
    return -np.linalg.solve(J0, v)


# (F, xin, the inner methods SciPy lists as failing on it)
SCIPY_PROBLEMS = {
    "F": (F1, [1, 1, 1, 1, 1], set()),
    "F2": (F2, [1, 2, 3, 4, 5, 6], set()),
    "F2_lucky": (F2, [0, 0, 0, 0, 0, 0], set()),
    "F3": (F3, [1, 2, 3], set()),
    "F4_powell": (F4_powell, [-1, -2], {"minres"}),
    "F5": (F5, [2., 0, 2, 0], {"cgs", "minres"}),
    "F6": (F6, [-0.5, 1.4], set()),
}
INNER = ["lgmres", "gmres", "fgmres", "gcrotmk", "bicgstab", "cgs", "minres", "tfqmr"]


@pytest.mark.parametrize("method", INNER)
@pytest.mark.parametrize("name", SCIPY_PROBLEMS)
def test_scipy_problems(name, method):
    F, xin, bad = SCIPY_PROBLEMS[name]
    if method in bad:
        pytest.skip(f"SciPy lists {method} as failing on {name}")
    # SciPy's _check_nonlin_func: the named methods without line search, the
    # default with it
    line_search = "armijo" if method == "lgmres" else None
    x = kelvarin.newton_krylov(F, xin, method=method, line_search=line_search, f_tol=1e-2,
                               maxiter=200, verbose=0)
    assert max_residual(F, x) < 1e-2


@pytest.mark.parametrize("jvp", ["complex-step", "forward"])
@pytest.mark.parametrize("name", SCIPY_PROBLEMS)
def test_scipy_problems_to_default_tolerance(name, jvp):
    F, xin, _ = SCIPY_PROBLEMS[name]
    r = kelvarin.root_krylov(F, xin, jvp=jvp, maxiter=200)
    assert r.converged and max_residual(F, r.x) <= 6.1e-6


@pytest.mark.parametrize("complex_", [False, True])
def test_linear_system_in_two_steps(complex_):
    # SciPy's TestLinear.test_krylov: an unsymmetric dense system, exactly
    # solved by Krylov methods in N inner steps (its inner_m=10 never reaches
    # the solver, which runs LGMRES's 30)
    rng = np.random.default_rng(123)
    N = 20
    A = rng.standard_normal((N, N)) + (1j * rng.standard_normal((N, N)) if complex_ else 0)
    b = rng.standard_normal(N) + (1j * rng.standard_normal(N) if complex_ else 0)
    x = kelvarin.newton_krylov(lambda x: A @ x - b, np.zeros(N, dtype=A.dtype), maxiter=2,
                               f_tol=1e-6, line_search=None)
    np.testing.assert_allclose(A @ x, b, atol=1e-6)


@pytest.mark.parametrize("method", ["lgmres", "gmres", "bicgstab", "cgs", "minres", "tfqmr"])
def test_tol_norm_is_used(method):
    used = []

    def norm(v):
        used.append(True)
        return np.abs(v).max()

    kelvarin.newton_krylov(F1, [1, 1, 1, 1, 1], method=method, f_tol=1e-2, maxiter=200,
                           tol_norm=norm)
    assert used


def test_inner_keywords_as_scipy():
    with pytest.warns(UserWarning, match="Please check inner method documentation"):
        kelvarin.newton_krylov(F1, [1, 1, 1, 1, 1], method="minres", inner_atol=1e-5)
    with pytest.warns(UserWarning, match="Did you mean 'inner_m'"):
        kelvarin.newton_krylov(F1, [1, 1, 1, 1, 1], inner_inner_n=10)
    with pytest.raises(ValueError, match="Unknown parameter invalid_param"):
        kelvarin.newton_krylov(F1, [1, 1, 1, 1, 1], invalid_param=1e-5)

    calls = []

    def my_method(A, b, **kwargs):
        calls.append(sorted(kwargs))
        return spla.gmres(A, b, **kwargs)

    x = kelvarin.newton_krylov(F1, [1, 1, 1, 1, 1], method=my_method, inner_restart=5)
    assert max_residual(F1, x) <= 6.1e-6
    assert calls[0] == ["M", "maxiter", "restart", "rtol"]


# ---------------------------------------------------------------------------
# failing to converge, and the iteration budgets


def test_no_convergence_is_scipys_exception():
    xin = 2 * np.ones((2, 3))
    with pytest.raises(scipy.optimize.NoConvergence) as info:
        kelvarin.newton_krylov(np.arctan, xin, maxiter=1)
    e = info.value
    assert isinstance(e, kelvarin.NoConvergence)
    assert e.args[0].shape == (2, 3) and np.all(e.args[0] == e.result.x)
    assert e.result.reason == "maxiter" and e.result.nit == 1 and not e.result.converged
    assert "maximum number of iterations" in str(e)


def test_the_last_step_is_tested():
    # SciPy's "wont_converge": one exact Newton step solves it, and the
    # iterate after the last allowed step counts (SciPy raises without looking)
    x = kelvarin.newton_krylov(lambda x: 1e3 + x, [0], maxiter=1)
    assert x.tolist() == [-1e3]
    with pytest.raises(kelvarin.NoConvergence):
        kelvarin.newton_krylov(lambda x: 1e3 + x, [0], maxiter=0)


def test_iter_makes_exactly_that_many_steps():
    r = kelvarin.root_krylov(np.arctan, 2 * np.ones(4), iter=2)
    assert r.nit == 2 and r.reason == "iter" and not r.converged
    x = kelvarin.newton_krylov(np.arctan, 2 * np.ones(4), iter=2)  # no exception
    np.testing.assert_array_equal(x, r.x)
    # past convergence, until the rounding floor stops the line search
    r = kelvarin.root_krylov(np.arctan, 2 * np.ones(4), iter=8)
    assert 3 < r.nit <= 8 and r.reason == "converged"


# ---------------------------------------------------------------------------
# Jacobian-vector products


def bratu(N, lam=6.0, offset=0.0):
    """The h²-scaled 2-D Bratu residual (F + offset − offset loses digits of
    F to rounding, as finite differences do), with its exact J·v."""
    h2 = 1.0 / (N + 1) ** 2
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    L = (sp.kron(sp.identity(N), T) + sp.kron(T, sp.identity(N))).tocsr()

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        r = (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:] - h2 * lam * np.exp(c))
        return (r.ravel() + offset) - offset

    def jvp(u, v):
        return L @ v - h2 * lam * np.exp(u) * v

    return F, jvp, L


def test_complex_step_is_exact_where_differences_lose_digits():
    F, _, _ = bratu(16, offset=1e6)
    cs = kelvarin.root_krylov(F, np.zeros(256))
    fd = kelvarin.root_krylov(F, np.zeros(256), jvp="forward")
    assert cs.converged and fd.converged and cs.jvp == "complex-step" and fd.jvp == "forward"
    assert max_residual(F, cs.x) <= 6.1e-6
    # the complex step converges as on the unshifted problem; the differences crawl
    assert cs.nit <= 4 and cs.nfev < fd.nfev / 3
    # F(x0), and the forward difference that checks the first complex-step product
    assert fd.nfev_complex == 0 and cs.nfev_real == 2


def test_user_jvp_follows_the_same_iterates_as_the_complex_step():
    # the complex step (with the product carried over from each trial
    # evaluation into the next cycle) and the exact J·v take the same steps
    F, jvp, _ = bratu(16)
    seen = []

    def my_jvp(x, v):
        seen.append((x.shape, v.shape, np.any(v)))
        return jvp(x, v)

    iterates = {"cs": [], "user": []}
    cs = kelvarin.root_krylov(F, np.zeros(256), f_tol=1e-10,
                              callback=lambda x, f: iterates["cs"].append(x))
    user = kelvarin.root_krylov(F, np.zeros(256), f_tol=1e-10, jvp=my_jvp,
                                callback=lambda x, f: iterates["user"].append(x))
    assert cs.inner_iterations == user.inner_iterations
    for a, b in zip(iterates["cs"], iterates["user"], strict=True):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-12)
    assert user.njev == len(seen) and user.nfev_complex == 0
    assert user.nfev_real == user.nit + 1  # F only at x0 and at the trial points
    assert {x for x, _, _ in seen} == {v for _, v, _ in seen} == {(256,)}


@pytest.mark.parametrize("method", ["lgmres", "gmres"])
def test_inner_solves_start_from_zero_without_a_product(method):
    # one product per inner iteration, none of them of the zero vector: an
    # exact product is not verified by one more at the end
    F, jvp, _ = bratu(8)
    seen = []

    def my_jvp(x, v):
        seen.append(bool(np.any(v)))
        return jvp(x, v)

    r = kelvarin.root_krylov(F, np.zeros(64), method=method, jvp=my_jvp)
    assert r.converged and all(seen)
    assert r.njev == len(seen) == sum(r.inner_iterations)


@pytest.mark.parametrize("scale", [1e-300, 1e-8, 1.0, 1e8, 1e300])
def test_complex_step_product_for_any_scale_of_v(scale):
    rng = np.random.default_rng(0)
    A = rng.standard_normal((6, 6))
    x, v = rng.standard_normal(6), scale * rng.standard_normal(6)
    J = ComplexStep(Problem(lambda x: A @ x + x**3, x, np.dtype(float)), Norms())
    J.set_point(x, None)
    exact = A @ v + 3 * x**2 * v
    np.testing.assert_allclose(J(v), exact, rtol=1e-13, atol=0)


def _returns_real(x):
    return np.real(x) ** 2 - 2


def _raises(x):
    return np.floor(x) * 0 + x**2 - 2  # np.floor refuses complex input


def _casts(x):
    out = np.zeros(x.size)
    out[:] = x**2 - 2
    return out


def _keeps_no_im(x):
    return np.abs(x) ** 2 - 2 + 0j


@pytest.mark.parametrize("F, cause", [(_returns_real, "returned a real float64 array"),
                                      (_raises, "raised TypeError"),
                                      (_casts, "ComplexWarning|discards the imaginary part"),
                                      (_keeps_no_im, "no imaginary part at all")],
                         ids=["real-result", "raises", "casts", "zero-Im"])
def test_losing_the_imaginary_part_stops_at_the_first_product(F, cause):
    # jvp="complex-step" asked for explicitly: the causes are an error
    rec = Recorder(F)
    with pytest.raises(TypeError, match=cause) as info:
        kelvarin.newton_krylov(rec, np.ones(3), jvp="complex-step")
    assert "jvp='forward'" in str(info.value)
    assert rec.complex == 1
    x = kelvarin.newton_krylov(F, np.ones(3), jvp="forward")
    assert max_residual(F, x) <= 6.1e-6


def _nan_im(x):
    r = x**3 - 8
    return r + 1j * np.nan if np.iscomplexobj(x) else r


def _inf_in_one(x):
    r = x**3 - 8
    if np.iscomplexobj(x):
        r[0] = np.inf
    return r


def _nan_where_complex(x):
    return np.where(np.iscomplex(x), np.nan, x**3 - 8)


NOT_FINITE_AT_COMPLEX_POINTS = [_nan_im, _inf_in_one, _nan_where_complex]


@pytest.mark.parametrize("sparsity", [None, "matrix-free", "assembled"])
@pytest.mark.parametrize("F", NOT_FINITE_AT_COMPLEX_POINTS, ids=lambda F: F.__name__[1:])
def test_f_not_finite_at_complex_points_falls_back_to_differences(F, sparsity):
    kw = {} if sparsity is None else dict(jac_sparsity=np.eye(4, dtype=bool), jacobian=sparsity)
    rec = Recorder(F)
    with pytest.warns(kelvarin.ComplexStepWarning, match="non-finite values at the complex-step "
                      "point.*jvp='forward'"):
        r = kelvarin.root_krylov(rec, np.ones(4), **kw)
    assert r.converged and max_residual(F, r.x) <= 6.1e-6
    assert r.jvp == ("assembled" if sparsity == "assembled" else "forward")
    assert "where F(x) is finite" in r.jvp_fallback
    assert rec.complex == 1  # the first product, or the first build's first colour
    # asked for explicitly, the complex step's non-finite product is an error
    with pytest.raises(ValueError, match="non-finite values at .*complex-step point"):
        kelvarin.root_krylov(F, np.ones(4), jvp="complex-step", **kw)


def test_scipys_original_f_needs_forward_differences():
    with pytest.raises(TypeError, match="jvp='forward'"):
        kelvarin.newton_krylov(F1_scipy, [1, 1, 1, 1, 1], jvp="complex-step")
    x = kelvarin.newton_krylov(F1_scipy, [1, 1, 1, 1, 1], jvp="forward")
    assert max_residual(F1_scipy, x) <= 6.1e-6


def test_a_zero_derivative_that_is_real_is_reported_as_singular():
    # F(x) = x² + 1 at 0: J = 0 truly, and F(x + t·u) is even in t
    r = kelvarin.root_krylov(lambda x: x**2 + 1, [0.0])
    assert r.reason == "singular" and r.nfev <= 6
    with pytest.raises(kelvarin.NoConvergence, match="singular"):
        kelvarin.newton_krylov(lambda x: x**2 + 1, [0.0])


# ---------------------------------------------------------------------------
# complex unknowns


@pytest.mark.parametrize("user_jvp", [False, True])
def test_complex_unknowns(user_jvp):
    c = np.array([2 + 1j, -1 + 3j, 0.5 - 2j])

    def F(z):
        return z**2 - c

    r = kelvarin.root_krylov(F, np.ones(3, dtype=complex),
                             jvp=(lambda z, v: 2 * z * v) if user_jvp else "complex-step")
    assert r.jvp == ("callable" if user_jvp else "forward") and r.nfev_complex == 0
    assert r.x.dtype == np.complex128 and max_residual(F, r.x) <= 6.1e-6
    np.testing.assert_allclose(r.x**2, c, atol=1e-5)


def test_complex_values_at_real_points_make_the_unknowns_complex():
    r = kelvarin.root_krylov(lambda z: z - (1 + 2j), np.zeros(2))
    assert r.converged and r.x.dtype == np.complex128
    np.testing.assert_allclose(r.x, 1 + 2j)


# ---------------------------------------------------------------------------
# forcing terms


def h_equation(n, c):
    mu = (np.arange(1, n + 1) - 0.5) / n
    K = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])
    return lambda h: h - 1.0 / (1.0 - K @ h)


def test_forcing_terms():
    F = h_equation(200, 0.99)
    runs = {forcing: kelvarin.root_krylov(F, np.ones(200), forcing=forcing, f_tol=1e-11)
            for forcing in ["ew2", "ew1", 0.5, 1e-10]}
    for r in runs.values():
        assert r.converged and max_residual(F, r.x) <= 1e-11
        # every inner solve met the tolerance it was given
        assert all(lin <= eta for lin, eta in zip(r.linear_residuals, r.forcing, strict=True))
    ew2, ew1, loose, tight = runs.values()
    assert ew2.forcing[0] == ew1.forcing[0] == 0.1 and loose.forcing[:-1] == (0.5,) * (loose.nit - 1)
    for r in (ew2, ew1, tight):  # superlinear before the last, relaxed, step
        assert r.residual_norms[-2] < 1e-3 * r.residual_norms[-3]
    # a loose constant takes more Newton steps, a tight one more inner iterations
    assert loose.nit > ew2.nit and sum(tight.inner_iterations) > sum(ew2.inner_iterations)


def test_the_last_step_is_not_oversolved():
    F = h_equation(200, 0.99)
    r = kelvarin.root_krylov(F, np.ones(200), forcing=1e-12)
    # the constant would ask 1e-12; f_tol = 6e-6 needs much less
    assert r.converged and r.forcing[-1] > 1e-9


def test_inner_rtol_fixes_the_inner_tolerance():
    F = h_equation(100, 0.9)
    r = kelvarin.root_krylov(F, np.ones(100), inner_rtol=1e-3)
    assert set(r.forcing) == {1e-3} and all(lin <= 1e-3 for lin in r.linear_residuals)


# ---------------------------------------------------------------------------
# line search


def test_line_search_where_full_steps_diverge():
    # from 2, Newton's full step on arctan overshoots ever further
    r = kelvarin.root_krylov(np.arctan, 2 * np.ones(10))
    assert r.converged and max_residual(np.arctan, r.x) < 1e-15
    assert r.step_lengths[0] < 1 and r.step_lengths[-1] == 1
    assert all(b < a for a, b in zip(r.residual_norms, r.residual_norms[1:]))  # monotone
    full = kelvarin.root_krylov(np.arctan, 2 * np.ones(10), line_search=None, maxiter=20)
    assert not full.converged and full.residual_norms[-1] > 1


def test_line_search_backs_off_where_f_is_not_finite():
    # log(x) − 1 from x0 = 10: the full step lands on x < 0, where F is NaN
    def F(x):
        with np.errstate(invalid="ignore"):
            return np.log(x) - 1
    r = kelvarin.root_krylov(F, [10.0])
    assert r.converged and r.step_lengths[0] < 1
    np.testing.assert_allclose(r.x, [np.e], rtol=1e-5)
    r = kelvarin.root_krylov(F, [10.0], line_search=None)
    assert r.reason == "non_finite" and r.x.tolist() == [10.0]


def _exp30(x):
    with np.errstate(over="ignore"):  # inf at the first trials
        return np.exp(30 * x) - 1


def _chain(x):
    r = x**30 - 1
    r[1:] += 0.1 * (x[1:] - x[:-1])
    return r


# nearly flat at xin: the Newton direction is ~1e3 to 1e12 times longer than x,
# its full step makes ‖F‖ (or its square) overflow, and only s ≪ 1e-4 decreases ‖F‖
STEEP = {
    "x^30 from 0.5": (lambda x: x**30 - 1, [0.5], 1.0),
    "x^30 vector": (lambda x: x**30 - 1, [0.4, 0.7, 1.1], 1.0),
    "x^101 from 0.9": (lambda x: x**101 - 2, [0.9], 2.0 ** (1 / 101)),
    "exp(30x) from -1": (_exp30, [-1.0], 0.0),
    "coupled x^30": (_chain, np.full(6, 0.6), 1.0),
}


@pytest.mark.parametrize("forcing", ["ew2", "ew1"])
@pytest.mark.parametrize("name", STEEP)
def test_steps_whose_residual_overflows_are_rejected_trials(name, forcing):
    F, xin, root = STEEP[name]
    r = kelvarin.root_krylov(F, xin, forcing=forcing)
    assert r.converged and max_residual(F, r.x) <= 6.1e-6
    np.testing.assert_allclose(r.x, root, rtol=0, atol=1e-6)
    # without a line search the full steps go far out, and η stays finite
    full = kelvarin.root_krylov(F, xin, forcing=forcing, line_search=None, maxiter=5)
    assert full.reason in ("maxiter", "non_finite") and all(0 < eta < 1 for eta in full.forcing)


@pytest.mark.parametrize("F, xin", [
    (lambda x: np.array([x[0] + x[1] - 2, x[0] + x[1] - 3]), [0.0, 0.0]),  # no solution, J singular
    (lambda x: x**2 + 1, [3.0, -2.0]),                                       # no real root
], ids=["inconsistent", "no-real-root"])
def test_singular_jacobian_ends_the_search(F, xin):
    rec = Recorder(F)
    r = kelvarin.root_krylov(rec, xin)
    assert not r.converged and r.reason in ("singular", "line_search")
    assert r.nit < 100 and r.nfev == rec.real + rec.complex < 2000
    assert r.residual_norms[-1] <= r.residual_norms[0]


def test_zero_tolerance_runs_to_the_rounding_floor():
    F = h_equation(50, 0.9)
    r = kelvarin.root_krylov(F, np.ones(50), f_tol=0)
    assert r.nit < 30 and (r.converged or r.reason == "line_search")
    assert np.abs(F(r.x)).max() < 1e-14


# ---------------------------------------------------------------------------
# inner solver: outer vectors and preconditioners


def test_outer_vectors_carried_between_steps():
    F, _, _ = bratu(16)
    store = []
    carried = kelvarin.root_krylov(F, np.zeros(256), f_tol=1e-10, inner_outer_v=store)
    dropped = kelvarin.root_krylov(F, np.zeros(256), f_tol=1e-10, outer_k=0)
    assert carried.converged and dropped.converged
    assert sum(carried.inner_iterations) < 0.85 * sum(dropped.inner_iterations)
    assert len(store) == min(10, carried.nit)  # updated in place, the newest last
    for v, av in store:
        assert av is None and np.linalg.norm(v) == pytest.approx(1.0)


@pytest.mark.parametrize("method", ["lgmres", "gmres"])
def test_preconditioner_with_setup_and_update(method):
    F, jvp, L = bratu(32)
    lu = spla.splu(L.tocsc())
    calls = []

    class Precon:
        shape = L.shape
        dtype = np.dtype(float)

        def setup(self, x, f, func):
            calls.append("setup")

        def update(self, x, f):
            calls.append("update")

        def matvec(self, v):
            return lu.solve(v)

    plain = kelvarin.root_krylov(F, np.zeros(1024), method=method)
    pre = kelvarin.root_krylov(F, np.zeros(1024), method=method, inner_M=Precon())
    assert pre.converged and max_residual(F, pre.x) <= 6.1e-6
    assert calls == ["setup"] + ["update"] * pre.nit
    assert sum(pre.inner_iterations) < sum(plain.inner_iterations) / 3
    # the product carried into the next cycle is preconditioned as the cycle's own
    exact = kelvarin.root_krylov(F, np.zeros(1024), method=method, inner_M=Precon(), jvp=jvp)
    assert exact.inner_iterations == pre.inner_iterations


# ---------------------------------------------------------------------------
# the result record, verbose output, callback


def test_result_accounts_for_the_solve(caplog):
    F = h_equation(100, 0.99)
    rec = Recorder(F)
    seen = []
    caplog.set_level(logging.INFO, logger="kelvarin")
    r = kelvarin.root_krylov(rec, np.ones(100), verbose=True,
                             callback=lambda x, f: seen.append((x, f)))
    assert r.converged and r.success and r.reason == "converged"
    assert (r.nfev_real, r.nfev_complex, r.nfev) == (rec.real, rec.complex, rec.real + rec.complex)
    assert len(r.step_lengths) == len(r.inner_iterations) == len(r.forcing) == r.nit == len(seen)
    assert len(r.residual_norms) == r.nit + 1
    f = F(r.x)
    assert r.residual_norms[-1] == pytest.approx(np.linalg.norm(f), rel=1e-12)
    assert r.fun_norm == pytest.approx(np.abs(f).max(), rel=1e-12)
    np.testing.assert_allclose(r.fun, f, rtol=0, atol=1e-14)  # from the complex step there
    np.testing.assert_array_equal(seen[-1][0], r.x)
    lines = [rec.getMessage() for rec in caplog.records if rec.name == "kelvarin"]
    assert len(lines) == r.nit
    assert lines[-1].startswith(f"newton step {r.nit}: |F| = {r.residual_norms[-1]:.3e} "
                                f"(tol_norm {r.fun_norm:.3e}), inner iterations {r.inner_iterations[-1]}, "
                                f"rate {r.residual_norms[-1] / r.residual_norms[-2]:.3g}, step length 1, ")
    assert 0 < r.time < 10 and "converged=True" in repr(r)


# ---------------------------------------------------------------------------
# input: shapes and dtypes, bad values, F misbehaving


@pytest.mark.parametrize("xin, dtype", [
    (2.0, np.float64),
    ([1, 2, 3], np.float64),
    (np.ones((2, 3), dtype=np.float32), np.float32),
    (np.arange(6).reshape(3, 2), np.float64),
    (np.ones((1, 4)) + 0j, np.complex128),
])
def test_xin_of_any_shape_comes_back_in_it(xin, dtype):
    shapes = set()

    def F(x):
        shapes.add(np.shape(x))
        return x**3 - 8 + np.sin(x)

    before = np.array(xin, copy=True)
    x = kelvarin.newton_krylov(F, xin)
    assert x.shape == np.shape(xin) and x.dtype == dtype and shapes == {np.shape(xin)}
    assert max_residual(F, x) < (1e-4 if dtype == np.float32 else 6.1e-6)
    np.testing.assert_array_equal(np.asarray(xin), before)


def test_f_that_changes_its_argument_changes_nothing():
    def F(x):
        r = x**2 - 4
        x[...] = 1e300
        return r

    xin = np.ones(3)
    x = kelvarin.newton_krylov(F, xin)
    np.testing.assert_allclose(x, 2.0, rtol=1e-6)
    assert xin.tolist() == [1, 1, 1]


class Failure(Exception):
    pass


@pytest.mark.parametrize("when", ["x0", "product", "trial"])
def test_exceptions_from_f_pass_through_unchanged(when):
    error = Failure("boom")
    calls = []

    def F(x):
        calls.append(np.iscomplexobj(x))
        if (when == "x0" or (when == "product" and len(calls) > 3)
                or (when == "trial" and len(calls) > 1 and not calls[-1] and len(calls) > 2)):
            raise error
        return x**2 - 2

    with pytest.raises(Failure) as info:
        kelvarin.newton_krylov(F, np.ones(3), line_search=None, jvp="complex-step"
                               if when != "trial" else "forward")
    assert info.value is error


@pytest.mark.parametrize("F, match", [
    (lambda x: np.ones(4), "F returned 4 values"),
    (lambda x: x[:2], "F returned 2 values"),
    (lambda x: x * np.nan, "contains inf or NaN"),
    (lambda x: x + np.inf, "contains inf or NaN"),
])
def test_bad_residuals(F, match):
    with pytest.raises(ValueError, match=match):
        kelvarin.newton_krylov(F, np.ones(3))


@pytest.mark.parametrize("jvp, match", [
    ("complex-step", "non-finite values at the complex-step point"),
    ("auto", "non-finite values at a finite-difference point"),  # after the fallback
    ("forward", "non-finite values at a finite-difference point"),
    (lambda x, v: v * np.nan, "jvp returned non-finite"),
])
def test_non_finite_product_is_an_error(jvp, match):
    # finite at real points, NaN at x + i·h·v and at x + σ·v
    def F(x):
        if np.iscomplexobj(x):
            return x - 2 + 1j * np.nan
        return x - 2 + (np.nan if np.any(x != 1) else 0.0)

    with warnings.catch_warnings(record=True) as caught, pytest.raises(ValueError, match=match):
        warnings.simplefilter("always")
        kelvarin.newton_krylov(F, [1.0], jvp=jvp)
    assert [w.category for w in caught] == ([kelvarin.ComplexStepWarning] if jvp == "auto" else [])


@pytest.mark.parametrize("kwargs, error, match", [
    ({"f_tol": -1.0}, ValueError, "f_tol must be a non-negative"),
    ({"f_rtol": np.nan}, ValueError, "f_rtol must be a non-negative"),
    ({"x_tol": "small"}, TypeError, "`x_tol` must be a real number"),
    ({"x_rtol": -0.1}, ValueError, "x_rtol"),
    ({"maxiter": -1}, ValueError, "maxiter must be non-negative"),
    ({"maxiter": 2.5}, TypeError, "`maxiter` must be an integer"),
    ({"iter": -2}, ValueError, "iter must be non-negative"),
    ({"line_search": "wolf"}, ValueError, "line_search must be 'armijo', 'wolfe' or None"),
    ({"on_search_failure": "raise"}, ValueError, "on_search_failure must be 'full-step' or 'stop'"),
    ({"jvp": "central"}, ValueError, "jvp must be"),
    ({"forcing": "ew3"}, ValueError, "forcing must be"),
    ({"forcing": 1.5}, ValueError, r"must lie in \(0, 1\)"),
    ({"method": "qmr"}, ValueError, "method must be one of"),
    ({"rdiff": 0.0, "jvp": "forward"}, ValueError, "rdiff must be a positive"),
])
def test_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        kelvarin.root_krylov(lambda x: x - 1, np.zeros(2), **kwargs)


def test_bad_xin_and_f():
    with pytest.raises(ValueError, match="at least one element"):
        kelvarin.newton_krylov(lambda x: x, [])
    with pytest.raises(TypeError, match="F must be callable"):
        kelvarin.newton_krylov(None, [1.0])


def test_verbose_reaches_stderr_when_no_logging_is_configured():
    code = ("import numpy as np, kelvarin\n"
            "kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3), verbose=True)\n"
            "kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3), verbose=True)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    # one line per step, the handler added once for both solves
    assert lines and all(line.startswith("newton step ") for line in lines)
    assert sum(line.startswith("newton step 1: ") for line in lines) == 2


def test_plot_draws_the_residual_history():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
    ax = r.plot()
    (line,) = ax.get_lines()
    np.testing.assert_array_equal(line.get_ydata(), r.residual_norms)
    assert ax.get_yscale() == "log"
    fig, mine = plt.subplots()
    assert r.plot(ax=mine) is mine
    plt.close("all")
