"""Fixtures shared by the solver tests.

``system`` runs a test over the library of named linear systems: each in
float64 and in complex128 (the complex one with a genuinely complex
right-hand side), each without and with a Jacobi preconditioner. A system
gives the operator as a callable (``system.A``), the right-hand side, the
initial guess, the dtype and the solution of SciPy's direct solver, and it
recomputes the residual the solvers report, ‖M⁻¹(b − A·x)‖ / ‖b‖, so that a
test never has to take a solver's own number on trust.

``counting`` wraps a callable and counts (and optionally keeps) its calls;
``solve`` calls a solver and checks that it left its input arrays alone and
returned a fresh solution array.
"""

import dataclasses
import functools
import os

# A small OpenMP team unless the caller chose one: with one worker per core on
# a busy machine, workers spinning between regions make every solve slow.
# Set before the first import of NumPy, SciPy or the module, whose runtimes
# read it once; tests about threads set their own counts.
os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg as spla

DTYPES = (np.float64, np.complex128)


def pytest_configure(config):
    # a marker of SciPy's shipped tests, which tests/test_scipy_nonlin.py runs
    config.addinivalue_line("markers", "thread_unsafe: SciPy's mark of a test not to run in threads")
    # and those of test_iterative.py and its array-API machinery (tests/test_scipy_iterative.py)
    for mark in ("skip_xp_backends", "xfail_xp_backends", "uses_xp_capabilities", "array_api_backends",
                 "fail_slow", "slow"):
        config.addinivalue_line("markers", f"{mark}: SciPy's mark (array-API backends, timing)")


@dataclasses.dataclass(frozen=True, eq=False)
class LinearSystem:
    name: str
    dtype: type
    matrix: object  # a SciPy sparse matrix or a dense ndarray
    b: np.ndarray
    x0: np.ndarray
    jacobi: bool
    solution: np.ndarray | None  # None when the matrix is singular

    @property
    def id(self):
        return f"{self.name}-{self.dtype.__name__}-{'jacobi' if self.jacobi else 'plain'}"

    @property
    def n(self):
        return self.b.size

    def A(self, v):
        """The operator, as a solver's matvec."""
        return self.matrix @ v

    @functools.cached_property
    def inverse_diagonal(self):
        # A zero on the diagonal (the singular system) is left unscaled.
        d = np.asarray(self.matrix.diagonal())
        return np.divide(1.0, d, out=np.ones_like(d), where=d != 0)

    def jacobi_precon(self, v):
        return self.inverse_diagonal * v

    @property
    def precon(self):
        """The preconditioner to pass to a solver: Jacobi or None."""
        return self.jacobi_precon if self.jacobi else None

    def relative_residual(self, x):
        """‖M⁻¹(b − A·x)‖ / ‖b‖, with ‖b‖ = 0 counting as 1."""
        r = self.b - self.matrix @ x
        if self.jacobi:
            r = self.inverse_diagonal * r
        bnorm = np.linalg.norm(self.b)
        return np.linalg.norm(r) / (bnorm if bnorm > 0 else 1.0)

    def fresh(self):
        """A copy whose arrays no earlier test can have touched."""
        return dataclasses.replace(self, b=self.b.copy(), x0=self.x0.copy())


def _vector(rng, n, dtype):
    v = rng.standard_normal(n)
    if dtype is np.complex128:
        v = v + 1j * rng.standard_normal(n)
    return v


