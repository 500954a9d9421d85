"""The native operators and kernels of the kelvarin package: the CSR
structure owned by the operator (no read out of bounds whatever the caller
writes), NativeOperator, the Gram–Schmidt variants and the instruction-set
variants of the block kernels (the same bits in all), LGMRES storage capped
by n, and Ctrl-C during a long native solve."""

import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin
from kelvarin import _core


def convection(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    return sp.csr_array(sp.kron(i, t) + sp.kron(t, i) + 6.0 * sp.kron(i, up))


def run_python(code, timeout=120, **popen):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "OMP_NUM_THREADS": "2"}, **popen)


def digest(x):
    return hashlib.sha256(np.ascontiguousarray(x).tobytes()).hexdigest()


# --- the CSR structure is the operator's own -------------------------------------------

MUTATE = """
import threading, time
import numpy as np, scipy.sparse as sp, kelvarin
n = 40000
A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
assert A.indices.dtype == np.int32
b = np.ones(n)
solving = threading.Event()
done = threading.Event()
writes = [0]

def vandal():
    solving.wait()
    time.sleep(0.05)
    k = 0
    while not done.is_set():
        A.indices[(7919 * k) % A.indices.size] = -5 if k % 2 else 10**9
        A.indptr[1 + (104729 * k) % n] = 10**9
        k += 1
        writes[0] = k

t = threading.Thread(target=vandal)
t.start()
solving.set()
try:
    r = kelvarin.solve(A, b, rtol=0.0, maxiter=3000, restart=30, threads=1, history=False)
    outcome = f"solved {r.iterations}"
except ValueError as e:   # the check saw a write made before the copy
    outcome = f"rejected {e}"
done.set()
t.join()
print(outcome, writes[0])
"""


def test_rewriting_the_csr_arrays_during_a_native_solve_cannot_crash():
    done = run_python(MUTATE)
    assert done.returncode == 0, done.stderr
    outcome, writes = done.stdout.rsplit(" ", 1)
    assert int(writes) > 0 and outcome.startswith(("solved", "rejected")), done.stdout


def test_native_operator_owns_its_structure_and_reads_values_in_place():
    A = convection(12)
    b = np.linspace(1.0, 2.0, A.shape[0])
    op = kelvarin.NativeOperator(A)
    before = kelvarin.solve(op, b, rtol=1e-10)
    assert before.converged
    np.testing.assert_array_equal(before.x, kelvarin.solve(A, b, rtol=1e-10).x)
    # the rows are summed in SciPy's order: the same bits as SciPy's product
    v = np.random.default_rng(0).standard_normal(A.shape[0])
    np.testing.assert_array_equal(op @ v, A @ v)

    A.indices[:] = 0  # another structure entirely: the operator kept its own
    A.indptr[1:] = A.indptr[-1]
    np.testing.assert_array_equal(kelvarin.solve(op, b, rtol=1e-10).x, before.x)
    A.data *= 2.0  # values are read in place
    np.testing.assert_allclose(op @ v, 2.0 * (convection(12) @ v), rtol=1e-15)


def row_pattern(lengths, n, rng):
    """A CSR matrix of n columns whose row i stores lengths[i] elements."""
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    indices = np.concatenate([np.sort(rng.choice(n, size=k, replace=False)) for k in lengths]).astype(np.int32)
    return sp.csr_array((rng.standard_normal(indptr[-1]), indices, indptr), shape=(len(lengths), n))


@pytest.mark.parametrize("lengths", [
    [5] * 300,                                      # every row alike
    [1] * 40 + [16] * 60,                           # the longest unrolled length is the usual one
    [17] * 50,                                      # too long to unroll
    [3] * 120 + [0, 7, 2, 0, 9, 40] * 10,           # usual rows among others, empty ones too
    [4, 5, 6] * 50,                                 # no length is usual
    [],                                             # no rows
])
@pytest.mark.parametrize("dtypes", [(np.float64, np.float64), (np.float64, np.complex128),
                                    (np.complex128, np.complex128)])
def test_csr_product_is_scipys_bit_for_bit(lengths, dtypes):
    # whichever loop a row takes, it adds its terms in storage order from zero
    rng = np.random.default_rng(len(lengths))
    n = len(lengths)
    A = row_pattern(lengths, max(n, 40), rng)[:, :n] if n else sp.csr_array((0, 0))
    A = sp.csr_array(A.astype(dtypes[0]) * (1 + 0.5j if dtypes[0] == np.complex128 else 1))
    v = rng.standard_normal(n).astype(dtypes[1])
    if dtypes[1] == np.complex128:
        v = v + 1j * rng.standard_normal(n)
    v[::7] = -0.0
    for threads in (1, 3):
        product = _core.apply(kelvarin.NativeOperator(A)._operator.native, v, threads)
        np.testing.assert_array_equal(product, A @ v)
        assert np.array_equal(np.signbit(product.real), np.signbit((A @ v).real))


@pytest.mark.parametrize("irregular", [False, True])
def test_product_of_a_matrix_larger_than_the_caches_is_scipys(irregular):
    # more than 2 MiB of values and columns: the loops that prefetch
    A = convection(220)
    if irregular:  # no usual row length: a third of the rows each of 5, 6 and 7, some empty
        n = A.shape[0]
        one, two = np.arange(1, n - 9, 3), np.arange(2, n - 9, 3)
        rows = np.concatenate([one, two, two])
        cols = np.concatenate([one + 3, two + 3, two + 5])
        A = sp.csr_array(A + sp.csr_array((np.full(rows.size, 0.25), (rows, cols)), shape=A.shape))
        A = sp.csr_array(sp.diags((np.arange(n) % 61 != 0).astype(float)) @ A)
        A.eliminate_zeros()
    v = np.random.default_rng(4).standard_normal(A.shape[0])
    for threads in (1, 2):
        np.testing.assert_array_equal(_core.apply(kelvarin.NativeOperator(A)._operator.native, v, threads), A @ v)


