"""Sparse Jacobians by column colouring: the colourings of stencils and other
patterns, the Jacobians of named problems against their analytic ones, the
count of F evaluations, and the errors of F that the complex step cannot
differentiate."""

import doctest
import sys
import warnings

import numpy as np
import pytest

sp = pytest.importorskip("scipy.sparse")

import kelvarin  # noqa: E402
from kelvarin.jacobian import _coloring, _sparse, _sparsity  # noqa: E402

RNG = np.random.default_rng(17)


def assert_valid(pattern, colors):
    """No row of the pattern holds two columns of one colour."""
    P = sp.csr_array(pattern)
    rows = np.repeat(np.arange(P.shape[0]), np.diff(P.indptr))
    pairs = np.unique(np.stack([rows, colors[P.indices]]), axis=1)
    assert pairs.shape[1] == P.nnz


# ---------------------------------------------------------------------------
# colourings


STENCIL_SHAPES = {
    "5-point": [(n, n) for n in range(3, 14)] + [(3, 17), (4, 9), (13, 5), (64, 48)],
    "9-point": [(n, n) for n in range(3, 12)] + [(3, 17), (10, 4), (40, 41)],
    "7-point": [(n, n, n) for n in range(3, 9)] + [(3, 4, 5), (5, 3, 9), (4, 11, 6), (3, 30, 30)],
    "27-point": [(3, 3, 3), (4, 5, 6), (7, 7, 7)],
    "3-point": [(3,), (10,)],
}
POINTS = {"3-point": 3, "5-point": 5, "7-point": 7, "9-point": 9, "27-point": 27}


@pytest.mark.parametrize("stencil,shape", [(s, shape) for s, shapes in STENCIL_SHAPES.items()
                                           for shape in shapes])
def test_a_stencil_takes_as_many_colours_as_it_has_points(stencil, shape):
    P = kelvarin.stencil_sparsity(shape, stencil)
    groups = kelvarin.color_columns(P)
    assert groups.count == groups.lower_bound == POINTS[stencil]
    assert_valid(P, groups.colors)


def test_stencil_patterns_in_reshape_order():
    """Row k of the pattern is the stencil of np.unravel_index(k, shape):
    the same as the matrix of the difference operator written with slices."""
    shape = (4, 6)
    u = np.zeros(shape)
    A = np.zeros((u.size, u.size))
    for k in range(u.size):
        e = np.zeros(shape)
        e.flat[k] = 1.0
        r = 4 * e
        r[1:, :] -= e[:-1, :]
        r[:-1, :] -= e[1:, :]
        r[:, 1:] -= e[:, :-1]
        r[:, :-1] -= e[:, 1:]
        A[:, k] = r.ravel()
    P = kelvarin.stencil_sparsity(shape, "5-point")
    assert P.dtype == bool and P.has_sorted_indices
    np.testing.assert_array_equal(P.toarray(), A != 0)
    box = kelvarin.stencil_sparsity((3, 3), "9-point")
    assert box.nnz == 4 * 4 + 4 * 6 + 9  # corners, edges, centre
    wrapped = kelvarin.stencil_sparsity((5, 6), "5-point", periodic=True)
    assert np.all(np.diff(wrapped.indptr) == 5)
    one_axis = kelvarin.stencil_sparsity((5, 6), "5-point", periodic=(False, True))
    assert np.diff(one_axis.indptr).tolist()[:6] == [4] * 6  # the first grid row is cut, not wrapped
    # a periodic axis of two points: both neighbours are the same point
    assert np.all(np.diff(kelvarin.stencil_sparsity((2,), "3-point", periodic=True).indptr) == 2)


@pytest.mark.parametrize("shape,count", [((5, 10), 5), ((3, 3), 9), ((6, 7), None)])
def test_periodic_grids(shape, count):
    """(i + 2j) mod 5 wraps only when 5 divides both sides; on a 3 × 3 torus
    every two points share a row."""
    P = kelvarin.stencil_sparsity(shape, "5-point", periodic=True)
    groups = kelvarin.color_columns(P)
    assert_valid(P, groups.colors)
    if count is not None:
        assert groups.count == count
    else:
        assert groups.count > 5


