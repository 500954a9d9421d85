"""The native smoothed-aggregation set-up of preconditioners.amg: every level
against a SciPy/pyamg reference built from the same aggregates (pyamg's
fit_candidates, the Jacobi step and the Galerkin product by SciPy), the
aggregates' own properties, bits that do not depend on the thread count,
the caller's aggregates, preconditioned GMRES in about pyamg's steps, the
rigid-body modes, and the errors."""

import hashlib

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.csgraph as csgraph

import kelvarin
from kelvarin import preconditioners as P

pyamg = pytest.importorskip("pyamg")


def anisotropic(m, epsilon=0.01, theta=np.pi / 6):
    stencil = pyamg.gallery.diffusion_stencil_2d(epsilon=epsilon, theta=theta)
    return pyamg.gallery.stencil_grid(stencil, (m, m), format="csr")


def with_dirichlet_rows(A, rows):
    """A with `rows` replaced by identity rows (isolated nodes of the graph)."""
    A = sp.lil_matrix(A)
    for i in rows:
        A[i, :] = 0.0
        A[:, i] = 0.0
        A[i, i] = 1.0
    return sp.csr_matrix(A)


def elasticity(m):
    return pyamg.gallery.linear_elasticity((m, m))


CASES = {
    "poisson": lambda: (pyamg.gallery.poisson((24, 24), format="csr"), {}),
    "anisotropic": lambda: (anisotropic(20), {"strength": ("symmetric", {"theta": 0.1})}),
    "dirichlet": lambda: (with_dirichlet_rows(pyamg.gallery.poisson((16, 16), format="csr"), [0, 37, 255]), {}),
    "elasticity": lambda: (elasticity(12)[0], {"B": elasticity(12)[1]}),
    "complex": lambda: (sp.csr_matrix(pyamg.gallery.poisson((18, 18), format="csr") * (1 + 0.5j)
                                      + 0.3j * sp.identity(324)), {}),
    "unsmoothed": lambda: (pyamg.gallery.poisson((20, 20), format="csr"), {"smooth": None}),
}


def levels_of(A, **options):
    M = P.amg(A, max_coarse=10, **options)
    return M, M.info["hierarchy"].levels


@pytest.mark.parametrize("name", CASES)
def test_levels_equal_the_reference_built_from_the_same_aggregates(name):
    A, options = CASES[name]()
    M, levels = levels_of(A, **options)
    assert len(levels) >= 3
    omega = 0.0 if options.get("smooth", "jacobi") is None else 4.0 / 3.0
    for fine, coarse in zip(levels[:-1], levels[1:]):
        Af = sp.csr_matrix(fine.A)
        agg = fine.aggregates
        rows = np.flatnonzero(agg >= 0)
        AggOp = sp.csr_matrix((np.ones(rows.size), (rows, agg[rows])), shape=(agg.size, agg.max() + 1))
        T, Bc = pyamg.aggregation.fit_candidates(AggOp, fine.B)
        T = sp.csr_matrix(T)
        expected_P = T - (omega / fine.spectral_radius if omega else 0.0) * (sp.diags(1.0 / Af.diagonal()) @ Af @ T)
        Pf = sp.csr_matrix(fine.P)
        scale = abs(expected_P).max()
        assert abs(Pf - expected_P).max() <= 1e-13 * scale
        expected_A = Pf.conj().T @ Af @ Pf
        assert abs(sp.csr_matrix(coarse.A) - expected_A).max() <= 1e-13 * abs(expected_A).max()
        np.testing.assert_allclose(coarse.B, Bc, rtol=1e-13, atol=1e-13 * abs(Bc).max())
        # T·B_c = B on the aggregated nodes' rows (an isolated node's rows of T are empty)
        block = fine.B.shape[0] // nodes if (nodes := agg.size) else 1
        kept = np.repeat(agg >= 0, block)
        np.testing.assert_allclose((T @ Bc)[kept], fine.B[kept], atol=1e-12 * abs(fine.B).max())
        assert not np.any(T[~kept].toarray())
        # R is Pᴴ, for the cycle as for the coarse operator
        assert abs(sp.csr_matrix(fine.R) - Pf.conj().T).max() == 0.0
    if omega and abs(A - A.conj().T).max() == 0:
        # λ̂ of a Hermitian D⁻¹A: a Ritz value, so at most the spectral radius, and close to it
        Af = sp.csr_matrix(levels[0].A)
        rho = np.abs(np.linalg.eigvals((sp.diags(1.0 / Af.diagonal()) @ Af).toarray())).max()
        assert 0.9 * rho <= levels[0].spectral_radius <= rho * (1 + 1e-12)


