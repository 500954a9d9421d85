"""Hostile arguments and hostile callables, for every entry point.

Each parameter is given values of the wrong type and values out of range;
each callable returns every kind of result a careless or malicious one could.
Every case ends in the documented way — TypeError from argument conversion,
the module's own ValueError/RuntimeError messages, NumPy's own exception for
results it cannot convert, the callable's own exception object, or a
documented result — never in a crash, and the caller's arrays are never
changed. Ctrl-C during a long solve ends it with KeyboardInterrupt.
"""

import dataclasses
import decimal
import fractions
import json
import math
import signal
import subprocess
import sys
import textwrap
import time
import traceback
import warnings

import numpy as np
import pytest

import _kelvarin

N = 3


def tridiagonal(v):
    """A non-symmetric, diagonally dominant operator of any size and dtype."""
    y = 3.0 * v
    y[1:] -= v[:-1]
    y[:-1] -= 0.5 * v[1:]
    return y


def cubic(x):
    """F(x) = x³ + x − 2, elementwise; its root is 1."""
    return x * x * x + x - 2.0


def square_minus_two(x):
    return x * x - 2.0


@dataclasses.dataclass
class Entry:
    name: str
    function: object
    dtype: type  # of the vectors the callables receive (real calls for Newton)
    operator: str  # the name of the operator's parameter
    op: object
    arguments: dict  # every other parameter, with a valid value
    precon: object = None  # a valid preconditioner, for the forms that take one

    def call(self, solve=None, **changes):
        """Calls the entry point by keyword, the valid arguments updated by
        changes; through the conftest's `solve` checker when given."""
        kwargs = {self.operator: self.op, **self.arguments, **changes}
        return (solve or (lambda function, /, **kw: function(**kw)))(self.function, **kwargs)

    @property
    def vector_form(self):
        return self.name != "kelvarin-scalar"

    @property
    def linear(self):
        return not self.name.startswith("kelvarin")


def _linear_entry(name, function, dtype, **options):
    b = np.array([1.0, 2.0, 3.0]) if dtype is np.float64 else np.array([1 + 1j, 2.0, 3 - 1j])
    return Entry(name, function, dtype, "matvec", tridiagonal,
                 {"x0": np.zeros(N, dtype), "b": b, **options}, precon=lambda v: v / 3.0)


ENTRIES = {
    e.name: e
    for e in [
        _linear_entry("gmres", _kelvarin.gmres, np.float64, restart=20, max_iter=12, tol=1e-8),
        _linear_entry("gmres_z", _kelvarin.gmres_z, np.complex128, restart=20, max_iter=12, tol=1e-8),
        _linear_entry("lgmres", _kelvarin.lgmres, np.float64, inner=20, k_aug=2, max_iter=12, tol=1e-8),
        _linear_entry("lgmres_z", _kelvarin.lgmres_z, np.complex128, inner=20, k_aug=2, max_iter=12,
                      tol=1e-8),
        Entry("kelvarin-vector", _kelvarin.kelvarin, np.float64, "F", cubic,
              {"x0": np.array([0.5, 2.0, 3.0]), "max_newton": 12, "tol": 1e-10, "h_cs": 1e-20,
               "gmres_restart": 20, "gmres_max_iter": 10, "gmres_tol": 1e-6, "use_lgmres": False,
               "lgmres_augment": 2},
              precon=lambda v: v / 4.0),
        Entry("kelvarin-scalar", _kelvarin.kelvarin, np.float64, "f", square_minus_two,
              {"x0": 1.0, "max_newton": 12, "tol": 1e-10, "h_cs": 1e-20, "gmres_restart": 20,
               "gmres_max_iter": 10, "gmres_tol": 1e-6}),
    ]
}

LINEAR = [name for name, e in ENTRIES.items() if e.linear]
VECTOR_FORMS = [name for name, e in ENTRIES.items() if e.vector_form]


def _counted(entry, counting):
    """The entry's callables wrapped in counters, as keyword changes."""
    changes = {entry.operator: counting(entry.op)}
    if entry.precon is not None:
        changes["precon"] = counting(entry.precon)
    return changes


def _calls(changes):
    return sum(c.calls for c in changes.values())


def assert_same_result(result, expected):
    """Bit-for-bit the same tuple (NaN matching NaN)."""
    assert len(result) == len(expected)
    np.testing.assert_array_equal(result[0], expected[0], strict=True)
    assert result[1:-1] == expected[1:-1]
    assert result[-1] == expected[-1] or (math.isnan(result[-1]) and math.isnan(expected[-1]))


# --- numeric parameters ------------------------------------------------------

TYPE_ERROR = "TypeError"


class Index:
    def __index__(self):
        return 3


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("no index")


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float")


