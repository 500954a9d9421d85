"""kelvarin.newton_krylov under SciPy code as people write it: F that cannot
take a complex argument, SciPy's inner callbacks, SciPy's quasi-Newton
preconditioners, argument checks and dtypes compared with SciPy's own
newton_krylov, and float32 solutions tested once rounded.

Convergence is checked on F recomputed here at the returned x."""

import warnings

import numpy as np
import pytest
from numpy.lib import NumpyVersion
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from scipy.optimize import BroydenFirst, InverseJacobian, KrylovJacobian

import kelvarin
from test_newton_krylov import F1_scipy, Recorder, max_residual


def _real_result(x):
    return np.real(x) ** 2 - 2 + np.sin(np.real(x))


def _raises(x):
    return np.floor(x) * 0 + x**2 - 2 + np.sin(x)  # np.floor refuses complex input


def _buffer(x):
    out = np.zeros(x.size)
    out[:] = x**2 - 2 + np.sin(x)
    return out


def _no_im(x):
    return np.abs(x) ** 2 - 2 + np.sin(np.abs(x)) + 0j


REAL_ONLY = [(_real_result, "returned a real float64 array", 0),
             (_raises, "raised TypeError", 0),
             (_buffer, "discarded imaginary parts", 0),
             (_no_im, "no imaginary part at all", 2)]  # + the central difference


# ---------------------------------------------------------------------------
# F that cannot take a complex argument


@pytest.mark.parametrize("F, cause, extra_real", REAL_ONLY,
                         ids=["real-result", "raises", "float64-buffer", "zero-Im"])
def test_real_only_f_falls_back_to_forward_differences(F, cause, extra_real):
    rec = Recorder(F)
    steps = []
    with pytest.warns(kelvarin.ComplexStepWarning) as caught:
        r = kelvarin.root_krylov(rec, np.ones(4), callback=lambda x, f: steps.append(x))
    assert len(caught) == 1
    message = str(caught[0].message)
    assert cause in message and "Write F for complex input" in message
    assert caught[0].filename == __file__  # attributed to the caller
    assert r.converged and max_residual(F, r.x) <= 6.1e-6
    assert r.jvp == "forward" and cause in r.jvp_fallback
    # every evaluation counted, the one that found F out too
    assert (r.nfev_real, r.nfev_complex) == (rec.real, rec.complex) and rec.complex == 1
    # the step of the fallback was solved again with differences: from then on
    # the iterates are those of jvp="forward", and so are the evaluations
    forward_steps = []
    fwd = Recorder(F)
    f = kelvarin.root_krylov(fwd, np.ones(4), jvp="forward",
                             callback=lambda x, f: forward_steps.append(x))
    assert len(steps) == len(forward_steps)
    for a, b in zip(steps, forward_steps):
        np.testing.assert_array_equal(a, b)
    assert rec.real == fwd.real + extra_real and f.jvp_fallback is None


def test_scipy_code_runs_unchanged_and_complex_safe_code_keeps_the_complex_step():
    with pytest.warns(kelvarin.ComplexStepWarning, match="discarded imaginary parts"):
        x = kelvarin.newton_krylov(F1_scipy, [1, 1, 1, 1, 1])
    assert max_residual(F1_scipy, x) <= 6.1e-6
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = kelvarin.root_krylov(lambda x: x**3 - 8 + np.sin(x), np.ones(3))
    assert r.jvp == "complex-step" and r.jvp_fallback is None and r.converged


def test_explicit_complex_step_keeps_the_error():
    with pytest.raises(TypeError, match="jvp='forward'"):
        kelvarin.newton_krylov(F1_scipy, [1, 1, 1, 1, 1], jvp="complex-step")


# ---------------------------------------------------------------------------
# inner_callback as SciPy's inner solvers call it


def h_equation(n, c):
    mu = (np.arange(1, n + 1) - 0.5) / n
    K = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])
    return lambda h: h - 1.0 / (1.0 - K @ h)


def _scipy_gmres_warning():
    """The DeprecationWarning SciPy's newton_krylov gives for an inner gmres callback."""
    with pytest.warns(DeprecationWarning) as caught:
        scipy.optimize.newton_krylov(h_equation(20, 0.9), np.ones(20), method="gmres",
                                     inner_callback=lambda r: None)
    return str(caught[0].message)


