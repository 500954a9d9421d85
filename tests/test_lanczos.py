"""bicg and qmr, the solvers that apply Aᴴ too: the named systems against a
direct solve with recomputed residuals, the adjoint of every operator form,
the breakdowns as named reasons (and SciPy's info codes), a missing
rmatvec, the operator counts, rounding to single precision, and bitwise
identical results across thread counts."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import kelvarin

METHODS = ("bicg", "qmr")
DROP_INS = {"bicg": kelvarin.bicg, "qmr": kelvarin.qmr}


def true_residual(A, b, x):
    # scaled, so that a diverged x's residual does not overflow the sum of squares
    r = b - A @ x
    scale = np.max(np.abs(r), initial=0.0)
    return scale * np.linalg.norm(r / scale) if scale > 0 else 0.0


def preconditioner(system):
    return sp.diags(system.inverse_diagonal).tocsr() if system.jacobi else None


@pytest.mark.parametrize("method", METHODS)
def test_named_systems(system, method):
    b, x0 = system.b.copy(), system.x0.copy()
    r = kelvarin.solve(system.matrix, system.b, system.x0, method=method, rtol=1e-10,
                       M=preconditioner(system), maxiter=2000)
    # the inputs are the caller's, untouched
    np.testing.assert_array_equal(system.b, b)
    np.testing.assert_array_equal(system.x0, x0)
    residual = true_residual(system.matrix, system.b, r.x)
    # the same residual but for the rounding of b − A·x (another summation order)
    rounding = 1e-14 * np.linalg.norm(system.b)
    assert r.residual_norm == pytest.approx(residual, rel=1e-6, abs=rounding)
    assert r.history.true[-1] and r.history.residual[-1] == r.residual
    if system.solution is None:
        # BiCG diverges along the null space until x overflows: never success
        assert not r.converged
        assert r.reason == "non_finite" or np.all(np.isfinite(r.x))
        assert residual > 1e-3
        return
    assert r.converged, r.reason
    assert residual <= 1e-10 * np.linalg.norm(system.b) + rounding
    scale = max(np.linalg.norm(system.solution), 1.0)
    assert np.linalg.norm(r.x - system.solution) <= 1e-6 * scale


def _forms(matrix):
    dense = matrix.toarray() if sp.issparse(matrix) else matrix
    return {
        "dense": dense,
        "csr": sp.csr_array(dense),
        "csr-int64": sp.csr_array((sp.csr_array(dense).data, sp.csr_array(dense).indices.astype(np.int64),
                                   sp.csr_array(dense).indptr.astype(np.int64)), shape=dense.shape),
        "native": kelvarin.NativeOperator(sp.csr_array(dense)),
        "rmatvec": spla.LinearOperator(dense.shape, matvec=lambda v: dense @ v,
                                       rmatvec=lambda v: dense.conj().T @ v, dtype=dense.dtype),
        "rmatmat": _AdjointByBlocks(dense),
    }


class _AdjointByBlocks(spla.LinearOperator):
    """An operator whose adjoint SciPy forms from _rmatmat alone."""

    def __init__(self, A):
        super().__init__(A.dtype, A.shape)
        self.A_ = A

    def _matvec(self, v):
        return self.A_ @ v

    def _rmatmat(self, V):
        return self.A_.conj().T @ V


@pytest.mark.parametrize("form", list(_forms(np.eye(2))))
@pytest.mark.parametrize("name", ["convection_diffusion", "complex_dominant"])
@pytest.mark.parametrize("method", METHODS)
def test_every_operator_form_applies_its_adjoint(make_system, method, name, form):
    # a wrong adjoint (no conjugate, no transpose) stalls the two-sided
    # Lanczos process on these non-symmetric (and complex) systems
    dtype = np.complex128 if name == "complex_dominant" else np.float64
    system = make_system(name, dtype)
    A = _forms(system.matrix)[form]
    x, info = DROP_INS[method](A, system.b, rtol=1e-10, maxiter=500)
    assert info == 0
    assert true_residual(system.matrix, system.b, x) <= 1e-10 * np.linalg.norm(system.b)


@pytest.mark.parametrize("method", METHODS)
def test_preconditioner_adjoint_from_a_linear_operator(make_system, method):
    system = make_system("convection_diffusion", np.complex128)
    d = system.inverse_diagonal * (1 + 0.5j)  # complex, so that M⁻ᴴ ≠ M⁻¹
    M = spla.LinearOperator(system.matrix.shape, matvec=lambda v: d * v, rmatvec=lambda v: d.conj() * v,
                            dtype=complex)
    kwargs = {"M": M} if method == "bicg" else {"M1": M}
    x, info = DROP_INS[method](system.matrix, system.b, rtol=1e-10, maxiter=500, **kwargs)
    assert info == 0
    assert true_residual(system.matrix, system.b, x) <= 1e-10 * np.linalg.norm(system.b)


def test_qmr_split_preconditioner_matches_scipy(make_system):
    system = make_system("convection_diffusion")
    d = np.sqrt(system.inverse_diagonal)
    M1, M2 = sp.diags(d).tocsr(), sp.diags(d).tocsr()
    x, info = kelvarin.qmr(system.matrix, system.b, rtol=1e-10, M1=M1, M2=M2)
    xs, info_s = spla.qmr(system.matrix, system.b, rtol=1e-10, M1=spla.aslinearoperator(M1),
                          M2=spla.aslinearoperator(M2))
    assert info == info_s == 0
    assert true_residual(system.matrix, system.b, x) <= 1e-10 * np.linalg.norm(system.b)
    np.testing.assert_allclose(x, xs, rtol=1e-7, atol=1e-12)


SKEW = np.array([[0.0, 1.0], [-1.0, 0.0]])
PROJECT_OUT_SECOND = np.diag([1.0, 0.0])

# name: (method, A, b, preconditioners, reason, SciPy's info). Each vanishes at
# the first step: rᵀMr = 0 and rᵀA·r = 0 for a skew M or A, M₁r = 0 and
# M₂ᴴr = 0 for r in the null space.
BREAKDOWNS = {
    "bicg rho": ("bicg", np.eye(2), [1.0, 2.0], {"M": SKEW}, "breakdown_rho", -10),
    "bicg epsilon": ("bicg", SKEW, [1.0, 0.0], {}, "breakdown_epsilon", -11),
    "qmr rho": ("qmr", np.eye(2), [0.0, 1.0], {"M1": PROJECT_OUT_SECOND}, "breakdown_rho", -10),
    "qmr xi": ("qmr", np.eye(2), [0.0, 1.0], {"M2": PROJECT_OUT_SECOND}, "breakdown_xi", -15),
    "qmr delta": ("qmr", np.eye(2), [1.0, 2.0], {"M1": SKEW}, "breakdown_delta", -13),
    "qmr epsilon": ("qmr", SKEW, [1.0, 0.0], {}, "breakdown_epsilon", -14),
}


@pytest.mark.parametrize("method, A, b, pre, reason, info", BREAKDOWNS.values(), ids=BREAKDOWNS.keys())
def test_breakdowns_are_named(method, A, b, pre, reason, info):
    b = np.asarray(b)
    M = pre.get("M", pre.get("M1"))
    if "M2" in pre:
        with pytest.raises(ValueError, match="side"):
            kelvarin.solve(A, b, method=method, side="right")
    else:
        r = kelvarin.solve(A, b, method=method, M=M)
        assert (r.converged, r.reason) == (False, reason)
        assert np.all(np.isfinite(r.x)) and r.residual_norm == pytest.approx(true_residual(A, b, r.x))
    x, got = DROP_INS[method](A, b, **pre)
    assert got == info and np.all(np.isfinite(x))
    # SciPy names the same breakdown
    scipy_pre = {k: spla.aslinearoperator(v) for k, v in pre.items()} if method == "qmr" else pre
    if method == "qmr" and len(scipy_pre) == 1:
        scipy_pre.setdefault("M1", spla.aslinearoperator(np.eye(2)))
        scipy_pre.setdefault("M2", spla.aslinearoperator(np.eye(2)))
    assert getattr(spla, method)(A, b, **scipy_pre)[1] == info


# small integer systems whose Lanczos process breaks down after it reduced the
# residual: (method, A, b, SciPy's info)
LATE_BREAKDOWNS = {
    "bicg rho": ("bicg", [[-1, 1, 1], [-1, 0, 2], [2, 2, -1]], [1, 1, 0], -10),
    "qmr xi": ("qmr", [[2, 2, 1], [1, 2, 1], [-1, -2, 0]], [-1, 0, -1], -15),
    "qmr delta": ("qmr", [[1, 0, -2], [1, 0, 2], [1, 2, 2]], [-1, -1, 0], -13),
}


@pytest.mark.parametrize("method, A, b, scipy_info", LATE_BREAKDOWNS.values(), ids=LATE_BREAKDOWNS.keys())
def test_a_breakdown_after_progress_starts_a_new_cycle(method, A, b, scipy_info):
    A, b = np.array(A, float), np.array(b, float)
    assert getattr(spla, method)(A, b, rtol=1e-10)[1] == scipy_info
    r = kelvarin.solve(A, b, method=method, rtol=1e-10)
    assert (r.converged, r.cycles) == (True, 2)
    assert true_residual(A, b, r.x) <= 1e-10 * np.linalg.norm(b)
    assert DROP_INS[method](A, b, rtol=1e-10)[1] == 0


def _no_rmatvec(matvec, shape):
    return spla.LinearOperator(shape, matvec=matvec, dtype=float)


class _MatvecOnly(spla.LinearOperator):
    def __init__(self, matvec, shape):
        super().__init__(np.dtype(float), shape)
        self.matvec_ = matvec

    def _matvec(self, v):
        return self.matvec_(v)


@pytest.mark.parametrize("build", [_no_rmatvec, _MatvecOnly, lambda matvec, shape: matvec],
                         ids=["matvec only", "subclass with _matvec", "callable"])
@pytest.mark.parametrize("call", [
    lambda op: kelvarin.bicg(op, np.ones(3)),
    lambda op: kelvarin.qmr(op, np.ones(3)),
    lambda op: kelvarin.solve(op, np.ones(3), method="qmr"),
    lambda op: kelvarin.bicg(np.eye(3), np.ones(3), M=op),
    lambda op: kelvarin.qmr(np.eye(3), np.ones(3), M2=op),
], ids=["bicg A", "qmr A", "solve A", "bicg M", "qmr M2"])
def test_an_operator_without_adjoint_is_refused_in_scipys_words(build, call):
    calls = []
    A = np.diag([1.0, 2.0, 3.0])
    op = build(lambda v: calls.append(1) or A @ v, A.shape)
    with pytest.raises(NotImplementedError, match="^rmatvec is not defined$"):
        call(op)
    assert not calls  # refused before any product


@pytest.mark.parametrize("method", METHODS)
def test_counts_and_history(make_system, method):
    system = make_system("convection_diffusion")
    A = spla.aslinearoperator(system.matrix)
    products = {"matvec": 0, "rmatvec": 0}

    def matvec(v):
        products["matvec"] += 1
        return A.matvec(v)

    def rmatvec(v):
        products["rmatvec"] += 1
        return A.rmatvec(v)

    op = spla.LinearOperator(A.shape, matvec=matvec, rmatvec=rmatvec, dtype=float)
    r = kelvarin.solve(op, system.b, method=method, rtol=1e-8)
    assert r.converged
    # one product with A and one with Aᴴ per step, and A once more for every
    # true residual after the initial one (x0 = 0 costs none)
    verified = int(np.count_nonzero(r.history.true))
    assert products["rmatvec"] == r.iterations
    assert products["matvec"] == r.iterations + verified - 1
    assert r.matvecs == products["matvec"] + products["rmatvec"]
    assert r.history.iteration[-1] == r.iterations
    assert true_residual(system.matrix, system.b, r.x) == pytest.approx(r.residual_norm, rel=1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_callback_sees_every_iterate(make_system, method):
    system = make_system("convection_diffusion")
    seen = []
    x, info = DROP_INS[method](system.matrix, system.b, rtol=1e-8, callback=lambda xk: seen.append(xk.copy()))
    assert info == 0 and len(seen) >= 2
    np.testing.assert_array_equal(seen[-1], x)
    # the residuals of the iterates are the solver's, not a constant
    assert true_residual(system.matrix, system.b, seen[0]) > true_residual(system.matrix, system.b, x)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_single_precision_is_tested_after_rounding(make_system, method, dtype):
    system = make_system("convection_diffusion", np.complex128 if dtype is np.complex64 else np.float64)
    A, b = system.matrix.astype(dtype), system.b.astype(dtype)
    x, info = DROP_INS[method](A, b, rtol=1e-5)
    assert x.dtype == dtype
    residual = np.linalg.norm(b.astype(np.complex128) - A.astype(np.complex128) @ x.astype(np.complex128))
    assert info == 0 and residual <= 1e-5 * np.linalg.norm(b.astype(np.complex128))
    # a tolerance the rounding cannot keep: never success
    r = kelvarin.solve(A, b, method=method, rtol=1e-12)
    assert r.reason == "precision" and not r.converged


@pytest.mark.parametrize("method", METHODS)
def test_x0_mb_and_zero_rhs(make_system, method):
    system = make_system("convection_diffusion")
    M = preconditioner(make_system("convection_diffusion", jacobi=True))
    kwargs = {"M": M} if method == "bicg" else {}
    x, info = DROP_INS[method](system.matrix, system.b, x0="Mb", rtol=1e-8, **kwargs)
    assert info == 0 and true_residual(system.matrix, system.b, x) <= 1e-8 * np.linalg.norm(system.b)
    x, info = DROP_INS[method](system.matrix, np.zeros(system.n), x0=np.ones(system.n))
    assert info == 0 and not x.any()


def _convection_diffusion(k):
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(i, t) + sp.kron(t, i) + 3.0 * sp.kron(i, up) + sp.kron(up, i)).tocsr()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("form", ["csr", "dense"])
def test_threads_give_identical_bits(method, form):
    if form == "csr":
        A = _convection_diffusion(400)  # n = 160000: teams of several threads
    else:
        A = _convection_diffusion(40).toarray()  # n = 1600, 2.6 M elements
    b = np.random.default_rng(5).standard_normal(A.shape[0])
    runs = [kelvarin.solve(A, b, method=method, maxiter=40, threads=t, reproducible=True) for t in (1, 2, 4)]
    assert max(r.threads for r in runs) > 1
    for r in runs[1:]:
        assert r.x.tobytes() == runs[0].x.tobytes()
        assert r.history.residual.tobytes() == runs[0].history.residual.tobytes()


def test_gram_schmidt_options_leave_bicg_alone():
    A = _convection_diffusion(10)
    b = np.ones(A.shape[0])
    plain = kelvarin.solve(A, b, method="bicg")
    for orthogonalization in ("cgs", "cgs2"):
        r = kelvarin.solve(A, b, method="bicg", orthogonalization=orthogonalization)
        assert r.converged and r.x.tobytes() == plain.x.tobytes()


def test_comm_and_other_sides_are_refused():
    with pytest.raises(ValueError, match="^qmr preconditions from the left: side must be 'left'$"):
        kelvarin.solve(np.eye(2), np.ones(2), method="qmr", side="flexible")
    MPI = pytest.importorskip("mpi4py.MPI")
    with pytest.raises(ValueError, match="^method 'bicg' runs in one process: comm is not supported$"):
        kelvarin.solve(np.eye(2), np.ones(2), method="bicg", comm=MPI.COMM_SELF)


CHILD = """
import signal, sys, threading, os, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, scipy.sparse as sp, kelvarin
n = 1_000_000
A = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    kelvarin.{method}(A, np.ones(n), rtol=0.0, maxiter=10**6)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("method", METHODS)
def test_ctrl_c_stops_a_native_solve(method):
    child = subprocess.run([sys.executable, "-c", CHILD.format(method=method)], capture_output=True,
                           text=True, timeout=120, env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert child.stdout.strip() == "interrupted", child.stderr
