"""kelvarin.preconditioners: every application against a reference built from
its definition (dense NumPy formulas, a plain Python ILU(k), the Chebyshev and
GMRES residual polynomials, pyamg's own cycle), in real and complex
arithmetic; the documented errors and pivot rule; and the preconditioners in
kelvarin's and SciPy's solves, left, right and flexible, with honest counts."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin
from kelvarin import preconditioners as P

pyamg = pytest.importorskip("pyamg")  # the test extra installs it: a missing pyamg is reported


def grid(k, complex_=False):
    """2-D convection–diffusion on a k×k grid (non-symmetric); with complex_
    a genuinely complex one (complex convection and a complex shift)."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    A = sp.kron(i, t) + sp.kron(t, i) + 1.5 * sp.kron(i, up)
    if complex_:
        A = A + (0.7j * sp.kron(up, i)) + 0.3j * sp.identity(k * k)
    return sp.csr_array(A)


def ilu_by_definition(A, fill):
    """ILU(fill) as the textbook writes it: row by row, each row eliminated by
    the earlier rows of U in increasing column order, levels updated as
    lev(i,j) = min(lev(i,j), lev(i,k) + lev(k,j) + 1), the elements of level
    above `fill` dropped at the end of the row. Returns the dense L and U."""
    a = np.array(A.toarray(), dtype=np.result_type(A.dtype, float))
    n = a.shape[0]
    lev = np.where((a != 0) | np.eye(n, dtype=bool), 0, np.inf)
    for i in range(n):
        for k in range(i):
            if lev[i, k] > fill:
                continue
            a[i, k] = a[i, k] / a[k, k]
            for j in range(k + 1, n):
                if lev[k, j] <= fill:
                    a[i, j] -= a[i, k] * a[k, j]
                    lev[i, j] = min(lev[i, j], lev[i, k] + lev[k, j] + 1)
        a[i, lev[i] > fill] = 0
    return np.tril(a, -1) + np.eye(n), np.triu(a)


def chebyshev_reference(A_dense, v, degree, low, high):
    """p(A)·v, deg p = d, with 1 − z·p(z) = T_{d+1}((θ − z)/δ)/T_{d+1}(θ/δ), from A's eigenvectors."""
    lam, Q = np.linalg.eigh(A_dense)
    theta, delta = (high + low) / 2, (high - low) / 2
    T = np.polynomial.chebyshev.Chebyshev.basis(degree + 1)
    p = (1 - T((theta - lam) / delta) / T(theta / delta)) / lam
    return Q @ (p * (Q.conj().T @ v))


REAL, COMPLEX = grid(8), grid(8, complex_=True)


def hermitian(complex_):
    """A symmetric (Hermitian) positive definite matrix with spectrum in [0.5, 10]."""
    rng = np.random.default_rng(3)
    X = rng.standard_normal((40, 40)) + (1j * rng.standard_normal((40, 40)) if complex_ else 0)
    Q, _ = np.linalg.qr(X)
    return (Q * np.linspace(0.5, 10.0, 40)) @ Q.conj().T


def dense_reference(kind, A):
    """The matrix M whose inverse the preconditioner `kind` applies."""
    a = A.toarray()
    D, L, U = np.diag(np.diag(a)), np.tril(a, -1), np.triu(a, 1)
    if kind == "jacobi":
        return D
    if kind == "block_jacobi":
        M = np.zeros_like(a)
        for s in range(0, a.shape[0], 5):
            M[s:s + 5, s:s + 5] = a[s:s + 5, s:s + 5]
        return M
    if kind == "ssor":
        w = 1.3
        return (D + w * L) @ np.linalg.inv(D) @ (D + w * U) / (w * (2 - w))
    if kind == "sor":
        return D / 0.7 + L
    if kind == "ilut-exact":
        return a
    if kind.startswith("ilu"):
        Lf, Uf = ilu_by_definition(A, int(kind[3:]))
        return Lf @ Uf
    raise AssertionError(kind)


BUILD = {
    "jacobi": lambda A: P.jacobi(A),
    "block_jacobi": lambda A: P.block_jacobi(A, 5),
    "ssor": lambda A: P.sor(A, omega=1.3),
    "sor": lambda A: P.sor(A, omega=0.7, symmetric=False),
    "ilu0": lambda A: P.ilu(A),
    "ilu1": lambda A: P.ilu(A, fill=1),
    "ilu3": lambda A: P.ilu(A, fill=3),
    "ilut-exact": lambda A: P.ilut(A, drop_tol=0.0, fill_factor=1000),
}


@pytest.mark.parametrize("A", [REAL, COMPLEX], ids=["real", "complex"])
@pytest.mark.parametrize("kind", list(BUILD))
def test_application_equals_the_definition(kind, A):
    M = BUILD[kind](A)
    rng = np.random.default_rng(1)
    for v in (rng.standard_normal(A.shape[0]), rng.standard_normal(A.shape[0]) * (1 - 2j)):
        expected = np.linalg.solve(dense_reference(kind, A), v)
        np.testing.assert_allclose(M @ v, expected, rtol=1e-11, atol=1e-12 * np.abs(expected).max())
    assert M.dtype == A.dtype and M.shape == A.shape