def test_lgmres_inner_callback_gets_the_start_of_each_outer_iteration():
    F = h_equation(60, 0.99)
    seen = []
    r = kelvarin.root_krylov(F, np.ones(60), inner_callback=lambda x: seen.append(x.copy()))
    # SciPy's lgmres with maxiter=1: once per inner solve, with the zero initial guess
    assert len(seen) == len(r.inner_iterations) == r.nit
    assert all(x.shape == (60,) and not np.any(x) for x in seen)
    # a verified solve (finite differences) checks its x once more: no call for it
    fd = []
    r = kelvarin.root_krylov(F, np.ones(60), jvp="forward", inner_callback=lambda x: fd.append(x))
    assert len(fd) == len(r.inner_iterations) and not np.any(fd[0])


def test_gmres_inner_callback_types():
    F = h_equation(60, 0.99)
    message = _scipy_gmres_warning()
    norms = []
    with pytest.warns(DeprecationWarning) as caught:
        legacy = kelvarin.root_krylov(F, np.ones(60), method="gmres",
                                      inner_callback=lambda v: norms.append(v))
    assert [str(w.message) for w in caught] == [message]  # SciPy's words, for SciPy's filters
    # legacy: maxiter=1 counts inner iterations, so one per step, as in SciPy
    assert legacy.converged and set(legacy.inner_iterations) == {1}
    assert len(norms) == legacy.nit and all(type(v) is np.float64 for v in norms)

    norms = []
    r = kelvarin.root_krylov(F, np.ones(60), method="gmres", inner_callback_type="pr_norm",
                             inner_callback=lambda v: norms.append(v))
    assert len(norms) == sum(r.inner_iterations)
    # the last estimate of each inner solve is the ratio it reports (‖b‖ = ‖F‖)
    ends = np.cumsum(r.inner_iterations) - 1
    np.testing.assert_allclose(np.array(norms)[ends], r.linear_residuals, rtol=1e-10)

    xs = []
    r = kelvarin.root_krylov(F, np.ones(60), method="gmres", inner_callback_type="x",
                             line_search=None, callback=lambda x, f: xs.append(("step", x)),
                             inner_callback=lambda x: xs.append(("inner", x.copy())))
    # one x per inner solve: the direction dx of that step (x0 = 0)
    assert [kind for kind, _ in xs] == ["inner", "step"] * r.nit
    steps = [np.ones(60)] + [x for kind, x in xs if kind == "step"]
    for (_, dx), a, b in zip(xs[::2], steps, steps[1:]):
        np.testing.assert_allclose(a + dx, b, rtol=1e-14)


@pytest.mark.parametrize("solver", [scipy.optimize.newton_krylov, kelvarin.newton_krylov],
                         ids=["scipy", "kelvarin"])
def test_inner_callback_type_is_checked_as_by_scipy(solver):
    F = h_equation(10, 0.9)
    if solver is scipy.optimize.newton_krylov:
        try:
            solver(F, np.ones(10), inner_callback=lambda v: None, inner_callback_type="x")
        except TypeError:
            pytest.skip("this SciPy passes unknown inner options on to its solver unchecked")
    with pytest.raises(ValueError, match="Unknown callback_type: 'bogus'"):
        solver(F, np.ones(10), method="gmres", inner_callback=lambda v: None,
               inner_callback_type="bogus")
    # lgmres has no callback_type: SciPy's warning, in its words
    with pytest.warns(UserWarning, match=r"Option 'inner_callback_type' is invalid for the inner "
                                         r"method: lgmres\. It will be ignored\.Please check"):
        solver(F, np.ones(10), inner_callback=lambda v: None, inner_callback_type="x")


# ---------------------------------------------------------------------------
# SciPy's quasi-Newton preconditioners


def tutorial(nx, ny):
    """The residual of SciPy's tutorial on large problems (root, method
    'krylov'), on an nx × ny grid, and its Laplacian."""
    hx, hy = 1.0 / (nx - 1), 1.0 / (ny - 1)

    def residual(P):
        P = P.reshape(nx, ny)
        d2x, d2y = np.zeros_like(P), np.zeros_like(P)
        d2x[1:-1] = (P[2:] - 2 * P[1:-1] + P[:-2]) / hx / hx
        d2x[0] = (P[1] - 2 * P[0]) / hx / hx
        d2x[-1] = (-2 * P[-1] + P[-2]) / hx / hx
        d2y[:, 1:-1] = (P[:, 2:] - 2 * P[:, 1:-1] + P[:, :-2]) / hy / hy
        d2y[:, 0] = (P[:, 1] - 2 * P[:, 0]) / hy / hy
        d2y[:, -1] = (1 - 2 * P[:, -1] + P[:, -2]) / hy / hy
        return (d2x + d2y + 5 * np.cosh(P).mean() ** 2).ravel()

    def laplacian(k, h):
        return sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(k, k)) / h / h

    J1 = sp.kron(laplacian(nx, hx), sp.identity(ny)) + sp.kron(sp.identity(nx), laplacian(ny, hy))
    return residual, J1.tocsc()


