"""The type stubs in stubs/_kelvarin-stubs against the compiled module.

pybind11 functions carry no inspectable signature (inspect.signature fails on
them), so mypy.stubtest can only check which names exist; and stubtest treats
a module whose name starts with an underscore as private, so for `_kelvarin`
it reports success even when it finds no stub at all. Hence three checks:

- the registered signatures, read from the signature lines pybind11 writes at
  the head of each __doc__, compared with the stub parameter by parameter
  (names, kinds, defaults, annotations, results);
- stubtest, together with a broken copy of the stub that it must reject, so
  that it is known to have read the stub;
- a small typed user file that mypy --strict must accept, whose statically
  asserted result types are also checked at run time, and that mypy must
  reject when the stub is changed under it.
"""

import ast
import importlib.metadata
import importlib.util
import os
import pathlib
import re
import runpy
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _kelvarin

STUB = pathlib.Path(__file__).resolve().parents[1] / "stubs" / "_kelvarin-stubs" / "__init__.pyi"
FUNCTIONS = ("gmres", "gmres_z", "lgmres", "lgmres_z", "kelvarin")

# Where the stub deliberately narrows pybind11's annotation: the scalar form
# of kelvarin is reached only with a Python float, int or bool x0 (the vector
# form, tried first, converts everything else NumPy accepts), and a type
# checker needs the narrower type to pick the right overload (see the stub).
NARROWED = {("kelvarin", "f", "x0"): "float"}

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed")


def _signature(node):
    """(name, [(param, annotation, default)], result) of a FunctionDef, with
    annotations as normalised source text and defaults as Python values."""
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs, node.name
    assert args.vararg is None and args.kwarg is None, node.name
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, ast.unparse(a.annotation) if a.annotation else None,
               ast.literal_eval(d) if d is not None else "<required>")
              for a, d in zip(args.args, defaults)]
    return node.name, params, ast.unparse(node.returns) if node.returns else None


def runtime_signatures(module):
    """{name: [signature, ...]} from the signature lines of pybind11's __doc__."""
    out = {}
    for name in FUNCTIONS:
        doc = getattr(module, name).__doc__
        lines = re.findall(rf"^(?:\d+\. )?({name}\(.*\) -> .*)$", doc, flags=re.M)
        lines = [line for line in lines if not line.startswith(f"{name}(*args, **kwargs)")]
        assert lines, f"no signature line in {name}.__doc__"
        out[name] = [_signature(ast.parse(f"def {line}: ...").body[0]) for line in lines]
    return out


def stub_signatures(source):
    """{name: [signature, ...]} of the top-level functions of a stub, and
    {name: number of its definitions marked typing.overload}."""
    out, overloaded = {}, {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, []).append(_signature(node))
            marked = any(ast.unparse(d) == "typing.overload" for d in node.decorator_list)
            overloaded[node.name] = overloaded.get(node.name, 0) + marked
    return out, overloaded


def signature_mismatches(stub_source, module):
    """Every difference between the stub and the registered signatures."""
    problems = []
    runtime = runtime_signatures(module)
    stub, overloaded = stub_signatures(stub_source)
    if set(stub) != set(runtime):
        problems.append(f"functions: stub {sorted(stub)} vs runtime {sorted(runtime)}")
    for name in sorted(set(stub) & set(runtime)):
        if overloaded[name] != (len(stub[name]) if len(runtime[name]) > 1 else 0):
            problems.append(f"{name}: typing.overload use does not match the runtime overloads")
        # overloads are matched by their parameter names (F or f), not by order
        by_params = {tuple(p for p, _, _ in params): (params, result)
                     for _, params, result in stub[name]}
        if len(by_params) != len(stub[name]) or len(stub[name]) != len(runtime[name]):
            problems.append(f"{name}: {len(stub[name])} stub forms, {len(runtime[name])} registered")
        for _, params, result in runtime[name]:
            key = tuple(p for p, _, _ in params)
            if key not in by_params:
                problems.append(f"{name}{key}: no stub form with these parameters")
                continue
            stub_params, stub_result = by_params[key]
            for (p, annotation, default), (_, s_annotation, s_default) in zip(params, stub_params):
                expected = NARROWED.get((name, key[0], p), annotation)
                if s_annotation != expected:
                    problems.append(f"{name}({key[0]}, ...) {p}: annotation {s_annotation!r}, "
                                    f"registered {annotation!r}")
                if s_default != default or type(s_default) is not type(default):
                    problems.append(f"{name}({key[0]}, ...) {p}: default {s_default!r}, "
                                    f"registered {default!r}")
            if stub_result != result:
                problems.append(f"{name}({key[0]}, ...): result {stub_result!r}, registered {result!r}")
    return problems