# Values no int parameter accepts: not integers, or outside 32 bits.
INT_REJECTED = {
    "2**31": 2**31, "-2**31-1": -(2**31) - 1, "2**64": 2**64, "-2**100": -(2**100),
    "float": 3.0, "nan": math.nan, "inf": math.inf, "numpy-float": np.float64(3.0), "complex": 3j,
    "None": None, "str": "3", "bytes": b"3", "object": object(), "list": [3], "1-d-array": np.array([3]),
    "raising-__index__": RaisingIndex(),
}

# Values an int parameter accepts, with the plain int each stands for.
INT_EQUIVALENT = {
    "True": (True, 1), "numpy-int64": (np.int64(3), 3), "numpy-uint8": (np.uint8(3), 3),
    "0-d-array": (np.array(3), 3), "__index__": (Index(), 3),
    # the number protocol truncates
    "Fraction(7/2)": (fractions.Fraction(7, 2), 3), "Decimal(3.9)": (decimal.Decimal("3.9"), 3),
}

FLOAT_REJECTED = {
    "None": None, "str": "1e-8", "bytes": b"1", "object": object(), "complex": 1e-8j,
    "list": [1e-8], "1-d-array": np.array([1e-8]), "int-beyond-float": 10**400,
    "raising-__float__": RaisingFloat(),
}

FLOAT_EQUIVALENT = {
    "True": (True, 1.0), "int": (1, 1.0), "numpy-float32": (np.float32(0.25), 0.25),
    "0-d-array": (np.array(1e-3), 1e-3), "Fraction": (fractions.Fraction(1, 1024), 2.0**-10),
    "Decimal": (decimal.Decimal("0.125"), 0.125),
}

# NumPy converts a one-element array to a Python number where it has not yet
# retired that conversion (deprecated since NumPy 1.25); there the parameters
# take such an array as the number it holds, and elsewhere refuse it.
def _numpy_converts_size_one_arrays():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return int(np.array([3])) == 3 and float(np.array([0.5])) == 0.5
        except TypeError:
            return False


SIZE_ONE_ARRAYS_CONVERT = _numpy_converts_size_one_arrays()
SIZE_ONE_DEPRECATION = "ignore:Conversion of an array with ndim > 0 to a scalar:DeprecationWarning"
if SIZE_ONE_ARRAYS_CONVERT:
    INT_EQUIVALENT["1-d-array"] = (INT_REJECTED.pop("1-d-array"), 3)
    FLOAT_EQUIVALENT["1-d-array"] = (FLOAT_REJECTED.pop("1-d-array"), 1e-8)

INT_PARAMETERS = {
    "gmres": ["restart", "max_iter"], "gmres_z": ["restart", "max_iter"],
    "lgmres": ["inner", "k_aug", "max_iter"], "lgmres_z": ["inner", "k_aug", "max_iter"],
    "kelvarin-vector": ["max_newton", "gmres_restart", "gmres_max_iter", "lgmres_augment"],
    "kelvarin-scalar": ["max_newton", "gmres_restart", "gmres_max_iter"],
}
FLOAT_PARAMETERS = {
    "gmres": ["tol"], "gmres_z": ["tol"], "lgmres": ["tol"], "lgmres_z": ["tol"],
    "kelvarin-vector": ["tol", "h_cs", "gmres_tol"], "kelvarin-scalar": ["x0", "tol", "h_cs", "gmres_tol"],
}


def _parameter_cases(parameters, table):
    return [
        pytest.param(entry, parameter, value, id=f"{entry}-{parameter}-{label}")
        for entry, names in parameters.items()
        for parameter in names
        for label, value in table.items()
    ]


def _expect_type_error(entry, solve, counting, **changes):
    counted = _counted(entry, counting)
    with pytest.raises(TypeError) as info:
        entry.call(solve, **counted, **changes)
    assert str(info.value).startswith(f"{entry.function.__name__}(): incompatible function arguments.")
    assert _calls(counted) == 0


@pytest.mark.parametrize("entry, parameter, value", _parameter_cases(INT_PARAMETERS, INT_REJECTED))
def test_int_parameter_rejects(entry, parameter, value, solve, counting):
    _expect_type_error(ENTRIES[entry], solve, counting, **{parameter: value})


@pytest.mark.parametrize("entry, parameter, value", _parameter_cases(FLOAT_PARAMETERS, FLOAT_REJECTED))
def test_float_parameter_rejects(entry, parameter, value, solve, counting):
    _expect_type_error(ENTRIES[entry], solve, counting, **{parameter: value})


