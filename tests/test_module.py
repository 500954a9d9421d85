"""The module as Python sees it: docstrings and attributes, how arguments are
converted, how it imports (once per interpreter, never into an isolated
sub-interpreter, only under the Python it was built for), and solving in a
forked child."""

import importlib
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _kelvarin

FUNCTIONS = ("gmres", "gmres_z", "lgmres", "lgmres_z", "kelvarin")

# --- docstrings --------------------------------------------------------------

GMRES_SIGNATURE = (
    "gmres(matvec: object, "
    "x0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
    "b: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
    "restart: typing.SupportsInt | typing.SupportsIndex = 20, "
    "max_iter: typing.SupportsInt | typing.SupportsIndex = 200, "
    "tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08, "
    "precon: object = None) "
    "-> tuple[numpy.typing.NDArray[numpy.float64], bool, int, float]"
)

GMRES_Z_SIGNATURE = (
    "gmres_z(matvec: object, "
    "x0: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], "
    "b: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], "
    "restart: typing.SupportsInt | typing.SupportsIndex = 20, "
    "max_iter: typing.SupportsInt | typing.SupportsIndex = 200, "
    "tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08, "
    "precon: object = None) "
    "-> tuple[numpy.typing.NDArray[numpy.complex128], bool, int, float]"
)

GMRES_DOC = (
    "\n"
    "Solve A*x = b using matrix-free GMRES(m) with restart (real/float64).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec   : callable(v: ndarray) -> ndarray   — computes A*v\n"
    "x0       : ndarray float64                   — initial guess\n"
    "b        : ndarray float64                   — right-hand side\n"
    "restart  : int, default 20                   — Krylov subspace size before restart\n"
    "max_iter : int, default 200                  — max total Arnoldi steps\n"
    "tol      : float, default 1e-8               — relative residual tolerance ||r||/||b||\n"
    "precon   : callable or None                  — optional left preconditioner M^{-1}*v\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n"
)

GMRES_Z_DOC = (
    "\n"
    "Solve A*x = b using matrix-free GMRES(m) with restart (complex/complex128).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec   : callable(v: ndarray complex128) -> ndarray   — computes A*v\n"
    "x0       : ndarray complex128                           — initial guess\n"
    "b        : ndarray complex128                           — right-hand side\n"
    "restart  : int, default 20\n"
    "max_iter : int, default 200\n"
    "tol      : float, default 1e-8\n"
    "precon   : callable or None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n"
)


ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.{}]"
INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"


def lgmres_signature(name, dtype):
    return (
        f"{name}(matvec: object, x0: {ARRAY.format(dtype)}, b: {ARRAY.format(dtype)}, "
        f"inner: {INT} = 20, k_aug: {INT} = 2, max_iter: {INT} = 200, tol: {FLOAT} = 1e-08, "
        f"precon: object = None) -> tuple[numpy.typing.NDArray[numpy.{dtype}], bool, int, float]"
    )


KELVARIN_VECTOR_SIGNATURE = (
    f"kelvarin(F: object, x0: {ARRAY.format('float64')}, max_newton: {INT} = 50, "
    f"tol: {FLOAT} = 1e-10, h_cs: {FLOAT} = 1e-20, gmres_restart: {INT} = 20, "
    f"gmres_max_iter: {INT} = 200, gmres_tol: {FLOAT} = 1e-06, precon: object = None, "
    f"use_lgmres: bool = False, lgmres_augment: {INT} = 2) "
    f"-> tuple[numpy.typing.NDArray[numpy.float64], bool, int, int, float]"
)

KELVARIN_SCALAR_SIGNATURE = (
    f"kelvarin(f: object, x0: {FLOAT}, max_newton: {INT} = 50, tol: {FLOAT} = 1e-10, "
    f"h_cs: {FLOAT} = 1e-20, gmres_restart: {INT} = 20, gmres_max_iter: {INT} = 200, "
    f"gmres_tol: {FLOAT} = 1e-06) -> tuple[float, bool, int, int, float]"
)

LGMRES_DOC = (
    "\n"
    "Solve A*x = b using LGMRES (Loose GMRES) with augmented Krylov subspace (real/float64).\n"
    "\n"
    "At each restart cycle the subspace is augmented with k_aug correction vectors\n"
    "retained from previous cycles, preventing information loss at restart.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec  : callable(v: ndarray) -> ndarray   — computes A*v\n"
    "x0      : ndarray float64                   — initial guess\n"
    "b       : ndarray float64                   — right-hand side\n"
    "inner   : int, default 20                   — Arnoldi steps per cycle\n"
    "k_aug   : int, default 2                    — augmentation vectors (0 = standard GMRES)\n"
    "max_iter: int, default 200                  — max total steps\n"
    "tol     : float, default 1e-8               — relative residual tolerance\n"
    "precon  : callable or None                  — optional left preconditioner\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n"
)

