"""GMRES(m) through gmres and gmres_z: every exit, with its flags, its
operator counts and its residual, checked against a recomputed residual and
the direct solver's solution."""

import math
import os

import numpy as np
import pytest

import _kelvarin

GMRES = {np.float64: _kelvarin.gmres, np.complex128: _kelvarin.gmres_z}
PREFIX = {np.float64: "gmres:", np.complex128: "gmres_z:"}


def double(v):
    return 2.0 * v


def swap(v):
    return v[::-1]


def zero(v):
    return np.zeros_like(v)


def identity(v):
    return v


def cycles(steps, restart):
    return -(-steps // restart)


# --- the library of systems ------------------------------------------------

RESTART = 10


def test_library_system(system, counting, solve):
    A = counting(system.A)
    M = counting(system.precon) if system.jacobi else None
    x, converged, iterations, residual = solve(
        GMRES[system.dtype], A, system.x0, system.b, restart=RESTART, max_iter=200, tol=1e-10, precon=M
    )
    assert x.dtype == system.dtype
    true_residual = system.relative_residual(x)
    # the report is the recomputed residual or its in-cycle estimate
    assert residual == pytest.approx(true_residual, rel=0, abs=1e-12)
    if system.solution is None:
        assert not converged
    else:
        assert converged
        assert true_residual < 1e-9
        error = np.linalg.norm(x - system.solution)
        assert error <= 1e-7 * max(np.linalg.norm(system.solution), 1.0)
    assert 1 <= iterations <= 200
    # one application at setup, one per Arnoldi step, and one residual
    # recomputation at the end of every cycle but possibly the last
    recomputations = A.calls - 1 - iterations
    assert recomputations in (cycles(iterations, RESTART) - 1, cycles(iterations, RESTART))
    if M is not None:
        assert M.calls == A.calls


# --- exits with exact outcomes -------------------------------------------
#
# Small operators whose Arnoldi process is exact in floating point. The
# complex form runs the same cases times 1j, which is exact too.

EXACT = [
    # id, matvec, x0, b, keywords, x, (converged, iterations, residual), matvec calls
    #
    # A breakdown ends the cycle; the residual recomputed from the updated x
    # (one more application) decides.
    ("breakdown-at-first-step", double, [0.0], [1.0], {}, [0.5], (True, 1, 0.0), 3),
    # with tol <= 0 or NaN only an exactly zero residual converges: the
    # verification finds it, and the next cycle would start from β = 0
    ("breakdown-exact-with-zero-tol", double, [0.0], [1.0], {"tol": 0.0}, [0.5], (True, 1, 0.0), 3),
    ("breakdown-exact-with-nan-tol", double, [0.0], [1.0], {"tol": math.nan}, [0.5], (True, 1, 0.0), 3),
    # the stored rotation is applied to the breakdown column before the solve
    ("breakdown-after-rotation", swap, [0.0, 0.0], [1.0, 0.0], {"restart": 2}, [0.0, 1.0], (True, 2, 0.0), 4),
    # GMRES(1) cannot make progress on a swap: every cycle ends where it began
    ("gmres1-stagnates", swap, [0.0, 0.0], [1.0, 0.0], {"restart": 1, "max_iter": 5},
     [0.0, 0.0], (False, 5, 1.0), 11),
    # a zero operator breaks down with a zero pivot: x keeps no column, and
    # the residual is recomputed with one more application
    ("singular-breakdown-at-first-step", zero, [0.0, 0.0], [1.0, 2.0], {}, [0.0, 0.0], (False, 1, 1.0), 3),
    ("exact-initial-guess", double, [1.0, 2.0, 3.0], [2.0, 4.0, 6.0], {}, [1.0, 2.0, 3.0], (True, 0, 0.0), 1),
    ("zero-rhs-and-guess", double, [0.0] * 3, [0.0] * 3, {}, [0.0] * 3, (True, 0, 0.0), 1),
    # with tol <= 0 the initial test fails, and the first cycle starts from β = 0
    ("zero-start-zero-tol", double, [0.0] * 3, [0.0] * 3, {"tol": 0.0}, [0.0] * 3, (True, 0, 0.0), 1),
    ("zero-start-negative-tol", double, [0.0] * 3, [0.0] * 3, {"tol": -1.0}, [0.0] * 3, (True, 0, 0.0), 1),
    ("zero-start-nan-tol", double, [0.0] * 3, [0.0] * 3, {"tol": math.nan}, [0.0] * 3, (True, 0, 0.0), 1),
    ("empty", double, [], [], {}, [], (True, 0, 0.0), 1),
    ("empty-zero-tol", double, [], [], {"tol": 0.0}, [], (True, 0, 0.0), 1),
    # every test is tol > value: the initial residual 1.0 does not meet tol 1.0
    ("tol-equal-to-initial-residual", swap, [0.0, 0.0], [1.0, 0.0], {"tol": 1.0},
     [0.0, 1.0], (True, 2, 0.0), 4),
    ("tol-above-initial-residual", swap, [0.0, 0.0], [1.0, 0.0], {"tol": math.nextafter(1.0, 2.0)},
     [0.0, 0.0], (True, 0, 1.0), 1),
]


@pytest.mark.parametrize("with_precon", [False, True], ids=["plain", "identity-precon"])
@pytest.mark.parametrize(
    "matvec, x0, b, keywords, expected_x, expected, calls",
    [case[1:] for case in EXACT],
    ids=[case[0] for case in EXACT],
)
def test_exact_exit(
    dtype, with_precon, matvec, x0, b, keywords, expected_x, expected, calls, counting, solve
):
    phase = 1j if dtype is np.complex128 else 1.0
    A = counting(matvec)
    M = counting(identity) if with_precon else None
    x0 = phase * np.array(x0, dtype)
    b = phase * np.array(b, dtype)
    x, *outcome = solve(GMRES[dtype], A, x0, b, precon=M, **keywords)
    assert tuple(outcome) == expected
    np.testing.assert_array_equal(x, phase * np.array(expected_x, dtype), strict=True)
    assert A.calls == calls
    if M is not None:
        assert M.calls == calls


def test_recomputed_residual_decides_at_end_of_cycle(dtype, counting, solve):
    # An operator that acts as the swap inside the cycle but maps the iterate
    # next to b when the residual is recomputed: the in-cycle estimate stays
    # at 1, so only the recomputation can report convergence, and it reports
    # the recomputed value, 2⁻⁴⁰ exactly.
    b = np.array([1.0, 0.0], dtype)

    def inconsistent(v):
        return (1 - 2.0**-40) * b if A.calls == 3 else v[::-1]

    A = counting(inconsistent)
    x, *outcome = solve(GMRES[dtype], A, np.zeros(2, dtype), b, restart=1, max_iter=5)
    assert tuple(outcome) == (True, 1, 2.0**-40)
    np.testing.assert_array_equal(x, np.zeros(2, dtype))
    assert A.calls == 3


@pytest.mark.parametrize("jacobi, steps", [(False, 10), (True, 2)], ids=["plain", "jacobi"])
def test_singular_system_returns_least_squares_solution(make_system, dtype, jacobi, steps, counting, solve):
    system = make_system("singular", dtype, jacobi)
    A = counting(system.A)
    M = counting(system.precon) if jacobi else None
    x, converged, iterations, residual = solve(GMRES[dtype], A, system.x0, system.b, precon=M)
    # M⁻¹A has 10 distinct eigenvalues without Jacobi, 2 (1 and 0) with it:
    # the Krylov space is exhausted after that many steps, with a zero pivot
    assert (converged, iterations) == (False, steps)
    assert residual == pytest.approx(1 / math.sqrt(10), rel=1e-12)
    assert system.relative_residual(x) == pytest.approx(residual, rel=1e-12)
    assert A.calls == 1 + steps + 1
    if M is not None:
        assert M.calls == A.calls
    # A·x = b on the range of A. The null-space component is the one the
    # Krylov space gives: Σ 1/i (the interpolant of 1/t at 1..9, taken at 0)
    # without Jacobi, and 1 with it, where x = M⁻¹b.
    null_part = 1.0 if jacobi else sum(1 / i for i in range(1, 10))
    np.testing.assert_allclose(x, system.b[0] * np.r_[1 / np.arange(1.0, 10.0), null_part], rtol=1e-9)


# --- restarts and max_iter -----------------------------------------------


@pytest.mark.parametrize(
    "restart, max_iter",
    [(20, 3), (3, 5), (1, 4), (4, 8), (2**31 - 1, 6)],
    ids=["cut-short", "partial-last-cycle", "gmres1", "whole-cycles", "int32-max-restart"],
)
def test_exhausted_max_iter(make_system, dtype, restart, max_iter, counting, solve):
    system = make_system("poisson2d", dtype, jacobi=True)
    A, M = counting(system.A), counting(system.precon)
    x, converged, iterations, residual = solve(
        GMRES[dtype], A, system.x0, system.b, restart=restart, max_iter=max_iter, precon=M
    )
    assert (converged, iterations) == (False, max_iter)
    assert residual == pytest.approx(system.relative_residual(x), rel=1e-10)
    # every cycle, the last one cut short by max_iter included, ends with a
    # recomputation of the residual
    assert A.calls == M.calls == 1 + max_iter + cycles(max_iter, restart)


@pytest.mark.parametrize("tol", [0.0, -1.0, math.nan])
def test_tol_that_no_residual_meets(make_system, dtype, tol, counting, solve):
    system = make_system("convection_diffusion", dtype)
    A = counting(system.A)
    x, converged, iterations, residual = solve(
        GMRES[dtype], A, system.x0, system.b, restart=5, max_iter=12, tol=tol
    )
    assert (converged, iterations) == (False, 12)
    assert residual == pytest.approx(system.relative_residual(x), rel=1e-10)
    assert A.calls == 1 + 12 + 3


# AddressSanitizer's allocator aborts on a request it cannot serve instead of
# throwing, so the request that reaches the allocator is left out under it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param(2**31 - 1, id="int32-max"),
        pytest.param(2**29, id="2**29", marks=pytest.mark.skipif(UNDER_ASAN, reason="ASan aborts")),
    ],
)
def test_unallocatable_working_storage(dtype, steps, counting, solve):
    A = counting(double)
    with pytest.raises(MemoryError):
        solve(GMRES[dtype], A, np.zeros(3, dtype), np.ones(3, dtype), restart=steps, max_iter=steps)
    assert A.calls == 0


