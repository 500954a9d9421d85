"""SciPy objects as operators and preconditioners, and our results back in SciPy.

Every form in which SciPy hands out a linear map must work as `matvec` and as
`precon`: a sparse matrix's or sparse array's bound `dot` and `__matmul__`, a
`scipy.sparse.linalg.LinearOperator` (its `matvec`, and the operator itself,
which is callable), and the `solve` of an `splu` / `spilu` factorisation.
Each solution is checked by SciPy: the residual recomputed with the sparse
matrix, and agreement with `spsolve`.
"""

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _kelvarin


def _convection_diffusion(k, dtype):
    # −Δu + wind·∇u on a k×k grid (upwind), plus an imaginary shift for the
    # complex form so that A is genuinely complex and non-Hermitian
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    a = sp.kron(i, t) + sp.kron(t, i) + 3.0 * sp.kron(i, up) + 1.5 * sp.kron(up, i)
    if dtype is np.complex128:
        a = a + 0.5j * sp.identity(k * k)
    return a.astype(dtype)


@pytest.fixture(params=[np.float64, np.complex128], ids=["float64", "complex128"])
def problem(request):
    dtype = request.param
    A = _convection_diffusion(7, dtype).tocsr()
    rng = np.random.default_rng(3)
    b = rng.standard_normal(A.shape[0])
    if dtype is np.complex128:
        b = b + 1j * rng.standard_normal(A.shape[0])
    return A, b, spla.spsolve(A.tocsc(), b)


def _solvers(dtype):
    if dtype is np.complex128:
        return {"gmres": _kelvarin.gmres_z, "lgmres": _kelvarin.lgmres_z}
    return {"gmres": _kelvarin.gmres, "lgmres": _kelvarin.lgmres}


# name → builder of a matvec from the CSR matrix A
MATVECS = {
    "csr_matrix.dot": lambda A: A.dot,
    "csr_matrix.__matmul__": lambda A: A.__matmul__,
    "csr_array.__matmul__": lambda A: sp.csr_array(A).__matmul__,
    "csc_array.dot": lambda A: sp.csc_array(A).dot,
    "LinearOperator.matvec": lambda A: spla.aslinearoperator(A).matvec,
    "LinearOperator": lambda A: spla.aslinearoperator(A),
    "LinearOperator(matvec=...)": lambda A: spla.LinearOperator(A.shape, matvec=lambda v: A @ v,
                                                                dtype=A.dtype),
}


@pytest.mark.parametrize("solver", ["gmres", "lgmres"])
@pytest.mark.parametrize("matvec", MATVECS)
def test_scipy_operators_as_matvec(problem, solver, matvec):
    A, b, x_direct = problem
    solve = _solvers(A.dtype.type)[solver]
    x, converged, iterations, residual = solve(MATVECS[matvec](A), np.zeros_like(b), b,
                                               max_iter=500, tol=1e-10)
    assert converged and iterations > 0
    true_residual = np.linalg.norm(b - A @ x) / np.linalg.norm(b)
    # without a preconditioner the reported residual is SciPy's ‖b − A·x‖/‖b‖
    assert true_residual < 1.01e-10
    assert residual == pytest.approx(true_residual, rel=1e-3)
    np.testing.assert_allclose(x, x_direct, rtol=1e-7, atol=1e-9 * np.abs(x_direct).max())


# name → builder of a left preconditioner M⁻¹ from A
PRECONS = {
    "splu.solve": lambda A: spla.splu(A.tocsc()).solve,
    "spilu.solve": lambda A: spla.spilu(A.tocsc(), drop_tol=1e-2).solve,
    "LinearOperator(spilu).matvec": lambda A: spla.LinearOperator(
        A.shape, matvec=spla.spilu(A.tocsc(), drop_tol=1e-2).solve, dtype=A.dtype).matvec,
    "LinearOperator(spilu)": lambda A: spla.LinearOperator(
        A.shape, matvec=spla.spilu(A.tocsc(), drop_tol=1e-2).solve, dtype=A.dtype),
    "diagonal csr.dot": lambda A: sp.diags(1.0 / A.diagonal()).tocsr().dot,
}