LGMRES_Z_DOC = (
    "\n"
    "Solve A*x = b using LGMRES with augmented Krylov subspace (complex/complex128).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "matvec  : callable(v: ndarray complex128) -> ndarray\n"
    "x0      : ndarray complex128\n"
    "b       : ndarray complex128\n"
    "inner   : int, default 20\n"
    "k_aug   : int, default 2\n"
    "max_iter: int, default 200\n"
    "tol     : float, default 1e-8\n"
    "precon  : callable or None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, iterations, residual)\n"
)

KELVARIN_VECTOR_DOC = (
    "\n"
    "Solve F(x) = 0 using Newton-GMRES (or Newton-LGMRES) with complex-step Jacobian-vector products.\n"
    "\n"
    "The Jacobian-vector product J(x)*u is never formed explicitly; instead it is\n"
    "approximated by the complex step:\n"
    "\n"
    "    J(x)*u  ~=  Im[ F(x + 1j*h_cs*u) ] / h_cs\n"
    "\n"
    "F must work for both float64 and complex128 NumPy arrays.  Any function written\n"
    "with standard NumPy operations (arithmetic, np.sin, np.exp, etc.) satisfies\n"
    "this automatically — no separate complex version is needed.\n"
    "\n"
    "For scalar problems pass x0 as a Python float; the return value x will also\n"
    "be a float.  For vector problems pass x0 as a 1-D ndarray.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "F        : callable(x: ndarray or float) -> ndarray or float\n"
    "               evaluates F for both float64 and complex128 inputs\n"
    "x0       : ndarray float64 or float    initial guess\n"
    "max_newton    : int,   default 50     maximum Newton iterations\n"
    "tol           : float, default 1e-10  ||F(x)||_2 stopping tolerance\n"
    "h_cs          : float, default 1e-20  complex step size\n"
    "gmres_restart : int,   default 20     GMRES/LGMRES inner restart parameter\n"
    "gmres_max_iter: int,   default 200    max iterations per Newton step\n"
    "gmres_tol     : float, default 1e-6   relative residual tolerance\n"
    "precon        : callable or None      optional left preconditioner M^{-1}\n"
    "use_lgmres    : bool,  default False  use LGMRES instead of GMRES\n"
    "lgmres_augment: int,   default 2      number of augmentation vectors (k_aug)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(x, converged, newton_iters, gmres_iters, residual)\n"
    "  x            float or ndarray float64  — solution (scalar if x0 was scalar)\n"
    "  converged    bool             — True if ||F(x)|| < tol was achieved\n"
    "  newton_iters int              — Newton steps taken\n"
    "  gmres_iters  int              — total GMRES iterations (all Newton steps)\n"
    "  residual     float            — ||F(x_final)||_2\n"
)

KELVARIN_SCALAR_DOC = (
    "\n"
    "Scalar overload: solve f(x) = 0 for a scalar unknown x.\n"
    "\n"
    "f must accept both a float64 and a complex128 numpy scalar (0-d array).\n"
    "Any function written with standard Python/NumPy arithmetic satisfies this.\n"
    "\n"
    "Returns (x, converged, newton_iters, gmres_iters, residual) where x is a float.\n"
)


def test_module_docstring():
    title, blank, reference = _kelvarin.__doc__.partition("\n\n")
    assert title == "Complex-step Newton solver + matrix-free GMRES(m)."
    assert blank
    # the second paragraph: one line naming the article, nothing after it
    assert reference and "\n" not in reference and reference == reference.strip()


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (_kelvarin.gmres, GMRES_SIGNATURE, GMRES_DOC),
        (_kelvarin.gmres_z, GMRES_Z_SIGNATURE, GMRES_Z_DOC),
        (_kelvarin.lgmres, lgmres_signature("lgmres", "float64"), LGMRES_DOC),
        (_kelvarin.lgmres_z, lgmres_signature("lgmres_z", "complex128"), LGMRES_Z_DOC),
    ],
    ids=["gmres", "gmres_z", "lgmres", "lgmres_z"],
)
def test_function_docstring(function, signature, doc):
    # pybind11's layout: the signature line, an empty line, the docstring,
    # and one more line break after it
    assert function.__doc__ == signature + "\n\n" + doc + "\n"


