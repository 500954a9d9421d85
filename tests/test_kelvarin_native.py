"""The kelvarin package's native side: matrices applied without Python, the
interpreter lock released during such solves, reductions whose bits do not
depend on the number of threads, Ctrl-C, and nothing kept after a solve."""

import functools
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin


def poisson(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(i, t) + sp.kron(t, i)).tocsr()


def convection(k):
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    return (poisson(k) + 6.0 * sp.kron(i, up) + 3.0 * sp.kron(up, i)).tocsr()


def run_python(code, env=None, timeout=120):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=timeout)


# --- the same bits for every thread count ----------------------------------------

BITWISE = """
    import hashlib, json, os
    import numpy as np, scipy.sparse as sp
    import kelvarin
    from kelvarin import _core
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    k = 200  # n = 40,000: forty reduction blocks, every team size gets work
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k)); i = sp.identity(k)
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    A = (sp.kron(i, t) + sp.kron(t, i) + 6.0 * sp.kron(i, up)).tocsr()
    rng = np.random.default_rng(1)
    b = rng.standard_normal(A.shape[0])
    dense = rng.standard_normal((700, 700)) + 60 * np.eye(700)
    cases = {
        "gmres-csr": dict(A=A, b=b, method="gmres", restart=10),
        "lgmres-csr": dict(A=A, b=b, method="lgmres", inner_m=10),
        "fgmres-csr-complex": dict(A=A, b=b * (1 + 2j), method="fgmres", M=sp.diags(1 / A.diagonal())),
        "gmres-callable": dict(A=A.dot, b=b, method="gmres", restart=10),
        "gmres-dense": dict(A=dense, b=rng.standard_normal(700), method="gmres", restart=10),
    }
    out = {}
    for name, case in cases.items():
        for threads in (1, 2, 4, 8, 16):
            r = kelvarin.solve(rtol=1e-12, maxiter=60, threads=threads, **case)
            assert r.threads == min(threads, processors), (name, r.threads)  # capped
            out.setdefault(name, []).append([hashlib.sha256(r.x.tobytes()).hexdigest(),
                                             r.iterations, float(r.residual).hex()])
    print(json.dumps({"isa": _core._isa(), "runs": out}))
"""


@functools.cache
def bitwise_runs(isa):
    # A passive wait policy keeps sixteen threads on a small machine from
    # spinning against each other between regions.
    done = run_python(BITWISE, env={"OMP_NUM_THREADS": "16", "OMP_WAIT_POLICY": "passive", "KELVARIN_ISA": isa})
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["isa"] == isa
    return report["runs"]


def test_bitwise_identical_for_every_thread_count(isa_variant):
    runs = bitwise_runs(isa_variant)
    for name, results in runs.items():
        assert all(run == results[0] for run in results), (name, results)
    # and to the baseline's
    assert runs == bitwise_runs("baseline")


# --- native operators against the same matrix through Python ------------------------


@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_native_csr_equals_the_callable_path(method):
    # Each row is summed in storage order, as SciPy's own product does, so the
    # native operator gives the callable's results bit for bit.
    A = convection(30)
    b = np.random.default_rng(2).standard_normal(A.shape[0])
    M = sp.diags(1.0 / A.diagonal()).tocsr()
    native = kelvarin.solve(A, b, method=method, M=M, rtol=1e-10, restart=15, inner_m=15)
    through_python = kelvarin.solve(A.dot, b, method=method, M=M.dot, rtol=1e-10, restart=15,
                                    inner_m=15)
    assert native.converged
    np.testing.assert_array_equal(native.x, through_python.x)
    assert (native.iterations, native.matvecs) == (through_python.iterations, through_python.matvecs)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("matrix_dtype, b_dtype", [
    (np.float64, np.float64), (np.complex128, np.complex128), (np.float64, np.complex128),
    (np.float32, np.float32)])
def test_native_operator_forms(index_dtype, matrix_dtype, b_dtype):
    A = convection(12).astype(matrix_dtype)
    if matrix_dtype == np.complex128:
        A = (A + 0.3j * sp.identity(A.shape[0])).tocsr()
    A.indices = A.indices.astype(index_dtype)
    A.indptr = A.indptr.astype(index_dtype)
    b = np.linspace(1.0, 2.0, A.shape[0]).astype(b_dtype)
    if b_dtype == np.complex128:
        b = b * (1 - 1j)
    rtol = 1e-5 if matrix_dtype == np.float32 else 1e-9  # what float32 can hold
    reference = kelvarin.solve(lambda v: A @ v, b.astype(np.result_type(A.dtype, b.dtype)), rtol=rtol)
    for form in (A, A.toarray(), sp.csc_array(A), sp.coo_matrix(A)):
        r = kelvarin.solve(form, b, rtol=rtol)
        assert r.converged and r.x.dtype == np.result_type(A.dtype, b.dtype)
        assert np.linalg.norm(b - A @ r.x) <= rtol * np.linalg.norm(b)
        np.testing.assert_allclose(r.x, reference.x, rtol=10 * rtol)


