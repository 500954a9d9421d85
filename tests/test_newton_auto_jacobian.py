"""jacobian="auto": the inner solves' operator chosen by what its products
cost, matrix-free until an inner solve needs more products than a build of
the assembled J costs evaluations of F."""

import numpy as np
import pytest

import kelvarin

pytest.importorskip("scipy.sparse")


def bratu(N, lam=6.0):
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        return (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:] - h2 * lam * np.exp(c)).ravel()

    return F


N = 32
F = bratu(N)
PATTERN = kelvarin.stencil_sparsity((N, N))


def solve(**kw):
    r = kelvarin.root_krylov(F, np.zeros(N * N), f_tol=1e-10, jac_sparsity=PATTERN, **kw)
    assert r.converged and np.abs(F(r.x)).max() <= 1e-10
    return r


def test_a_weak_preconditioner_makes_the_products_assembled():
    free, auto = solve(preconditioner="jacobi"), solve(preconditioner="jacobi", jacobian="auto")
    assert free.jvp == "complex-step" and auto.jvp == "assembled"
    # the first step is matrix-free, and needs more products than a build costs
    assert auto.inner_iterations[0] > auto.colors and auto.jacobian_builds == auto.nit
    assert auto.nfev < free.nfev / 2


def test_a_strong_preconditioner_keeps_the_solve_matrix_free():
    free, auto = solve(preconditioner="lu"), solve(preconditioner="lu", jacobian="auto")
    assert auto.jvp == "complex-step" and auto.jacobian_builds == free.jacobian_builds == 1
    assert auto.nfev == free.nfev and np.array_equal(auto.x, free.x)


def test_auto_without_a_pattern_is_matrix_free_and_other_names_are_refused():
    r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3), jacobian="auto")
    assert r.converged and r.jvp == "complex-step"
    with pytest.raises(ValueError, match="jacobian must be 'matrix-free', 'assembled' or 'auto'"):
        kelvarin.root_krylov(F, np.zeros(N * N), jac_sparsity=PATTERN, jacobian="dense")
