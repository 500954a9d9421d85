"""The Examples of the public docstrings run as doctests: every name of
kelvarin.__all__ and kelvarin.preconditioners.__all__, with the methods of
the classes, and the two packages' own docstrings. An example that no longer
shows what the code does fails here."""

import doctest
import importlib.util
import inspect

import numpy as np
import pytest

import kelvarin
import kelvarin.preconditioners

pytest.importorskip("scipy")
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def public_objects():
    yield "kelvarin", kelvarin
    yield "kelvarin.preconditioners", kelvarin.preconditioners
    for module in (kelvarin, kelvarin.preconditioners):
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, str):  # __version__
                continue
            yield f"{module.__name__}.{name}", obj


OBJECTS = dict(public_objects())


def doctests(name):
    """The doctests of an object and of its methods (of a module: its own
    docstring's only, the names being collected one by one)."""
    obj = OBJECTS[name]
    finder = doctest.DocTestFinder(recurse=not inspect.ismodule(obj))
    return [t for t in finder.find(obj, name, globs={}) if t.examples]


@pytest.mark.parametrize("name", sorted(OBJECTS))
def test_examples_run(name):
    tests = doctests(name)
    if any("matplotlib" in t.docstring for t in tests):
        if not HAVE_MATPLOTLIB:
            pytest.skip("matplotlib is not installed")
        import matplotlib

        matplotlib.use("Agg")
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in tests:
        np.random.seed(0)
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples of {name} failed (output above)"


def test_every_public_name_has_examples():
    # the Newton names excepted, every public object shows how it is used
    missing = [name for name in OBJECTS if not doctests(name)
               and name.rsplit(".", 1)[-1] not in ("newton_krylov", "root_krylov", "NewtonResult", "NoConvergence")]
    assert missing == []
