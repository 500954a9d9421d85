"""lgmres and lgmres_z: convergence on the named systems, every exit, the
operator-application counts of a cycle, and the argument checks."""

import numpy as np
import pytest

import _kelvarin

SOLVERS = {np.float64: _kelvarin.lgmres, np.complex128: _kelvarin.lgmres_z}
PREFIX = {np.float64: "lgmres:", np.complex128: "lgmres_z:"}


def lgmres_for(dtype):
    return SOLVERS[dtype]


def identity(v):
    return v


@pytest.mark.parametrize("k_aug", [0, 2])
def test_named_systems(system, solve, k_aug):
    x, converged, iterations, residual = solve(
        lgmres_for(system.dtype), system.A, system.x0, system.b,
        inner=10, k_aug=k_aug, max_iter=400, tol=1e-10, precon=system.precon)
    # Every exit reports the residual recomputed from the returned x.
    assert residual == pytest.approx(system.relative_residual(x), rel=1e-6, abs=1e-14)
    assert x.dtype == system.dtype and x.shape == (system.n,)
    if system.solution is None:
        # diag(1..9, 0): the least-squares residual 1/√10 is the best there is.
        assert not converged
        assert residual == pytest.approx(1 / np.sqrt(10), rel=1e-6)
        assert np.all(np.isfinite(x))
    else:
        assert converged
        assert residual < 1e-10
        assert 0 <= iterations <= 400
        scale = max(np.linalg.norm(system.solution), 1.0)
        assert np.linalg.norm(x - system.solution) <= 1e-7 * scale


@pytest.mark.parametrize("k_aug, calls", [(0, 3), (1, 4), (2, 4)])
def test_identity_counts(dtype, counting, k_aug, calls):
    b = np.arange(1.0, 6.0, dtype=dtype)
    A, M = counting(identity), counting(identity)
    x, converged, iterations, residual = lgmres_for(dtype)(
        A, np.zeros(5, dtype), b, k_aug=k_aug, precon=M)
    # cycle start, the Arnoldi step, (store the correction,) the exit
    assert (converged, iterations) == (True, 1)
    assert A.calls == M.calls == calls
    np.testing.assert_allclose(x, b, rtol=1e-15)


def test_complex_imaginary_unit():
    b = np.array([1.0, 2.0 - 1.0j, -3.0j])
    x, converged, iterations, _ = _kelvarin.lgmres_z(lambda v: 1j * v, np.zeros(3, complex), b)
    assert (converged, iterations) == (True, 1)
    np.testing.assert_allclose(x, -1j * b, rtol=1e-15)


def cycle_model(inner, k_aug, max_iter):
    """(iterations, matvec calls) of a solve that never stops early: cycle c
    has inner + min(c, k_aug) columns, cut short by the budget; the operator
    is applied at each cycle start, each Krylov step, each stored correction
    and once at the final exit."""
    total = calls = cycle = 0
    while True:
        calls += 1
        krylov = min(max_iter - total, inner)
        total += krylov
        calls += krylov
        total += min(max_iter - total, min(cycle, k_aug))
        if k_aug >= 1:
            calls += 1
        cycle += 1
        if total >= max_iter:
            return total, calls + 1


@pytest.mark.parametrize("k_aug", [0, 2])
@pytest.mark.parametrize("max_iter", [3, 5, 11, 18, 25, 26, 29, 32])
def test_cycle_widths(make_system, counting, k_aug, max_iter):
    # tol = 0 is out of reach, so only the budget ends the solve. With inner 5
    # and k_aug 2 the cycles are 5, 6, 7, 7, … steps wide; a budget of 26 or
    # 29 runs out in the Krylov phase of a later cycle.
    system = make_system("convection_diffusion")
    A, M = counting(system.A), counting(system.jacobi_precon)
    x, converged, iterations, residual = lgmres_for(system.dtype)(
        A, system.x0, system.b, inner=5, k_aug=k_aug, max_iter=max_iter, tol=0.0, precon=M)
    expected_iterations, expected_calls = cycle_model(5, k_aug, max_iter)
    assert not converged
    assert iterations == expected_iterations == max_iter
    assert A.calls == M.calls == expected_calls
    system = make_system("convection_diffusion", jacobi=True)
    assert residual == pytest.approx(system.relative_residual(x), rel=1e-12)