def test_aggregates_are_connected_cover_every_connected_node_and_leave_isolated_ones():
    A, _ = CASES["dirichlet"]()
    _, levels = levels_of(A)
    for level, reach in zip(levels[:-1], (4, 2, 2, 2)):
        Al = sp.csr_matrix(level.A)
        graph = (Al - sp.diags(Al.diagonal())).astype(bool).astype(int)
        agg = level.aggregates
        isolated = np.diff(graph.indptr) == 0
        assert np.array_equal(agg < 0, isolated)
        assert np.array_equal(np.unique(agg[agg >= 0]), np.arange(agg.max() + 1))  # ids 0, 1, … without gaps
        for a in range(agg.max() + 1):
            members = np.flatnonzero(agg == a)
            sub = graph[members][:, members]
            count, _ = csgraph.connected_components(sub, directed=False)
            assert count == 1
            # around one root: within `reach` steps of one another (MIS-2 on the first level, MIS-1 after)
            distances = csgraph.shortest_path(sub, unweighted=True)
            assert distances.max() <= reach


@pytest.mark.parametrize("name, make", [
    ("poisson", lambda: (pyamg.gallery.poisson((90, 90), format="csr"), {})),
    ("elasticity", lambda: (elasticity(24)[0], {"B": elasticity(24)[1]})),
    ("complex", lambda: (sp.csr_matrix(pyamg.gallery.poisson((60, 60), format="csr") * (1 + 0.5j)), {})),
])
def test_the_hierarchy_and_the_cycle_do_not_depend_on_the_thread_count(name, make):
    # large enough that the first level's set-up runs on up to 4 threads
    A, options = make()
    digests = set()
    b = np.random.default_rng(4).standard_normal(A.shape[0]).astype(A.dtype)
    for threads in (1, 2, 3, 4):
        M, levels = levels_of(A, threads=threads, **options)
        h = hashlib.sha256()
        for level in levels:
            Al = sp.csr_matrix(level.A)
            h.update(Al.data.tobytes() + Al.indices.astype(np.int64).tobytes())
            if hasattr(level, "aggregates"):
                Pl = sp.csr_matrix(level.P)
                h.update(level.aggregates.tobytes() + Pl.data.tobytes() + np.float64(level.spectral_radius).tobytes())
        h.update((M @ b).tobytes())
        digests.add(h.hexdigest())
    assert len(digests) == 1


def test_the_callers_aggregates_are_the_first_levels():
    A = pyamg.gallery.poisson((20, 20), format="csr")
    AggOp = pyamg.aggregation.standard_aggregation(pyamg.strength.symmetric_strength_of_connection(A))[0]
    _, levels = levels_of(A, aggregate=("predefined", {"AggOp": AggOp}))
    np.testing.assert_array_equal(levels[0].aggregates, AggOp.indices)
    assert levels[1].A.shape[0] == AggOp.shape[1]


def steps(A, M, b):
    r = kelvarin.solve(A, b, M=M, rtol=1e-8, restart=50, maxiter=200)
    assert np.linalg.norm(b - A @ r.x) <= 1.01e-8 * np.linalg.norm(b)
    return r.iterations


