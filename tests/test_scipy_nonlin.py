"""SciPy's own tests of newton_krylov and of root(method='krylov'), run against
kelvarin as the installed SciPy ships them: scipy/optimize/tests/test_nonlin.py
and test__root.py, imported whole, with SciPy's newton_krylov and the Krylov
branch of root routed to kelvarin's by the autouse fixture below.

The other solvers of those files (broyden1, anderson, hybr, ...) stay
SciPy's: their tests run too, unchanged, which shows that the routing
leaves them alone.

One exception, as an xfail that must fail: TestNonlin.test_no_convergence
solves 1e3 + x = 0 from 0 with maxiter=1 and expects NoConvergence. One
exact Newton step (the complex step's J·v is exact) solves it, and kelvarin
tests the iterate after the last allowed step, where SciPy raises without
looking at it; SciPy's forward difference misses the root by about 1% there.
Every other test of both files runs as shipped. When the installed SciPy
lacks the files (a wheel without its tests) or the internals the routing
replaces, the module skips with the reason.
"""

import inspect

import pytest

import kelvarin

nonlin_tests = pytest.importorskip(
    "scipy.optimize.tests.test_nonlin",
    reason="the installed SciPy does not ship scipy/optimize/tests/test_nonlin.py")
root_tests = pytest.importorskip(
    "scipy.optimize.tests.test__root",
    reason="the installed SciPy does not ship scipy/optimize/tests/test__root.py")

import scipy.optimize  # noqa: E402
import scipy.sparse.linalg  # noqa: E402
from scipy.optimize import OptimizeResult  # noqa: E402
from scipy.optimize import _nonlin, _root  # noqa: E402

if not callable(getattr(_root, "_root_nonlin_solve", None)):
    pytest.skip("scipy.optimize._root has no _root_nonlin_solve to route root(method='krylov') "
                "through", allow_module_level=True)

_scipy_root_nonlin_solve = _root._root_nonlin_solve

# root's options for its nonlinear solvers: (name, default), SciPy's own
_ROOT_OPTIONS = {name: p.default for name, p in
                 inspect.signature(_scipy_root_nonlin_solve).parameters.items()
                 if p.kind is inspect.Parameter.KEYWORD_ONLY or p.default is not inspect.Parameter.empty}


def root_krylov_for_scipy(fun, x0, args=(), jac=None, _callback=None, _method=None, **options):
    """root(method='krylov') on kelvarin: SciPy's _root_nonlin_solve with
    nonlin_solve(KrylovJacobian(**jac_options)) replaced by
    kelvarin.root_krylov; every other method is passed on to SciPy."""
    if _method != "krylov":
        return _scipy_root_nonlin_solve(fun, x0, args=args, jac=jac, _callback=_callback,
                                        _method=_method, **options)
    known = {k: options.pop(k, _ROOT_OPTIONS.get(k)) for k in
             ("nit", "disp", "maxiter", "ftol", "fatol", "xtol", "xatol", "tol_norm",
              "line_search", "jac_options")}
    if options:
        scipy.optimize._optimize._check_unknown_options(options)
    if args:
        if jac is True:
            def f(x):
                return fun(x, *args)[0]
        else:
            def f(x):
                return fun(x, *args)
    else:
        f = fun
    r = kelvarin.root_krylov(
        f, x0, iter=known["nit"], verbose=known["disp"], maxiter=known["maxiter"],
        f_tol=known["fatol"], f_rtol=known["ftol"], x_tol=known["xatol"], x_rtol=known["xtol"],
        tol_norm=known["tol_norm"], line_search=known["line_search"], callback=_callback,
        **(known["jac_options"] or {}))
    # nonlin_solve's status: 1 a solution, 2 the iterations spent (or a stop of ours)
    return OptimizeResult(x=r.x, method=_method, nit=r.nit, nfev=r.nfev, fun=r.fun,
                          status=1 if r.converged else 2, success=r.converged,
                          message=r.message)


@pytest.fixture(autouse=True)
def kelvarin_in_scipy(monkeypatch):
    monkeypatch.setattr(_nonlin, "newton_krylov", kelvarin.newton_krylov)
    monkeypatch.setattr(scipy.optimize, "newton_krylov", kelvarin.newton_krylov)
    # test_nonlin.py picks its solvers from tables made at import
    for table in ("SOLVERS", "MUST_WORK"):
        solvers = getattr(nonlin_tests, table, None)
        if isinstance(solvers, dict) and "krylov" in solvers:
            monkeypatch.setitem(solvers, "krylov", kelvarin.newton_krylov)
    monkeypatch.setattr(_root, "_root_nonlin_solve", root_krylov_for_scipy)


def test_the_routing_reaches_kelvarin(monkeypatch):
    # a check of the fixture itself: SciPy's entry points now run kelvarin's loop
    calls = []
    original = kelvarin.root_krylov

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    monkeypatch.setattr(kelvarin, "root_krylov", spy)
    res = scipy.optimize.root(lambda x: x**2 - 4, [1.0, 3.0], method="krylov",
                              options={"jac_options": {"outer_k": 3}})
    assert calls and calls[0]["outer_k"] == 3 and res.success and res.method == "krylov"
    assert abs(res.x - 2).max() < 1e-5 and res.nfev > res.nit
    assert nonlin_tests.SOLVERS["krylov"] is _nonlin.newton_krylov is kelvarin.newton_krylov


# SciPy's test classes, collected here so that the fixture above applies
for _module in (nonlin_tests, root_tests):
    for _name, _obj in vars(_module).items():
        if _name.startswith("Test") and inspect.isclass(_obj):
            globals()[_name] = _obj
del _module, _name, _obj


if hasattr(nonlin_tests.TestNonlin, "test_no_convergence"):
    class TestNonlin(nonlin_tests.TestNonlin):  # type: ignore[no-redef]
        @pytest.mark.xfail(strict=True, raises=pytest.fail.Exception,
                           reason="kelvarin tests the iterate after the last allowed step: "
                                  "one exact Newton step solves 1e3 + x = 0 (see the module "
                                  "docstring)")
        def test_no_convergence(self):
            super().test_no_convergence()