# --- preconditioning ----------------------------------------------------


def test_residual_is_preconditioned_but_relative_to_plain_b(make_system, dtype, solve):
    system = make_system("convection_diffusion", dtype)
    solver = GMRES[dtype]
    plain = solve(solver, system.A, system.x0, system.b, max_iter=4)
    doubled = solve(solver, system.A, system.x0, system.b, max_iter=4, precon=double)
    # M⁻¹ = 2I spans the same Krylov space, and ‖b‖ is not preconditioned
    np.testing.assert_allclose(doubled[0], plain[0], rtol=1e-12)
    assert plain[1:3] == doubled[1:3] == (False, 4)
    assert doubled[3] == pytest.approx(2 * plain[3], rel=1e-12)


def test_precon_none_is_the_identity(make_system, dtype, counting, solve):
    system = make_system("convection_diffusion", dtype)
    solver = GMRES[dtype]
    keywords = {"restart": 5, "max_iter": 12}
    omitted = solve(solver, system.A, system.x0, system.b, **keywords)
    none = solve(solver, system.A, system.x0, system.b, precon=None, **keywords)
    A, M = counting(system.A), counting(identity)
    explicit = solve(solver, A, system.x0, system.b, precon=M, **keywords)
    for result in (none, explicit):
        np.testing.assert_allclose(result[0], omitted[0], rtol=1e-12)
        assert result[1:] == pytest.approx(omitted[1:], rel=1e-12)
    assert M.calls == A.calls == 1 + 12 + 3