@pytest.mark.parametrize("solver", ["gmres", "lgmres"])
@pytest.mark.parametrize("precon", PRECONS)
def test_scipy_operators_as_precon(problem, solver, precon):
    A, b, x_direct = problem
    solve = _solvers(A.dtype.type)[solver]
    M = PRECONS[precon](A)
    x, converged, iterations, residual = solve(A.dot, np.zeros_like(b), b, max_iter=500,
                                               tol=1e-11, precon=M)
    assert converged
    # with a preconditioner the reported residual is ‖M⁻¹(b − A·x)‖ / ‖b‖
    preconditioned = np.linalg.norm(M(b - A @ x)) / np.linalg.norm(b)
    assert residual == pytest.approx(preconditioned, rel=1e-3, abs=1e-15)
    np.testing.assert_allclose(x, x_direct, rtol=1e-6, atol=1e-8 * np.abs(x_direct).max())


def test_exact_preconditioner_converges_at_once(problem):
    A, b, x_direct = problem
    solve = _solvers(A.dtype.type)["gmres"]
    lu = spla.splu(A.tocsc())
    x, converged, iterations, _ = solve(A.dot, np.zeros_like(b), b, precon=lu.solve, tol=1e-10)
    assert converged and iterations <= 2
    np.testing.assert_allclose(x, x_direct, rtol=1e-10, atol=1e-12)


def test_result_feeds_scipy_gmres_as_initial_guess(problem):
    # SciPy's gmres, started from our solution, has nothing left to do
    A, b, _ = problem
    solve = _solvers(A.dtype.type)["gmres"]
    x = solve(A.dot, np.zeros_like(b), b, max_iter=500, tol=1e-10)[0]
    calls = 0

    def counted(v):
        nonlocal calls
        calls += 1
        return A @ v

    op = spla.LinearOperator(A.shape, matvec=counted, dtype=A.dtype)
    x_scipy, info = spla.gmres(op, b, x0=x, rtol=1e-8, atol=0.0)
    assert info == 0
    assert calls == 1  # the initial residual only
    np.testing.assert_array_equal(x_scipy, x)


def test_our_solver_inside_a_scipy_linear_operator():
    # A LinearOperator whose matvec is an inner kelvarin solve, used by SciPy's
    # cg as preconditioner: our solver is called back from SciPy's iteration.
    A = _convection_diffusion(6, np.float64)
    A = (A + A.T).tocsr() / 2  # symmetric positive definite for cg
    b = np.ones(A.shape[0])
    inner_calls = 0

    def approximate_inverse(r):
        nonlocal inner_calls
        inner_calls += 1
        return _kelvarin.gmres(A.dot, np.zeros_like(r), r, restart=40, tol=1e-13)[0]

    M = spla.LinearOperator(A.shape, matvec=approximate_inverse, dtype=np.float64)
    x, info = spla.cg(A, b, M=M, rtol=1e-10)
    assert info == 0 and 0 < inner_calls <= 4
    assert np.linalg.norm(b - A @ x) / np.linalg.norm(b) < 1e-10


def test_kelvarin_with_scipy_sparse_residual_and_preconditioner():
    # F(x) = A x + x³ − b with a real sparse A: A @ x carries complex x through,
    # so the complex step works, and splu(A) serves as preconditioner
    A = _convection_diffusion(8, np.float64).tocsr()
    n = A.shape[0]
    b = np.linspace(1.0, 2.0, n)

    def F(x):
        return A @ x + x**3 - b

    lu = spla.splu(A.tocsc())
    x, converged, newton_iters, gmres_iters, residual = _kelvarin.kelvarin(
        F, np.zeros(n), tol=1e-12, precon=lu.solve)
    assert converged and newton_iters < 15
    assert np.linalg.norm(F(x)) == pytest.approx(residual, rel=1e-6, abs=1e-15)
    reference = scipy.optimize.root(F, np.zeros(n), jac=lambda x: (A + sp.diags(3 * x**2)).toarray(),
                                    tol=1e-14).x
    np.testing.assert_allclose(x, reference, rtol=1e-10, atol=1e-12)