def test_kelvarin_docstring():
    # pybind11's overloaded layout: a generic line, then each overload in
    # registration order with its own signature and docstring
    assert _kelvarin.kelvarin.__doc__ == (
        "kelvarin(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. {KELVARIN_VECTOR_SIGNATURE}\n\n{KELVARIN_VECTOR_DOC}\n\n"
        f"2. {KELVARIN_SCALAR_SIGNATURE}\n\n{KELVARIN_SCALAR_DOC}\n"
    )


def test_module_attributes():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(_kelvarin)) == standard | set(FUNCTIONS)
    assert _kelvarin.__name__ == "_kelvarin"
    assert all(callable(getattr(_kelvarin, name)) for name in FUNCTIONS)


# --- argument conversion -------------------------------------------------


def diagonal(v):
    return np.arange(1.0, v.size + 1) * v


def solve_diagonal(solve, solver, *args, **kwargs):
    return solve(solver, diagonal, np.zeros(6), np.ones(6), *args, **kwargs)


EQUIVALENT = {
    "int-tol": ({"tol": 1, "max_iter": 8}, {"tol": 1.0, "max_iter": 8}),
    "numpy-int-restart": ({"restart": np.int64(2), "max_iter": 8}, {"restart": 2, "max_iter": 8}),
    "numpy-int32-max_iter": ({"max_iter": np.int32(3)}, {"max_iter": 3}),
    "bool-restart": ({"restart": True, "max_iter": 8}, {"restart": 1, "max_iter": 8}),
    "numpy-float32-tol": ({"tol": np.float32(0.25), "max_iter": 8}, {"tol": 0.25, "max_iter": 8}),
    "positional": ((2, 5, 1e-3, None), {"restart": 2, "max_iter": 5, "tol": 1e-3}),
}


@pytest.mark.parametrize("solver", [_kelvarin.gmres, _kelvarin.gmres_z], ids=["gmres", "gmres_z"])
@pytest.mark.parametrize("given, meant", EQUIVALENT.values(), ids=EQUIVALENT.keys())
def test_accepted_argument_forms(solve, solver, given, meant):
    if isinstance(given, tuple):
        result = solve_diagonal(solve, solver, *given)
    else:
        result = solve_diagonal(solve, solver, **given)
    expected = solve_diagonal(solve, solver, **meant)
    np.testing.assert_allclose(result[0], expected[0], rtol=1e-14)
    assert result[1:3] == expected[1:3]
    assert result[3] == pytest.approx(expected[3], rel=1e-12)


XB = ([0.0], [1.0])

# positional arguments after matvec, keywords
REJECTED = {
    "float-restart": (XB, {"restart": 2.5}),
    "numpy-float-restart": (XB, {"restart": np.float64(2.0)}),
    "max_iter-beyond-int32": (XB, {"max_iter": 2**31}),
    "restart-below-int32": (XB, {"restart": -(2**31) - 1}),
    "none-restart": (XB, {"restart": None}),
    "string-tol": (XB, {"tol": "1e-8"}),
    "none-tol": (XB, {"tol": None}),
    "unconvertible-x0": (("abc", [1.0]), {}),
    "missing-b": (XB[:1], {}),
    "unknown-keyword": (XB, {"rtol": 1e-8}),
    "x0-twice": (XB, {"x0": [0.0]}),
}