@pytest.mark.filterwarnings(SIZE_ONE_DEPRECATION)
@pytest.mark.parametrize("entry, parameter, value", _parameter_cases(INT_PARAMETERS, INT_EQUIVALENT))
def test_int_parameter_converts(entry, parameter, value, solve):
    given, meant = value
    e = ENTRIES[entry]
    assert_same_result(e.call(solve, **{parameter: given}), e.call(**{parameter: meant}))


@pytest.mark.filterwarnings(SIZE_ONE_DEPRECATION)
@pytest.mark.parametrize("entry, parameter, value", _parameter_cases(FLOAT_PARAMETERS, FLOAT_EQUIVALENT))
def test_float_parameter_converts(entry, parameter, value, solve):
    given, meant = value
    e = ENTRIES[entry]
    assert_same_result(e.call(solve, **{parameter: given}), e.call(**{parameter: meant}))


GMRES_BOUNDS = "gmres: restart and max_iter must be positive"
LGMRES_BOUNDS = "lgmres: inner and max_iter must be positive"
K_AUG = "lgmres: k_aug must be non-negative"

# Out-of-range integers that convert: the solvers' own messages, raised before
# any callable is called (the Newton solvers first evaluate F(x0) once).
OUT_OF_RANGE = [
    ("gmres", {"restart": 0}, GMRES_BOUNDS), ("gmres", {"max_iter": -(2**31)}, GMRES_BOUNDS),
    ("gmres_z", {"restart": -1}, GMRES_BOUNDS), ("gmres_z", {"max_iter": 0}, GMRES_BOUNDS),
    ("lgmres", {"inner": -(2**31)}, LGMRES_BOUNDS), ("lgmres", {"max_iter": 0}, LGMRES_BOUNDS),
    ("lgmres", {"k_aug": -1}, K_AUG), ("lgmres_z", {"k_aug": -(2**31)}, K_AUG),
    ("lgmres_z", {"inner": 0, "k_aug": -1}, LGMRES_BOUNDS),
    ("kelvarin-vector", {"gmres_restart": 0}, GMRES_BOUNDS),
    ("kelvarin-vector", {"gmres_max_iter": -(2**31)}, GMRES_BOUNDS),
    ("kelvarin-vector", {"use_lgmres": True, "gmres_restart": -1}, LGMRES_BOUNDS),
    ("kelvarin-vector", {"use_lgmres": True, "lgmres_augment": -(2**31)}, K_AUG),
    ("kelvarin-scalar", {"gmres_restart": -(2**31)}, GMRES_BOUNDS),
    ("kelvarin-scalar", {"gmres_max_iter": 0}, GMRES_BOUNDS),
]


@pytest.mark.parametrize("entry, changes, message", OUT_OF_RANGE,
                         ids=[f"{e}-{'-'.join(f'{k}={v}' for k, v in c.items())}" for e, c, _ in OUT_OF_RANGE])
def test_out_of_range_integers(entry, changes, message, solve, counting):
    e = ENTRIES[entry]
    counted = _counted(e, counting)
    with pytest.raises(ValueError) as info:
        e.call(solve, **counted, **changes)
    assert str(info.value) == message
    assert counted[e.operator].calls == (0 if e.linear else 1)
    assert _calls(counted) == counted[e.operator].calls


# Extreme integers that are valid: each stands for a small one, because a solve
# never keeps more than it can use (storage for min(restart, max_iter) steps,
# no more corrections than cycles, no more steps than it takes).
EXTREME_EQUIVALENT = [
    ("gmres", {"restart": 2**31 - 1}, {"restart": 12}),
    ("gmres_z", {"max_iter": 2**31 - 1}, {"max_iter": 10**6}),
    ("lgmres", {"inner": 2**31 - 1}, {"inner": 12}),
    ("lgmres", {"k_aug": 2**31 - 1}, {"k_aug": 200}),
    ("lgmres_z", {"max_iter": 2**31 - 1, "inner": 2}, {"max_iter": 10**6, "inner": 2}),
    ("kelvarin-vector", {"max_newton": 2**31 - 1}, {"max_newton": 1000}),
    ("kelvarin-vector", {"gmres_restart": 2**31 - 1}, {"gmres_restart": 10}),
    ("kelvarin-vector", {"use_lgmres": True, "lgmres_augment": 2**31 - 1},
     {"use_lgmres": True, "lgmres_augment": 200}),
    # ignored unless use_lgmres is set
    ("kelvarin-vector", {"lgmres_augment": -(2**31)}, {}),
    ("kelvarin-scalar", {"gmres_max_iter": 2**31 - 1}, {"gmres_max_iter": 10**6}),
]


@pytest.mark.parametrize("entry, given, meant", EXTREME_EQUIVALENT,
                         ids=[f"{e}-{'-'.join(f'{k}={v}' for k, v in g.items())}" for e, g, _ in EXTREME_EQUIVALENT])
