"""What code written for scipy.optimize.newton_krylov relies on: the steps
SciPy's line searches take, the full step where they find none, and an F
that is not complex-safe found out once per function, even when NumPy does
not warn."""

import contextlib
import functools
import gc
import io
import re
import warnings
import weakref

import numpy as np
import pytest

import kelvarin

so = pytest.importorskip("scipy.optimize")


def scipy_steps(F, x0, line_search):
    """The step lengths SciPy's loop prints with verbose=True."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        so.newton_krylov(F, np.array([x0]), line_search=line_search, verbose=True)
    return [float(s) for s in re.findall(r"step (\S+)", out.getvalue())]


# scalar problems: the inner solves are exact, so that SciPy's differences and
# the complex step give the same directions to about 1e-7, and the searches
# fail (far from a root, where |F| has a local minimum) at least once
FAILING_SEARCHES = {
    "sine-armijo": (lambda x: x + 1.2 * np.sin(2 * x) - 1, 4.4, "armijo"),
    "bump-armijo": (lambda x: np.arctan(x) + np.exp(-(x - 2) ** 2), 4.0, "armijo"),
    "cubic-wolfe": (lambda x: x**3 - 3 * x + 3, 0.3, "wolfe"),
    "bump-wolfe": (lambda x: np.arctan(x - 1) + 2 * np.exp(-x**2), 3.2, "wolfe"),
}


@pytest.mark.parametrize("name", FAILING_SEARCHES)
def test_the_steps_are_scipys_where_the_search_fails(name):
    F, x0, line_search = FAILING_SEARCHES[name]
    expected = scipy_steps(F, x0, line_search)
    x = kelvarin.newton_krylov(F, np.array([x0]), line_search=line_search)
    r = kelvarin.root_krylov(F, np.array([x0]), line_search=line_search, on_search_failure="full-step")
    assert r.converged and np.array_equal(r.x, x) and abs(F(x)).max() <= 6.1e-6
    # SciPy prints six digits
    assert len(r.step_lengths) == len(expected)
    np.testing.assert_allclose(r.step_lengths, expected, rtol=1e-4)
    # where the search gave up: the full step, though |F| grew
    assert r.search_fallbacks
    for k in r.search_fallbacks:
        assert r.step_lengths[k] == 1.0 and r.residual_norms[k + 1] > r.residual_norms[k]


@pytest.mark.parametrize("name", FAILING_SEARCHES)
def test_stop_keeps_the_iterate_where_no_step_is_found(name):
    F, x0, line_search = FAILING_SEARCHES[name]
    r = kelvarin.root_krylov(F, np.array([x0]), line_search=line_search, on_search_failure="stop")
    assert r.search_fallbacks == ()
    assert r.converged or r.reason == "line_search"
    assert all(b < a for a, b in zip(r.residual_norms, r.residual_norms[1:]))
    with pytest.raises(kelvarin.NoConvergence) if not r.converged else contextlib.nullcontext():
        kelvarin.newton_krylov(F, np.array([x0]), line_search=line_search, on_search_failure="stop")


def test_a_full_step_that_leaves_the_domain_ends_the_solve():
    # the search finds no step near the local minimum of |F| at 1, and the
    # full step lands where F is NaN: SciPy would go on from NaN
    def F(x):
        return np.where(x.real < -5, np.nan, x**3 - 3 * x + 3)

    r = kelvarin.root_krylov(F, np.array([1.05]), on_search_failure="full-step")
    assert r.reason == "non_finite" and not r.converged and r.search_fallbacks == (r.nit,)
    assert np.isfinite(F(r.x)).all()


# ---------------------------------------------------------------------------
# F that loses the imaginary part without a NumPy warning


def with_abs(x):
    return 0.5 * np.abs(x) + x**3 - 4


def with_sign(x):
    return x * np.sign(x) + x**3 - 2     # |x| by its sign: Im doubles


# NumPy 2's sign of a complex z is z/|z|; before, the sign of its real part,
# whose complex step (a constant's) is right: F is complex-safe there
SIGN_LOSES_IM = np.lib.NumpyVersion(np.__version__) >= "2.0.0"


def with_comparison(x):
    return np.where(x.imag != 0, x.real, x) ** 3 + x - 3   # "noise" in Im dropped


SILENT = {"abs": with_abs, "sign": with_sign, "comparison": with_comparison}


def solve(F, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = kelvarin.root_krylov(F, np.full(4, 2.0), **kw)
    return r, [w for w in caught if issubclass(w.category, kelvarin.ComplexStepWarning)]


@pytest.mark.parametrize("name", SILENT)
def test_silent_loss_of_im_is_found_once_per_function(name):
    def F(x):  # a function object of this test's own
        return SILENT[name](x)

    if name == "sign" and not SIGN_LOSES_IM:
        r, warned = solve(F)
        assert r.converged and r.jvp == "complex-step" and not warned and abs(F(r.x)).max() <= 6.1e-6
        return

    first, warned = solve(F)
    assert first.converged and abs(F(first.x)).max() <= 6.1e-6
    assert first.jvp == "forward" and "disagrees with a forward difference" in first.jvp_fallback
    assert len(warned) == 1 and "jvp='forward'" in str(warned[0].message)
    assert first.nfev_complex == 1
    # the same F again: no complex evaluation to find out, the same warning
    again, warned = solve(F)
    assert again.jvp == "forward" and again.nfev_complex == 0 and len(warned) == 1
    assert "earlier solve" in again.jvp_fallback
    np.testing.assert_allclose(again.x, first.x, rtol=1e-8)
    with pytest.raises(TypeError, match="disagrees with a forward difference"):
        kelvarin.root_krylov(F, np.full(4, 2.0), jvp="complex-step")


def test_a_complex_safe_function_pays_one_evaluation_once():
    def F(x):
        return x**3 + np.sin(x) - 8

    first, warned = solve(F)
    again, _ = solve(F)
    assert not warned and first.jvp == again.jvp == "complex-step"
    assert first.nfev_real == again.nfev_real + 1 and first.nfev_complex == again.nfev_complex
    # a differences-hostile but complex-safe F is not mistaken for a lossy one
    def shifted(x):
        return (x**3 + 1e6) - 1e6 - 8

    r, warned = solve(shifted)
    assert not warned and r.jvp == "complex-step" and abs(shifted(r.x)).max() <= 6.1e-6


class Model:
    def __init__(self, lossy):
        self.lossy = lossy

    def residual(self, x):
        return (with_abs(x) if self.lossy else x**3 - 8)


def test_verdicts_follow_instances_partials_and_lifetimes():
    m = Model(lossy=True)
    assert solve(m.residual)[0].nfev_complex == 1
    assert solve(m.residual)[0].nfev_complex == 0   # a new bound method of the same instance
    assert solve(Model(lossy=True).residual)[0].nfev_complex == 1   # another instance
    # a partial is its own function: its arguments may change what F does
    p = functools.partial(lambda x, k: with_abs(x) * k, k=2.0)
    assert solve(p)[0].nfev_complex == 1 and solve(p)[0].nfev_complex == 0
    q = functools.partial(p.func, k=2.0)
    assert solve(q)[0].nfev_complex == 1
    # the verdict does not keep F alive
    alive = weakref.ref(m)
    del m
    gc.collect()
    assert alive() is None
