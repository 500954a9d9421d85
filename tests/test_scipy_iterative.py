"""SciPy's own tests of its iterative solvers, run against kelvarin's
drop-ins as the installed SciPy ships them:
scipy/sparse/linalg/_isolve/tests/test_iterative.py, imported afresh with
the names it imports from scipy.sparse.linalg._isolve bound to kelvarin's
functions of those names, so that its tables of solvers and its
``solver is qmr`` tests see kelvarin's.

Which solvers: every one of the file's that kelvarin exports by that name
(found by name, not listed here). A test of a SciPy solver that kelvarin
lacks skips, saying so. The array backend is NumPy, as SciPy runs the file
by default.

Adapted or deselected tests, each with its reason where it is marked below;
docs/from-scipy.md lists the differences they show.
"""

import importlib.util

import numpy as np
import pytest

import kelvarin

isolve = pytest.importorskip("scipy.sparse.linalg._isolve")
_SPEC = importlib.util.find_spec("scipy.sparse.linalg._isolve.tests.test_iterative")
if _SPEC is None:
    pytest.skip("the installed SciPy does not ship scipy/sparse/linalg/_isolve/tests/test_iterative.py",
                allow_module_level=True)

from scipy._lib import _array_api  # noqa: E402
from scipy._lib._array_api import array_namespace  # noqa: E402

if not hasattr(_array_api, "xp_capabilities_table"):
    # the drop-ins follow the API of current SciPy; an older SciPy's file tests its own (positional
    # arguments during their deprecation, `restrt`, show= on every solver), not run against them
    import scipy

    pytest.skip(f"SciPy {scipy.__version__}'s test_iterative.py predates the API the drop-ins follow "
                "(SciPy's array-API-era file, with scipy._lib._array_api.xp_capabilities_table)",
                allow_module_level=True)

# the solvers of the file that kelvarin has, by name
_NAMES = ("bicg", "bicgstab", "cg", "cgs", "gcrotmk", "gmres", "lgmres", "minres", "qmr", "tfqmr")
DROP_INS = {name: getattr(kelvarin, name) for name in _NAMES if callable(getattr(kelvarin, name, None))}


def _load_with_drop_ins():
    """test_iterative.py executed as a module of its own with kelvarin's
    solvers in place of SciPy's; SciPy's namespace restored afterwards."""
    saved = {name: getattr(isolve, name) for name in DROP_INS}
    table = _array_api.xp_capabilities_table
    for name, solver in DROP_INS.items():
        # the file marks each solver's parameters from SciPy's capability table
        table.setdefault(solver, table[saved[name]])
        setattr(isolve, name, solver)
    try:
        module = importlib.util.module_from_spec(_SPEC)
        _SPEC.loader.exec_module(module)
    finally:
        for name, solver in saved.items():
            setattr(isolve, name, solver)
    return module


iterative = _load_with_drop_ins()


@pytest.fixture
def xp():
    """SciPy's array-backend fixture, for NumPy only."""
    return array_namespace(np.empty(0))


def _solver_of(request):
    params = getattr(request.node, "callspec", None)
    params = {} if params is None else params.params
    if "solver" in params:
        return params["solver"]
    if "case" in params:
        return params["case"].solver
    return None


# the file's systems that one LGMRES cycle solves to rtol=1e-12 (also after
# rounding to single precision, for nonsymposdef-F)
_ONE_CYCLE = frozenset({"rand-diag", "rand", "rand-sym", "rand-sym-pd", "rand-cmplx", "rand-cmplx-herm",
              "rand-cmplx-sym-pd", "nonsymposdef", "nonsymposdef-F", "sym-nonpd"})

# (test, solver, which cases): why kelvarin's answer differs, as an xfail
# that must fail
DIFFERENCES = {
    ("test_maxiter", "lgmres", _ONE_CYCLE):
        "kelvarin tests the true residual after the last allowed outer iteration: one "
        "LGMRES cycle of 30 steps solves this system to rtol=1e-12, and info is 0 where "
        "SciPy returns maxiter without looking",
    ("test_maxiter", "gcrotmk", _ONE_CYCLE | {"poisson1d", "poisson1d-F", "neg-poisson1d", "neg-poisson1d-F"}):
        "kelvarin tests the true residual after the last allowed outer iteration: one "
        "GCROT cycle solves this system to rtol=1e-12, and info is 0 where SciPy returns "
        "maxiter without looking",
    ("test_defective_precond_breakdown", "gmres", None):
        "the component of x in M's null space is 4e-16 where SciPy's is exactly 0, and "
        "the file compares it with 0 at atol=0",
}


def _case_name(case):
    """The system's name (older SciPy keeps only "NAME-solver")."""
    if hasattr(case, "casename"):
        return case.casename
    return case.name.rsplit("-", 1)[0]


@pytest.fixture(autouse=True)
def only_kelvarin_solvers(request):
    solver = _solver_of(request)
    if solver is not None and solver not in DROP_INS.values():
        pytest.skip(f"kelvarin has no {solver.__name__}: SciPy's own, not run here")
    name = request.node.originalname
    params = getattr(request.node, "callspec", None)
    case = None if params is None else params.params.get("case")
    for (test, by, cases), reason in DIFFERENCES.items():
        if test != name or (solver is not None and solver.__name__ != by):
            continue
        if cases is None or (case is not None and _case_name(case) in cases):
            request.applymarker(pytest.mark.xfail(strict=True, reason=reason))


def test_the_file_runs_kelvarin():
    # a check of the loading itself: the file's solvers are kelvarin's where kelvarin has them
    assert {"gmres", "lgmres", "bicg", "qmr"} <= DROP_INS.keys()
    for name, solver in DROP_INS.items():
        assert getattr(iterative, name) is solver
        assert solver in iterative._SOLVERS
    assert isolve.bicg is not kelvarin.bicg


# SciPy's tests and their fixtures, collected here so that the fixtures above apply
for _name, _obj in vars(iterative).items():
    if _name.startswith(("test_", "Test")) or _name in ("solver", "case"):
        globals()[_name] = _obj
del _name, _obj