def test_extreme_valid_integers(entry, given, meant, solve):
    e = ENTRIES[entry]
    result = e.call(solve, **given)
    assert result[1]
    assert_same_result(result, e.call(**meant))


def test_negative_max_newton_is_reported(solve):
    # no step is taken; the budget is reported as given
    for name in ("kelvarin-vector", "kelvarin-scalar"):
        e = ENTRIES[name]
        x0 = e.arguments["x0"]
        x, converged, newton_iters, gmres_iters, residual = e.call(solve, max_newton=-(2**31))
        assert (converged, newton_iters, gmres_iters) == (False, -(2**31), 0)
        np.testing.assert_array_equal(x, x0)
        assert residual == pytest.approx(np.linalg.norm(e.op(np.atleast_1d(x0))), rel=1e-15)


@pytest.mark.parametrize("entry", LINEAR)
@pytest.mark.parametrize("tol", [math.nan, -math.inf, -1.0], ids=["nan", "-inf", "-1"])
def test_tolerance_no_residual_meets(entry, tol, solve):
    # NaN and non-positive tolerances are never met: the same solve as tol = 0,
    # which spends its budget on a system that does not break down within it
    e = ENTRIES[entry]
    assert_same_result(e.call(solve, tol=tol, max_iter=2), e.call(tol=0.0, max_iter=2))
    assert e.call(tol=0.0, max_iter=2)[1:3] == (False, 2)


@pytest.mark.parametrize("entry", LINEAR)
def test_infinite_tolerance_accepts_the_initial_guess(entry, solve):
    e = ENTRIES[entry]
    x, converged, iterations, residual = e.call(solve, tol=math.inf)
    assert (converged, iterations) == (True, 0)
    np.testing.assert_array_equal(x, e.arguments["x0"])
    assert residual == 1.0  # x0 = 0: ‖b − A·0‖ / ‖b‖


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("entry", ["kelvarin-vector", "kelvarin-scalar"])
@pytest.mark.parametrize("changes, outcome", [
    ({"tol": math.nan}, "budget"),
    ({"tol": -math.inf}, "budget"),
    ({"tol": math.inf}, "start"),
    ({"gmres_tol": math.inf}, "never-moves"),
    ({"gmres_tol": math.nan}, "as-gmres_tol-0"),
    ({"h_cs": 0.0}, "nan"),
    ({"h_cs": math.nan}, "nan"),
    ({"h_cs": math.inf}, "nan"),
    ({"x0": math.nan}, "nan"),
    ({"x0": math.inf}, "nan"),
], ids=["tol-nan", "tol--inf", "tol-inf", "gmres_tol-inf", "gmres_tol-nan", "h_cs-0", "h_cs-nan", "h_cs-inf",
        "x0-nan", "x0-inf"])
def test_extreme_newton_floats(entry, changes, outcome, solve):
    e = ENTRIES[entry]
    x0 = changes.get("x0", e.arguments["x0"])
    start = float(np.linalg.norm(e.op(np.atleast_1d(np.asarray(x0, float)))))
    result = e.call(solve, max_newton=5, **changes)
    x, converged, newton_iters, gmres_iters, residual = result
    if outcome == "start":  # F(x0) meets an infinite tolerance at once
        assert (converged, newton_iters, gmres_iters) == (True, 0, 0)
        assert residual == pytest.approx(start, rel=1e-15)
        np.testing.assert_array_equal(x, x0)
    elif outcome == "never-moves":  # every inner solve stops at its initial test
        assert (converged, newton_iters, gmres_iters) == (False, 5, 0)
        assert residual == pytest.approx(start, rel=1e-15)
        np.testing.assert_array_equal(x, x0)
    elif outcome == "budget":  # never converged, however small ‖F‖ gets
        assert (converged, newton_iters) == (False, 5)
    elif outcome == "as-gmres_tol-0":
        assert_same_result(result, e.call(max_newton=5, gmres_tol=0.0))
    else:  # J·u = Im F(x + i·h·u) / h is NaN: no error, no convergence
        assert (converged, newton_iters) == (False, 5)
        assert math.isnan(residual) and np.all(np.isnan(x))


BOOL_CASES = {
    # bool parameters convert None and numbers by their truth value
    "None": (None, False), "0": (0, False), "2.5": (2.5, True), "numpy-bool": (np.True_, True),
    "0-d-array": (np.array(1), True),
    "str": ("yes", TYPE_ERROR), "object": (object(), TYPE_ERROR),
    "2-element-array": (np.array([True, False]), TYPE_ERROR),
}