def test_stub_matches_the_registered_signatures():
    assert signature_mismatches(STUB.read_text(), _kelvarin) == []


def test_stub_puts_the_scalar_kelvarin_first():
    # A type checker picks the first overload that matches; see the stub's head comment.
    forms = [params[0][0] for _, params, _ in stub_signatures(STUB.read_text())[0]["kelvarin"]]
    assert forms == ["f", "F"]


def _replace(old, new, count=1):
    def edit(source):
        assert source.count(old) >= count, old
        return source.replace(old, new, count)
    return edit


def _drop_function(name):
    def edit(source):
        tree = ast.parse(source)
        node = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)
        lines = source.splitlines(keepends=True)
        return "".join(lines[:node.lineno - 1] + lines[node.end_lineno:])
    return edit


@pytest.mark.parametrize("edit, fragment", [
    (_replace("restart: typing.SupportsInt | typing.SupportsIndex = 20",
              "restart: typing.SupportsInt | typing.SupportsIndex = 30"), "restart: default 30"),
    (_replace("    k_aug: typing.SupportsInt", "    kaug: typing.SupportsInt"),
     "lgmres('matvec', 'x0', 'b', 'inner', 'k_aug'"),
    (_replace("tol: typing.SupportsFloat | typing.SupportsIndex = 1e-08",
              "tol: float = 1e-08"), "tol: annotation 'float'"),
    (_replace("    precon: object = None,\n) -> tuple[numpy.typing.NDArray[numpy.complex128]",
              ") -> tuple[numpy.typing.NDArray[numpy.complex128]"),
     "gmres_z('matvec', 'x0', 'b', 'restart'"),
    (_replace("-> tuple[float, bool, int, int, float]",
              "-> tuple[float, bool, int, float]"), "result 'tuple[float, bool, int, float]'"),
    (_replace("use_lgmres: bool = False", "use_lgmres: bool = 0"), "use_lgmres: default 0"),
    (_replace("@typing.overload\n", ""), "typing.overload use"),
    (_drop_function("lgmres_z"), "functions: stub"),
], ids=["default", "name", "annotation", "missing-parameter", "result", "default-type",
        "not-overloaded", "missing-function"])
def test_signature_check_catches_a_wrong_stub(edit, fragment):
    problems = signature_mismatches(edit(STUB.read_text()), _kelvarin)
    assert any(fragment in p for p in problems), problems


# --- mypy and stubtest ---------------------------------------------------