def test_linear_operator_wrapping_a_matrix_is_applied_natively(counting):
    A = convection(10)
    op = sp.linalg.aslinearoperator(A)
    r = kelvarin.solve(op, np.ones(A.shape[0]), rtol=1e-10)
    assert r.converged
    np.testing.assert_array_equal(r.x, kelvarin.solve(A, np.ones(A.shape[0]), rtol=1e-10).x)


# --- the interpreter lock ---------------------------------------------------------


def test_lock_is_released_during_a_native_solve():
    # rtol = 0 never stops early: the solve runs its whole budget natively
    # while this thread keeps counting.
    A = convection(100)
    b = np.ones(A.shape[0])
    state = {"done": False, "count": 0}

    def solve():
        state["result"] = kelvarin.solve(A, b, rtol=0.0, maxiter=3000, restart=30, threads=1)
        state["done"] = True

    worker = threading.Thread(target=solve)
    worker.start()
    while not state["done"]:
        state["count"] += 1
    worker.join()
    assert state["result"].iterations == 3000
    # holding the lock for the whole solve would have frozen this loop
    assert state["count"] > 10_000


def test_several_threads_solve_at_once():
    problems = [(convection(40) * (i + 1), np.linspace(1.0, 2.0 + i, 1600)) for i in range(4)]
    results = [None] * len(problems)
    barrier = threading.Barrier(len(problems))

    def work(i):
        barrier.wait()
        results[i] = kelvarin.solve(problems[i][0], problems[i][1], rtol=1e-10, threads=1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    for (A, b), r in zip(problems, results):
        assert r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b)


def test_ctrl_c_stops_a_native_solve():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import signal, sys, numpy as np, scipy.sparse as sp, kelvarin
        # SIGINT may be ignored in a child of a background job: Ctrl-C as in a terminal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        k = 300
        t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k)); i = sp.identity(k)
        A = (sp.kron(i, t) + sp.kron(t, i)).tocsr()
        print("solving", flush=True)
        try:
            kelvarin.solve(A, np.ones(A.shape[0]), rtol=0.0, maxiter=10**7, threads=1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(7)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, OMP_NUM_THREADS="1"))
    try:
        assert child.stdout.readline().strip() == "solving"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 7, err
    assert "interrupted" in out


# --- nothing kept after a solve ---------------------------------------------------------


def test_references_are_returned():
    A = convection(8)
    dense = A.toarray()
    b, x0 = np.ones(A.shape[0]), np.zeros(A.shape[0])

    def matvec(v):
        return dense @ v

    def callback(progress):
        return False

    watched = [A.data, A.indices, A.indptr, dense, b, x0, matvec, callback]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(20):
        kelvarin.solve(A, b, x0, M=dense, rtol=1e-8)
        kelvarin.solve(matvec, b, x0, method="lgmres", callback=callback, rtol=1e-8)
        kelvarin.gmres(dense, b, x0, M=A)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def _resident_bytes():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_resident_memory_stays_flat_over_many_native_solves():
    A = convection(20)
    b = np.ones(A.shape[0])

    def many(count):
        for _ in range(count):
            kelvarin.solve(A, b, rtol=1e-8, threads=1)
            kelvarin.lgmres(A, b, rtol=1e-8)

    many(300)  # warm up allocator pools and caches
    gc.collect()
    start = _resident_bytes()
    many(2000)
    gc.collect()
    assert _resident_bytes() - start < 4 * 2**20


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_a_native_operator_keeps_a_large_workspace_until_it_goes():
    # 51 columns of 200,000 doubles: 82 MB, more than a thread keeps
    n, restart = 200_000, 50
    A = sp.diags([np.full(n - 1, -1.0), np.full(n, 2.5), np.full(n - 1, -1.0)], [-1, 0, 1], format="csr")
    b = np.ones(n)
    basis = n * (restart + 1) * 8

    def solve(op):
        r = kelvarin.solve(op, b, rtol=0.0, maxiter=restart, restart=restart, threads=1, history=False)
        assert r.iterations == restart
        gc.collect()
        return _resident_bytes()

    start = _resident_bytes()
    assert solve(A) - start < basis / 4  # a plain matrix: nothing kept
    op = kelvarin.NativeOperator(A)
    kept = solve(op)
    assert kept - start > 0.9 * basis
    assert solve(op) - kept < basis / 4  # the next solve takes it again
    del op
    gc.collect()
    assert _resident_bytes() - start < basis / 4


def test_fresh_and_kept_storage_give_the_same_bits():
    # the first solve's storage comes uninitialised from the allocator, the
    # next one's holds another solve's columns: neither shows in x
    n, restart = 200_000, 50
    A = sp.diags([np.full(n - 1, -1.0), np.full(n, 2.5), np.full(n - 1, -1.1)], [-1, 0, 1], format="csr")
    b = np.cos(np.arange(n))
    op = kelvarin.NativeOperator(A)

    def x(matrix, rhs):
        r = kelvarin.solve(matrix, rhs, rtol=0.0, maxiter=2 * restart, restart=restart, threads=2, history=False)
        assert r.iterations == 2 * restart
        return r.x.tobytes()

    fresh = x(A, b)
    x(op, np.ones(n))
    assert x(op, b) == fresh
    assert x(op, b) == fresh
