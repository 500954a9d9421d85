"""SciPy's own test cases for gmres and lgmres (scipy/sparse/linalg/_isolve/
tests/test_iterative.py and test_lgmres.py, SciPy 1.18), run against the
drop-ins: ``from kelvarin import gmres, lgmres`` in place of SciPy's.

The case table is SciPy's; each case is crossed with both solvers and with the
forms of A a user may pass (the matrix itself, applied natively; a
LinearOperator around a Python matvec; a plain callable). Two assertions are
adapted, each where noted: lgmres checks the residual once more after its last
outer iteration, so a solve that converged within maxiter reports info = 0
where SciPy reports maxiter; and a relative comparison against an exact zero
is given an absolute floor at rounding level.
"""

import inspect
import itertools
import threading

import numpy as np
import pytest
import scipy
from numpy.testing import assert_allclose
from scipy.sparse import csr_array, dia_array, eye_array, kronsum, random_array
from scipy.sparse.linalg import LinearOperator, aslinearoperator, splu
from scipy.sparse.linalg._interface import IdentityOperator

from kelvarin import gmres, lgmres

SOLVERS = [gmres, lgmres]
CB_TYPE_FILTER = ".*called without specifying `callback_type`.*"


def assert_success(A, x, b, rtol=1.0, atol=0.0, less_equal=False):
    err = np.linalg.norm(A @ x - b)
    limit = atol + rtol * np.linalg.norm(b)
    assert err <= limit if less_equal else err < limit, (err, limit)


def iterative_cases():
    """SciPy's IterativeParams, the cases that gmres and lgmres run."""
    cases = []
    N = 40
    data = np.ones((3, N))
    data[0, :], data[1, :], data[2, :] = 2, -1, -1
    poisson1d = dia_array((data, [0, -1, 1]), shape=(N, N)).tocsr()
    poisson2d = kronsum(poisson1d, poisson1d)
    rand_diag = dia_array((np.array([[6, -5, 2, 7, -1, 10, 4, -3, -8, 9]], dtype="d"), [0]),
                          shape=(10, 10)).tocsr()
    rand = np.random.RandomState(1234).rand(4, 4)
    rand_sym = np.random.RandomState(1234).rand(4, 4)
    rand_sym = rand_sym + rand_sym.T
    np.random.seed(1234)
    rand_pd = np.random.rand(9, 9)
    rand_pd = np.dot(rand_pd.conj(), rand_pd.T)
    rng = np.random.RandomState(1234)
    rand_cmplx = rng.rand(4, 4) + 1j * rng.rand(4, 4)
    rng = np.random.RandomState(1234)
    herm = rng.rand(4, 4) + 1j * rng.rand(4, 4)
    herm = herm + herm.T.conj()
    rng = np.random.RandomState(1234)
    cpd = rng.rand(9, 9) + 1j * rng.rand(9, 9)
    cpd = np.dot(cpd.conj(), cpd.T)
    data = np.ones((2, 10))
    data[0, :], data[1, :] = 2, -1
    nonsym = dia_array((data, [0, -1]), shape=(10, 10)).tocsr()
    sym_nonpd = np.array([[0, 0, 0, 0, 0, 1, -1, -0, -0, -0, -0],
                          [0, 0, 0, 0, 0, 2, -0, -1, -0, -0, -0],
                          [0, 0, 0, 0, 0, 2, -0, -0, -1, -0, -0],
                          [0, 0, 0, 0, 0, 2, -0, -0, -0, -1, -0],
                          [0, 0, 0, 0, 0, 1, -0, -0, -0, -0, -1],
                          [1, 2, 2, 2, 1, 0, -0, -0, -0, -0, -0],
                          [-1, 0, 0, 0, 0, 0, -1, -0, -0, -0, -0],
                          [0, -1, 0, 0, 0, 0, -0, -1, -0, -0, -0],
                          [0, 0, -1, 0, 0, 0, -0, -0, -1, -0, -0],
                          [0, 0, 0, -1, 0, 0, -0, -0, -0, -1, -0],
                          [0, 0, 0, 0, -1, 0, -0, -0, -0, -0, -1]], dtype=float)
    for name, a, single in [
        ("poisson1d", poisson1d, "f"), ("neg-poisson1d", -poisson1d, "f"),
        ("poisson2d", poisson2d, "f"), ("rand-diag", rand_diag, "f"), ("rand", rand, "f"),
        ("rand-sym", rand_sym, "f"), ("rand-sym-pd", rand_pd, "f"),
        ("rand-cmplx", rand_cmplx, "F"), ("rand-cmplx-herm", herm, "F"),
        ("rand-cmplx-sym-pd", cpd, "F"), ("nonsymposdef", nonsym, "F"),
    ]:
        cases.append((name, a, np.arange(a.shape[0], dtype=a.dtype)))
        low = a.astype(single)
        cases.append((name + "-F", low, np.arange(a.shape[0], dtype=low.dtype)))
    b = np.array([0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0], dtype=float)
    cases.append(("sym-nonpd", sym_nonpd, b))
    return cases