def _ilu(J1):
    ilu = spla.spilu(J1)
    return spla.LinearOperator(J1.shape, matvec=ilu.solve)


def watched(M):
    """M with its update calls counted in M.updates."""
    update = M.update

    def counted(x, f):
        M.updates += 1
        update(x, f)

    M.update, M.updates = counted, 0
    return M


@pytest.mark.parametrize("make", [
    lambda J1: InverseJacobian(BroydenFirst()),   # KrylovJacobian's docstring
    lambda J1: InverseJacobian(KrylovJacobian()),
    lambda J1: _ilu(J1),                          # the tutorial's preconditioned example
], ids=["InverseJacobian(BroydenFirst())", "InverseJacobian(KrylovJacobian())", "spilu"])
@pytest.mark.parametrize("method", ["lgmres", "gmres"])
def test_scipys_preconditioner_patterns(make, method):
    # 200 unknowns: before inner solves under a left M were verified, the
    # BroydenFirst one stopped after 3 steps on a failed line search
    F, J1 = tutorial(20, 10)
    M = make(J1)
    M = watched(M) if hasattr(M, "update") else M
    r = kelvarin.root_krylov(F, np.zeros(200), method=method, inner_M=M, maxiter=50)
    assert r.converged and max_residual(F, r.x) <= 6.1e-6, r
    # every inner solve reduced ‖F + J·dx‖ below ‖F‖, by its own true residual
    assert all(lin < 1 for lin in r.linear_residuals)
    if hasattr(M, "updates"):
        assert M.updates == r.nit


def test_preconditioned_root_as_in_scipys_tutorial():
    F, J1 = tutorial(25, 25)
    guess = np.zeros((25, 25))
    x = kelvarin.newton_krylov(lambda P: F(P).reshape(25, 25), guess, inner_M=_ilu(J1))
    assert x.shape == (25, 25) and max_residual(F, x) <= 6.1e-6


# ---------------------------------------------------------------------------
# arguments: as strict as SciPy's where SciPy raises


def _f(x):
    return x**3 - 8 + np.sin(x)


@pytest.mark.parametrize("kwargs, error", [
    ({"maxiter": "3"}, TypeError), ({"maxiter": 2.5}, TypeError), ({"maxiter": 3.0}, TypeError),
    ({"iter": 2.5}, TypeError), ({"iter": "2"}, TypeError),
    ({"outer_k": "3"}, TypeError),
    ({"f_tol": "1e-5"}, TypeError), ({"f_rtol": "x"}, TypeError), ({"rdiff": "1e-8"}, TypeError),
    ({"method": "gmres", "inner_maxiter": 2.5}, TypeError),
    ({"line_search": "foo"}, ValueError), ({"tol_norm": 3}, TypeError),
    ({"callback": 3}, TypeError),
])
def test_bad_arguments_raise_where_scipy_raises(kwargs, error):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error):
            scipy.optimize.newton_krylov(_f, np.ones(3), **kwargs)
    with pytest.raises(error):
        kelvarin.newton_krylov(_f, np.ones(3), **kwargs)


@pytest.mark.parametrize("kwargs", [{"maxiter": True}, {"maxiter": np.int64(30)},
                                    {"f_tol": np.float32(1e-4)}, {"inner_maxiter": None},
                                    {"method": "gmres", "inner_maxiter": None}])
def test_arguments_scipy_accepts_are_accepted(kwargs):
    try:
        scipy.optimize.newton_krylov(_f, np.ones(3), **kwargs)
    except scipy.optimize.NoConvergence:
        pass
    try:
        kelvarin.newton_krylov(_f, np.ones(3), **kwargs)
    except kelvarin.NoConvergence:
        pass