@pytest.mark.parametrize("value, meant", BOOL_CASES.values(), ids=BOOL_CASES.keys())
def test_use_lgmres(value, meant, solve, counting):
    e = ENTRIES["kelvarin-vector"]
    if meant is TYPE_ERROR:
        _expect_type_error(e, solve, counting, use_lgmres=value)
    else:
        assert_same_result(e.call(solve, use_lgmres=value), e.call(use_lgmres=meant))


# --- array parameters --------------------------------------------------------


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise ZeroDivisionError("no array")


class Tagged(np.ndarray):
    """A subclass of ndarray that adds nothing."""


def unaligned(a):
    """A C-contiguous copy of a at an odd byte offset: not aligned for its dtype."""
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    u = buffer[1:].view(a.dtype).reshape(a.shape)
    u[...] = a
    assert not u.flags.aligned and u.flags.c_contiguous
    return u


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def _array_values(dtype):
    """Hostile values for an array parameter of N elements (or not)."""
    base = np.array([0.5, -1.0, 2.0]).astype(dtype)
    wide = np.repeat(base, 2)
    read_only = base.copy()
    read_only.flags.writeable = False
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        matrix = np.asmatrix(base)
    return {
        "None": None, "str": "abc", "numeric-str": "1.5", "bytes": b"abc", "dict": {"a": 1},
        "set": {1.0, 2.0, 3.0}, "object": object(), "ragged": [[1.0], [2.0, 3.0]],
        "list-with-str": [1.0, "x", 2.0], "raising-__array__": RaisingArray(),
        "bool": True, "python-complex": 1 + 2j, "huge-float": 1e308,
        "str-array": np.array(["0.5", "-1", "2e0"]),
        "object-array": np.array([0.5, fractions.Fraction(-1), decimal.Decimal(2)], dtype=object),
        "object-array-with-None": np.array([0.5, None, 2.0], dtype=object),
        "object-array-with-str": np.array([0.5, "x", 2.0], dtype=object),
        "datetime-array": np.array(["2020-01-01"] * N, dtype="datetime64[D]"),
        "structured-one-field": np.zeros(N, dtype=[("a", float)]),
        "structured-two-fields": np.zeros(N, dtype=[("a", float), ("b", float)]),
        "complex-array": base + 1j, "int8-array": np.array([1, -1, 2], np.int8),
        "bool-array": np.array([True, False, True]), "float16-array": base.real.astype(np.float16),
        "nan-inf": np.array([np.nan, np.inf, -np.inf], dtype),
        "extremes": np.array([np.finfo(float).max, np.finfo(float).tiny, -5e-324], dtype),
        "0-d": np.array(base[0]), "column": base.reshape(N, 1), "3-d": base.reshape(1, N, 1),
        "fortran-2-d": np.asfortranarray(wide.reshape(2, N)), "strided": wide[::2], "reversed": base[::-1],
        "read-only": read_only, "subclass": base.view(Tagged), "matrix": matrix,
        "unaligned": unaligned(base), "big-endian": big_endian(base),
        "masked": np.ma.masked_array(base, mask=[True, False, False]),
        "empty": np.zeros(0, dtype), "too-long": np.zeros(N + 1, dtype),
        "zero-stride-huge": np.broadcast_to(np.zeros(1, dtype), (2**40,)),
    }


ARRAY_PARAMETERS = [(name, p) for name in VECTOR_FORMS for p in (("x0", "b") if ENTRIES[name].linear else ("x0",))]


def _array_cases():
    labels = _array_values(np.float64).keys()
    return [pytest.param(e, p, label, id=f"{e}-{p}-{label}") for e, p in ARRAY_PARAMETERS for label in labels]


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("entry, parameter, label", _array_cases())
def test_array_parameter(entry, parameter, label, solve, counting):
    """Whatever NumPy turns into an array of the dtype is that array read flat
    in row-major order; whatever it cannot is a TypeError."""
    e = ENTRIES[entry]
    value = _array_values(e.dtype)[label]
    if label == "zero-stride-huge" and _under_address_sanitizer():
        pytest.skip("AddressSanitizer aborts on an allocation of 8 TiB instead of failing it")
    if label == "zero-stride-huge":
        solve = None  # a read-only view that no one can copy to check it
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            converted = np.asarray(value, dtype=e.dtype, order="C")
    except Exception:
        _expect_type_error(e, solve, counting, **{parameter: value})
        return
    counted = _counted(e, counting)
    if e.linear and converted.size != N:
        with pytest.raises(ValueError) as info:
            e.call(solve, **counted, **{parameter: value})
        assert str(info.value) == f"{e.function.__name__}: x0 and b must have the same length"
        assert _calls(counted) == 0
    elif not e.linear and converted.size == 0:
        with pytest.raises(ValueError) as info:
            e.call(solve, **counted, **{parameter: value})
        assert str(info.value) == "newton_gmres: x0 must be non-empty"
        assert _calls(counted) == 0
    else:
        flat = np.array(converted.ravel(order="C"), dtype=e.dtype, copy=True)
        assert_same_result(e.call(solve, **{parameter: value}), e.call(**{parameter: flat}))