def test_ilu0_factors_entry_by_entry():
    # the factors themselves, on A's pattern, against the textbook ILU(0)
    for A in (REAL, COMPLEX):
        Lf, Uf = ilu_by_definition(A, 0)
        (ld, li, lp), (ud, ui, up), inverse = P.ilu(A)._native.factors()
        n = A.shape[0]
        L = sp.csr_array((ld, li, lp), shape=(n, n)).toarray() + np.eye(n)
        U = sp.csr_array((ud, ui, up), shape=(n, n)).toarray() + np.diag(1 / inverse)
        np.testing.assert_allclose(L, Lf, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(U, Uf, rtol=1e-13, atol=1e-14)
        # ILU(0) keeps A's pattern, diagonal included
        assert set(zip(*np.nonzero(L + U))) <= set(zip(*np.nonzero(A.toarray() + np.eye(n))))


def test_ilut_drops_by_value_and_budget():
    A = grid(12)
    exact = P.ilut(A, drop_tol=0.0, fill_factor=1000)
    dropped = P.ilut(A, drop_tol=1e-2, fill_factor=2)
    assert dropped.info["nnz"] < exact.info["nnz"]
    # no row of L + U beyond its budget: ⌈fill_factor·nnz(A)/(2n)⌉ per part, plus the pivot
    (ld, li, lp), (ud, ui, up), _ = dropped._native.factors()
    budget = np.ceil(2 * A.nnz / (2 * A.shape[0]))
    assert np.all(np.diff(lp) <= budget) and np.all(np.diff(up) <= budget)
    b = np.ones(A.shape[0])
    r = kelvarin.solve(A, b, M=dropped, rtol=1e-10)
    assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)
    assert r.iterations < kelvarin.solve(A, b, rtol=1e-10).iterations


def q2_velocity(e, perturb=0.2, seed=0):
    """The velocity block of a Q2 Stokes discretisation, ∫ 2ε(u):ε(v), on e×e
    quadrilaterals of the unit square whose vertices are moved at random
    (straight sides), u = 0 on the boundary, the two components interleaved:
    SPD, with rows of 18, 30 and 50 elements (centre, edge and vertex nodes)."""
    rng = np.random.default_rng(seed)
    k = 2 * e + 1
    x, y = np.meshgrid(np.linspace(0, 1, k), np.linspace(0, 1, k), indexing="ij")
    vertex = np.outer(np.arange(k) % 2 == 0, np.arange(k) % 2 == 0)
    inner = (x > 0) & (x < 1) & (y > 0) & (y < 1)
    x = x + inner * vertex * perturb / e * rng.uniform(-1, 1, x.shape)
    y = y + inner * vertex * perturb / e * rng.uniform(-1, 1, y.shape)
    node = np.arange(k * k).reshape(k, k)
    g, w = np.polynomial.legendre.leggauss(3)
    quadratic = lambda s: (np.array([s * (s - 1) / 2, 1 - s * s, s * (s + 1) / 2]), np.array([s - 0.5, -2 * s, s + 0.5]))
    D = np.diag([2.0, 2.0, 1.0])
    rows, cols, vals = [], [], []
    for I in range(e):
        for J in range(e):
            corners = (np.array([2 * I, 2 * I + 2, 2 * I, 2 * I + 2]), np.array([2 * J, 2 * J, 2 * J + 2, 2 * J + 2]))
            cx, cy = x[corners], y[corners]
            K = np.zeros((18, 18))
            for a, wa in zip(g, w):
                for b, wb in zip(g, w):
                    (Na, Da), (Nb, Db) = quadratic(a), quadratic(b)
                    ga = np.array([-(1 - b), 1 - b, -(1 + b), 1 + b]) / 4
                    gb = np.array([-(1 - a), -(1 + a), 1 - a, 1 + a]) / 4
                    Jm = np.array([[ga @ cx, gb @ cx], [ga @ cy, gb @ cy]])
                    grad = np.linalg.solve(Jm.T, np.vstack([np.outer(Da, Nb).ravel(), np.outer(Na, Db).ravel()]))
                    B = np.zeros((3, 18))
                    B[0, 0::2], B[1, 1::2], B[2, 0::2], B[2, 1::2] = grad[0], grad[1], grad[1], grad[0]
                    K += wa * wb * np.linalg.det(Jm) * B.T @ D @ B
            dofs = np.stack([2 * node[2 * I:2 * I + 3, 2 * J:2 * J + 3].ravel()] * 2, axis=1) + [0, 1]
            rows.append(np.repeat(dofs.ravel(), 18)), cols.append(np.tile(dofs.ravel(), 18)), vals.append(K.ravel())
    A = sp.csr_array((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(2 * k * k,) * 2)
    free = np.flatnonzero(np.repeat(inner.ravel(), 2))
    A = sp.csr_array(A[free][:, free])
    A.sum_duplicates()
    return A


def ilut_by_definition(A, drop_tol, fill_factor, tiny=1e-8, measure="pivot"):
    """Saad's dual-threshold ILUT(τ, p) by rows in the IKJ order, without
    pivoting: w = a_i; for k < i in increasing order, w_k ← w_k/u_kk, dropped
    when its measure is below τ·‖a_i‖₂, else w ← w − w_k·u_k; then each of the
    L and U parts keeps its p = ⌈fill_factor·nnz(A)/(2n)⌉ largest by measure
    that are not below τ·‖a_i‖₂ (ties to the lower column), and the pivot
    w_i always (the pivot rule of ilu for a tiny one). The measure of an
    element of U is |w_j|; of a multiplier |w_k·u_kk| ("pivot", the entry
    before its division) or, as Saad writes it, |w_k| ("plain")."""
    a = A.toarray()
    n = a.shape[0]
    L, U = np.eye(n, dtype=a.dtype), np.zeros_like(a)
    p = int(np.ceil(fill_factor * A.nnz / (2 * n)))
    for i in range(n):
        w = a[i].copy()
        tau = drop_tol * np.linalg.norm(a[i])
        for k in range(i):
            if w[k] == 0:
                continue
            size = abs(w[k]) if measure == "pivot" else abs(w[k] / U[k, k])
            if size < tau:
                w[k] = 0
                continue
            w[k] = w[k] / U[k, k]
            w[k + 1:] -= w[k] * U[k, k + 1:]
        sizes = np.abs(w) * np.where(np.arange(n) < i, np.abs(np.diag(U)) if measure == "pivot" else 1.0, 1.0)
        for part, keep in ((range(i), L), (range(i + 1, n), U)):
            chosen = sorted((j for j in part if w[j] != 0 and sizes[j] >= tau), key=lambda j: (-sizes[j], j))[:p]
            keep[i, chosen] = w[chosen]
        r = np.abs(a[i]).max() if np.any(a[i]) else 1.0
        U[i, i] = w[i] if abs(w[i]) >= tiny * r else (tiny * r * w[i] / abs(w[i]) if w[i] != 0 else tiny * r)
    return L, U


def laplacian(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    return sp.csr_array(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k)))


