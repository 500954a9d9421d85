"""kelvarin.solve(A, B, method="cg"): block CG on the columns of B in one
shared Krylov space, for Hermitian positive definite A and M.

Every column is checked on its residual recomputed here and against a
direct solve; dependent columns (equal, zero, a combination of others) must
not break the block; columns leave it on their own; the bits do not depend
on the team."""

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin


def laplacian(m):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    return (sp.kron(t, sp.identity(m)) + sp.kron(sp.identity(m), t)).tocsr()


def hermitian_dense(n):
    rng = np.random.default_rng(7)
    g = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    return g @ g.conj().T + n * np.eye(n)


def spread_diagonal(n):
    return sp.diags(np.geomspace(1e-3, 1e3, n)).tocsr()


# name → (matrix, dtype of B)
CASES = {
    "poisson": (laplacian(12), np.float64),
    "poisson-complex-rhs": (laplacian(12), np.complex128),
    "hermitian-dense": (hermitian_dense(60), np.complex128),
    "spread-diagonal": (spread_diagonal(200), np.float64),
    "identity": (sp.identity(30, format="csr"), np.float64),
}
PRECONDITIONERS = {
    "none": lambda A: None,
    "jacobi": lambda A: kelvarin.preconditioners.jacobi(A),
    "ilu": lambda A: kelvarin.preconditioners.ilu(sp.csr_matrix(A)),
}


def rhs(n, k, dtype, seed=0):
    rng = np.random.default_rng(seed)
    B = rng.standard_normal((n, k))
    if np.dtype(dtype).kind == "c":
        B = B + 1j * rng.standard_normal((n, k))
    return B.astype(dtype)


def dense(A):
    return A.toarray() if sp.issparse(A) else np.asarray(A)


def check_columns(A, B, r, rtol):
    """Each column: its reported residual is its true one, and it meets rtol."""
    true = np.linalg.norm(B - A @ r.x, axis=0)
    np.testing.assert_allclose(r.residual_norm, true, rtol=1e-8, atol=1e-14)
    assert r.all_converged and r.reasons == ("converged",) * B.shape[1]
    assert np.all(true <= rtol * np.linalg.norm(B, axis=0))


@pytest.mark.parametrize("precond", list(PRECONDITIONERS))
@pytest.mark.parametrize("name", list(CASES))
def test_named_spd_cases_against_a_direct_solve(name, precond):
    A, dtype = CASES[name]
    n, k = A.shape[0], 5
    B = rhs(n, k, dtype)
    X0 = np.zeros_like(B)
    X0[:, 2] = rhs(n, 1, dtype, seed=3)[:, 0]  # a non-zero start too
    M = PRECONDITIONERS[precond](A)
    r = kelvarin.solve(A, B, X0, method="cg", M=M, rtol=1e-10)
    assert r.x.shape == B.shape and r.x.dtype == np.result_type(A.dtype, B.dtype)
    check_columns(A, B, r, 1e-10)
    direct = np.linalg.solve(dense(A), B)
    np.testing.assert_allclose(r.x, direct, rtol=0, atol=1e-7 * np.abs(direct).max())
    # the shared space: no column needs more steps than the block takes in all
    assert np.all(r.iterations <= r.block_products)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_dependent_columns_do_not_break_the_block(dtype):
    A = laplacian(16)
    n = A.shape[0]
    base = rhs(n, 3, dtype)
    # equal columns, a zero one, a combination of others, and a tiny multiple
    B = np.column_stack([base[:, 0], base[:, 0], np.zeros(n, dtype), base[:, 1],
                         2.0 * base[:, 0] - 3.0 * base[:, 1], 1e-12 * base[:, 2], base[:, 2]])
    for M in (None, kelvarin.preconditioners.ilu(A)):
        r = kelvarin.solve(A, B, method="cg", M=M, rtol=1e-9)
        check_columns(A, B, r, 1e-9)
        np.testing.assert_array_equal(r.x[:, 0], r.x[:, 1])
        assert not r.x[:, 2].any() and r.matvecs[2] == 0 and r.iterations[2] == 0
        single = kelvarin.solve(A, B[:, 0], method="cg", M=M, rtol=1e-9)
        assert r.block_products <= single.iterations  # the shared space never costs steps


def test_columns_leave_on_their_own():
    # a column solved by its x0, one in a single eigenvector (one step), and
    # ordinary ones; then a budget too small for the hard ones
    d = np.linspace(1.0, 400.0, 300)
    A = sp.diags(d).tocsr()
    n = A.shape[0]
    rng = np.random.default_rng(4)
    solved = rng.standard_normal(n)
    eigen = np.zeros(n)
    eigen[5] = 1.0
    B = np.column_stack([A @ solved, eigen, rng.standard_normal((n, 2))])
    X0 = np.zeros_like(B)
    X0[:, 0] = solved
    r = kelvarin.solve(A, B, X0, method="cg", rtol=1e-10)
    check_columns(A, B, r, 1e-10)
    assert r.iterations[0] == 0 and r.matvecs[0] == 1
    assert r.iterations[1] == 1
    assert r.iterations[2:].min() > 10 and r.block_products == r.iterations.max()
    short = kelvarin.solve(A, B, X0, method="cg", rtol=1e-14, maxiter=4)
    true = np.linalg.norm(B - A @ short.x, axis=0)
    np.testing.assert_allclose(short.residual_norm, true, rtol=1e-8, atol=1e-14)
    assert short.reasons[2:] == ("max_iterations",) * 2 and not short.converged[2:].any()
    for c in range(4):  # converged only where the tolerance is met
        assert short.converged[c] == (true[c] <= 1e-14 * np.linalg.norm(B[:, c]))


def test_threads_keep_the_bits():
    A = laplacian(60)
    B = rhs(A.shape[0], 6, np.float64)
    M = kelvarin.preconditioners.ilu(A)
    one = kelvarin.solve(A, B, method="cg", M=M, rtol=1e-9, threads=1)
    four = kelvarin.solve(A, B, method="cg", M=M, rtol=1e-9, threads=4)
    assert (one.threads, four.threads) == (1, 4)
    np.testing.assert_array_equal(one.x, four.x)
    np.testing.assert_array_equal(one.iterations, four.iterations)
    check_columns(A, B, one, 1e-9)


def test_not_positive_definite_is_reported_honestly():
    A = sp.diags(np.r_[np.linspace(1.0, 2.0, 20), -np.linspace(1.0, 2.0, 20)]).tocsr()
    B = rhs(A.shape[0], 3, np.float64)
    r = kelvarin.solve(A, B, method="cg", rtol=1e-10)
    true = np.linalg.norm(B - A @ r.x, axis=0)
    np.testing.assert_allclose(r.residual_norm, true, rtol=1e-8)
    for c in range(3):
        assert r.converged[c] == (true[c] <= 1e-10 * np.linalg.norm(B[:, c]))
    assert "indefinite" in r.reasons



def test_solve_many_takes_cg():
    A = laplacian(10)
    B = rhs(A.shape[0], 3, np.float64)
    r = kelvarin.solve_many(A, B, method="cg", rtol=1e-9)
    np.testing.assert_array_equal(r.x, kelvarin.solve(A, B, method="cg", rtol=1e-9).x)
    check_columns(A, B, r, 1e-9)
    with pytest.raises(ValueError, match="side must be None"):
        kelvarin.solve_many(A, B, method="cg", side="left")