def test_inner_keywords_reach_the_linear_solver_unchanged(monkeypatch):
    import kelvarin.newton._inner

    seen = {}
    real_solve = kelvarin.newton._inner.solve

    def spy(A, b, **kwargs):
        seen.update(kwargs)
        return real_solve(A, b, **{**kwargs, "restart": 20, "inner_m": 30, "maxiter": 20})

    monkeypatch.setattr(kelvarin.newton._inner, "solve", spy)
    odd = np.float64(2.5)
    kelvarin.newton_krylov(_f, np.ones(3), method="gmres", inner_restart=odd)
    assert seen["restart"] is odd
    kelvarin.newton_krylov(_f, np.ones(3), inner_inner_m=odd)
    assert seen["inner_m"] is odd


@pytest.mark.parametrize("kwargs", [{"method": "gmres", "inner_restart": 2.5},
                                    {"inner_inner_m": 2.5}])
def test_non_integer_inner_counts_raise_as_in_scipy(kwargs):
    with pytest.raises(TypeError):
        scipy.optimize.newton_krylov(_f, np.ones(3), **kwargs)
    name = "restart" if "inner_restart" in kwargs else "inner_m"
    with pytest.raises(TypeError, match=f"`{name}` must be an integer"):
        kelvarin.newton_krylov(_f, np.ones(3), **kwargs)


# ---------------------------------------------------------------------------
# dtypes as SciPy's, and a rounded solution tested again


@pytest.mark.parametrize("xin", [
    np.ones(3, np.float32), np.ones(3, np.complex64), np.float32(1.0), np.array(1.0, np.float32),
    1, [1, 2], np.ones(3, np.float16), np.array(3), np.ones((2, 2)), np.ones(2, np.complex128),
], ids=["float32", "complex64", "float32-scalar", "float32-0d", "int", "list", "float16",
        "int-0d", "2-d", "complex128"])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # SciPy's complex64 inner solves
def test_returned_dtype_and_shape_as_scipys(xin):
    ours = kelvarin.newton_krylov(_f, xin)
    theirs = scipy.optimize.newton_krylov(_f, xin)
    expected = (type(theirs), theirs.dtype, theirs.shape)
    if NumpyVersion(np.__version__) < "2.0.0" and np.ndim(xin) == 0 and np.asarray(xin).dtype == np.float32:
        # NumPy 1 casts by value: float32 scalars meet float64 ones and SciPy's
        # iteration drifts to float64; kelvarin keeps xin's precision, as SciPy
        # does under NumPy 2
        expected = (type(theirs), np.dtype(np.float32), theirs.shape)
    assert (type(ours), ours.dtype, ours.shape) == expected
    tol = 6.1e-6 if ours.dtype.itemsize >= 8 and ours.dtype != np.complex64 else 1e-4
    assert max_residual(_f, ours) <= tol


def test_float32_solution_is_tested_once_rounded():
    # a root near 1e4 in float32 (spacing 1e-3) with a steep F: the rounding
    # alone leaves |F| ≈ 1e-3·1e3 at best, far above f_tol
    root = np.float64(10000.0001)  # a float64, so that F is evaluated in float64

    def F(x):
        # at least double precision whatever NumPy's rules for mixing a
        # float32 array with a float64 scalar (NumPy 1 keeps float32)
        return 1e3 * (x.astype(np.promote_types(x.dtype, np.float64)) - root)

    rec = Recorder(F)
    r = kelvarin.root_krylov(rec, np.ones(1, np.float32) * 9000)
    assert r.reason == "precision" and not r.converged and "float32" in r.message
    assert r.x.dtype == np.float32 and r.fun_norm == pytest.approx(abs(F(r.x)).max(), rel=1e-12)
    assert r.nfev_real == rec.real  # the test at the returned x is counted
    with pytest.raises(kelvarin.NoConvergence, match="rounded to float32"):
        kelvarin.newton_krylov(F, np.ones(1, np.float32) * 9000)
    # in double precision the same problem converges
    assert kelvarin.root_krylov(F, np.ones(1) * 9000).converged


@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_tolerances_and_norms_at_extreme_scales(scale):
    # ‖F‖ of 1e-200 or 1e200 squares out of range: every decision on scaled norms
    def F(x):
        return scale * (x**3 - 8 + np.sin(x))

    r = kelvarin.root_krylov(F, np.ones(50), f_tol=6e-6 * scale)
    assert r.converged and max_residual(F, r.x) <= 6e-6 * scale
    assert all(np.isfinite(r.residual_norms)) and r.residual_norms[0] > 0
    assert r.nit < 12 and r.step_lengths[-1] == 1.0
