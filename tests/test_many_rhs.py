"""kelvarin.solve with b of shape (n, k): the k systems advanced together.

Each column must be the single solve of its system to the bit (x, counts,
reason), whatever the operator's form, the preconditioning side and the
number of columns (a block wider than the native kernel's register block
too); convergence is checked on residuals recomputed here and against a
direct solve; a column solved by its x0, a zero column and one that cannot
converge end on their own while the others go on."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator

import kelvarin

SIDES = [("gmres", "left"), ("gmres", "right"), ("fgmres", "flexible")]


def block_of(system, k):
    """k right-hand sides from the system's: b itself, then mixtures."""
    rng = np.random.default_rng(k)
    cols = [system.b] + [system.b * (c + 1) + system.matrix @ rng.standard_normal(system.n).astype(system.dtype)
                         for c in range(1, k)]
    return np.stack(cols, axis=1)


def forms(matrix):
    yield "native", matrix
    yield "callable", lambda v: matrix @ v
    yield "linear-operator", LinearOperator(matrix.shape, matvec=lambda v: matrix @ v, dtype=matrix.dtype)


@pytest.mark.parametrize("method, side", SIDES, ids=[f"{m}-{s}" for m, s in SIDES])
def test_columns_are_single_solves(system, method, side):
    jacobi = sp.diags(system.inverse_diagonal).tocsr() if system.jacobi else None
    B = block_of(system, 3)
    X0 = np.stack([system.x0, np.zeros_like(system.x0), system.x0[::-1].copy()], axis=1)
    B_in, X0_in = B.copy(), X0.copy()
    for form, A in forms(system.matrix):
        r = kelvarin.solve(A, B, X0, method=method, side=side, M=jacobi, rtol=1e-10, restart=10, maxiter=1500)
        np.testing.assert_array_equal(B, B_in)  # inputs are never written
        np.testing.assert_array_equal(X0, X0_in)
        assert r.x.shape == B.shape and r.x.dtype == system.dtype
        for c in range(B.shape[1]):
            one = kelvarin.solve(A, B[:, c], X0[:, c], method=method, side=side, M=jacobi, rtol=1e-10,
                                 restart=10, maxiter=1500)
            np.testing.assert_array_equal(r.x[:, c], one.x, err_msg=f"{form} column {c}")
            assert (r.reasons[c], r.iterations[c], r.cycles[c], r.matvecs[c], r.psolves[c]) == \
                (one.reason, one.iterations, one.cycles, one.matvecs, one.psolves)
            assert r.residual[c] == one.residual
            b_c = B[:, c]
            true = np.linalg.norm(b_c - system.matrix @ r.x[:, c])
            assert r.residual_norm[c] == pytest.approx(true, rel=1e-8, abs=1e-14)
            if system.solution is not None:
                assert r.converged[c] and true <= 1e-10 * np.linalg.norm(b_c) * (1 + 1e-12)
                direct = np.linalg.solve(system.matrix.toarray() if sp.issparse(system.matrix)
                                         else system.matrix, b_c)
                np.testing.assert_allclose(r.x[:, c], direct, rtol=0, atol=1e-7 * np.abs(direct).max() + 1e-12)
        assert r.block_products == r.matvecs.max()  # one pass over A a round


@pytest.fixture(scope="module")
def convection():
    k = 12
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(i, t) + sp.kron(t, i) + 3.0 * sp.kron(i, up) + sp.diags(np.linspace(0.1, 2.0, k * k))).tocsr()