def test_k_aug_zero_is_restarted_gmres(make_system, dtype):
    # Same cycles, same stopping step; only the reported residual differs
    # (recomputed here, the in-cycle estimate in gmres).
    system = make_system("convection_diffusion", dtype)
    gmres = _kelvarin.gmres_z if dtype is np.complex128 else _kelvarin.gmres
    xl, cl, il, rl = lgmres_for(dtype)(system.A, system.x0, system.b, inner=6, k_aug=0, tol=1e-9)
    xg, cg, ig, rg = gmres(system.A, system.x0, system.b, restart=6, tol=1e-9)
    assert cl and cg
    assert il == ig
    np.testing.assert_allclose(xl, xg, rtol=1e-12, atol=1e-14)
    assert rl == pytest.approx(system.relative_residual(xl), rel=1e-9)


class TestExits:
    def test_initial_guess_solves(self, dtype, counting):
        A, M = counting(lambda v: 3 * v), counting(identity)
        b = np.ones(4, dtype)
        x, converged, iterations, residual = lgmres_for(dtype)(A, b / 3, b, precon=M)
        assert (converged, iterations, residual) == (True, 0, 0.0)
        assert A.calls == M.calls == 1
        np.testing.assert_array_equal(x, b / 3)

    @pytest.mark.parametrize("tol", [1e-8, 0.0, float("nan")])
    def test_zero_system(self, dtype, counting, tol):
        # b = 0, x0 = 0: β = 0 returns at once, whatever tol is.
        A = counting(identity)
        result = lgmres_for(dtype)(A, np.zeros(3, dtype), np.zeros(3, dtype), tol=tol)
        assert result[1:] == (True, 0, 0.0)
        assert A.calls == 1

    def test_empty(self, dtype, counting):
        A, M = counting(identity), counting(identity)
        x, *rest = lgmres_for(dtype)(A, np.zeros(0, dtype), np.zeros(0, dtype), precon=M)
        assert x.shape == (0,) and x.dtype == dtype
        assert rest == [True, 0, 0.0]
        assert A.calls == M.calls == 1

    def test_zero_tol_converges_only_on_an_exact_zero_residual(self, make_system, dtype):
        # The identity breaks down at once, but 1/√3 scaling leaves rounding
        # in x; the next cycle makes the residual exactly zero.
        b = np.ones(3, dtype)
        x, converged, iterations, residual = lgmres_for(dtype)(identity, np.zeros(3, dtype), b, tol=0.0)
        assert (converged, residual) == (True, 0.0)
        np.testing.assert_array_equal(x, b)
        assert iterations <= 3
        system = make_system("poisson2d", dtype)
        result = lgmres_for(dtype)(system.A, system.x0, system.b, inner=8, max_iter=30, tol=0.0)
        assert result[1:3] == (False, 30)

    def test_budget_below_inner(self, make_system, counting):
        # One cycle of max_iter Krylov steps; the correction is still stored.
        system = make_system("poisson2d")
        A = counting(system.A)
        x, converged, iterations, residual = _kelvarin.lgmres(
            A, system.x0, system.b, inner=20, k_aug=2, max_iter=3, tol=1e-14)
        assert (converged, iterations) == (False, 3)
        assert A.calls == 1 + 3 + 1 + 1
        assert residual == pytest.approx(system.relative_residual(x), rel=1e-12)

    @pytest.mark.parametrize("k_aug", [0, 2])
    def test_zero_operator(self, dtype, counting, k_aug):
        # A = 0 with b ≠ 0: the first Arnoldi vector is zero and so is its
        # pivot; x stays put and the solve is not reported as converged.
        A = counting(lambda v: np.zeros_like(v))
        x0 = np.zeros(4, dtype)
        x, converged, iterations, residual = lgmres_for(dtype)(A, x0, np.ones(4, dtype),
                                                               k_aug=k_aug)
        assert (converged, iterations, residual) == (False, 1, 1.0)
        np.testing.assert_array_equal(x, x0)
        assert A.calls == (4 if k_aug else 3)

    def test_nan_operator_runs_to_budget(self, dtype):
        x, converged, iterations, residual = lgmres_for(dtype)(
            lambda v: np.full_like(v, np.nan), np.zeros(3, dtype), np.ones(3, dtype), max_iter=12)
        assert (converged, iterations) == (False, 12)
        assert np.isnan(residual)

    def test_huge_inner_with_small_budget(self):
        x, converged, iterations, _ = _kelvarin.lgmres(
            identity, np.zeros(3), np.ones(3), inner=2**31 - 1, k_aug=2**31 - 1, max_iter=3)
        assert (converged, iterations) == (True, 1)
        np.testing.assert_allclose(x, 1.0)