USER_FILE = textwrap.dedent('''
    """Typed use of every function; mypy --strict must accept it, and run as a
    script it checks that the statically asserted types are the real ones."""
    import sys
    from typing import Any
    if sys.version_info >= (3, 11):
        from typing import assert_type
    else:
        from typing_extensions import assert_type

    import numpy as np
    import numpy.typing as npt

    import _kelvarin


    def check(value: object, kind: type) -> None:
        assert type(value) is kind or (kind is np.ndarray and isinstance(value, np.ndarray)), (
            type(value), kind)


    def matvec(v: npt.NDArray[Any]) -> npt.NDArray[Any]:
        out: npt.NDArray[Any] = 2.0 * v
        return out


    def F(x: npt.NDArray[Any]) -> npt.NDArray[Any]:
        out: npt.NDArray[Any] = x * x - 4.0
        return out


    b = np.ones(3)
    x, converged, iterations, residual = _kelvarin.gmres(matvec, np.zeros(3), b, restart=10,
                                                         max_iter=50, tol=1e-10, precon=None)
    assert_type(x, npt.NDArray[np.float64])
    assert_type(converged, bool)
    assert_type(iterations, int)
    assert_type(residual, float)
    check(x, np.ndarray); check(converged, bool); check(iterations, int); check(residual, float)

    z = _kelvarin.gmres_z(matvec, [0j, 0j], [1 + 1j, 2.0], 5, 20, 1e-9, matvec)[0]
    assert_type(z, npt.NDArray[np.complex128])
    check(z, np.ndarray)
    xl = _kelvarin.lgmres(matvec, x0=np.zeros(3), b=b, inner=5, k_aug=1)[0]
    assert_type(xl, npt.NDArray[np.float64])
    zl = _kelvarin.lgmres_z(matvec, np.zeros(3, complex), b, tol=1e-6)[0]
    assert_type(zl, npt.NDArray[np.complex128])

    # kelvarin: a Python float (or int, or NumPy float64) x0 reaches the scalar form
    for x0 in (1.0, 3, np.float64(1.0)):
        root, ok, newton_iters, gmres_iters, res = _kelvarin.kelvarin(F, x0, tol=1e-12)
        assert_type(root, float)
        assert_type(gmres_iters, int)
        check(root, float); check(ok, bool); check(newton_iters, int); check(res, float)
    # an array or list x0, or any argument only the vector form has, reaches the vector form
    vec = _kelvarin.kelvarin(F, np.ones(4), gmres_restart=5, use_lgmres=True)[0]
    assert_type(vec, npt.NDArray[np.float64])
    check(vec, np.ndarray)
    vec = _kelvarin.kelvarin(F, [1.0, 3.0])[0]
    check(vec, np.ndarray)
    one = _kelvarin.kelvarin(F, 1.0, precon=None)[0]
    assert_type(one, npt.NDArray[np.float64])
    check(one, np.ndarray)
    keyword = _kelvarin.kelvarin(F=F, x0=1.0)[0]
    assert_type(keyword, npt.NDArray[np.float64])
    check(keyword, np.ndarray)
''')
# NumPy's stubs make float64 a subclass of float from NumPy 2.0 on: before,
# a type checker takes np.float64(1.0) for an array and picks the vector form,
# so there it is cast to the float that the module, at run time, takes it for.
if int(np.__version__.split(".")[0]) < 2:
    USER_FILE = USER_FILE.replace("from typing import Any\n", "from typing import Any, cast\n", 1).replace(
        "for x0 in (1.0, 3, np.float64(1.0)):", "for x0 in (1.0, 3, cast(float, np.float64(1.0))):")


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory):
    """One mypy cache for the session: analysing NumPy's stubs is the slow part."""
    return tmp_path_factory.mktemp("mypy_cache")


def _env(stub_dir, mypy_cache):
    env = dict(os.environ)
    runtime_dir = os.path.dirname(_kelvarin.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [runtime_dir, env.get("PYTHONPATH")]))
    env["MYPY_CACHE_DIR"] = str(mypy_cache)
    env.pop("MYPYPATH", None)
    if stub_dir is not None:
        env["MYPYPATH"] = str(stub_dir)
    return env


def _run(args, cwd, env):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)


def _stub_copy(tmp_path, source):
    """The stub as a plain `_kelvarin.pyi` in a directory of its own."""
    stub_dir = tmp_path / "stubs"
    stub_dir.mkdir()
    (stub_dir / "_kelvarin.pyi").write_text(source)
    return stub_dir


def test_user_file_runs_with_the_types_it_asserts(tmp_path):
    path = tmp_path / "typed_usage.py"
    path.write_text(USER_FILE)
    runpy.run_path(str(path), run_name="__main__")