@pytest.mark.parametrize("name, make", [
    ("poisson", lambda: (pyamg.gallery.poisson((120, 120), format="csr"), None)),
    ("anisotropic", lambda: (anisotropic(100), None)),
    ("elasticity", lambda: elasticity(40)),
])
def test_gmres_converges_in_about_pyamgs_steps(name, make):
    A, B = make()
    b = np.random.default_rng(1).standard_normal(A.shape[0])
    if B is not None:  # the rigid-body modes of the grid's nodes, as pyamg's gallery numbers them
        m = int(round(np.sqrt(A.shape[0] // 2)))
        coordinates = np.array([(x, y) for y in range(m) for x in range(m)], dtype=float)
        B_nodes = P.rigid_body_modes(coordinates)
        assert np.linalg.matrix_rank(np.hstack([B, B_nodes])) == 3  # the gallery's modes span the same space
        B = B_nodes
    options = {} if B is None else {"B": B}
    native = steps(A, P.amg(A, **options), b)
    reference = steps(A, P.amg(A, improve_candidates=None, **options), b)  # pyamg's own set-up
    assert native <= 1.5 * reference + 2, (native, reference)


def truss(coordinates, edges):
    """The stiffness of unit springs along `edges`: its null space is the rigid motions."""
    x = np.asarray(coordinates, dtype=float)
    nodes, dim = x.shape
    K = np.zeros((dim * nodes, dim * nodes))
    for a, c in edges:
        e = (x[c] - x[a]) / np.linalg.norm(x[c] - x[a])
        k = np.outer(e, e)
        for p, q, s in ((a, a, 1), (c, c, 1), (a, c, -1), (c, a, -1)):
            K[dim * p:dim * p + dim, dim * q:dim * q + dim] += s * k
    return K


@pytest.mark.parametrize("dim, modes", [(2, 3), (3, 6)])
def test_rigid_body_modes_span_the_null_space_of_a_rigid_truss(dim, modes):
    x = np.random.default_rng(dim).standard_normal((8, dim)) + 5.0
    edges = [(a, c) for a in range(8) for c in range(a + 1, 8)]  # every pair: a rigid frame
    K = truss(x, edges)
    B = P.rigid_body_modes(x)
    assert B.shape == (dim * 8, modes)
    assert np.linalg.matrix_rank(B) == modes
    assert np.abs(K @ B).max() <= 1e-12 * np.abs(K).max() * np.abs(B).max()
    # and nothing else: the truss's null space has exactly that dimension
    assert np.sum(np.linalg.svd(K, compute_uv=False) <= 1e-10 * np.abs(K).max()) == modes


@pytest.mark.parametrize("build, error, fragment", [
    (lambda: P.amg(pyamg.gallery.poisson((20, 20), format="csr"), B=np.ones((399, 1))), ValueError,
     "B must have 400 rows"),
    (lambda: P.amg(pyamg.gallery.poisson((20, 20), format="csr"), B=np.ones((400, 1)) * 1j), ValueError,
     "complex B needs a complex A"),
    (lambda: P.amg(with_zero_diagonal(), max_coarse=10), ValueError, r"non-zero diagonal \(row 3\)"),
    (lambda: P.amg(pyamg.gallery.poisson((20, 20), format="csr"),
                   aggregate=("predefined", {"AggOp": sp.csr_matrix(np.ones((400, 2)))})), ValueError,
     "one aggregate a row"),
    (lambda: P.rigid_body_modes(np.ones((4, 4))), ValueError, r"shape \(nodes, 2\) or \(nodes, 3\)"),
    (lambda: P.rigid_body_modes([[0.0, np.nan]]), ValueError, "non-finite"),
    (lambda: P.rigid_body_modes([[0.0, 1.0]], center=[0.0, 0.0, 0.0]), ValueError, "center must be a finite point of 2"),
    (lambda: P.rigid_body_modes([[0.0, 1.0]], comm="world"), TypeError, "comm"),
])
def test_set_up_errors(build, error, fragment):
    with pytest.raises(error, match=fragment):
        build()


def with_zero_diagonal(row=3):
    A = sp.lil_matrix(pyamg.gallery.poisson((20, 20), format="csr"))
    A[row, row] = 0.0
    return sp.csr_matrix(A)
