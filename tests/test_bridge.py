"""The callable protocol: what matvec and precon are given, what they may
return, and how their failures reach the caller of gmres and gmres_z."""

import traceback

import numpy as np
import pytest

import _kelvarin

GMRES = {np.float64: _kelvarin.gmres, np.complex128: _kelvarin.gmres_z}
WRONG_LENGTH = {
    np.float64: "newton_gmres: F returned wrong length",
    np.complex128: "newton_gmres: F returned wrong length (complex)",
}


def phase_of(dtype):
    return 1j if dtype is np.complex128 else 1.0


# --- what a callable may return --------------------------------------------

RESULT_FORMS = {
    "ndarray": lambda y: y,
    "list": lambda y: y.tolist(),
    "tuple": lambda y: tuple(y.tolist()),
    "column": lambda y: y.reshape(-1, 1),
    "row": lambda y: y.reshape(1, -1),
    # 2-D in Fortran order: read in row-major order, not in memory order
    "fortran-2d": lambda y: np.asfortranarray(y.reshape(8, -1)),
    "strided-view": lambda y: np.repeat(y, 2)[::2],
    "matrix-subclass": lambda y: np.asmatrix(y),
}


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("form", RESULT_FORMS.values(), ids=RESULT_FORMS.keys())
def test_result_forms(make_system, dtype, form, counting, solve):
    system = make_system("convection_diffusion", dtype, jacobi=True)
    solver = GMRES[dtype]
    reference = solve(solver, system.A, system.x0, system.b, restart=5, max_iter=12, precon=system.precon)
    A = counting(lambda v: form(system.A(v)))
    M = counting(lambda v: form(system.precon(v)))
    result = solve(solver, A, system.x0, system.b, restart=5, max_iter=12, precon=M)
    np.testing.assert_allclose(result[0], reference[0], rtol=1e-12)
    assert result[1:] == pytest.approx(reference[1:], rel=1e-12)
    assert A.calls == M.calls == 1 + 12 + 3


SCALAR_FORMS = {
    "python-number": lambda y: y.item(),
    "numpy-scalar": lambda y: y,
    "0-d-array": np.asarray,
    "one-element-list": lambda y: [y],
}


@pytest.mark.parametrize("form", SCALAR_FORMS.values(), ids=SCALAR_FORMS.keys())
def test_scalar_result_when_n_is_one(dtype, form, solve):
    def twice(v):
        return form(2.0 * v[0])

    phase = phase_of(dtype)
    x, *outcome = solve(GMRES[dtype], twice, np.zeros(1, dtype), np.array([phase], dtype))
    assert tuple(outcome) == (True, 1, 0.0)
    np.testing.assert_array_equal(x, np.array([0.5 * phase], dtype))


def test_integer_result_is_cast(dtype, solve):
    # The swap only ever sees the unit vectors here, so an int64 result is exact.
    def int_swap(v):
        return np.rint(v[::-1].real).astype(np.int64)

    x, *outcome = solve(GMRES[dtype], int_swap, np.zeros(2, dtype), np.array([1.0, 0.0], dtype))
    assert tuple(outcome) == (True, 2, 0.0)
    np.testing.assert_array_equal(x, np.array([0.0, 1.0], dtype))


def test_real_result_of_complex_operator_has_zero_imaginary_part(make_system, solve):
    system = make_system("convection_diffusion", np.float64)
    real = solve(_kelvarin.gmres, system.A, system.x0, system.b, restart=5, max_iter=12)
    # a real b and x0 keep every Krylov vector real; the matvec drops the
    # (zero) imaginary parts and returns float64
    x, *outcome = solve(
        _kelvarin.gmres_z,
        lambda v: system.A(v.real),
        system.x0.astype(np.complex128),
        system.b.astype(np.complex128),
        restart=5,
        max_iter=12,
    )
    assert outcome == pytest.approx(list(real[1:]), rel=1e-12)
    assert x.dtype == np.complex128
    np.testing.assert_array_equal(x.imag, 0.0)
    np.testing.assert_allclose(x.real, real[0], rtol=1e-12)


# --- results of the wrong length ---------------------------------------------

WRONG_RESULTS = {
    "short": lambda v: v[:-1],
    "long": lambda v: np.r_[v, v[:1]],
    "scalar": lambda v: v[0],
    "empty-list": lambda v: [],
    # NumPy reads None as a single NaN
    "none": lambda v: None,
}


@pytest.mark.parametrize("which", ["matvec", "precon"])
@pytest.mark.parametrize("wrong", WRONG_RESULTS.values(), ids=WRONG_RESULTS.keys())
def test_wrong_length_result(dtype, which, wrong, counting, solve):
    A = counting(wrong if which == "matvec" else (lambda v: 2.0 * v))
    M = counting(wrong if which == "precon" else (lambda v: v))
    with pytest.raises(RuntimeError) as info:
        solve(GMRES[dtype], A, np.zeros(3, dtype), np.ones(3, dtype), precon=M)
    assert str(info.value) == WRONG_LENGTH[dtype]
    # the first result is checked before the solver goes on
    assert (A.calls, M.calls) == ((1, 0) if which == "matvec" else (1, 1))