def random_pattern(m, n, per_row, rng=RNG):
    cols = np.concatenate([rng.choice(n, size=per_row, replace=False) for _ in range(m)])
    rows = np.repeat(np.arange(m), per_row)
    return sp.csr_array((np.ones(rows.size), (rows, cols)), shape=(m, n))


@pytest.mark.parametrize("order", ["best", "smallest-last", "largest-first", "saturation", "natural"])
def test_every_order_colours_validly_and_deterministically(order):
    P = random_pattern(300, 200, 6)
    groups = kelvarin.color_columns(P, order=order)
    assert_valid(P, groups.colors)
    assert groups.lower_bound == 6 <= groups.count == groups.colors.max() + 1
    assert groups.method == order or order == "best"
    again = kelvarin.color_columns(P.toarray() != 0, order=order)
    np.testing.assert_array_equal(again.colors, groups.colors)
    assert [g.tolist() for g in groups.groups] == [np.flatnonzero(groups.colors == c).tolist()
                                                   for c in range(groups.count)]
    seeds = groups.seeds()
    assert seeds.shape == (groups.count, 200) and np.all(seeds.sum(axis=0) == 1)


def test_best_keeps_the_fewest():
    P = random_pattern(400, 400, 5)
    counts = {o: kelvarin.color_columns(P, order=o).count
              for o in ("smallest-last", "largest-first", "saturation")}
    assert kelvarin.color_columns(P).count <= min(counts.values())


@pytest.mark.parametrize("sparsity,count", [
    (np.zeros((3, 4), dtype=bool), 1),
    (np.zeros((0, 4)), 1),
    (np.zeros((3, 0)), 0),
    (np.eye(4), 1),
    (np.ones((3, 4)), 4),
    # stored zeros are not part of the pattern; duplicates are one entry
    (sp.coo_array((np.array([1.0, 0.0, 2.0, 3.0]), (np.array([0, 0, 1, 1]), np.array([0, 1, 2, 2]))),
                  shape=(2, 3)), 1),
    (sp.csr_matrix(np.array([[1, 1, 0], [0, 1, 1]])), 2),
])
def test_edge_patterns(sparsity, count):
    groups = kelvarin.color_columns(sparsity)
    assert groups.count == count
    assert groups.colors.size == np.shape(sparsity)[1]


def test_colouring_errors():
    with pytest.raises(ValueError, match="must be 2-D"):
        kelvarin.color_columns(np.ones(4))
    with pytest.raises(TypeError, match="boolean or numeric"):
        kelvarin.color_columns(np.array([["a"]]))
    with pytest.raises(ValueError, match="order must be one of"):
        kelvarin.color_columns(np.eye(3), order="random")
    for shape, stencil in (((4, 4), "7-point"), ((4,), "5-point"), ((0, 3), "5-point")):
        with pytest.raises(ValueError):
            kelvarin.stencil_sparsity(shape, stencil)
    with pytest.raises(ValueError, match="stencil must be one of"):
        kelvarin.stencil_sparsity((4, 4), "13-point")


def arrow(n, dense_row=True):
    """The diagonal and one full row (or column)."""
    line = (np.zeros(n, dtype=int), np.arange(n))
    E = sp.csr_array((np.ones(n), line if dense_row else line[::-1]), shape=(n, n))
    return sp.csr_array(sp.eye_array(n) + E)


def bordered_grid():
    """A 5-point stencil and a row over every fifth column, as a constraint adds."""
    P = sp.csr_array(kelvarin.stencil_sparsity((400, 400), "5-point"), dtype=float)
    border = sp.csr_array((np.ones(32000), (np.zeros(32000, dtype=int), np.arange(0, 160000, 5))), shape=(1, 160000))
    return sp.csr_array(sp.vstack([P, border]))