ILUT_MATRICES = {
    "spd Q2 velocity": q2_velocity(3),
    "nonsymmetric": grid(8),
    "complex": grid(7, complex_=True),
    "indefinite": sp.csr_array(laplacian(8) - 1.7 * sp.identity(64)),
}


@pytest.mark.parametrize("drop_tol, fill_factor", [(0.0, 2.0), (1e-2, 1.0), (1e-2, 3.0), (0.3, 5.0), (1e-4, 1e3)])
@pytest.mark.parametrize("name", ILUT_MATRICES)
def test_ilut_factors_equal_the_definition(name, drop_tol, fill_factor):
    A = ILUT_MATRICES[name]
    Lf, Uf = ilut_by_definition(A, drop_tol, fill_factor)
    M = P.ilut(A, drop_tol=drop_tol, fill_factor=fill_factor)
    (ld, li, lp), (ud, ui, up), inverse = M._native.factors()
    n = A.shape[0]
    L = sp.csr_array((ld, li, lp), shape=(n, n)).toarray() + np.eye(n)
    U = sp.csr_array((ud, ui, up), shape=(n, n)).toarray() + np.diag(1 / inverse)
    np.testing.assert_allclose(L, Lf, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(U, Uf, rtol=1e-12, atol=1e-13 * np.abs(Uf).max())
    np.testing.assert_array_equal(L != 0, Lf != 0)
    np.testing.assert_array_equal(U != 0, Uf != 0)


def quality(M_solve, A, seed=1):
    """‖v − M⁻¹Av‖/‖v‖ for a random v: 0 for the exact inverse."""
    v = np.random.default_rng(seed).standard_normal(A.shape[0])
    return np.linalg.norm(v - M_solve(A @ v)) / np.linalg.norm(v)


@pytest.mark.parametrize("drop_tol, fill_factor, bound", [(1e-2, 2.0, 0.1), (1e-3, 3.0, 0.03)])
def test_ilut_of_an_spd_finite_element_matrix_is_good_at_every_scale(drop_tol, fill_factor, bound):
    # a multiplier measured by |l_ik| alone against τ·‖a_i‖₂ keeps all of L of
    # a matrix scaled down and drops all of it scaled up; a budget by the
    # row's own length starves the short rows of the Q2 centre nodes
    A = q2_velocity(8)
    qualities = [quality(P.ilut(c * A, drop_tol=drop_tol, fill_factor=fill_factor).matvec, c * A)
                 for c in (1e-3, 1.0, 1e3)]
    np.testing.assert_allclose(qualities, qualities[1], rtol=1e-8)
    assert qualities[1] < bound
    # Saad's plain measure, from the same reference, is not scale-free
    plain = [quality(lambda u, L=L, U=U: np.linalg.solve(U, np.linalg.solve(L, u)), c * A)
             for c in (1.0, 1e3) for L, U in [ilut_by_definition(c * A, drop_tol, fill_factor, measure="plain")]]
    assert plain[1] > 2 * qualities[1]


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_chebyshev_is_the_chebyshev_polynomial(complex_):
    a = hermitian(complex_)
    v = np.random.default_rng(2).standard_normal(40) + 0j
    for form in (a, sp.csr_array(a), lambda x: a @ x):
        M = P.chebyshev(form, degree=6, bounds=(0.5, 10.0), n=40, dtype=a.dtype)
        np.testing.assert_allclose(M @ v, chebyshev_reference(a, v, 6, 0.5, 10.0), rtol=1e-10, atol=1e-12)
    # estimated bounds: inside-out Ritz values, the upper one inflated past λmax
    low, high = P.chebyshev(a, degree=6).info["bounds"]
    assert 0.5 <= low < 10.0 < high < 12.0


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_gmres_polynomial_is_its_residual_polynomial(complex_):
    rng = np.random.default_rng(4)
    a = np.diag(np.linspace(1.0, 5.0, 30)) + 0.3 * np.triu(rng.standard_normal((30, 30)), 1)
    a = a + 0.5j * np.eye(30) if complex_ else a
    M = P.gmres_polynomial(a, degree=7)
    roots = np.array(M.info["roots"])
    assert roots.size == 7
    lam, V = np.linalg.eig(a)
    p = (1 - np.prod(1 - lam[:, None] / roots[None, :], axis=1)) / lam
    v = rng.standard_normal(30)
    np.testing.assert_allclose(M @ v, V @ (p * np.linalg.solve(V, v)), rtol=1e-9, atol=1e-11)


def test_polynomials_of_a_callable_call_back_with_the_lock():
    a = hermitian(False)
    calls = []

    def A(v):
        calls.append(1)
        return a @ v

    for M, products in ((P.chebyshev(A, degree=5, bounds=(0.5, 10.0), n=40), 5),
                        (P.gmres_polynomial(A, degree=5, n=40), 4)):
        assert not M.releases_lock
        calls.clear()
        M @ np.ones(40)
        assert len(calls) == products
        r = kelvarin.solve(a, np.ones(40), M=M, rtol=1e-10)
        assert r.converged and np.linalg.norm(np.ones(40) - a @ r.x) <= 1e-10 * np.sqrt(40)


AMG_CASES = [(method, cycle, smoother) for method in ("sa", "rs") for cycle in "VWF"
             for smoother in (None, ("jacobi", {"omega": 0.8}), ("chebyshev", {"degree": 3}),
                              ("gauss_seidel", {"sweep": "forward", "iterations": 2}))]


@pytest.mark.parametrize("method, cycle, smoother", AMG_CASES)
def test_amg_cycle_equals_pyamgs_own(method, cycle, smoother):
    A = pyamg.gallery.poisson((30, 30), format="csr")
    options = {} if smoother is None else {"presmoother": smoother, "postsmoother": smoother}
    M = P.amg(A, method, cycle, max_coarse=20, **options)
    assert M.info["levels"] >= 3  # a W or F cycle differs from V only then
    ml = pyamg.multilevel.MultilevelSolver(M.info["hierarchy"].levels, coarse_solver="lu")
    b = np.random.default_rng(5).standard_normal(A.shape[0])
    expected = ml.solve(b, x0=np.zeros_like(b), maxiter=1, cycle=cycle, tol=1e-300)
    np.testing.assert_allclose(M @ b, expected, rtol=1e-12, atol=1e-13 * np.abs(expected).max())


def test_amg_of_block_elasticity_and_of_a_complex_matrix():
    A, B = pyamg.gallery.linear_elasticity((20, 20))  # BSR: block Gauss–Seidel on 2x2 and 3x3 blocks
    shifted = sp.csr_matrix(pyamg.gallery.poisson((20, 20), format="csr") + 0.2j * sp.identity(400, format="csr"))
    for matrix, options in ((A, {"B": B}), (shifted, {})):
        M = P.amg(matrix, max_coarse=10, **options)
        ml = pyamg.multilevel.MultilevelSolver(M.info["hierarchy"].levels, coarse_solver="lu")
        b = np.random.default_rng(6).standard_normal(matrix.shape[0]).astype(matrix.dtype)
        expected = ml.solve(b, x0=np.zeros_like(b), maxiter=1, tol=1e-300)
        np.testing.assert_allclose(M @ b, expected, rtol=1e-12, atol=1e-13 * np.abs(expected).max())
        assert M.dtype == matrix.dtype


# --- errors and the pivot rule ---------------------------------------------------------------


def with_zero_diagonal(row=3):
    A = REAL.tolil()
    A[row, row] = 0.0
    return sp.csr_array(A)


@pytest.mark.parametrize("build, error, fragment", [
    (lambda: P.jacobi(with_zero_diagonal()), ValueError, "row 3 is zero"),
    (lambda: P.sor(with_zero_diagonal()), ValueError, "row 3 is zero"),
    (lambda: P.sor(REAL, omega=2.0), ValueError, "omega"),
    (lambda: P.block_jacobi(sp.block_diag([sp.csr_array(np.eye(4)), np.ones((4, 4))]), 4), ValueError,
     "rows 4 to 7 is singular"),
    (lambda: P.block_jacobi(REAL, 0), ValueError, "block_size"),
    (lambda: P.ilu(np.ones((3, 4))), ValueError, "square"),
    (lambda: P.ilu(sp.csr_array(np.array([[1.0, np.nan], [0.0, 1.0]]))), ValueError, "non-finite"),
    (lambda: P.ilu(REAL, fill=-1), ValueError, "fill"),
    (lambda: P.chebyshev(sp.diags([-1.0, 2.0, 3.0]), degree=3), ValueError, "gmres_polynomial"),
    (lambda: P.chebyshev(REAL, degree=3, bounds=(0.0, 1.0)), ValueError, "0 < lower < upper"),
    (lambda: P.chebyshev(lambda v: v, degree=3), ValueError, "give n"),
    (lambda: P.gmres_polynomial(sp.csr_array((5, 5)), degree=3), ValueError, "harmonic Ritz"),
    (lambda: P.amg(REAL, cycle="AMLI"), ValueError, "fixed linear operator"),
    (lambda: P.amg(REAL, method="ml"), ValueError, "'sa' or 'rs'"),
    (lambda: P.amg(pyamg.gallery.poisson((10, 10)) * (1 + 1j), method="rs"), ValueError, "real matrices only"),
    (lambda: P.amg(REAL, presmoother="sor", postsmoother="sor"), ValueError, "not run natively"),
    (lambda: P.amg(pyamg.gallery.poisson((10, 10)), presmoother="cg"), ValueError, "not run natively"),
    (lambda: P.amg(with_zero_diagonal(), presmoother="jacobi", postsmoother="jacobi",
                   smooth=None, max_coarse=10), ValueError, "non-zero diagonal"),
    (lambda: P.amg(sp.csr_matrix(np.ones((2, 2)))), ValueError, "coarsest operator is singular"),
])
def test_set_up_errors(build, error, fragment):
    with pytest.raises(error, match=fragment):
        build()


def test_amg_of_one_level_is_its_dense_lu():
    A = pyamg.gallery.poisson((3, 3), format="csr")
    M = P.amg(A)
    assert M.info["levels"] == 1
    np.testing.assert_allclose(M @ np.ones(9), np.linalg.solve(A.toarray(), np.ones(9)), rtol=1e-14)


def test_amg_of_a_matrix_with_64_bit_indices_is_that_of_32_bit_ones():
    # older pyamg has 32-bit kernels only; SciPy makes 64-bit indices for large or assembled matrices
    A = pyamg.gallery.poisson((12, 12), format="csr")
    wide = A.copy()  # set directly: SciPy's constructors would narrow them again
    wide.indices, wide.indptr = A.indices.astype(np.int64), A.indptr.astype(np.int64)
    v = np.random.default_rng(3).standard_normal(144)
    np.testing.assert_array_equal(P.amg(wide, seed=1) @ v, P.amg(A, seed=1) @ v)


def test_amg_without_pyamg_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyamg", None)
    # from an index and from a clone: the README installs from a clone
    with pytest.raises(ImportError, match=r'pip install "kelvarin\[amg\]" \(from an index\) or '
                                          r'pip install "\.\[amg\]" \(in a clone of kelvarin\)'):
        P.amg(REAL)


@pytest.mark.parametrize("A", [with_zero_diagonal(0), sp.csr_array(np.array([[0.0, 1.0], [1.0, 0.0]])),
                               sp.csr_array(np.array([[1e-30, 1.0], [1.0, 1.0]]))],
                         ids=["zero-diagonal", "permutation", "tiny-pivot"])
def test_ilu_pivot_rule_never_divides_by_zero(A):
    M = P.ilu(A)
    assert M.info["replaced_pivots"] >= 1
    b = np.ones(A.shape[0])
    z = M @ b
    assert np.all(np.isfinite(z))
    # an honest solve: convergence only with the residual to show for it
    r = kelvarin.solve(A, b, M=M, rtol=1e-8, maxiter=500)
    if r.converged:
        assert np.linalg.norm(b - A @ r.x) <= 1e-8 * np.linalg.norm(b)
    assert np.isfinite(r.residual)


def test_the_pivot_rule_is_the_documented_one():
    # u_11 = 1 − 1·1 = 0 exactly: replaced by tiny·max|a_1j| = 1e-3·2
    A = sp.csr_array(np.array([[1.0, 1.0], [2.0, 2.0]]))
    M = P.ilu(A, tiny=1e-3)
    *_, inverse = M._native.factors()
    assert M.info["replaced_pivots"] == 1 and inverse[1] == 1 / (1e-3 * 2.0)



def same_pattern(A, seed):
    """A matrix with A's pattern and other values (a Jacobian at the next step)."""
    B = sp.csr_array(A, copy=True)
    B.data = B.data * np.random.default_rng(seed).uniform(0.5, 1.5, B.nnz)
    return B


def factor_bits(M):
    (ld, li, lp), (ud, ui, up), inverse = M._native.factors()
    return [a.tobytes() for a in (ld, li, lp, ud, ui, up, inverse)] + [M.info["replaced_pivots"], M.info["nnz"]]


def wide_levels(n=20000, seed=5):
    """4I plus n random elements: few levels of many rows, so that the
    triangular solves are scheduled on a team."""
    rng = np.random.default_rng(seed)
    i, j = rng.integers(0, n, n), rng.integers(0, n, n)
    return sp.csr_array(sp.coo_array((rng.uniform(-1, 1, n), (i, j)), shape=(n, n)) + 4 * sp.identity(n))


WIDE = wide_levels()


@pytest.mark.parametrize("fill, threads", [(0, 1), (1, 1), (3, 1), (0, 2), (2, 2)])
@pytest.mark.parametrize("A", [grid(10), grid(10, complex_=True), with_zero_diagonal(4), WIDE],
                         ids=["real", "complex", "zero-diagonal", "wide-levels"])
def test_ilu_reuse_refactors_bit_for_bit(A, fill, threads):
    # a refactorization with the kept symbolic phase is a fresh ILU(k), bit
    # for bit, and leaves the preconditioner it reuses as it was
    old = P.ilu(A, fill, threads=threads)
    before = factor_bits(old)
    B = same_pattern(A, 1)
    again = P.ilu(B, fill, threads=threads, reuse=old)
    fresh = P.ilu(B, fill, threads=threads)
    assert factor_bits(again) == factor_bits(fresh)
    assert again.info == fresh.info
    v = np.linspace(1.0, 2.0, A.shape[0]).astype(A.dtype)
    assert (again @ v).tobytes() == (fresh @ v).tobytes()
    assert factor_bits(old) == before
    # and again from the refactorized one
    C = same_pattern(A, 2)
    assert factor_bits(P.ilu(C, fill, threads=threads, reuse=again)) == factor_bits(P.ilu(C, fill, threads=threads))


def test_wide_levels_are_scheduled():
    # the case above in which the level schedule (kept with the pattern) runs on a team
    assert P.ilu(WIDE, 0, threads=2).info["schedule_threads"] == 2


def moved_column(A):
    """A with one element moved to another column of its row: the same
    number of elements in every row, another pattern."""
    B = sp.csr_array(A, copy=True)
    row = B.indptr[5]
    B.indices[row] = next(j for j in range(B.shape[1]) if j not in set(B.indices[row:B.indptr[6]]))
    B.has_sorted_indices = False
    B.sort_indices()
    return B


@pytest.mark.parametrize("fill", [0, 2])
@pytest.mark.parametrize("change", [
    moved_column,
    lambda A: sp.csr_array(A + sp.csr_array(([1.0], ([0], [A.shape[0] - 1])), shape=A.shape)),  # one more
    lambda A: sp.csr_array(A[1:, 1:]),
    lambda A: sp.csr_array(A, dtype=np.complex128) * (1 + 1j),  # complex values
], ids=["moved-column", "added-element", "other-size", "complex"])
def test_ilu_reuse_of_another_pattern_is_a_fresh_factorization(change, fill):
    A = grid(10)
    B = change(A)
    old = P.ilu(A, fill)
    assert factor_bits(P.ilu(B, fill, reuse=old)) == factor_bits(P.ilu(B, fill))


def test_ilu_reuse_of_other_settings_is_a_fresh_factorization():
    A, B = grid(10), same_pattern(grid(10), 1)
    for old, fill, threads in [(P.ilu(A, 1), 0, None), (P.ilu(A, 0), 1, None), (P.ilu(WIDE, 0, threads=1), 0, 2)]:
        C = B if old.shape == B.shape else same_pattern(WIDE, 1)
        assert factor_bits(P.ilu(C, fill, threads=threads, reuse=old)) == factor_bits(P.ilu(C, fill, threads=threads))


@pytest.mark.parametrize("reuse", [lambda A: P.ilut(A), lambda A: P.jacobi(A), lambda A: "ilu"],
                         ids=["ilut", "jacobi", "string"])
def test_ilu_reuse_must_be_an_ilu(reuse):
    with pytest.raises(TypeError, match="reuse must be a preconditioner made by ilu"):
        P.ilu(REAL, reuse=reuse(REAL))


# --- in solves -------------------------------------------------------------------------------

SOLVE_CASES = {
    "jacobi": lambda A: P.jacobi(A),
    "block_jacobi": lambda A: P.block_jacobi(A, 8),
    "ssor": lambda A: P.sor(A),
    "ilu0": lambda A: P.ilu(A),
    "ilut": lambda A: P.ilut(A, 1e-3, 4),
    "chebyshev": lambda A: P.chebyshev(A, 4, bounds=(0.1, 9.0)),
    "gmres_polynomial": lambda A: P.gmres_polynomial(A, 5),
    "amg": lambda A: P.amg(A, max_coarse=20),
}


@pytest.mark.parametrize("side", ["left", "right", "flexible"])
@pytest.mark.parametrize("kind", list(SOLVE_CASES))
def test_native_application_equals_the_callable_path(kind, side):
    # The same native code called through Python: the same bits, steps and counts.
    A = grid(16) if kind != "amg" else sp.csr_array(pyamg.gallery.poisson((16, 16)))
    M = SOLVE_CASES[kind](A)
    b = np.random.default_rng(7).standard_normal(A.shape[0])
    method = "fgmres" if side == "flexible" else "gmres"
    native = kelvarin.solve(A, b, M=M, side=side, method=method, rtol=1e-10, restart=15)
    through_python = kelvarin.solve(A, b, M=lambda v: M @ v, side=side, method=method, rtol=1e-10,
                                    restart=15)
    assert native.converged and np.linalg.norm(b - A @ native.x) <= 1e-10 * np.linalg.norm(b)
    np.testing.assert_array_equal(native.x, through_python.x)
    assert (native.iterations, native.matvecs, native.psolves) == \
        (through_python.iterations, through_python.matvecs, through_python.psolves)
    assert native.setup_time == M.setup_time > 0 and through_python.setup_time == 0.0


def test_complex_system_with_a_real_preconditioner_and_lgmres():
    A = COMPLEX
    b = np.linspace(1, 2, A.shape[0]) * (1 - 1j)
    for M in (P.ilu(REAL), P.ilu(COMPLEX), P.sor(COMPLEX)):
        for solver in (kelvarin.gmres, kelvarin.lgmres):
            x, info = solver(A, b, M=M, rtol=1e-10)
            assert info == 0 and np.linalg.norm(b - A @ x) <= 1e-10 * np.linalg.norm(b)
    # a complex preconditioner turns a real system complex rather than dropping its imaginary part
    r = kelvarin.solve(REAL, np.ones(REAL.shape[0]), M=P.ilu(COMPLEX), rtol=1e-10)
    assert r.x.dtype == np.complex128 and r.converged


def test_scipy_solvers_take_them():
    A = grid(16)
    b = np.ones(A.shape[0])
    for M in (P.ilu(A), P.amg(A), P.sor(A)):
        x, info = spla.gmres(A, b, M=M, rtol=1e-10, restart=30)
        assert info == 0 and np.linalg.norm(b - A @ x) <= 1e-9 * np.linalg.norm(b)
        # 2-D (n, 1) vectors as SciPy passes them
        assert (M @ b[:, None]).shape == (A.shape[0], 1)


def test_newton_krylov_inner_M():
    A = grid(12)
    b = np.ones(A.shape[0])

    def F(x):
        return A @ x + 0.1 * x**3 - b

    plain = kelvarin.root_krylov(F, np.zeros(A.shape[0]), f_tol=1e-10)
    pre = kelvarin.root_krylov(F, np.zeros(A.shape[0]), f_tol=1e-10, inner_M=P.ilu(A))
    assert pre.converged and np.abs(F(pre.x)).max() <= 1e-10
    assert sum(pre.inner_iterations) < sum(plain.inner_iterations)


@pytest.mark.parametrize("method, side", [("gmres", "left"), ("gmres", "right"), ("gmres", "flexible"),
                                          ("lgmres", "left"), ("lgmres", "flexible")])
def test_a_native_preconditioner_keeps_the_solve_native(method, side):
    from kelvarin import _core
    from kelvarin._system import make_system

    A = grid(10)
    b = np.ones(A.shape[0])
    for M, native in ((P.ilu(A), True), (P.amg(A), True), (P.chebyshev(A.dot, 3, (0.1, 9.0), n=100), False)):
        system = make_system(A, M, None, b, "solve")
        out = _core.solve(method, system.A.native, system.M.native, system.b, system.x0, side=side,
                          atol=1e-8 * np.linalg.norm(b), max_steps=500, max_cycles=500)
        assert out["lock_released"] == native and out["exit"] == "converged"
        assert out["psolves"] >= out["iterations"] > 0  # one per step at least (exact counts: above)


def test_it_owns_its_matrix():
    A = grid(10)
    M = P.ilu(A)
    v = np.ones(A.shape[0])
    before = M @ v
    A.data[:] = 1.0  # the caller's arrays change; the preconditioner does not
    np.testing.assert_array_equal(M @ v, before)


def test_concurrent_applications_and_the_lock():
    A = sp.csr_array(pyamg.gallery.poisson((60, 60)))
    M = P.amg(A)
    b = np.random.default_rng(8).standard_normal(A.shape[0])
    expected = M @ b
    results = [None] * 4
    barrier = threading.Barrier(4)

    def work(i):
        barrier.wait()
        results[i] = [M @ b for _ in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for r in results:
        for y in r:
            np.testing.assert_array_equal(y, expected)

    # a native preconditioned solve leaves this thread running
    state = {"done": False, "count": 0}

    def solve():
        state["result"] = kelvarin.solve(A, b, M=P.ilu(A), rtol=0.0, maxiter=600, restart=30, threads=1)
        state["done"] = True

    worker = threading.Thread(target=solve)
    worker.start()
    while not state["done"]:
        state["count"] += 1
    worker.join()
    assert state["result"].iterations == 600 and state["count"] > 10_000


# --- the same bits for every team -------------------------------------------------------------

BITWISE = """
    import hashlib, json, os
    import numpy as np, scipy.sparse as sp, pyamg
    import kelvarin
    from kelvarin import preconditioners as P
    k = 72
    A = pyamg.gallery.poisson((k, k), format="csr")
    # red-black order: two wide levels, so the sweeps really run on every thread
    red = np.flatnonzero((np.add.outer(np.arange(k), np.arange(k)) % 2 == 0).ravel())
    black = np.setdiff1d(np.arange(k * k), red)
    p = np.concatenate([red, black])
    RB = sp.csr_array(sp.diags(np.linspace(1, 2, k * k)) @ A[p][:, p])  # rows scaled: not symmetric
    b = np.random.default_rng(1).standard_normal(k * k)
    build = {
        "jacobi": lambda t: P.jacobi(RB, threads=t),
        "block_jacobi": lambda t: P.block_jacobi(RB, 6, threads=t),
        "ssor": lambda t: P.sor(RB, 1.2, threads=t),
        "ilu0": lambda t: P.ilu(RB, threads=t),
        "ilu1": lambda t: P.ilu(RB, 1, threads=t),
        "chebyshev": lambda t: P.chebyshev(RB, 5, threads=t),
        "gmres_polynomial": lambda t: P.gmres_polynomial(RB, 5, threads=t),
        "amg": lambda t: P.amg(A, threads=t),
        "amg-rb": lambda t: P.amg(RB, "rs", "W", threads=t),
    }
    # the teams the affinity mask permits (threads= is capped there), several threads among them
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    teams = sorted({min(t, processors) for t in (1, 2, 4)})
    out = {}
    for name, make in build.items():
        for t in teams:
            M = make(t)
            r = kelvarin.solve(RB, b, M=M, rtol=1e-10, threads=t, side="right")
            out.setdefault(name, []).append([hashlib.sha256((M @ (b * (1 + 2j))).tobytes()).hexdigest(),
                                             hashlib.sha256(r.x.tobytes()).hexdigest(), r.iterations,
                                             M.info.get("schedule_threads")])
    print(json.dumps({"teams": teams, "runs": out}))
"""


def test_bitwise_identical_for_every_team():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(BITWISE)], capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="4", OMP_WAIT_POLICY="passive"), timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    teams = report["teams"]
    assert len(teams) > 1 or len(os.sched_getaffinity(0)) == 1, teams
    for name, runs in report["runs"].items():
        assert all(run[:3] == runs[0][:3] for run in runs), (name, runs)
        if name in ("ssor", "ilu0"):  # the level-scheduled sweeps did run on the team
            assert [run[3] for run in runs] == teams, (name, runs)


