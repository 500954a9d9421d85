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


def teams(*sizes):
    """The team sizes of `sizes` that the processors of the affinity mask permit (threads= is
    capped there), a team of several among them whenever the mask has several processors."""
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return sorted({min(s, processors) for s in sizes})


@pytest.fixture
def selected(isa_variant):
    in_use = _core._isa()
    assert _core._select_isa(isa_variant)
    yield isa_variant
    _core._select_isa(in_use)


@pytest.mark.parametrize("orthogonalization", ["mgs", "cgs", "cgs_selective"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_block_kernel_variants_and_teams_give_the_same_bits(orthogonalization, dtype, isa_variant):
    A = convection(30)
    if dtype == np.complex128:
        A = sp.csr_array(A + 0.5j * sp.identity(A.shape[0]))
    b = np.random.default_rng(3).standard_normal(A.shape[0]).astype(dtype)
    in_use = _core._isa()
    runs = {}
    try:
        for isa in dict.fromkeys(["baseline", isa_variant]):
            assert _core._select_isa(isa)
            for threads in teams(1, 3):
                for method in ("gmres", "lgmres"):
                    r = kelvarin.solve(A, b, method=method, rtol=1e-10, restart=25, inner_m=20, threads=threads,
                                       orthogonalization=orthogonalization)
                    assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)
                    runs.setdefault(method, []).append((isa, threads, digest(r.x), r.iterations))
    finally:
        _core._select_isa(in_use)
    for method, results in runs.items():
        assert len({(d, it) for _, _, d, it in results}) == 1, (method, results)


# --- the summation order, modelled ---------------------------------------------------
#
# Every variant's reductions follow one order, fixed by the data layout alone: within a
# block of REDUCTION_BLOCK elements, lane l of LANES takes the terms k ≡ l (mod LANES) in
# increasing k from +0, the lanes are then added pairwise; the block sums are combined by a
# fixed pairwise tree over the block index. A complex dot has four lanes, each a real and an
# imaginary sum; ‖x‖² is the real dot of x's doubles with themselves. The model below forms
# every product and sum as its own IEEE operation in NumPy (strictly sequential
# accumulation, no fused operation), so it is the order of a variant on any processor: held
# against the baseline always and against every variant the processor runs, it proves the
# AVX-512 order on a machine without AVX-512.

REDUCTION_BLOCK = 1024
LANES = {np.float64: 8, np.complex128: 4}  # every variant keeps these


def lanes_sum(terms, lanes):
    acc = [np.add.accumulate(np.concatenate(([0.0], terms[l::lanes])))[-1] for l in range(lanes)]
    while len(acc) > 1:  # ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7))
        acc = [acc[i] + acc[i + 1] for i in range(0, len(acc), 2)]
    return acc[0]


def model_dot(x, y):
    """Σ conj(x[k])·y[k] over one block."""
    if x.dtype == np.float64:
        return lanes_sum(x * y, 8)
    xr, xi, yr, yi = x.real.copy(), x.imag.copy(), y.real.copy(), y.imag.copy()
    return complex(lanes_sum(xr * yr + xi * yi, 4), lanes_sum(xr * yi - xi * yr, 4))


def model_squares(x):
    d = x.view(np.float64)
    return lanes_sum(d * d, 8)


def model_add_product(w, v, c):
    """w + v·c, the product's parts each their own operations."""
    if w.dtype == np.float64:
        return v * c + w
    vr, vi = v.real.copy(), v.imag.copy()
    out = np.empty_like(w)
    out.real = (vr * c.real - vi * c.imag) + w.real
    out.imag = (vr * c.imag + vi * c.real) + w.imag
    return out


def pairwise_tree(p):
    if len(p) <= 8:
        s = p[0] * 0  # +0 of the type
        for v in p:
            s = s + v
        return s
    half = len(p) // 2
    return pairwise_tree(p[:half]) + pairwise_tree(p[half:])


def by_block(f, n):
    return [f(slice(b, min(b + REDUCTION_BLOCK, n))) for b in range(0, n, REDUCTION_BLOCK)]


def model_reduction(op, V, w, gram_schmidt):
    n = w.size
    if op == "dot":
        return pairwise_tree(by_block(lambda s: model_dot(V[0][s], w[s]), n))
    if op == "norm2":
        return np.sqrt(pairwise_tree(by_block(lambda s: model_squares(w[s]), n)))
    w, h = w.copy(), np.zeros(len(V), w.dtype)
    if gram_schmidt == "mgs":
        for i, v in enumerate(V):
            h[i] = pairwise_tree(by_block(lambda s: model_dot(v[s], w[s]), n))
            w = model_add_product(w, v, -h[i])
        e2 = pairwise_tree(by_block(lambda s: model_squares(w[s]), n))
    else:  # classical: once, or ("cgs_selective") again when ‖w‖² < ‖w₀‖²/2
        w02 = pairwise_tree(by_block(lambda s: model_squares(w[s]), n))
        for rep in range(2):
            sums = [pairwise_tree(by_block(lambda s: model_dot(v[s], w[s]), n)) for v in V]
            for v, si in zip(V, sums):
                w = model_add_product(w, v, -si)
            h = h + np.array(sums) if rep else np.array(sums)
            e2 = pairwise_tree(by_block(lambda s: model_squares(w[s]), n))
            if gram_schmidt == "cgs" or not e2 < 0.5 * w02:
                break
    return h, np.sqrt(e2), w


def random_vectors(dtype, count, n, seed):
    rng = np.random.default_rng(seed)
    V = rng.standard_normal((count, n))
    if dtype == np.complex128:
        V = V + 1j * rng.standard_normal((count, n))
    return np.ascontiguousarray(V.astype(dtype))


def assert_bits(got, want, what):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), (what, got, want)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_block_kernels_follow_the_lane_model(selected, dtype):
    # offsets and lengths that put elements in every position of the vector loops and their
    # tails: an element whose bits depended on where a loop started would show here
    V = random_vectors(dtype, 6, 1200, 5)
    w = random_vectors(dtype, 1, 1200, 6)[0]
    c = random_vectors(dtype, 1, 6, 7)[0]
    for off in (0, 1, 3, 5):
        for n in (1, 2, 3, 4, 5, 7, 8, 9, 15, 17, 64, 101, 1024 - off):
            s = slice(off, off + n)
            got, _ = _core._block_kernel("dot", V, w, c, off, n)
            assert_bits(got, dtype(model_dot(V[0][s], w[s])), ("dot", off, n))
            got, _ = _core._block_kernel("squares", V, w, c, off, n)
            assert_bits(got, np.float64(model_squares(w[s])), ("squares", off, n))
            got, _ = _core._block_kernel("dots", V, w, c, off, n)
            assert_bits(got, np.array([model_dot(v[s], w[s]) for v in V], dtype), ("dots", off, n))
            _, got = _core._block_kernel("update", V, w, c, off, n)
            want = w.copy()
            for v, ci in zip(V, c):
                want[s] = model_add_product(want[s], v[s], ci)
            assert_bits(got, want, ("update", off, n))
            updated = w.copy()
            updated[s] = model_add_product(w[s], V[0][s], c[0])
            got, got_w = _core._block_kernel("update_dot", V, w, c, off, n)
            assert_bits(got_w, updated, ("update_dot", off, n))
            assert_bits(got, dtype(model_dot(V[1][s], updated[s])), ("update_dot", off, n))
            got, got_w = _core._block_kernel("update_squares", V, w, c, off, n)
            assert_bits(got_w, updated, ("update_squares", off, n))
            assert_bits(got, np.float64(model_squares(updated[s])), ("update_squares", off, n))