# rows whose walk would cost more than the pattern's size allows: their
# columns conflict pairwise, and a bitmap of each dense row's colours stands
# for the walk; a dense column costs nothing special
@pytest.mark.parametrize("sparsity,count,method", [
    (arrow(10**6), 10**6, "dense rows"),
    (arrow(10**6, dense_row=False), 2, "largest-first"),
    (np.ones((2500, 2500), dtype=bool), 2500, "dense rows"),
    (sp.block_diag([sp.csr_array(np.ones((400, 400)))] * 30, format="csr"), 400, "dense rows"),
    (bordered_grid(), 32000, "dense rows"),
], ids=["arrow", "dense column", "dense", "dense blocks", "bordered grid"])
def test_dense_rows_are_coloured_apart(sparsity, count, method):
    groups = kelvarin.color_columns(sparsity)
    assert_valid(sparsity, groups.colors)
    assert (groups.count, groups.lower_bound, groups.method) == (count, count, method)


def test_orders_by_name_refuse_what_would_take_too_long():
    with pytest.raises(ValueError, match=r"longest rows are 0 \(100000 entries\), .*order='best'"):
        kelvarin.color_columns(arrow(10**5), order="natural")
    with pytest.raises(ValueError, match="column 0 conflicts with 99999 others; order='best' does not"):
        kelvarin.color_columns(arrow(10**5, dense_row=False), order="saturation")
    assert kelvarin.color_columns(arrow(10**5, dense_row=False), order="smallest-last").count == 2


def test_colouring_is_read_only():
    groups = kelvarin.color_columns(np.eye(3))
    with pytest.raises(ValueError):
        groups.colors[0] = 2


# ---------------------------------------------------------------------------
# named problems with their analytic Jacobians


def laplacian_2d(shape):
    """The 5-point −Δ (times h²) with Dirichlet boundaries, C order."""
    def second(k):
        return sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a, b = shape
    return (sp.kron(second(a), sp.eye(b)) + sp.kron(sp.eye(a), second(b))).tocsr()


class Case:
    """A problem with its analytic Jacobian; `terms(x)`, when given, is the
    sum of the moduli of the terms that make up each entry, the scale of its
    rounding where the terms cancel."""

    def __init__(self, name, F, jac, x, sparsity, terms=None):
        self.name, self.F, self.jac, self.x, self.sparsity = name, F, jac, x, sparsity
        self.terms = terms

    def __repr__(self):
        return self.name


def bratu(shape=(9, 7), lam=3.0):
    A = laplacian_2d(shape) * (shape[0] + 1) ** 2

    def F(u):
        u = u.ravel()
        return A @ u - lam * np.exp(u)

    def jac(x):
        return A - lam * sp.diags(np.exp(x.ravel()))

    x = 0.3 * RNG.random(shape)
    return Case("bratu", F, jac, x, kelvarin.stencil_sparsity(shape, "5-point"))