# --- operator output that is not finite --------------------------------------


@pytest.mark.parametrize("value", [math.nan, math.inf], ids=["nan", "inf"])
def test_non_finite_operator_output(dtype, value, counting, solve):
    A = counting(lambda v: np.full_like(v, value))
    x, converged, iterations, residual = solve(
        GMRES[dtype], A, np.zeros(4, dtype), np.ones(4, dtype), restart=3, max_iter=7
    )
    # no norm is finite, so neither a tol test nor the breakdown test fires
    assert (converged, iterations) == (False, 7)
    assert not math.isfinite(residual)
    assert A.calls == 1 + 7 + 3


def test_operator_may_call_the_solver(dtype, solve):
    d = np.arange(1.0, 6.0)

    def inverse_of_d(v):
        y, converged, _, _ = GMRES[dtype](lambda u: d * u, np.zeros_like(v), v, tol=1e-13)
        assert converged
        return y

    b = np.linspace(1.0, 2.0, 5).astype(dtype) * (1 - 1j if dtype is np.complex128 else 1)
    x, converged, _, _ = solve(GMRES[dtype], inverse_of_d, np.zeros(5, dtype), b, tol=1e-10)
    assert converged
    np.testing.assert_allclose(x, d * b, rtol=1e-9)


# --- parameter checks ----------------------------------------------------


@pytest.mark.parametrize(
    "restart, max_iter",
    [(0, 10), (-1, 10), (10, 0), (10, -5), (-(2**31), -(2**31))],
)
def test_non_positive_restart_or_max_iter(dtype, restart, max_iter, counting, solve):
    A, M = counting(double), counting(identity)
    with pytest.raises(ValueError) as info:
        solve(GMRES[dtype], A, np.zeros(3, dtype), np.ones(3, dtype),
              restart=restart, max_iter=max_iter, precon=M)
    # the solver's own message, with the same prefix for both forms
    assert str(info.value) == "gmres: restart and max_iter must be positive"
    assert A.calls == M.calls == 0


@pytest.mark.parametrize("restart", [20, 0], ids=["valid-restart", "invalid-restart"])
def test_length_mismatch(dtype, restart, counting, solve):
    A = counting(double)
    with pytest.raises(ValueError) as info:
        solve(GMRES[dtype], A, np.zeros(3, dtype), np.ones(4, dtype), restart=restart)
    # checked by the entry point before the solver sees restart
    assert str(info.value) == f"{PREFIX[dtype]} x0 and b must have the same length"
    assert A.calls == 0