class TestArguments:
    @pytest.mark.parametrize("kwargs, message", [
        (dict(inner=0), "lgmres: inner and max_iter must be positive"),
        (dict(inner=-3), "lgmres: inner and max_iter must be positive"),
        (dict(max_iter=0), "lgmres: inner and max_iter must be positive"),
        (dict(inner=0, k_aug=-1), "lgmres: inner and max_iter must be positive"),
        (dict(k_aug=-1), "lgmres: k_aug must be non-negative"),
    ])
    def test_solver_checks(self, dtype, counting, kwargs, message):
        A, M = counting(identity), counting(identity)
        with pytest.raises(ValueError) as err:
            lgmres_for(dtype)(A, np.zeros(3, dtype), np.ones(3, dtype), precon=M, **kwargs)
        assert str(err.value) == message
        assert A.calls == M.calls == 0

    def test_length_mismatch(self, dtype, counting):
        A = counting(identity)
        with pytest.raises(ValueError) as err:
            lgmres_for(dtype)(A, np.zeros(5, dtype), np.ones(4, dtype))
        assert str(err.value) == f"{PREFIX[dtype]} x0 and b must have the same length"
        assert A.calls == 0

    def test_shapes_by_element_count(self, solve):
        x, converged, *_ = solve(_kelvarin.lgmres, lambda v: 2 * v, [1.0, 1.0, 1.0],
                                 np.ones((3, 1)))
        assert converged and x.shape == (3,)
        np.testing.assert_allclose(x, 0.5)

    def test_precon_none_is_identity(self, make_system):
        system = make_system("convection_diffusion")
        omitted = _kelvarin.lgmres(system.A, system.x0, system.b)
        given = _kelvarin.lgmres(system.A, system.x0, system.b, precon=None)
        np.testing.assert_array_equal(omitted[0], given[0])
        assert omitted[1:] == given[1:]

    @pytest.mark.parametrize("kwargs", [dict(inner=2.5), dict(k_aug=1.0), dict(max_iter=2**31)])
    def test_int_parameters_reject(self, kwargs):
        with pytest.raises(TypeError):
            _kelvarin.lgmres(identity, np.zeros(2), np.ones(2), **kwargs)

    def test_wrong_length_from_callables(self, dtype):
        message = "newton_gmres: F returned wrong length"
        if dtype is np.complex128:
            message += " (complex)"
        with pytest.raises(RuntimeError) as err:
            lgmres_for(dtype)(lambda v: v[:-1], np.zeros(3, dtype), np.ones(3, dtype))
        assert str(err.value) == message
        with pytest.raises(RuntimeError) as err:
            lgmres_for(dtype)(identity, np.zeros(3, dtype), np.ones(3, dtype),
                              precon=lambda v: np.r_[v, 0])
        assert str(err.value) == message