@pytest.mark.parametrize("entry", VECTOR_FORMS)
def test_inputs_changed_by_the_callable_during_the_solve_do_not_matter(entry):
    # x0 and b are read once, before the first call of any callable
    e = ENTRIES[entry]
    inputs = {p: e.arguments[p].copy() for p in ("x0", "b") if p in e.arguments}

    def meddling(v):
        for a in inputs.values():
            a[:] = np.nan
        return e.op(v)

    assert_same_result(e.call(**{e.operator: meddling}, **inputs), e.call())


# --- callable parameters -----------------------------------------------------

NOT_CALLABLE = {"None": None, "int": 42, "str": "abc", "array": np.ones(N), "object": object()}


def _not_callable_cases():
    for name, e in ENTRIES.items():
        for label, value in NOT_CALLABLE.items():
            yield pytest.param(name, e.operator, label, id=f"{name}-{e.operator}-{label}")
            # precon=None is the identity
            if e.vector_form and value is not None:
                yield pytest.param(name, "precon", label, id=f"{name}-precon-{label}")


@pytest.mark.parametrize("entry, parameter, label", list(_not_callable_cases()))
def test_not_callable(entry, parameter, label, solve):
    value = NOT_CALLABLE[label]
    with pytest.raises(TypeError) as interpreters:
        value(np.zeros(N))
    with pytest.raises(TypeError) as info:
        ENTRIES[entry].call(solve, **{parameter: value})
    assert str(info.value) == str(interpreters.value)


# --- callables returning hostile results ------------------------------------


class ArrayRaising:
    """A result whose conversion runs user code that raises."""

    def __init__(self):
        self.error = ZeroDivisionError("from __array__")

    def __array__(self, dtype=None, copy=None):
        raise self.error


class Reused:
    """Returns the same array object on every call, overwritten each time:
    what the solver took from an earlier result must be its own copy."""

    def __init__(self, fn):
        self.fn, self.buffer = fn, None

    def __call__(self, v):
        y = self.fn(v)
        if self.buffer is None or self.buffer.shape != y.shape or self.buffer.dtype != y.dtype:
            self.buffer = np.empty_like(y)
        self.buffer[...] = y
        return self.buffer


# kind → what the callable returns, given the correct result y (an ndarray of
# the dtype of the call)
RESULTS = {
    "None": lambda y: None,
    "str": lambda y: "abc",
    "numeric-str": lambda y: "1.5",
    "bytes": lambda y: b"abc",
    "dict": lambda y: {"a": 1},
    "set": lambda y: set(y.tolist()),
    "generator": lambda y: (t for t in y),
    "ragged": lambda y: [y[:1].tolist(), y[1:].tolist()],
    "list-with-str": lambda y: [*y[:-1].tolist(), "x"],
    "nan": lambda y: np.full_like(y, np.nan),
    "inf": lambda y: np.full_like(y, np.inf),
    "one-nan": lambda y: np.r_[y[:-1], np.nan].astype(y.dtype),
    "short": lambda y: y[:-1],
    "long": lambda y: np.r_[y, y[:1]],
    "empty": lambda y: [],
    "scalar": lambda y: y[0],
    "huge": lambda y: np.zeros(10**6, y.dtype),
    "zero-stride-huge": lambda y: np.broadcast_to(y[:1], (2**40,)),
    "int64": lambda y: np.rint(y.real).astype(np.int64),
    "float32": lambda y: y.astype(np.complex64 if np.iscomplexobj(y) else np.float32),
    "bool": lambda y: y.real > 0,
    "complex-of-real": lambda y: y + 1j,
    "str-array": lambda y: np.array([repr(float(t)) for t in y.real]),
    "object-array": lambda y: np.array(list(y), dtype=object),
    "structured-two-fields": lambda y: np.zeros(y.size, dtype=[("a", float), ("b", float)]),
    "column": lambda y: y.reshape(-1, 1),
    "masked": lambda y: np.ma.masked_array(y, mask=np.arange(y.size) == 0),
    "unaligned": unaligned,
    "big-endian": big_endian,
    "raising-__array__": lambda y: ArrayRaising(),
}


def _result_cases():
    for name, e in ENTRIES.items():
        if not e.vector_form:
            continue
        for role in ("operator", "precon"):
            for kind in RESULTS:
                yield pytest.param(name, role, kind, id=f"{name}-{role}-{kind}")