CASES = iterative_cases()


def as_form(a, form):
    """A in one of the forms a user may pass."""
    if form == "matrix":
        return a
    if form == "linear-operator":
        return LinearOperator(a.shape, matvec=lambda v: a @ v, dtype=a.dtype)
    return lambda v: a @ v  # a plain callable: the dtype comes from b


def case_ids(case):
    return case[0]


@pytest.fixture(params=CASES, ids=[c[0] for c in CASES])
def case(request):
    return request.param


@pytest.fixture(params=SOLVERS, ids=lambda s: s.__name__)
def solver(request):
    return request.param


@pytest.mark.parametrize("form", ["matrix", "linear-operator", "callable"])
def test_convergence(case, solver, form):
    name, a, b = case
    if form == "callable" and np.iscomplexobj(a) and not np.iscomplexobj(b):
        b = b.astype(a.dtype)  # a plain callable has no dtype: b gives the arithmetic
    rtol = 1e-8 if a.dtype in (np.float64, np.complex128) else 1e-2
    x0 = 0 * b
    x, info = solver(as_form(a, form), b, x0=x0, rtol=rtol)
    np.testing.assert_array_equal(x0, 0 * b)  # x0 is not overwritten
    assert info == 0
    assert x.dtype == np.result_type(a.dtype, b.dtype)  # float32 in, float32 out
    assert_success(a, x, b, rtol=rtol)


def test_maxiter(case, solver):
    name, a, b = case
    residuals = []

    def callback(x):
        residuals.append(np.linalg.norm(b - a @ x) if np.ndim(x) else x)

    kwargs = dict(x0=0 * b, rtol=1e-12, maxiter=1, callback=callback)
    if solver is gmres:
        with pytest.warns(DeprecationWarning, match=CB_TYPE_FILTER):
            x, info = solver(a, b, **kwargs)
    else:
        x, info = solver(a, b, **kwargs)
    assert len(residuals) == 1
    # adapted: SciPy's lgmres returns maxiter without looking at the last x;
    # ours reports success when that x meets the tolerance
    if info == 0:
        assert solver is lgmres
        assert_success(a, x, b, rtol=1e-12, less_equal=True)
    else:
        assert info == 1


def test_precond_dummy(case, solver):
    name, a, b = case
    rtol = 1e-8 if np.finfo(a.dtype).eps < 1e-8 else 1.2e-3
    x, info = solver(a, b, M=IdentityOperator(shape=a.shape), x0=0 * b, rtol=rtol)
    assert info == 0
    assert_success(a, x, b, rtol=rtol)
    x, info = solver(aslinearoperator(a), b, x0=0 * b, rtol=rtol)
    assert info == 0
    assert_success(a, x, b, rtol=rtol)


@pytest.mark.parametrize("name", ["poisson1d", "poisson2d"])
def test_precond_inverse(name, solver):
    a = dict((c[0], c[1]) for c in CASES)[name]
    b = np.arange(a.shape[0], dtype=a.dtype)
    dense = a.toarray()
    count = [0]

    def matvec(v):
        count[0] += 1
        return a @ v

    A = LinearOperator(a.shape, matvec, dtype=a.dtype)
    M = LinearOperator(a.shape, lambda v: np.linalg.solve(dense, v), dtype=a.dtype)
    x, info = solver(A, b, M=M, x0=0 * b, rtol=1e-8)
    assert info == 0
    assert_success(a, x, b, rtol=1e-8)
    assert count[0] <= 3  # the solution is nearly instant


def test_x0_equals_Mb(case, solver):
    name, a, b = case
    rtol = 1e-8 if np.finfo(a.dtype).eps < 1e-8 else 1.5e-3
    x, info = solver(a, b, x0="Mb", rtol=rtol)
    assert info == 0
    assert_success(a, x, b, rtol=rtol)