@pytest.mark.parametrize("k", [2, 8, 11, 17])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("kind", ["csr", "csr-int64", "dense"])
def test_block_widths_and_matrix_kinds(convection, k, dtype, kind):
    # widths around the native kernel's block of eight columns, complex
    # values, 64-bit indices and dense rows: every column as its single solve
    A = convection.astype(dtype)
    if kind == "dense":
        A = A.toarray()
    elif kind == "csr-int64":
        A = A.copy()
        A.indices, A.indptr = A.indices.astype(np.int64), A.indptr.astype(np.int64)
    rng = np.random.default_rng(k)
    B = rng.standard_normal((A.shape[0], k)).astype(dtype)
    if dtype is np.complex128:
        B = B + 1j * rng.standard_normal(B.shape)
    r = kelvarin.solve(A, B, rtol=1e-9, restart=15)
    assert r.all_converged
    residuals = np.linalg.norm(B - A @ r.x, axis=0)
    assert np.all(residuals <= 1e-9 * np.linalg.norm(B, axis=0))
    for c in (0, k // 2, k - 1):
        one = kelvarin.solve(A, B[:, c], rtol=1e-9, restart=15)
        np.testing.assert_array_equal(r.x[:, c], one.x)
        assert r.matvecs[c] == one.matvecs


@pytest.mark.parametrize("method, side", SIDES, ids=[f"{m}-{s}" for m, s in SIDES])
@pytest.mark.parametrize("k", [3, 11])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("fill", [0, 1])
def test_native_preconditioners_apply_to_blocks(convection, method, side, k, dtype, fill):
    # ILU's triangular sweeps over several columns at once give each column
    # the bits of its own sweep
    A = convection.astype(dtype)
    M = kelvarin.preconditioners.ilu(A, fill)
    rng = np.random.default_rng(k)
    B = rng.standard_normal((A.shape[0], k)).astype(dtype)
    if dtype is np.complex128:
        B = B + 1j * rng.standard_normal(B.shape)
    r = kelvarin.solve(A, B, method=method, side=side, M=M, rtol=1e-10, restart=5)
    assert r.all_converged
    assert np.all(np.linalg.norm(B - A @ r.x, axis=0) <= 1e-10 * np.linalg.norm(B, axis=0))
    for c in range(k):
        one = kelvarin.solve(A, B[:, c], method=method, side=side, M=M, rtol=1e-10, restart=5)
        np.testing.assert_array_equal(r.x[:, c], one.x)
        assert (r.matvecs[c], r.psolves[c]) == (one.matvecs, one.psolves)


def test_columns_end_on_their_own(convection):
    # a column solved by its x0, a zero column, one a singular A cannot
    # solve, and two ordinary ones: each ends for its own reason, and one
    # that ended costs nothing more
    n = convection.shape[0]
    A = convection.tolil()
    A[0, :] = 0.0
    A[:, 0] = 0.0
    A = A.tocsr()
    rng = np.random.default_rng(1)
    solved = rng.standard_normal(n)
    solved[0] = 0.0
    good = rng.standard_normal((n, 2))
    good[0] = 0.0  # in the range of A
    hopeless = np.zeros(n)
    hopeless[0] = 1.0  # orthogonal to the range: no x reduces the residual
    hopeless[1:] = rng.standard_normal(n - 1)
    B = np.column_stack([A @ solved, np.zeros(n), hopeless, good])
    X0 = np.zeros_like(B)
    X0[:, 0] = solved
    r = kelvarin.solve(A, B, X0, rtol=1e-8, restart=10, maxiter=300)
    assert r.reasons[0] == "converged" and r.iterations[0] == 0 and r.matvecs[0] == 1
    assert r.reasons[1] == "converged" and r.matvecs[1] == 0 and not r.x[:, 1].any()
    assert r.reasons[2] in ("breakdown", "singular", "max_iterations") and not r.converged[2]
    assert r.reasons[3:] == ("converged", "converged")
    true = np.linalg.norm(B - A @ r.x, axis=0)
    np.testing.assert_allclose(r.residual_norm, true, rtol=1e-8, atol=1e-14)
    assert true[2] >= 0.99 * abs(hopeless[0])  # what no x can remove
    assert r.matvecs[3:].max() < r.matvecs[2] == r.block_products
    assert not r.all_converged


def test_threads_and_budgets_keep_the_bits(convection):
    rng = np.random.default_rng(2)
    B = rng.standard_normal((convection.shape[0], 5))
    one = kelvarin.solve(convection, B, rtol=1e-10, threads=1)
    four = kelvarin.solve(convection, B, rtol=1e-10, threads=4)
    assert (one.threads, four.threads) == (1, 4)
    np.testing.assert_array_equal(one.x, four.x)
    short = kelvarin.solve(convection, B, rtol=1e-14, maxiter=7)
    assert short.reasons == ("max_iterations",) * 5 and np.all(short.iterations == 7)
    np.testing.assert_allclose(short.residual_norm, np.linalg.norm(B - convection @ short.x, axis=0), rtol=1e-12)


def test_single_precision_is_checked_after_rounding(convection):
    B = np.random.default_rng(3).standard_normal((convection.shape[0], 3)).astype(np.float32)
    A = convection.astype(np.float32)
    r = kelvarin.solve(A, B, rtol=1e-6)
    assert r.x.dtype == np.float32
    true = np.linalg.norm(B.astype(np.float64) - A.astype(np.float64) @ r.x.astype(np.float64), axis=0)
    np.testing.assert_allclose(r.residual_norm, true, rtol=1e-6)
    for c, reason in enumerate(r.reasons):
        assert reason == ("converged" if true[c] <= 1e-6 * np.linalg.norm(B[:, c]) else "precision")


def test_mb_start_and_solve_many(convection):
    B = np.random.default_rng(4).standard_normal((convection.shape[0], 2))
    M = kelvarin.preconditioners.jacobi(convection)
    r = kelvarin.solve_many(convection, B, "Mb", M=M, rtol=1e-9)
    for c in range(2):
        one = kelvarin.solve(convection, B[:, c], "Mb", M=M, rtol=1e-9)
        np.testing.assert_array_equal(r.x[:, c], one.x)


@pytest.mark.parametrize("call, message", [
    (lambda A, B: kelvarin.solve(A, B, method="lgmres"), "several right-hand sides take method 'gmres', 'fgmres' or 'cg'"),
    (lambda A, B: kelvarin.solve(A, B, method="gcrotmk"), "several right-hand sides take method 'gmres', 'fgmres' or 'cg'"),
    (lambda A, B: kelvarin.solve(A, B, callback=lambda p: False), "callback takes a single right-hand side"),
    (lambda A, B: kelvarin.solve(A, B, orthogonalization="cgs2"),
     "several right-hand sides take orthogonalization 'mgs' or 'cgs'"),
    (lambda A, B: kelvarin.solve(A, B, np.zeros((B.shape[0], 3))), "shapes of b (144, 2) and x0 (144, 3) are incompatible"),
    (lambda A, B: kelvarin.solve(A, np.where(B > 1, np.nan, B)), "RHS must contain only finite numbers"),
    (lambda A, B: kelvarin.solve(A, B[:, :0]), "b has no columns: give at least one right-hand side"),
    (lambda A, B: kelvarin.solve(A, B, method="nope"), "method must be 'gmres', 'lgmres', 'fgmres', 'gcrotmk', 'cg', 'minres', 'bicgstab', 'cgs', "
                                                                  "'tfqmr', 'bicg' or 'qmr', not 'nope'"),
    (lambda A, B: kelvarin.solve_many(A, B[:, 0]), "B must be of shape (n, k), not (144,)"),
])
def test_errors(convection, call, message):
    B = np.random.default_rng(5).standard_normal((convection.shape[0], 2))
    with pytest.raises(ValueError) as e:
        call(convection, B)
    assert str(e.value) == message
