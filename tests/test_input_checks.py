"""Inputs checked before anything reads them: the structure of every sparse
matrix or pattern, the parameters of the preconditioners and patterns, empty
systems; and the dtypes and flags of what comes back."""

import json
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import kelvarin
from kelvarin import preconditioners as P

sp = pytest.importorskip("scipy.sparse")
spla = pytest.importorskip("scipy.sparse.linalg")

# ---------------------------------------------------------------------------
# malformed sparse structures: SciPy's constructors check sizes only, so each
# of these once reached sparsetools or native code and crashed the process;
# every function that takes a matrix or a pattern runs on each in a child

# a 3 x 3 matrix of 5 entries (indptr [0, 2, 4, 5]), then broken
MALFORMED = {
    "row pointers past the entries": ("A.indptr[1:] = [2, 6, 5]", "indptr must be a non-decreasing sequence"),
    "decreasing row pointers": ("A.indptr[1:] = [3, 2, 5]", "indptr must be a non-decreasing sequence"),
    "last row pointer past nnz": ("A.indptr[-1] = 7", "Last value of index pointer (7)"),
    "first row pointer not 0": ("A.indptr[0] = 1", "index pointer should start with 0"),
    "short row pointers": ("A.indptr = A.indptr[:-1]", "index pointer size 3 should be 4"),
    "column past the columns": ("A.indices[2] = 9", "indices must be < 3"),
    "negative column": ("A.indices[0] = -1", "indices must be >= 0"),
    "float row pointers": ("A.indptr = A.indptr.astype(float)", "indptr array has non-integer dtype"),
    "CSC decreasing pointers": ("A = A.tocsc(); A.indptr[1:] = [3, 2, 5]", "CSC matrix: indptr must be a non-decreasing"),
    "COO column out of range": ("A = A.tocoo(); A.coords[1][0] = 5", "COO matrix: col index must be < 3"),
    "BSR decreasing pointers": ("A = sp.bsr_matrix(np.eye(4), blocksize=(2, 2)); A.indptr[1] = 3",
                                "BSR matrix: indptr must be a non-decreasing"),
    "LIL column out of range": ("A = A.tolil(); A.rows[0] = [0, 7]; A.data[0] = [1.0, 1.0]", "indices must be < 3"),
}

CALLS = textwrap.dedent("""
    import json, sys, warnings
    import numpy as np, scipy.sparse as sp, kelvarin
    from kelvarin import preconditioners as P
    warnings.simplefilter("ignore")
    breakages, distributed = json.loads(sys.argv[1]), sys.argv[2] == "comm"
    if distributed:
        from mpi4py import MPI
    for case, breakage in enumerate(breakages):
        A = sp.csr_matrix(np.eye(3) + np.eye(3, k=1))
        exec(breakage)
        n = A.shape[0]
        ones, F = np.ones(n), lambda x: x - 1
        calls = {
            "solve": lambda: kelvarin.solve(A, ones), "gmres": lambda: kelvarin.gmres(A, ones),
            "lgmres": lambda: kelvarin.lgmres(A, ones), "solve M": lambda: kelvarin.solve(np.eye(n), ones, M=A),
            "NativeOperator": lambda: kelvarin.NativeOperator(A),
            "aslinearoperator": lambda: kelvarin.aslinearoperator(A),
            "jacobi": lambda: P.jacobi(A), "block_jacobi": lambda: P.block_jacobi(A, 2), "sor": lambda: P.sor(A),
            "ilu": lambda: P.ilu(A), "ilut": lambda: P.ilut(A), "chebyshev": lambda: P.chebyshev(A, bounds=(1, 2)),
            "gmres_polynomial": lambda: P.gmres_polynomial(A), "amg": lambda: P.amg(A),
            "color_columns": lambda: kelvarin.color_columns(A),
            "sparse_jacobian": lambda: kelvarin.sparse_jacobian(F, ones, A),
            "SparseJacobian": lambda: kelvarin.SparseJacobian(A),
            "root_krylov jac_sparsity": lambda: kelvarin.root_krylov(F, 0 * ones, jac_sparsity=A),
            "newton_krylov inner_M": lambda: kelvarin.newton_krylov(F, 0 * ones, inner_M=A),
        } if not distributed else {  # the distributed set-ups, on one rank
            "DistributedOperator": lambda: kelvarin.DistributedOperator(A, MPI.COMM_SELF),
            "block_jacobi comm": lambda: P.block_jacobi(A, 2, comm=MPI.COMM_SELF),
            "color_columns comm": lambda: kelvarin.color_columns(A, comm=MPI.COMM_SELF),
        }
        for name, call in calls.items():
            try:
                call()
                outcome = ["accepted", ""]
            except Exception as e:
                outcome = [type(e).__name__, str(e)]
            print(json.dumps([case, name] + outcome), flush=True)  # what ran before a crash
""")