def test_atol(solver):
    rng = np.random.default_rng(168441431005389)
    A = rng.uniform(size=(10, 10))
    A = A @ A.T + 10 * np.eye(10)
    b = 1e3 * rng.uniform(size=10)
    tols = np.r_[0, np.logspace(-9, 2, 7), np.inf]
    M0 = rng.standard_normal(size=(10, 10))
    M0 = M0 @ M0.T
    for M, rtol, atol in itertools.product([None, 1e-6 * M0, 1e6 * M0], tols, tols):
        if rtol == 0 and atol == 0:
            continue
        x, info = solver(A, b, M=M, rtol=rtol, atol=atol)
        assert info == 0
        assert_success(A, x, b, rtol=rtol, atol=atol)


def test_zero_rhs(solver):
    rng = np.random.default_rng(1684414984100503)
    A = rng.random(size=(10, 10))
    A = A @ A.T + 10 * np.eye(10)
    b = np.zeros(10)
    for tol in np.logspace(-10, 2, 7):
        tol = float(tol)
        x, info = solver(A, b, rtol=tol)
        assert info == 0
        assert_allclose(x, b, atol=1e-15)
        x, info = solver(A, b, rtol=tol, x0=np.ones(10))
        assert info == 0
        assert_allclose(x, b, atol=tol)
        x, info = solver(A, b, rtol=tol, atol=0.0, x0=np.ones(10))
        if info == 0:
            assert_allclose(x, b)
        x, info = solver(A, b, rtol=tol, atol=tol)
        assert info == 0
        assert_allclose(x, b, atol=1e-300)


def random_system():
    rng = np.random.default_rng(1685363802304750)
    A = rng.random(size=(10, 10))
    return A @ A.T, rng.random(10), rng.random(10)


def test_x0_working(solver):
    A, b, x0 = random_system()
    x, info = solver(A, b, atol=0.0, rtol=1e-6)
    assert info == 0
    assert_success(A, x, b, rtol=1e-6)
    x, info = solver(A, b, x0=x0, atol=0.0, rtol=1e-6)
    assert info == 0
    assert_success(A, x, b, rtol=1e-5)


def test_x0_solves_problem_exactly(solver):
    rhs = np.array([-1.0, -1.0])
    sol, info = solver(np.eye(2), rhs, x0=rhs)
    assert_allclose(sol, rhs)
    assert info == 0


def test_positional_error(solver):
    A, b, x0 = random_system()
    with pytest.raises(TypeError):
        solver(A, b, x0, 1e-5)


@pytest.mark.parametrize("atol", ["legacy", None, -1])
def test_invalid_atol(solver, atol):
    A, b, x0 = random_system()
    with pytest.raises(ValueError):
        solver(A, b, x0, atol=atol)


def test_nD(solver):
    try:
        A = LinearOperator(shape=(2, 2, 2), matvec=lambda x: x, dtype=np.float64)
    except ValueError:
        pytest.skip(f"SciPy {scipy.__version__}'s LinearOperator is 2-D only: there is no N-D operator to refuse")
    with pytest.raises(ValueError, match="expected 2-D"):
        solver(A, np.ones((2, 2)))