def _laplacian_2d(k):
    """Five-point Laplacian on a k×k grid, n = k²."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return sp.kron(i, t) + sp.kron(t, i)


def _poisson2d(rng, dtype):
    a = _laplacian_2d(8).tocsr()
    return a, _vector(rng, a.shape[0], dtype), np.zeros(a.shape[0], dtype)


def _convection_diffusion(rng, dtype):
    # −Δu + w·∇u + σu with first-order upwind differences for the wind and a
    # reaction term σ that varies over the grid, so A is non-symmetric and
    # its diagonal (the Jacobi preconditioner) is not a multiple of I.
    k = 8
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    wind = 4.0 * sp.kron(i, up) + 2.0 * sp.kron(up, i)
    reaction = sp.diags(np.linspace(0.0, 8.0, k * k))
    a = (_laplacian_2d(k) + wind + reaction).tocsr()
    n = a.shape[0]
    return a, _vector(rng, n, dtype), 0.1 * _vector(rng, n, dtype)


def _complex_dominant(rng, dtype):
    n = 40
    off = (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))) / np.sqrt(n)
    a = off + np.diag((4.0 + 2.0j) * np.linspace(1.0, 2.0, n))
    return a, _vector(rng, n, dtype), np.zeros(n, dtype)


def _identity(rng, dtype):
    n = 12
    return sp.identity(n, format="csr"), _vector(rng, n, dtype), np.zeros(n, dtype)


def _singular(rng, dtype):
    # diag(1, …, 9, 0) with b = ones: b − A·x keeps its last component, so the
    # least-squares residual is 1/√10 and no solver can meet a small tol.
    a = sp.diags(np.r_[1.0:10.0, 0.0]).tocsr()
    scale = 1.0 + 1.0j if dtype is np.complex128 else 1.0
    return a, scale * np.ones(10, dtype), np.zeros(10, dtype)


def _zero_rhs(rng, dtype):
    # b = 0 with a non-zero initial guess: ‖b‖ counts as 1, the solution is 0.
    a = _laplacian_2d(8).tocsr()
    n = a.shape[0]
    return a, np.zeros(n, dtype), _vector(rng, n, dtype)


# name → (builder, dtypes it exists in)
LIBRARY = {
    "poisson2d": (_poisson2d, DTYPES),
    "convection_diffusion": (_convection_diffusion, DTYPES),
    "complex_dominant": (_complex_dominant, (np.complex128,)),
    "identity": (_identity, DTYPES),
    "singular": (_singular, DTYPES),
    "zero_rhs": (_zero_rhs, DTYPES),
}

SINGULAR = {"singular"}


@functools.cache
def _build(name, dtype, jacobi):
    builder, dtypes = LIBRARY[name]
    if dtype not in dtypes:
        raise ValueError(f"{name} has no {dtype.__name__} form")
    rng = np.random.default_rng(sum(map(ord, name)))
    matrix, b, x0 = builder(rng, dtype)
    if name in SINGULAR:
        solution = None
    elif sp.issparse(matrix):
        solution = spla.spsolve(matrix.tocsc(), b)
    else:
        solution = scipy.linalg.solve(matrix, b)
    return LinearSystem(name, dtype, matrix, b, x0, jacobi, solution)


CASES = [
    (name, dtype, jacobi)
    for name, (_, dtypes) in LIBRARY.items()
    for dtype in dtypes
    for jacobi in (False, True)
]


@pytest.fixture(params=CASES, ids=lambda case: _build(*case).id)
def system(request):
    """Every named system, in each of its dtypes, plain and preconditioned."""
    return _build(*request.param).fresh()


@pytest.fixture
def make_system():
    """make_system(name, dtype=np.float64, jacobi=False) → a fresh LinearSystem."""

    def make(name, dtype=np.float64, jacobi=False):
        return _build(name, dtype, jacobi).fresh()

    return make


@pytest.fixture(params=DTYPES, ids=lambda t: t.__name__)
def dtype(request):
    return request.param


class Counting:
    """A callable that counts its calls before passing them on to fn.

    With keep=True it also keeps every argument it was given, together with
    a copy taken at the time of the call.
    """

    def __init__(self, fn, keep=False):
        self.fn = fn
        self.calls = 0
        self.kept = [] if keep else None

    def __call__(self, v):
        self.calls += 1
        if self.kept is not None:
            self.kept.append((v, np.array(v, copy=True)))
        return self.fn(v)


@pytest.fixture
def counting():
    return Counting


def _checked_call(solver, *args, **kwargs):
    arrays = [a for a in (*args, *kwargs.values()) if isinstance(a, np.ndarray)]
    saved = [a.copy() for a in arrays]
    try:
        result = solver(*args, **kwargs)
    finally:
        # also when the solver raised: a failed call leaves its inputs alone
        for a, before in zip(arrays, saved):
            np.testing.assert_array_equal(a, before, err_msg="an input array changed", strict=True)
    assert type(result) is tuple
    x = result[0]
    if isinstance(x, np.ndarray):
        assert type(x) is np.ndarray and x.ndim == 1
        assert x.flags.c_contiguous and x.flags.owndata and x.flags.writeable
        assert not any(np.shares_memory(x, a) for a in arrays)
    assert type(result[1]) is bool
    assert all(type(count) is int for count in result[2:-1])
    assert type(result[-1]) is float
    return result


@pytest.fixture
def solve():
    """solve(solver, *args, **kwargs): the solver's result tuple, after checking
    that no input array changed and that the tuple has the documented types."""
    return _checked_call


# --- the instruction-set variants of the block kernels ------------------------------

ISA_VARIANTS = ("baseline", "avx2", "avx512")
_isa_exercised, _isa_skipped = set(), set()


def _widest_isa():
    from kelvarin import _core

    return _core._widest_isa()


@pytest.fixture(params=ISA_VARIANTS)
def isa_variant(request):
    """Each block-kernel variant in turn, skipped where the processor cannot
    run it (the lane model of tests/test_native_kernels.py proves its
    summation order there against the baseline); the test selects it, in
    process or through KELVARIN_ISA."""
    if ISA_VARIANTS.index(request.param) > ISA_VARIANTS.index(_widest_isa()):
        _isa_skipped.add(request.param)
        pytest.skip(f"the processor does not run {request.param}")
    _isa_exercised.add(request.param)
    return request.param


def pytest_terminal_summary(terminalreporter):
    if not (_isa_exercised or _isa_skipped):
        return
    ran = [v for v in ISA_VARIANTS if v in _isa_exercised]
    skipped = [v for v in ISA_VARIANTS if v in _isa_skipped]
    terminalreporter.write_line(f"block-kernel variants exercised: {', '.join(ran) or 'none'}; "
                                f"not run on this processor: {', '.join(skipped) or 'none'}")