def convection_diffusion_reaction(shape=(8, 10), peclet=20.0, k=5.0):
    """−Δu + Pe·∂x(u²/2) (central) + k·u³ on a 2-D grid, F taking the grid."""
    n = shape[0] + 1
    A = laplacian_2d(shape) * n**2

    def F(u):
        burgers = np.zeros_like(u)
        half = u**2 / 2
        burgers[:, 1:-1] = (half[:, 2:] - half[:, :-2]) * (n / 2)
        burgers[:, 0] = half[:, 1] * (n / 2)
        burgers[:, -1] = -half[:, -2] * (n / 2)
        return (A @ u.ravel()).reshape(shape) + peclet * burgers + k * u**3

    def jac(x):
        idx = np.arange(x.size).reshape(shape)
        rows, cols, vals = [], [], []
        for shift, sign in ((1, 1.0), (-1, -1.0)):
            src = idx[:, max(shift, 0):shape[1] + min(shift, 0)]
            dst = idx[:, max(-shift, 0):shape[1] + min(-shift, 0)]
            rows.append(dst.ravel()), cols.append(src.ravel())
            vals.append(sign * peclet * (n / 2) * x.ravel()[src.ravel()])
        C = sp.csr_array((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                         shape=(x.size, x.size))
        return A + C + sp.diags(3 * k * x.ravel() ** 2)

    x = RNG.standard_normal(shape)
    return Case("convection-diffusion-reaction", F, jac, x, kelvarin.stencil_sparsity(shape, "5-point"))


def nine_point(shape=(7, 8)):
    """A 9-point operator applied to u + u³/3, plus sin u: every entry
    depends on x."""
    P = kelvarin.stencil_sparsity(shape, "9-point")
    A = sp.csr_array(P, dtype=float)
    A.data = RNG.uniform(-1, 1, A.nnz)

    def F(u):
        u = u.ravel()
        return A @ (u + u**3 / 3) + np.sin(u)

    def jac(x):
        x = x.ravel()
        return A @ sp.diags(1 + x**2) + sp.diags(np.cos(x))

    return Case("9-point", F, jac, RNG.standard_normal(shape), P)


def random_rectangular(m=60, n=45):
    """F: R⁴⁵ → R⁶⁰ on a random pattern, given as a dense boolean array."""
    A = random_pattern(m, n, 4)
    A.data = RNG.uniform(0.5, 2.0, A.nnz)
    B = A.copy()
    B.data = RNG.uniform(-1, 1, B.nnz)

    def F(x):
        return A @ np.exp(x) + B @ (x * x) - np.tanh(A @ x)

    def jac(x):
        t = 1 - np.tanh(A @ x) ** 2
        return A @ sp.diags(np.exp(x)) + B @ sp.diags(2 * x) - sp.diags(t) @ A

    def terms(x):
        t = 1 - np.tanh(A @ x) ** 2
        return abs(A) @ sp.diags(np.exp(x)) + abs(B) @ sp.diags(abs(2 * x)) + sp.diags(t) @ abs(A)

    return Case("random", F, jac, RNG.standard_normal(n), A.toarray() != 0, terms)


CASES = [bratu(), convection_diffusion_reaction(), nine_point(), random_rectangular()]


def entrywise_error(J, exact, terms=None):
    """The largest relative error over the entries of the exact Jacobian
    (relative to the terms of an entry when they are given: an entry whose
    terms cancel is only known to their rounding), an entry outside the
    pattern counting in full."""
    exact = sp.csr_array(exact).toarray()
    J = J.toarray()
    size = np.abs(exact) if terms is None else np.maximum(np.abs(exact), sp.csr_array(terms).toarray())
    scale = np.where(size != 0, size, 1.0)
    return float(np.max(np.abs(J - exact) / scale))


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_complex_step_jacobian_is_exact(case):
    calls = []

    def F(u):
        calls.append(u.shape)
        return case.F(u)

    x0 = case.x.copy()
    J = kelvarin.sparse_jacobian(F, case.x, case.sparsity)
    groups = kelvarin.color_columns(case.sparsity)
    assert isinstance(J, sp.csr_array) and J.dtype == np.float64 and J.has_sorted_indices
    assert entrywise_error(J, case.jac(case.x), case.terms and case.terms(case.x)) <= 1e-14
    # one check at x, then one complex evaluation per colour, of x's shape
    assert len(calls) == 1 + groups.count and set(calls) == {case.x.shape}
    np.testing.assert_array_equal(case.x, x0)
    # the pattern's structure exactly
    P = _sparsity.as_pattern(case.sparsity)
    np.testing.assert_array_equal(J.indptr, P.indptr)
    np.testing.assert_array_equal(J.indices, P.indices)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_forward_differences_approximate(case):
    J = kelvarin.sparse_jacobian(case.F, case.x, case.sparsity, method="forward")
    err = entrywise_error(J, case.jac(case.x))
    assert 0 < err <= 1e-5


def complex_bratu(shape=(6, 5), lam=2.0):
    """Bratu with complex unknowns (F holomorphic) and with complex
    coefficients on real unknowns (F complex-valued)."""
    A = laplacian_2d(shape) * 36.0
    c = 1.0 + 2.0j

    def F_holomorphic(u):
        return A @ u.ravel() - lam * np.exp(u.ravel())

    def F_complex_valued(u):
        return (1 - 0.5j) * (A @ u.ravel()) - lam * c * np.exp(u.ravel())

    z = 0.2 * (RNG.random(shape) + 1j * RNG.random(shape))
    x = 0.2 * RNG.random(shape)
    P = kelvarin.stencil_sparsity(shape, "5-point")
    return [
        Case("holomorphic, complex x", F_holomorphic,
             lambda v: A - lam * sp.diags(np.exp(v.ravel())), z, P),
        Case("complex coefficients, real x", F_complex_valued,
             lambda v: (1 - 0.5j) * A - lam * c * sp.diags(np.exp(v.ravel())), x, P),
    ]


@pytest.mark.parametrize("case", complex_bratu(), ids=repr)
def test_complex_problems_are_forward_differences_only(case):
    jac = kelvarin.SparseJacobian(case.sparsity, method="forward")
    J = jac(case.F, case.x)
    assert J.dtype == np.complex128 and not jac.exact
    assert entrywise_error(J, case.jac(case.x)) <= 1e-6
    with pytest.raises(TypeError, match="method='forward'"):
        kelvarin.sparse_jacobian(case.F, case.x, case.sparsity)


# ---------------------------------------------------------------------------
# the reusable object


def test_repeated_builds_reuse_colouring_and_structure():
    case = CASES[0]
    jac = kelvarin.SparseJacobian(case.sparsity)
    assert jac.exact and jac.groups.count == 5 and jac.shape == (63, 63)
    points = [case.x, case.x + 0.1, -case.x]
    for k, x in enumerate(points, start=1):
        J = jac(case.F, x)
        assert entrywise_error(J, case.jac(x)) <= 1e-14
        assert jac.builds == k and jac.nfev_complex == 5 * k
    assert jac.nfev_real == 1  # F real at x: checked at the first build only
    assert jac.build_seconds > 0
    # with F(x) known, not even that
    fresh = kelvarin.SparseJacobian(case.sparsity, colors=jac.groups)
    fresh(case.F, case.x, fx=case.F(case.x))
    assert fresh.nfev_real == 0 and fresh.nfev_complex == 5


def test_assemble_from_products():
    """The products J·s_c of any source (here the exact J) give J back."""
    case = CASES[3]
    jac = kelvarin.SparseJacobian(case.sparsity)
    exact = sp.csr_array(case.jac(case.x))
    products = (exact @ jac.groups.seeds().T).T
    J = jac.assemble(products)
    assert entrywise_error(J, exact) <= 1e-15
    steps = np.linspace(1.0, 2.0, jac.shape[1])
    scaled = jac.assemble((exact @ (jac.groups.seeds() * steps).T).T, steps=steps)
    assert entrywise_error(scaled, exact) <= 1e-15
    with pytest.raises(ValueError, match="products must have shape"):
        jac.assemble(products[:-1])


def test_given_colours():
    P = kelvarin.stencil_sparsity((6,), "3-point")
    with pytest.raises(ValueError, match="columns 0 and 1 share row 0 and colour 0"):
        kelvarin.SparseJacobian(P, colors=[0, 0, 1, 2, 0, 1])
    with pytest.raises(ValueError, match="6 columns"):
        kelvarin.SparseJacobian(P, colors=[0, 1, 2])
    with pytest.raises(TypeError, match="1-D array of integers"):
        kelvarin.SparseJacobian(P, colors=np.zeros(6))
    # any labels: renumbered from 0
    jac = kelvarin.SparseJacobian(P, colors=[10, 20, 30, 10, 20, 30])
    assert jac.groups.count == 3 and jac.groups.method == "given"
    assert jac.groups.colors.tolist() == [0, 1, 2, 0, 1, 2]
    x = np.linspace(0.0, 1.0, 6)
    J = jac(lambda u: np.sin(u) * np.roll(u, 1), x)
    assert J.nnz == P.nnz


def test_empty_rows_and_columns():
    """Rows of no entries stay empty; columns of no entries are never
    differentiated (F does not depend on them)."""
    P = np.array([[1, 0, 1, 0], [0, 0, 0, 0], [0, 1, 1, 0]], dtype=bool)

    def F(x):
        return np.array([x[0] * x[2], 0 * x[0], np.exp(x[1]) + x[2] ** 2])

    x = np.array([2.0, 0.5, 3.0, 7.0])
    J = kelvarin.sparse_jacobian(F, x, P).toarray()
    np.testing.assert_allclose(J, [[3.0, 0, 2.0, 0], [0, 0, 0, 0], [0, np.exp(0.5), 6.0, 0]], rtol=1e-15)


# ---------------------------------------------------------------------------
# what the complex step cannot differentiate


def drops_by_float(u):
    return np.array([float(v) ** 2 for v in u])


def drops_by_abs(u):
    return np.abs(u) ** 2


def drops_by_real(u):
    out = np.zeros(u.shape, dtype=complex)
    out[:] = u.real ** 2
    return out


def refuses_complex(u):
    if np.iscomplexobj(u):
        raise TypeError("only real input")
    return u**2


@pytest.mark.parametrize("F,message,derivative", [
    (drops_by_float, "discarded imaginary parts", lambda x: 2 * x),
    (drops_by_abs, "returned a real float64 array", lambda x: 2 * x),
    (drops_by_real, "no imaginary part at all", lambda x: 2 * x),
    (refuses_complex, r"raised TypeError.* on a complex argument", lambda x: 2 * x),
    (lambda u: (1 + 1j) * u**2, "complex values at the real point", lambda x: (2 + 2j) * x),
])
def test_f_that_loses_the_imaginary_part(F, message, derivative):
    P = np.eye(5, dtype=bool)
    x = np.arange(1.0, 6.0)
    with pytest.raises(TypeError, match=message) as info:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing else leaks out
            kelvarin.sparse_jacobian(F, x, P)
    assert "method='forward'" in str(info.value) and "jvp=" not in str(info.value)
    # differences take every one of them, approximately
    J = kelvarin.sparse_jacobian(F, x, P, method="forward")
    np.testing.assert_allclose(J.diagonal(), derivative(x), rtol=1e-6)


def test_bad_f_and_arguments():
    P = np.eye(3, dtype=bool)
    x = np.ones(3)
    with pytest.raises(TypeError, match="x is complex"):
        kelvarin.sparse_jacobian(np.exp, x + 0j, P)
    with pytest.raises(ValueError, match="F returned 2 values"):
        kelvarin.sparse_jacobian(lambda u: u[:2], x, P)
    with pytest.raises(ValueError, match="3 columns"):
        kelvarin.sparse_jacobian(np.exp, np.ones(4), P)
    with pytest.raises(ValueError, match="F.x. is not finite"), np.errstate(invalid="ignore"):
        kelvarin.sparse_jacobian(np.log, -x, P)
    with pytest.raises(ValueError, match="non-finite values at a complex-step point"):
        kelvarin.sparse_jacobian(lambda u: u * (np.nan if np.iscomplexobj(u) else 1.0), x, P)
    with pytest.raises(ValueError, match="non-finite values at a finite-difference point"), \
            np.errstate(divide="ignore"):
        kelvarin.sparse_jacobian(lambda u: 1 / (u - 1 - 1.4901161193847656e-08), x, P, method="forward")
    for bad in (0.0, -1e-20, np.inf):
        with pytest.raises(ValueError, match="h must be a finite positive number"):
            kelvarin.SparseJacobian(P, h=bad)
    with pytest.raises(ValueError, match="method must be"):
        kelvarin.SparseJacobian(P, method="central")


def test_without_scipy(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    said = r'SciPy is not installed: pip install "kelvarin\[scipy\]" \(from an index\) or pip install "\.\[scipy\]"'
    with pytest.raises(ImportError, match=said):
        kelvarin.stencil_sparsity((3, 3))
    with pytest.raises(ImportError, match=said):
        kelvarin.sparse_jacobian(np.exp, np.ones(3), np.eye(3, dtype=bool))


@pytest.mark.parametrize("module", [_coloring, _sparse, _sparsity])
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