def _outcomes(cases, mode):
    breakages = [MALFORMED[case][0] for case in cases]
    done = subprocess.run([sys.executable, "-c", CALLS, json.dumps(breakages), mode], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"crashed ({done.returncode}): {done.stderr[-2000:]}\nafter {done.stdout}"
    return [json.loads(line) for line in done.stdout.splitlines()]


def _wrong(outcomes, cases):
    return [o for o in outcomes if o[2] != "ValueError" or MALFORMED[cases[o[0]]][1] not in o[3]]


@pytest.mark.parametrize("case", list(MALFORMED))
def test_malformed_sparse_input_is_a_value_error_for_every_function(case):
    outcomes = _outcomes([case], "local")
    assert len(outcomes) == 19
    assert not _wrong(outcomes, [case])


def test_malformed_sparse_input_is_a_value_error_in_the_distributed_set_ups():
    pytest.importorskip("mpi4py")
    cases = list(MALFORMED)
    outcomes = _outcomes(cases, "comm")
    assert len(outcomes) == 3 * len(cases)
    assert not _wrong(outcomes, cases)


# ---------------------------------------------------------------------------
# parameters

A4 = sp.csr_array(np.eye(4) * 4 + np.eye(4, k=1) - np.eye(4, k=-1))

BAD_PARAMETERS = [
    (lambda: P.ilu(A4, 1.5), TypeError, "`fill` must be an integer"),
    (lambda: P.ilu(A4, True), TypeError, "`fill` must be an integer, not a bool"),
    (lambda: P.ilu(A4, -1), ValueError, "fill must be non-negative, not -1"),
    (lambda: P.block_jacobi(A4, 2.5), TypeError, "`block_size` must be an integer"),
    (lambda: P.block_jacobi(A4, 0), ValueError, "block_size must be positive, not 0"),
    (lambda: P.chebyshev(A4, 1.5, bounds=(1, 6)), TypeError, "`degree` must be an integer"),
    (lambda: P.chebyshev(A4, 2**40, bounds=(1, 6)), ValueError, "degree must be at most 2147483647"),
    (lambda: P.chebyshev(A4, steps=0), ValueError, "steps must be positive"),
    (lambda: P.chebyshev(A4, bounds=(np.nan, 6)), ValueError, "lower bound must be a finite real number"),
    (lambda: P.chebyshev(A4, bounds=(6, 1)), ValueError, "0 < lower < upper"),
    (lambda: P.chebyshev(lambda v: v, n=2.5, bounds=(0.5, 2)), TypeError, "`n` must be an integer"),
    (lambda: P.chebyshev(A4, seed=1.5), TypeError, "`seed` must be an integer"),
    (lambda: P.gmres_polynomial(A4, 2.5), TypeError, "`degree` must be an integer"),
    (lambda: P.sor(A4, omega=np.nan), ValueError, "omega must be a finite real number"),
    (lambda: P.ilut(A4, drop_tol="small"), TypeError, "`drop_tol` must be a real number, not str"),
    (lambda: P.ilut(A4, drop_tol=-1e-3), ValueError, "drop_tol must be a finite non-negative number"),
    (lambda: P.ilut(A4, fill_factor=np.nan), ValueError, "fill_factor must be a positive number"),
    (lambda: kelvarin.stencil_sparsity((True, True)), TypeError, "shape must be a sequence of integers"),
    (lambda: kelvarin.stencil_sparsity((3, 3), periodic=(1, 0)), TypeError, "periodic must be a bool"),
    (lambda: kelvarin.SparseJacobian(A4, h="1e-20"), TypeError, "`h` must be a real number"),
] + [(lambda k=kind, t=tiny: getattr(P, k)(A4, tiny=t), ValueError, "tiny must be a finite positive number")
     for kind in ("ilu", "ilut") for tiny in (0.0, -1.0, np.nan, np.inf)]


@pytest.mark.parametrize("call, error, message", BAD_PARAMETERS)
def test_bad_parameters_are_refused_by_name(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)
    assert "incompatible" not in str(info.value)


def test_amg_seed_is_checked():
    pytest.importorskip("pyamg")
    with pytest.raises(TypeError, match="`seed` must be an integer"):
        P.amg(A4, seed=1.5)


def _applied(M):
    return np.column_stack([M @ e for e in np.eye(M.shape[0])])


@pytest.mark.parametrize("huge, same", [
    (lambda: P.ilu(A4, fill=2**63), lambda: P.ilu(A4, fill=4)),
    (lambda: P.block_jacobi(A4, 10**12), lambda: P.block_jacobi(A4, 4)),
    (lambda: P.gmres_polynomial(A4, 10**12), lambda: P.gmres_polynomial(A4, 4)),
])
def test_integers_beyond_the_matrix_mean_all_of_it(huge, same):
    np.testing.assert_array_equal(_applied(huge()), _applied(same()))


@pytest.mark.parametrize("fill_factor", [1e19, 1e300, np.inf])
def test_ilut_with_an_unbounded_fill_factor_keeps_everything(fill_factor):
    # the budget once overflowed size_t and kept the diagonal alone
    A = sp.random(60, 60, density=0.1, random_state=0) + 4 * sp.identity(60)
    b = np.ones(60)
    M = P.ilut(A, drop_tol=0.0, fill_factor=fill_factor)
    assert np.linalg.norm(A @ (M @ b) - b) <= 1e-13
    assert M.info["nnz"] == P.ilut(A, drop_tol=0.0, fill_factor=120).info["nnz"]


EMPTY = sp.csr_array((0, 0))


@pytest.mark.parametrize("make, refused", [
    (lambda: P.jacobi(EMPTY), None), (lambda: P.block_jacobi(EMPTY, 2), None), (lambda: P.sor(EMPTY), None),
    (lambda: P.ilu(EMPTY), None), (lambda: P.ilut(EMPTY), None), (lambda: P.chebyshev(EMPTY, bounds=(1, 2)), None),
    (lambda: P.chebyshev(EMPTY), "A is empty (n = 0)"), (lambda: P.chebyshev(lambda v: v, n=0), "A is empty (n = 0)"),
    (lambda: P.gmres_polynomial(EMPTY), "A is empty (n = 0)"),
])
def test_empty_matrices(make, refused):
    if refused is not None:
        with pytest.raises(ValueError) as info:
            make()
        assert refused in str(info.value)
        return
    M = make()
    assert M.shape == (0, 0) and (M @ np.ones(0)).shape == (0,)


# ---------------------------------------------------------------------------
# flags and dtypes of the drop-ins


@pytest.mark.parametrize("solver", ["gmres", "lgmres"])
def test_a_failed_first_cycle_is_not_a_success(solver):
    # M·b overflows: the first cycle fails with x = 0, relative residual 1
    A, b, M = np.diag([1.0, 2.0]), np.array([1e300, 1e300]), np.diag([1e10, 1e10])
    x, info = getattr(kelvarin, solver)(A, b, M=M)
    assert np.linalg.norm(b / 1e300 - A @ (x / 1e300)) > 1e-5 * np.linalg.norm(b / 1e300)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        _, expected = getattr(spla, solver)(A, b, M=M)
    assert info == expected != 0


@pytest.mark.parametrize("bad_product", [3, 8, 25, 70])
def test_lgmres_numbers_the_outer_iteration_that_met_a_nan_as_scipy(bad_product):
    A = np.diag(np.arange(1.0, 41.0)) + np.diag(np.ones(39), 1)
    infos = []
    for solver in (kelvarin.lgmres, spla.lgmres):
        calls = [0]

        def matvec(v):
            calls[0] += 1
            return A @ v * (np.nan if calls[0] == bad_product else 1.0)

        with np.errstate(invalid="ignore"):
            infos.append(solver(spla.LinearOperator(A.shape, matvec=matvec, dtype=float), np.ones(40),
                                inner_m=10, rtol=1e-12)[1])
    assert infos[0] == infos[1] > 0


def _system(dtype):
    A = np.diag(np.arange(4.0, 24.0)) + np.diag(np.ones(19), 1) - np.diag(np.ones(19), -1)
    if np.dtype(dtype).kind == "c":
        A = A + 0.5j * np.eye(20)
    return sp.csr_array(A.astype(dtype)), np.ones(20, dtype=dtype)


KINDS = {
    "jacobi": lambda A: P.jacobi(A), "block_jacobi": lambda A: P.block_jacobi(A, 4), "sor": lambda A: P.sor(A),
    "ilu": lambda A: P.ilu(A), "ilut": lambda A: P.ilut(A), "chebyshev": lambda A: P.chebyshev(A, 4, bounds=(2, 26)),
    "gmres_polynomial": lambda A: P.gmres_polynomial(A, 4), "amg": lambda A: P.amg(A, max_coarse=5),
}


@pytest.mark.parametrize("dtype", [np.float32, np.complex64, np.float64, np.complex128])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_preconditioned_solve_returns_scipys_dtype(kind, dtype):
    if kind == "amg":
        pytest.importorskip("pyamg")
    A, b = _system(dtype)
    M = KINDS[kind](A)
    assert M.dtype == np.dtype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = spla.gmres(A, b, M=M)[0].dtype
    assert expected == np.dtype(dtype)
    for x in (kelvarin.gmres(A, b, M=M)[0], kelvarin.lgmres(A, b, M=M)[0], kelvarin.solve(A, b, M=M).x):
        assert x.dtype == expected
    r = kelvarin.solve(A, b, M=M, rtol=1e-5)
    wide = np.complex128 if np.dtype(dtype).kind == "c" else np.float64
    residual = np.linalg.norm(b.astype(wide) - A.astype(wide) @ r.x.astype(wide))
    assert r.converged and residual <= 1e-5 * np.linalg.norm(b)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_the_precision_of_M_does_not_widen_x(dtype):
    # SciPy's make_system takes x's dtype from A and b alone
    A, b = _system(dtype)
    M = np.diag(1 / A.diagonal()).astype(np.complex128 if np.dtype(dtype).kind == "c" else np.float64)
    for x in (kelvarin.gmres(A, b, M=M)[0], kelvarin.lgmres(A, b, M=M)[0], kelvarin.solve(A, b, M=M).x):
        assert x.dtype == np.dtype(dtype)


def test_newton_keeps_a_float32_x_and_says_when_float32_cannot_meet_f_tol():
    # SciPy's x turns float64 only when its line search takes a cubic step
    # (np.sqrt gives a float64 scalar); kelvarin returns xin's dtype always
    c = np.array([0.3, -1.2, 0.7, 2.1], dtype=np.float32)

    def F(x):
        return np.tanh(x) + 0.1 * x**3 - c

    r = kelvarin.root_krylov(F, np.zeros(4, np.float32), f_tol=1e-9)
    assert r.x.dtype == np.float32 and r.reason == "precision" and not r.success
    assert "double precision" in r.message
    wide = kelvarin.root_krylov(F, np.zeros(4), f_tol=1e-9)
    assert wide.success and np.abs(F(wide.x)).max() <= 1e-9