@needs_mypy
def test_mypy_accepts_the_stub_and_the_user_file(tmp_path, mypy_cache):
    stub_dir = _stub_copy(tmp_path, STUB.read_text())
    (tmp_path / "typed_usage.py").write_text(USER_FILE)
    result = _run(["mypy", "--strict", "typed_usage.py", str(stub_dir / "_kelvarin.pyi")],
                  tmp_path, _env(stub_dir, mypy_cache))
    assert result.returncode == 0, result.stdout + result.stderr


def _vector_form_first(source):
    head, *forms = source.split("@typing.overload")
    assert len(forms) == 2
    return head + "".join("@typing.overload" + form for form in reversed(forms))


@needs_mypy
@pytest.mark.parametrize("edit, message", [
    (_replace("restart: typing.SupportsInt | typing.SupportsIndex = 20",
              "restarts: typing.SupportsInt | typing.SupportsIndex = 20"),
     'Unexpected keyword argument "restart" for "gmres"'),
    (_replace("-> tuple[float, bool, int, int, float]",
              "-> tuple[numpy.typing.NDArray[numpy.float64], bool, int, int, float]"),
     '", not "float"  [assert-type]'),
    # the registration order (vector form first) would make mypy type every
    # scalar call as returning an array
    (_vector_form_first, '", not "float"  [assert-type]'),
], ids=["renamed-parameter", "wrong-result", "vector-form-first"])
def test_mypy_rejects_the_user_file_when_the_stub_disagrees(tmp_path, mypy_cache, edit, message):
    stub_dir = _stub_copy(tmp_path, edit(STUB.read_text()))
    (tmp_path / "typed_usage.py").write_text(USER_FILE)
    result = _run(["mypy", "--strict", "typed_usage.py"], tmp_path, _env(stub_dir, mypy_cache))
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stdout


@needs_mypy
def test_stubtest_passes(tmp_path, mypy_cache):
    stub_dir = _stub_copy(tmp_path, STUB.read_text())
    result = _run(["mypy.stubtest", "--concise", "_kelvarin"], tmp_path, _env(stub_dir, mypy_cache))
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_stubtest_rejects_a_stub_that_disagrees_with_the_module(tmp_path, mypy_cache):
    broken = _drop_function("lgmres_z")(STUB.read_text()) + "\ndef solve(matvec: object) -> None: ...\n"
    stub_dir = _stub_copy(tmp_path, broken)
    result = _run(["mypy.stubtest", "--concise", "_kelvarin"], tmp_path, _env(stub_dir, mypy_cache))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "_kelvarin.lgmres_z is not present in stub" in result.stdout
    assert "_kelvarin.solve is not present at runtime" in result.stdout


# --- the installed distribution ------------------------------------------

def _installed_from_distribution():
    """The kelvarin distribution, if the _kelvarin being tested came from it."""
    try:
        dist = importlib.metadata.distribution("kelvarin")
    except importlib.metadata.PackageNotFoundError:
        return None
    module = pathlib.Path(_kelvarin.__file__).resolve()
    if not any(pathlib.Path(dist.locate_file(f)).resolve() == module for f in dist.files or ()):
        return None
    return dist


def test_installed_distribution_ships_the_stub_package():
    dist = _installed_from_distribution()
    if dist is None:
        pytest.skip("_kelvarin is not imported from an installed kelvarin distribution")
    files = {str(f).replace(os.sep, "/"): f for f in dist.files}
    assert "_kelvarin-stubs/__init__.pyi" in files
    assert pathlib.Path(dist.locate_file(files["_kelvarin-stubs/__init__.pyi"])).read_text() \
        == STUB.read_text()
    assert not any(f.startswith("_kelvarin-stubs/") and f.endswith("py.typed") for f in files)


@needs_mypy
def test_mypy_finds_the_installed_stubs(tmp_path, mypy_cache):
    if _installed_from_distribution() is None:
        pytest.skip("_kelvarin is not imported from an installed kelvarin distribution")
    (tmp_path / "typed_usage.py").write_text(USER_FILE)
    result = _run(["mypy", "--strict", "typed_usage.py"], tmp_path, _env(None, mypy_cache))
    assert result.returncode == 0, result.stdout + result.stderr