class TestGMRES:
    def test_basic(self):
        A = np.vander(np.arange(10) + 1)[:, ::-1]
        b = np.zeros(10)
        b[0] = 1
        x, _ = gmres(A, b, restart=5, maxiter=1)
        assert_allclose(x[0], 0.359, rtol=1e-2)

    @pytest.mark.filterwarnings(f"ignore:{CB_TYPE_FILTER}:DeprecationWarning")
    @pytest.mark.parametrize("scale", [1.0, 1e-3], ids=["plain", "preconditioned"])
    def test_callback(self, scale):
        A = csr_array(np.array([[-2, 1, 0, 0, 0, 0], [1, -2, 1, 0, 0, 0], [0, 1, -2, 1, 0, 0],
                                [0, 0, 1, -2, 1, 0], [0, 0, 0, 1, -2, 1], [0, 0, 0, 0, 1, -2]]))
        b = np.ones(6)
        rvec = [1.0]
        M = None if scale == 1.0 else scale * np.eye(6)
        gmres(A, b, x0=np.zeros(6), rtol=1e-16, maxiter=1, M=M, callback=rvec.append)
        # SciPy 1.0.0's values; the callback sees the preconditioned residual
        assert_allclose(rvec, [1.0, scale * 0.81649658092772603], rtol=1e-10)

    def test_abi(self):
        A, b = np.eye(2), np.ones(2)
        r_x, r_info = gmres(A, b)
        x, info = gmres(A.astype(complex), b.astype(complex))
        assert np.iscomplexobj(x)
        assert_allclose(r_x.astype(complex), x)
        assert r_info == info

    def test_atol_legacy(self):
        A, b = np.eye(2), np.ones(2)
        x, info = gmres(A, b, rtol=1e-5)
        assert np.linalg.norm(A @ x - b) <= 1e-5 * np.linalg.norm(b)
        assert_allclose(x, b, atol=0.0, rtol=1e-8)
        A = np.random.RandomState(12345).rand(30, 30)
        b = 1e-6 * np.ones(30)
        x, info = gmres(A, b, rtol=1e-7, restart=20)
        assert np.linalg.norm(A @ x - b) > 1e-7
        A, b = np.eye(2), 1e-10 * np.ones(2)
        x, info = gmres(A, b, rtol=1e-8, atol=0.0)
        assert np.linalg.norm(A @ x - b) <= 1e-8 * np.linalg.norm(b)

    def test_defective_precond_breakdown(self):
        M = np.eye(3)
        M[2, 2] = 0
        b, x0, A = np.array([0, 1, 1]), np.array([1, 0, 0]), np.diag([2, 3, 4])
        x, info = gmres(A, b, x0=x0, M=M, rtol=1e-15, atol=0.0)
        assert not np.isnan(x).any()
        if info == 0:
            assert np.linalg.norm(A @ x - b) <= 1e-15 * np.linalg.norm(b)
        # adapted: an absolute floor at rounding level (the first element of
        # M·A·x is −7e-16 here, exactly 0 in SciPy)
        assert_allclose(M @ (A @ x), M @ b, atol=1e-14)

    def test_defective_matrix_breakdown(self):
        A = np.array([[0, 1, 0], [1, 0, 0], [0, 0, 0]])
        b = np.array([1, 0, 1])
        x, info = gmres(A, b, rtol=1e-8, atol=0)
        assert not np.isnan(x).any()
        if info == 0:
            assert np.linalg.norm(A @ x - b) <= 1e-8 * np.linalg.norm(b)
        assert_allclose(A @ (A @ x), A @ b)

    @pytest.mark.filterwarnings(f"ignore:{CB_TYPE_FILTER}:DeprecationWarning")
    @pytest.mark.parametrize("callback_type, info, count", [
        (None, 2, "== 2"), ("legacy", 2, "== 2"), ("pr_norm", 0, "> 2"), ("x", 0, "== 1")])
    def test_callback_type(self, callback_type, info, count):
        # legacy changes the meaning of maxiter to inner iterations: 2 are
        # not enough, 2 restart cycles are
        np.random.seed(1)
        A, b = np.random.rand(20, 20), np.random.rand(20)
        calls = []

        def cb(r):
            assert isinstance(r, np.ndarray if callback_type == "x" else float)
            calls.append(r)

        x, got = gmres(A, b, rtol=1e-6, atol=0.0, callback=cb, maxiter=2, restart=50,
                       callback_type=callback_type)
        assert got == info
        assert eval(f"{len(calls)} {count}")

    def test_callback_x_monotonic(self):
        rng = np.random.RandomState(1)
        A = rng.rand(20, 20) + np.eye(20)
        b = rng.rand(20)
        norms = []
        x, info = gmres(A, b, rtol=1e-6, atol=0.0, maxiter=20, restart=10, callback_type="x",
                        callback=lambda x: norms.append(np.linalg.norm(A @ x - b)))
        assert info == 20
        assert len(norms) == 20
        assert all(later <= earlier for earlier, later in zip(norms, norms[1:]))


# --- test_lgmres.py ------------------------------------------------------------

Am = csr_array(np.array([[-2, 1, 0, 0, 0, 9], [1, -2, 1, 0, 5, 0], [0, 1, -2, 1, 0, 0],
                         [0, 0, 1, -2, 1, 0], [0, 3, 0, 1, -2, 1], [1, 0, 0, 0, 1, -2]]))
b_lg = np.array([1, 2, 3, 4, 5, 6])


def lgmres_counted(**kw):
    count = [0]

    def matvec(v):
        count[0] += 1
        return Am @ v

    A = LinearOperator(matvec=matvec, shape=Am.shape, dtype=Am.dtype)
    x, flag = lgmres(A, b_lg, x0=np.zeros(6), inner_m=6, rtol=1e-14, **kw)
    calls = count[0]
    assert np.allclose(Am @ x, b_lg, rtol=1e-12, atol=1e-12)
    return x, calls