@pytest.mark.parametrize(
    "solver, signature",
    [(_kelvarin.gmres, GMRES_SIGNATURE), (_kelvarin.gmres_z, GMRES_Z_SIGNATURE)],
    ids=["gmres", "gmres_z"],
)
@pytest.mark.parametrize("positional, keywords", REJECTED.values(), ids=REJECTED.keys())
def test_rejected_arguments(counting, solver, signature, positional, keywords):
    A = counting(diagonal)
    args = (A, *positional)
    with pytest.raises(TypeError) as info:
        solver(*args, **keywords)
    # pybind11's text: the one supported signature, then the call as given
    name, parameters = signature.split("(", 1)
    invoked = ", ".join(map(repr, args))
    if keywords:
        invoked += "; kwargs: " + ", ".join(f"{k}={v!r}" for k, v in keywords.items())
    assert str(info.value) == (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. ({parameters}\n\nInvoked with: {invoked}"
    )
    assert A.calls == 0


def test_lists_and_numbers_are_arrays(dtype, solve):
    solver = _kelvarin.gmres_z if dtype is np.complex128 else _kelvarin.gmres
    b = [1.0, 2.0] if dtype is np.float64 else [1.0 + 1.0j, 2.0 - 1.0j]
    x, converged, _, _ = solve(solver, lambda v: 2.0 * v, [0.0, 0.0], b)
    assert converged and x.dtype == dtype and x.shape == (2,)
    np.testing.assert_allclose(x, np.array(b) / 2, rtol=1e-14)
    # a Python number is a vector of length 1
    x, converged, _, _ = solve(solver, lambda v: 2.0 * v, 1.0, 2.0 * b[0])
    assert converged and x.dtype == dtype and x.shape == (1,)
    np.testing.assert_allclose(x, [b[0]], rtol=1e-15)


@pytest.mark.parametrize("which", ["x0", "b"])
def test_arrays_are_read_by_element_count_in_row_major_order(dtype, which, counting, solve):
    solver = _kelvarin.gmres_z if dtype is np.complex128 else _kelvarin.gmres
    # Fortran order makes memory order and row-major order differ
    grid = np.asfortranarray(np.arange(1.0, 7.0).reshape(2, 3)).astype(dtype, order="F")
    flat = grid.ravel(order="C")
    if which == "x0":
        # x0 = D⁻¹b exactly, read as a 2-D grid
        x0, b = grid, diagonal(flat)
    else:
        x0, b = np.zeros(6, dtype), grid
    A = counting(diagonal, keep=True)
    x, converged, _, _ = solve(solver, A, x0, b, tol=1e-12)
    assert converged and x.shape == (6,)
    assert all(v.shape == (6,) for v, _ in A.kept)
    np.testing.assert_allclose(x, flat if which == "x0" else flat / np.arange(1.0, 7.0), rtol=1e-10)
    if which == "x0":
        np.testing.assert_array_equal(A.kept[0][0], flat)


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_gmres_takes_real_parts_of_complex_arrays(counting, solve):
    A = counting(lambda v: 2.0 * v, keep=True)
    x0 = np.array([1.0 + 5.0j, 2.0 - 1.0j, 3.0 + 0.5j])
    b = np.array([2.0 - 7.0j, 4.0 + 1.0j, 6.0 + 2.0j])
    x, *outcome = solve(_kelvarin.gmres, A, x0, b)
    # the real parts of x0 solve the real parts of b
    assert tuple(outcome) == (True, 0, 0.0)
    np.testing.assert_array_equal(x, x0.real)
    np.testing.assert_array_equal(A.kept[0][0], x0.real)


def test_solution_is_a_new_array(solve):
    x0 = np.array([1.0, 2.0])
    x, *outcome = solve(_kelvarin.gmres, lambda v: 2.0 * v, x0, 2.0 * x0)
    assert tuple(outcome) == (True, 0, 0.0)
    assert x is not x0 and not np.shares_memory(x, x0)
    np.testing.assert_array_equal(x, x0)


# --- importing ---------------------------------------------------------------


def test_second_import_gives_the_same_module():
    functions = {name: getattr(_kelvarin, name) for name in FUNCTIONS}
    saved = sys.modules.pop("_kelvarin")
    try:
        again = importlib.import_module("_kelvarin")
    finally:
        sys.modules["_kelvarin"] = saved
    assert again is saved
    # the module body did not run a second time
    assert all(getattr(again, name) is f for name, f in functions.items())


def run_python(python, code, *args, env=None, cwd=None):
    """Runs code in a fresh interpreter and returns what it printed as JSON."""
    done = subprocess.run(
        [python, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env, cwd=cwd
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


SUBINTERPRETER_IMPORT = textwrap.dedent(
    """
    import json, re, sys
    directory, first_in_main = sys.argv[1], sys.argv[2] == "yes"
    sys.path.insert(0, directory)
    if first_in_main:
        import _kelvarin
    script = f"import sys; sys.path.insert(0, {directory!r}); import _kelvarin"
    try:
        import _interpreters
    except ImportError:
        # Python 3.12: a failure is a RunFailedError that names the exception
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=True)
        try:
            interpreters.run_string(interp, script)
            failure = None
        except interpreters.RunFailedError as e:
            failure = list(re.fullmatch(r"<class '(\\w+)'>: (.*)", str(e)).groups())
        finally:
            interpreters.destroy(interp)
    else:
        interp = _interpreters.create(_interpreters.new_config("isolated"))
        try:
            failure = _interpreters.exec(interp, script)
        finally:
            _interpreters.destroy(interp)
        failure = None if failure is None else [failure.type.__name__, failure.msg]
    print(json.dumps(failure))
    """
)


@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="isolated sub-interpreters (each with its own GIL) came with Python 3.12")
@pytest.mark.parametrize("first_in_main", ["yes", "no"], ids=["imported-in-main", "not-in-main"])
def test_isolated_subinterpreter_refuses_the_module(first_in_main):
    directory = str(Path(_kelvarin.__file__).parent)
    # a subprocess, so that a crash in the sub-interpreter cannot end the run
    outcome = run_python(sys.executable, SUBINTERPRETER_IMPORT, directory, first_in_main)
    assert outcome == ["ImportError", "module _kelvarin does not support loading in subinterpreters"]


SUPPORTED_MINORS = (10, 11, 12, 13)


def find_other_python():
    """A CPython 3 of another minor version than the running one, as (path,
    minor): a supported version first, the nearest first; None if none is
    found on PATH or among pyenv's versions."""
    running = sys.version_info.minor
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    minors = sorted((m for m in range(8, 16) if m != running),
                    key=lambda m: (m not in SUPPORTED_MINORS, abs(m - running), m))
    for minor in minors:
        name = f"python3.{minor}"
        candidates = [str(p) for p in sorted(pyenv.glob(f"versions/3.{minor}.*/bin/{name}"))]
        candidates.append(shutil.which(name))
        for candidate in filter(None, candidates):
            try:
                done = subprocess.run(
                    [candidate, "-c", "import sys; print(sys.implementation.name, sys.version_info[:2])"],
                    capture_output=True, text=True, timeout=60,
                )
            except OSError:
                continue
            if done.returncode == 0 and done.stdout.strip() == f"cpython (3, {minor})":
                return candidate, minor
    return None


FOREIGN_IMPORT = textwrap.dedent(
    """
    import json, os, sys
    if sys.argv[2] == "lazy":
        # resolve symbols on first use, so that the module's own check runs
        sys.setdlopenflags(os.RTLD_LAZY)
    sys.path.insert(0, sys.argv[1])
    try:
        import _kelvarin
    except ImportError as e:
        print(json.dumps([str(e), sys.version]))
    else:
        print(json.dumps(None))
    """
)


@pytest.mark.parametrize("binding", ["now", "lazy"])
def test_import_under_another_python_fails(tmp_path, binding):
    found = find_other_python()
    if found is None:
        pytest.skip("no CPython of another minor version than the running one found")
    python, minor = found
    running = sys.version_info.minor
    built = Path(_kelvarin.__file__)
    if f"cpython-3{running}-" not in built.name:
        pytest.skip(f"unexpected extension file name {built.name}")
    shutil.copy(built, tmp_path / built.name.replace(f"cpython-3{running}-", f"cpython-3{minor}-"))
    # a repaired wheel's module finds its libraries (libgomp) beside it
    for libs in built.parent.glob("*.libs"):
        shutil.copytree(libs, tmp_path / libs.name)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    outcome = run_python(python, FOREIGN_IMPORT, str(tmp_path), binding, env=env, cwd=tmp_path)
    assert outcome is not None, f"the 3.{running} module imported into Python 3.{minor}"
    message, version = outcome
    if binding == "lazy":
        assert message == (
            f"Python version mismatch: module was compiled for Python 3.{running}, "
            f"but the interpreter version is incompatible: {version}."
        )


# --- fork ---------------------------------------------------------------


def solve_and_send(connection, system):
    try:
        connection.send(_kelvarin.gmres(system.A, system.x0, system.b, tol=1e-10, precon=system.precon))
    except BaseException as e:  # report instead of dying silently
        connection.send(repr(e))
    finally:
        connection.close()


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_forked_child_solves_after_the_parent(make_system, solve):
    system = make_system("convection_diffusion", np.float64, jacobi=True)
    # the parent has run parallel kernels before it forks
    parent = solve(_kelvarin.gmres, system.A, system.x0, system.b, tol=1e-10, precon=system.precon)
    assert parent[1]
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=solve_and_send, args=(sender, system))
    child.start()
    sender.close()
    try:
        # a hang fails the test instead of the run
        assert receiver.poll(120), "the forked child did not finish its solve"
        result = receiver.recv()
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
            child.join()
    assert child.exitcode == 0
    assert isinstance(result, tuple), result
    x, converged, iterations, residual = result
    assert converged
    # the child's kernels run serially, so its rounding may differ from the parent's
    scale = np.linalg.norm(system.solution)
    assert np.linalg.norm(x - system.solution) <= 1e-7 * scale
    assert np.linalg.norm(x - parent[0]) <= 1e-7 * scale