def test_the_documented_examples_run():
    import doctest

    import importlib

    tried = 0
    for name in ("_base", "_splittings", "_ilu", "_polynomials", "_multigrid"):
        module = importlib.import_module(f"kelvarin.preconditioners.{name}")
        failures, count = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
        assert failures == 0, name
        tried += count
    assert tried >= 20


def test_polynomials_of_every_form_of_A():
    # a LinearOperator of an unsorted CSR matrix, a dense float32 array, another preconditioner
    A = grid(6)
    unsorted = sp.csr_array((A.data[::-1].copy(), A.indices[::-1].copy(), A.indptr), shape=A.shape)
    for i in range(A.shape[0]):
        lo, hi = A.indptr[i], A.indptr[i + 1]
        unsorted.data[lo:hi] = A.data[lo:hi][::-1]
        unsorted.indices[lo:hi] = A.indices[lo:hi][::-1]
    v = np.linspace(1.0, 2.0, A.shape[0])
    reference = P.gmres_polynomial(A, 4) @ v
    for form in (spla.aslinearoperator(unsorted), A.toarray().astype(np.float32)):
        M = P.gmres_polynomial(form, 4)
        assert M.releases_lock
        np.testing.assert_allclose(M @ v, reference, rtol=1e-5)
    nested = P.chebyshev(P.jacobi(A), 3)  # a polynomial of M⁻¹ itself, through Python
    assert not nested.releases_lock and np.all(np.isfinite(nested @ v))
    with pytest.raises(ValueError, match="square"):
        P.chebyshev(np.ones((3, 4)), 3)


def test_a_polynomial_of_a_callable_applied_by_threads_at_once():
    a = hermitian(False)
    M = P.gmres_polynomial(lambda v: a @ v, 6, n=40)
    v = np.cos(np.arange(40))
    expected = M @ v
    results = []

    def work():
        results.append([M @ v for _ in range(50)])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(results) == 4 and all(np.array_equal(y, expected) for r in results for y in r)