class TestLGMRES:
    def test_preconditioner(self):
        pc = splu(Am.tocsc())
        M = LinearOperator(matvec=pc.solve, shape=Am.shape, dtype=Am.dtype)
        x0, count_0 = lgmres_counted()
        calls = []
        x1, count_1 = lgmres_counted(M=M, callback=calls.append)
        assert count_1 == 3
        assert count_1 < count_0 / 2
        assert np.allclose(x1, x0, rtol=1e-14)
        assert len(calls) < 3

    @pytest.mark.parametrize("store, expected", [(True, 2), (False, 3)], ids=["with-Av", "without-Av"])
    def test_outer_v(self, store, expected):
        outer_v = []
        x0, count_0 = lgmres_counted(outer_k=6, outer_v=outer_v, store_outer_Av=store)
        assert 0 < len(outer_v) <= 6
        assert all((av is None) != store for _, av in outer_v)
        x1, count_1 = lgmres_counted(outer_k=6, outer_v=outer_v, prepend_outer_v=True)
        assert count_1 == expected
        assert count_1 < count_0 / 2
        assert np.allclose(x1, x0, rtol=1e-14)

    def test_arnoldi(self):
        rng = np.random.default_rng(123)
        # SciPy before 1.15 names random_array's generator random_state
        seed = {"rng" if "rng" in inspect.signature(random_array).parameters else "random_state": rng}
        A = eye_array(2000) + random_array((2000, 2000), density=5e-4, **seed)
        b = rng.random(2000)
        # one cycle of LGMRES is one cycle of GMRES
        x0, flag0 = lgmres(A, b, x0=np.zeros(2000), inner_m=10, maxiter=1)
        x1, flag1 = gmres(A, b, x0=np.zeros(2000), restart=10, maxiter=1)
        assert flag0 == flag1 == 1
        assert np.linalg.norm(A.dot(x0) - b) > 1e-4
        assert_allclose(x0, x1)

    def test_cornercase(self):
        rng = np.random.RandomState(1234)
        for n in [3, 5, 10, 100]:
            A = 2 * eye_array(n)
            for b in (np.ones(n), rng.rand(n)):
                x, info = lgmres(A, b, maxiter=10)
                assert info == 0
                assert_allclose(A.dot(x) - b, 0, atol=1e-14)
                x, info = lgmres(A, b, rtol=0, maxiter=10)
                if info == 0:
                    assert_allclose(A.dot(x) - b, 0, atol=1e-14)

    def test_nans(self):
        A = eye_array(3, format="lil")
        A[1, 1] = np.nan
        x, info = lgmres(A, np.ones(3), rtol=0, maxiter=10)
        assert info == 1

    def test_breakdown_with_outer_v(self):
        A = np.array([[1, 2], [3, 4]], dtype=float)
        b = np.array([1, 2])
        x = np.linalg.solve(A, b)
        xp, info = lgmres(A, b, outer_v=[(np.array([1, 0]), None), (x, None)], maxiter=1)
        assert_allclose(xp, x, atol=1e-12)

    @pytest.mark.parametrize("b", [[1, 1, 1, 1], [1, 1, 1, 0], [1, 1, 0, 0], [1, 0, 0, 0]])
    def test_breakdown_underdetermined(self, b):
        # the least-squares solution in the Krylov span of a nilpotent A
        A = np.array([[0, 1, 1, 1], [0, 0, 1, 1], [0, 0, 0, 1], [0, 0, 0, 0]], dtype=float)
        b = np.array(b)
        xp, info = lgmres(A, b, maxiter=1)
        K = np.c_[b, A @ b, A @ A @ b, A @ A @ A @ b]
        y = np.linalg.lstsq(A @ K, b, rcond=-1)[0]
        assert_allclose(np.linalg.norm(A @ xp - b), np.linalg.norm(A @ (K @ y) - b))

    def test_denormals(self, recwarn):
        A = np.array([[1, 2], [3, 4]], dtype=float) * (100 * np.nextafter(0, 1))
        xp, info = lgmres(A, np.array([1, 1]))
        assert len(recwarn) == 0
        if info == 0:
            assert_allclose(A.dot(xp), [1, 1])


def test_threads_share_nothing():
    # SciPy's lgmres tests run counters per thread; solves in threads at once
    # give each its own answer
    results = {}

    def work(i):
        results[i] = lgmres(Am * (i + 1), b_lg, rtol=1e-12)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (x, info) in results.items():
        assert info == 0
        assert_allclose((Am * (i + 1)) @ x, b_lg, atol=1e-10)