@pytest.mark.parametrize("n", [5, 1024, 9 * 1024 + 77, 40 * 1024 + 3])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_reproducible_reductions_follow_the_model_for_every_team(selected, dtype, n):
    V = random_vectors(dtype, 4, n, n)
    # w close to the span of V: the classical form's second pass runs
    w = V.T @ np.array([1.0, -2.0, 0.5, 1.5]) + 1e-3 * random_vectors(dtype, 1, n, n + 1)[0]
    want = {op: model_reduction(op, V, w, "mgs") for op in ("dot", "norm2")}
    want["mgs"] = model_reduction("orthogonalise", V, w, "mgs")
    want["cgs"] = model_reduction("orthogonalise", V, w, "cgs")
    want["cgs_selective"] = model_reduction("orthogonalise", V, w, "cgs_selective")
    for threads in teams(1, 2, 3, 4):
        for op in ("dot", "norm2"):
            got, team = _core._reproducible_reduction(op, V, w, threads)
            assert_bits(got, np.asarray(want[op], dtype if op == "dot" else np.float64), (op, threads))
        for gs in ("mgs", "cgs", "cgs_selective"):
            (h, norm, w_out), team = _core._reproducible_reduction("orthogonalise", V, w, threads, gs)
            assert team == threads
            for got, expected in zip((h, norm, w_out), want[gs]):
                assert_bits(got, np.asarray(expected, np.asarray(got).dtype), (gs, threads))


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
    with pytest.raises(ValueError, match="'mgs', 'cgs', 'cgs2' or 'cgs_selective'"):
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