@pytest.mark.parametrize("matrix", [np.eye(3), sp.eye_array(3, format="csc"), sp.identity(3).astype(np.float32)])
def test_native_operator_forms(matrix):
    op = kelvarin.aslinearoperator(matrix)
    assert kelvarin.aslinearoperator(op) is op
    r = kelvarin.solve(op, np.arange(1.0, 4.0))
    assert r.converged and r.x.dtype == np.result_type(matrix.dtype, np.float64)
    np.testing.assert_allclose(r.x, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(op.rmatvec(np.ones(3)), np.ones(3))


@pytest.mark.parametrize("bad, error", [
    ("nope", TypeError), (np.ones(3), ValueError),
    (sp.csr_array((np.ones(2), np.array([0, 3]), np.array([0, 1, 2])), shape=(2, 2)), ValueError)])
def test_native_operator_rejects(bad, error):
    with pytest.raises(error):
        kelvarin.NativeOperator(bad)


def test_threads_solving_with_one_operator_do_not_share_a_workspace():
    A = convection(14)
    op = kelvarin.NativeOperator(A)
    rhs = [np.random.default_rng(s).standard_normal(A.shape[0]) for s in range(6)]
    alone = [kelvarin.solve(op, b, rtol=1e-9, restart=12, threads=1).x for b in rhs]
    together = [None] * len(rhs)

    def work(i):
        for _ in range(5):
            together[i] = kelvarin.solve(op, rhs[i], rtol=1e-9, restart=12, threads=1).x

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(rhs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)


# --- Gram–Schmidt and instruction sets: the same bits -----------------------------------


def variants():
    return [isa for isa in ("baseline", "avx2", "avx512")
            if ["baseline", "avx2", "avx512"].index(isa) <= ["baseline", "avx2", "avx512"].index(_core._widest_isa())]


@pytest.mark.parametrize("orthogonalization", ["mgs", "cgs"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_block_kernel_variants_and_teams_give_the_same_bits(orthogonalization, dtype):
    A = convection(30)
    if dtype == np.complex128:
        A = sp.csr_array(A + 0.5j * sp.identity(A.shape[0]))
    b = np.random.default_rng(3).standard_normal(A.shape[0]).astype(dtype)
    in_use = _core._isa()
    runs = {}
    try:
        for isa in variants():
            assert _core._select_isa(isa)
            for threads in (1, 3):
                for method in ("gmres", "lgmres"):
                    r = kelvarin.solve(A, b, method=method, rtol=1e-10, restart=25, inner_m=20, threads=threads,
                                       orthogonalization=orthogonalization)
                    assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)
                    runs.setdefault(method, []).append((isa, threads, digest(r.x), r.iterations))
    finally:
        _core._select_isa(in_use)
    for method, results in runs.items():
        assert len({(d, it) for _, _, d, it in results}) == 1, (method, results)


def test_an_instruction_set_the_processor_lacks_is_refused():
    assert _core._select_isa(_core._isa())
    if _core._widest_isa() != "avx512":
        assert not _core._select_isa("avx512")
    with pytest.raises(ValueError, match="unknown instruction set"):
        _core._select_isa("sse9")


def test_the_instruction_set_can_be_narrowed_from_the_environment():
    out = subprocess.run([sys.executable, "-c", "from kelvarin import _core; print(_core._isa())"],
                         capture_output=True, text=True, env={**os.environ, "KELVARIN_ISA": "baseline"})
    assert out.stdout.strip() == "baseline", out.stderr


def test_classical_gram_schmidt_needs_one_process():
    with pytest.raises(ValueError, match="'mgs', 'cgs' or 'cgs2'"):
        kelvarin.solve(np.eye(2), np.ones(2), orthogonalization="cgs3")


# --- resources and interrupts ------------------------------------------------------------

MEMORY = """
import resource, numpy as np, kelvarin
A = np.diag([1.0, 2.0, 3.0, 4.0, 5.0]) + np.diag([0.5] * 4, 1)
b = np.ones(5)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for _ in range(3):
    x, info = kelvarin.lgmres(A, b, inner_m=20000, atol=1e-12)
    assert info == 0 and np.linalg.norm(b - A @ x) <= 1e-10
r = kelvarin.solve(A, b, method="lgmres", inner_m=20000, restart=20000, rtol=1e-12)
assert r.converged
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""


def test_lgmres_storage_is_capped_by_the_size_of_the_system():
    done = run_python(MEMORY)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 100.0  # MiB: sized by inner_m it was gigabytes


INTERRUPT = """
import signal, sys, time
# SIGINT may be ignored in a child of a background job: Ctrl-C as in a terminal
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, scipy.sparse as sp, kelvarin
n = 60000
A = sp.diags([-1.0, 2.01, -1.0], [-1, 0, 1], shape=(n, n), format="csr")
b = np.ones(n)
print("ready", flush=True)
try:
    kelvarin.solve(A, b, rtol=0.0, maxiter=100000, restart=300, threads=1, history=False)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.time())
"""


def test_ctrl_c_stops_a_long_native_solve_promptly():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPT)], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.0)  # well into the solve, its steps long (restart 300)
    sent = time.time()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    word, at = out.split()
    assert word == "interrupted"
    assert float(at) - sent < 1.0  # generous: the figure itself is measured by bench/interrupts.py