def _hostile(fn, kind, log):
    make = RESULTS[kind]

    def hostile(v):
        y = np.asarray(fn(v))
        r = make(y)
        log.append((y.dtype, y.size, r))
        return r

    return hostile


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("entry, role, kind", list(_result_cases()))
def test_hostile_result(entry, role, kind, solve):
    """Each result is what NumPy makes of it: NumPy's own exception when it
    cannot convert it, the module's length error when it has the wrong number
    of elements, otherwise the same solve as with that array."""
    e = ENTRIES[entry]
    if kind == "zero-stride-huge" and _under_address_sanitizer():
        pytest.skip("AddressSanitizer aborts on an allocation of 8 TiB instead of failing it")
    name = e.operator if role == "operator" else "precon"
    fn = e.op if role == "operator" else e.precon
    log = []
    try:
        result = e.call(solve, **{name: _hostile(fn, kind, log)})
    except Exception as raised:
        error = raised
    else:
        error = None
    assert log, "the hostile callable was never called"
    dtype, size, returned = log[-1]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            converted = np.asarray(returned, dtype=dtype, order="C")
    except Exception as numpys:
        # the first unconvertible result ends the solve with NumPy's exception
        assert error is not None and type(error) is type(numpys), error
        assert str(error) == str(numpys)
        if isinstance(returned, ArrayRaising):
            assert error is returned.error
        return
    if converted.size != size:
        assert type(error) is RuntimeError, error
        complex_call = np.dtype(dtype).kind == "c"
        assert str(error) == "newton_gmres: F returned wrong length" + (" (complex)" if complex_call else "")
        return
    assert error is None, error
    # as if the callable had returned NumPy's conversion itself
    make = RESULTS[kind]

    def converting(v):
        y = np.asarray(fn(v))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.array(np.asarray(make(y), dtype=y.dtype).ravel(), copy=True)

    assert_same_result(result, e.call(**{name: converting}))
    if kind in ("nan", "inf"):
        assert not result[1]


@pytest.mark.parametrize("entry", VECTOR_FORMS)
def test_reused_result_array(entry, solve):
    e = ENTRIES[entry]
    plain = {e.operator: e.op} | ({"precon": e.precon} if e.precon is not None else {})
    result = e.call(solve, **{name: Reused(fn) for name, fn in plain.items()})
    assert result[1]
    assert_same_result(result, e.call(**plain))


CAST_ERROR = "Unable to cast Python instance of type {} to C++ type '?' " \
             "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"

# What the scalar form's f may return: numbers are taken as numbers; an object
# whose own conversion raises gives that exception; anything else is
# pybind11's cast error naming the type (no element count is tested).
SCALAR_RESULTS = {
    "None": (lambda y: None, "error"),
    "str": (lambda y: "1.5", "error"),
    "list": (lambda y: [y], "error"),
    "1-element-array": (lambda y: np.array([y]), TypeError),
    "dict": (lambda y: {}, "error"),
    "int-beyond-float": (lambda y: 10**400, OverflowError),
    "raising-__float__": (lambda y: RaisingFloat(), ZeroDivisionError),
    "complex-for-real-call": (lambda y: complex(y) + 0j, "error"),
    "numpy-scalar": (lambda y: y[()], "number"),
    "python-float": (lambda y: complex(y).real if np.iscomplexobj(y) else float(y), "number"),
    "Fraction": (lambda y: fractions.Fraction(float(np.real(y))), "number"),
    "bool": (lambda y: bool(np.real(y) > 0), "number"),
    "nan": (lambda y: np.nan, "number"),
}
if SIZE_ONE_ARRAYS_CONVERT:
    SCALAR_RESULTS["1-element-array"] = (SCALAR_RESULTS["1-element-array"][0], "number")


@pytest.mark.filterwarnings(SIZE_ONE_DEPRECATION)
@pytest.mark.parametrize("make, outcome", SCALAR_RESULTS.values(), ids=SCALAR_RESULTS.keys())
def test_scalar_result(make, outcome, solve):
    e = ENTRIES["kelvarin-scalar"]
    returned = []

    def f(x):
        r = make(np.asarray(square_minus_two(x)))
        returned.append(r)
        return r

    if outcome == "number":
        result = e.call(solve, f=f)
        # a number is a number: the same solve as with float() / complex() of it
        expected = e.call(f=lambda x: (complex if np.iscomplexobj(x) else float)(make(np.asarray(square_minus_two(x)))))
        assert_same_result(result, expected)
        return
    with pytest.raises(RuntimeError if outcome == "error" else outcome) as info:
        e.call(solve, f=f)
    # the first call is the real evaluation of f(x0)
    assert len(returned) == 1
    if outcome == "error":
        assert str(info.value) == CAST_ERROR.format(type(returned[0]))
    else:
        # the conversion's own exception, not a cast error wrapped around it
        assert info.value.__cause__ is None and info.value.__context__ is None