UNCONVERTIBLE = {
    "string": "abc",
    "object": object(),
    "dict": {"a": 1},
    "list-with-string": [1.0, "x", 2.0],
}


@pytest.mark.parametrize("bad", UNCONVERTIBLE.values(), ids=UNCONVERTIBLE.keys())
def test_unconvertible_result_raises_numpys_error(dtype, bad, solve):
    with pytest.raises(Exception) as numpys:
        np.asarray(bad, dtype=dtype)
    with pytest.raises(type(numpys.value)) as info:
        solve(GMRES[dtype], lambda v: bad, np.zeros(3, dtype), np.ones(3, dtype))
    assert str(info.value) == str(numpys.value)


# --- callables that fail ---------------------------------------------------


@pytest.mark.parametrize("which", ["matvec", "precon"])
@pytest.mark.parametrize("on_call", [1, 4], ids=["setup", "mid-cycle"])
def test_exception_from_callable_propagates_unchanged(make_system, dtype, which, on_call, solve):
    system = make_system("poisson2d", dtype)
    raised = []
    calls = 0

    def failing(v):
        nonlocal calls
        calls += 1
        if calls == on_call:
            raised.append(ZeroDivisionError("operator gave up"))
            raise raised[-1]
        return system.A(v) if which == "matvec" else v

    A = failing if which == "matvec" else system.A
    M = failing if which == "precon" else None
    with pytest.raises(ZeroDivisionError) as info:
        solve(GMRES[dtype], A, system.x0, system.b, precon=M)
    assert info.value is raised[0]
    # the traceback runs from this test through the callable's raise
    frames = traceback.extract_tb(info.value.__traceback__)
    assert frames[-1].name == "failing"
    assert frames[-1].line == "raise raised[-1]"


@pytest.mark.parametrize(
    "which, obj, message",
    [("matvec", 42, "'int' object is not callable"), ("precon", "abc", "'str' object is not callable")],
)
def test_not_callable(dtype, which, obj, message, solve):
    A = obj if which == "matvec" else (lambda v: 2.0 * v)
    M = obj if which == "precon" else None
    with pytest.raises(TypeError) as info:
        solve(GMRES[dtype], A, np.zeros(2, dtype), np.ones(2, dtype), precon=M)
    assert str(info.value) == message


# --- what a callable is given ----------------------------------------------


def test_each_call_gets_a_fresh_private_array(make_system, dtype, counting, solve):
    system = make_system("convection_diffusion", dtype, jacobi=True)
    A = counting(system.A, keep=True)
    M = counting(system.precon, keep=True)
    solve(GMRES[dtype], A, system.x0, system.b, restart=4, max_iter=10, precon=M)
    kept = A.kept + M.kept
    assert len(kept) == 2 * (1 + 10 + 3)
    # all alive at once, so distinct ids are distinct arrays
    assert len({id(v) for v, _ in kept}) == len(kept)
    for v, at_call in kept:
        assert type(v) is np.ndarray and v.dtype == dtype and v.shape == (system.n,)
        assert v.flags.c_contiguous and v.flags.writeable and v.flags.aligned and v.flags.owndata
        # the solver never writes to an array once it has handed it out
        np.testing.assert_array_equal(v, at_call)
    # setup applies A to the initial guess
    np.testing.assert_array_equal(A.kept[0][0], system.x0)


def test_callable_that_scribbles_on_its_argument(make_system, dtype, solve):
    system = make_system("convection_diffusion", dtype, jacobi=True)

    def scribbling(f):
        def g(v):
            y = f(v)
            v[:] = np.nan
            return y

        return g

    keywords = {"restart": 5, "max_iter": 12}
    clean = solve(GMRES[dtype], system.A, system.x0, system.b, precon=system.precon, **keywords)
    dirty = solve(
        GMRES[dtype], scribbling(system.A), system.x0, system.b, precon=scribbling(system.precon), **keywords
    )
    np.testing.assert_allclose(dirty[0], clean[0], rtol=1e-12)
    assert dirty[1:] == pytest.approx(clean[1:], rel=1e-12)


def test_callable_may_return_its_argument(dtype, counting, solve):
    def double_in_place(v):
        v *= 2.0
        return v

    b = phase_of(dtype) * np.arange(1.0, 5.0)
    A = counting(double_in_place)
    M = counting(lambda v: v)
    x, *outcome = solve(GMRES[dtype], A, np.zeros(4, dtype), b.astype(dtype), precon=M)
    # the Arnoldi vector of 2I is invariant: a breakdown at the first step,
    # verified by one more application
    converged, iterations, residual = outcome
    assert (converged, iterations) == (True, 1)
    np.testing.assert_allclose(x, b / 2, rtol=1e-14)
    assert residual == pytest.approx(np.linalg.norm(b - 2 * x) / np.linalg.norm(b), abs=1e-16)
    assert A.calls == M.calls == 3