# --- exceptions raised by callables ------------------------------------------


class Failure(Exception):
    pass


EXCEPTIONS = {
    "ordinary": lambda: Failure("from the callable"),
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(3),
    "MemoryError": lambda: MemoryError("from the callable"),
}


def _role_cases():
    for name, e in ENTRIES.items():
        for role in ("operator", "precon") if e.vector_form else ("operator",):
            yield name, role


@pytest.mark.parametrize("kind", EXCEPTIONS)
@pytest.mark.parametrize("on_call", [1, 3], ids=["first-call", "third-call"])
@pytest.mark.parametrize("entry, role", list(_role_cases()))
def test_callable_exception_reaches_the_caller(entry, role, on_call, kind, solve):
    e = ENTRIES[entry]
    fn = e.op if role == "operator" else e.precon
    raised = []
    calls = 0

    def failing(v):
        nonlocal calls
        calls += 1
        if calls == on_call:
            raised.append(EXCEPTIONS[kind]())
            raise raised[-1]
        return fn(v)

    name = e.operator if role == "operator" else "precon"
    with pytest.raises(BaseException) as info:
        e.call(solve, **{name: failing})
    assert raised, "the solve ended before the failing call"
    assert info.value is raised[0]
    # nothing was chained onto it on its way out
    assert info.value.__context__ is None and info.value.__cause__ is None
    # its traceback runs from here through the callable's raise
    frames = traceback.extract_tb(info.value.__traceback__)
    assert frames[-1].name == "failing" and frames[-1].line == "raise raised[-1]"
    assert any(frame.name == "test_callable_exception_reaches_the_caller" for frame in frames)


# --- Ctrl-C -------------------------------------------------------------------

INTERRUPTED_SOLVE = textwrap.dedent(
    """
    import json, signal, sys, time
    import numpy as np
    import _kelvarin

    # KeyboardInterrupt on SIGINT, even if this process was started with
    # SIGINT ignored (as background jobs of a shell are)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    entry, kind = sys.argv[1], sys.argv[2]
    n = 64
    # the cyclic shift: restarted GMRES makes no progress on e1, cycle after
    # cycle, and never breaks down; tol = 0 is never met
    shift = np.roll(np.eye(n), 1, axis=0)
    dtype = complex if entry.endswith("_z") else float
    e1 = np.zeros(n, dtype)
    e1[0] = 1.0
    if entry.startswith("kelvarin"):
        # F(x) = −x reaches its root in one step; with tol = 0 the Newton loop
        # then goes on taking zero steps
        native, python = np.negative, (lambda x: -x)
    else:
        native, python = shift.dot, (lambda v: shift @ v)
    op = native if kind == "native" else python
    budget = 2**31 - 1
    if entry in ("gmres", "gmres_z"):
        solve = lambda: getattr(_kelvarin, entry)(op, np.zeros(n, dtype), e1, tol=0.0, max_iter=budget)
    elif entry in ("lgmres", "lgmres_z"):
        # (a stored correction of zero would end the solve as a singular step)
        solve = lambda: getattr(_kelvarin, entry)(op, np.zeros(n, dtype), e1, k_aug=0, tol=0.0,
                                                  max_iter=budget)
    elif entry == "kelvarin-vector":
        solve = lambda: _kelvarin.kelvarin(op, np.ones(n), tol=0.0, max_newton=budget)
    else:
        solve = lambda: _kelvarin.kelvarin(op, 1.0, tol=0.0, max_newton=budget)

    print("solving", flush=True)
    try:
        solve()
    except KeyboardInterrupt:
        print(json.dumps("KeyboardInterrupt"), flush=True)
    else:
        print(json.dumps("returned"), flush=True)
    """
)


@pytest.mark.parametrize("kind", ["native", "python"], ids=["native-callable", "python-callable"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_ctrl_c_ends_a_long_solve(entry, kind):
    # Ctrl-C as a terminal sends it: SIGINT from outside, while the solve
    # runs. A native callable (np.negative on a small array) never releases
    # the interpreter lock, so only the module's own check of pending signals
    # after each call can end the solve. In a child process, so that a solve
    # that ignored the signal fails by its timeout instead of hanging the run.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_SOLVE, entry, kind],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "solving\n", child.stderr.read()
        time.sleep(0.5)
        assert child.poll() is None, "the solve ended before the interrupt"
        child.send_signal(signal.SIGINT)
        try:
            # generous: only a solve that never looks at its signals takes this long
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the solve went on for 120 s after SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert json.loads(out) == "KeyboardInterrupt"


def _under_address_sanitizer():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False
