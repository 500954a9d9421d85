"""Cases of kelvarin.DistributedOperator, run under mpiexec by
test_distributed_operator.py (as distributed_cases.py is run by
test_distributed.py):

    mpiexec -n 3 python tests/distributed_operator_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json."""

import doctest
import hashlib
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from distributed_cases import Chain, comm, gathered, rank, report, size  # noqa: E402

import kelvarin  # noqa: E402
from kelvarin import _core  # noqa: E402
from kelvarin.distributed import _collectives  # noqa: E402
from kelvarin.distributed import _operator as _distributed_operator  # noqa: E402

FORCE = _collectives.FORCE_VARIABLE


def offsets_of(n, seed):
    """An uneven split of n rows, rank 1 empty when there are three ranks or more."""
    cuts = np.sort(np.random.default_rng(seed).integers(1, n, size - 1)).tolist()
    if size >= 3:
        cuts[1] = cuts[0]
    return [0, *cuts, n]


def random_matrix(n, dtype, seed):
    """A random sparse n x n matrix with a strong diagonal, the same on every rank."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if dtype is complex else 0)
    return sp.csr_array(np.where(rng.random((n, n)) < 0.04, values, 0) + 6.0 * np.eye(n))


def messy(A, seed):
    """A's entries with each row's order shuffled and some entries duplicated
    (a non-canonical CSR matrix)."""
    rng = np.random.default_rng(seed)
    coo = A.tocoo()
    extra = rng.random(coo.nnz) < 0.3
    r = np.concatenate([coo.row, coo.row[extra]])
    c = np.concatenate([coo.col, coo.col[extra]])
    v = np.concatenate([coo.data, rng.standard_normal(int(extra.sum())).astype(A.dtype)])
    order = np.lexsort((rng.random(r.size), r))
    indptr = np.concatenate([[0], np.cumsum(np.bincount(r, minlength=A.shape[0]))])
    return sp.csr_array((v[order], c[order], indptr), shape=A.shape)


FORMATS = {
    "csr": lambda rows: rows,
    "coo": lambda rows: rows.tocoo(),
    "csc": lambda rows: rows.tocsc(),
    "dense": lambda rows: rows.toarray(),
    "matrix": lambda rows: sp.csr_matrix(rows),
}


def case_products():
    """Products of random patterns against SciPy's product of the whole
    matrix in canonical form, bit for bit: every format, real and complex
    matrices and vectors, two threads, and the Python exchange."""
    n = 240
    offsets = offsets_of(n, 3)
    first, last = offsets[rank], offsets[rank + 1]
    seen = {}
    for dtype in (float, complex):
        A = random_matrix(n, dtype, 4)
        for layout in ("canonical", "messy"):
            whole = A if layout == "canonical" else messy(A, 5)
            reference = whole.copy()
            reference.sum_duplicates()
            assert reference.has_canonical_format
            for name, form in FORMATS.items():
                if layout == "messy" and name != "csr":
                    continue
                op = kelvarin.aslinearoperator(form(whole[first:last]), comm=comm)
                for vector in (float, complex):
                    x = np.random.default_rng(6).standard_normal(n) * (1 - 0.5j if vector is complex else 1)
                    expected = (reference @ x)[first:last]
                    got = op @ x[first:last]
                    seen[f"{dtype.__name__}-{layout}-{name}-{vector.__name__}"] = [
                        op.exchange, op.shape == (last - first, last - first), got.dtype.str == expected.dtype.str,
                        bool(np.array_equal(got, expected))]
                if name == "csr":
                    u = np.ascontiguousarray(x[first:last])
                    two = _core.apply(op._operator.native, u, 2)  # a team of two threads
                    seen[f"{dtype.__name__}-{layout}-threads"] = bool(np.array_equal(two, expected))
                    os.environ[FORCE] = "python"
                    fallback = kelvarin.aslinearoperator(whole[first:last], comm=comm)
                    os.environ[FORCE] = ""
                    seen[f"{dtype.__name__}-{layout}-python"] = [fallback.exchange,
                                                                 bool(np.array_equal(fallback @ u, expected))]
    report(seen=seen, ghosts=op.ghosts, offsets=op.offsets)


def case_reproducible():
    """The bits of x of reproducible solves with the native operator, for a
    split that depends on the number of ranks, and the same solves with the
    chain's Python operator (the same rows, summed in the same order)."""
    n = 3000
    sizes = [n] if size == 1 else [1301] + [7] * (size - 2) + [n - 1301 - 7 * (size - 2)]
    digests = {}
    for dtype in (float, complex):
        chain = Chain(sizes, dtype)
        rows = chain.global_matrix()[chain.first:chain.first + chain.n_local]
        op = kelvarin.aslinearoperator(rows, comm=comm)
        b = chain.slice(np.cos(np.arange(chain.n)) * (1 - 2j if dtype is complex else 1))
        M = sp.diags(1.0 / chain.A.diagonal(1)).tocsr()
        for method, orth in (("gmres", "cgs2"), ("gmres", "mgs"), ("gmres", "cgs"), ("fgmres", "cgs")):
            for name, A in (("native", op), ("chain", chain)):
                r = kelvarin.solve(A, b, method=method, rtol=1e-12, restart=20, maxiter=300, comm=comm,
                                   reproducible=True, orthogonalization=orth, M=M)
                digests[f"{dtype.__name__}-{method}-{orth}-{name}"] = [
                    hashlib.sha256(gathered(r.x).tobytes()).hexdigest(), r.iterations, float(r.residual).hex()]
    report(digests=digests)


def failure_of(f):
    try:
        f()
        return [None, ""]
    except Exception as e:
        return [type(e).__name__, str(e)]


def case_failures():
    """Bad rows on the last rank, and an MPI error inside a product on the
    last rank: every rank raises, and the next solve runs."""
    n = 90
    offsets = offsets_of(n, 7)
    first, last = offsets[rank], offsets[rank + 1]
    A = random_matrix(n, float, 8)
    culprit = rank == size - 1
    seen = {}
    wide = sp.csr_array(A[first:last], shape=(last - first, n + 1)) if culprit else A[first:last]
    seen["columns"] = failure_of(lambda: kelvarin.aslinearoperator(wide, comm=comm))
    short = A[first:last - 1] if culprit else A[first:last]
    seen["rows"] = failure_of(lambda: kelvarin.aslinearoperator(short, comm=comm))
    flat = np.ones(3) if culprit else A[first:last]
    seen["one_dimensional"] = failure_of(lambda: kelvarin.aslinearoperator(flat, comm=comm))
    listed = [[1.0]] if culprit else A[first:last]
    seen["not_a_matrix"] = failure_of(lambda: kelvarin.aslinearoperator(listed, comm=comm))

    op = kelvarin.aslinearoperator(A[first:last], comm=comm)
    b = np.ones(last - first)
    for collectives in ("native", "python"):
        os.environ[FORCE] = "" if collectives == "native" else "python"
        if culprit:
            op._native._fail_send_at(4)
        seen[f"solve-{collectives}"] = failure_of(lambda: kelvarin.solve(op, b, rtol=1e-10, comm=comm))
        after = kelvarin.solve(op, b, rtol=1e-10, comm=comm)
        seen[f"after-{collectives}"] = [after.converged, after.reason]
    os.environ[FORCE] = ""
    if culprit:
        op._native._fail_send_at(0)
    seen["matvec"] = failure_of(lambda: op @ b)
    seen["matvec_after"] = failure_of(lambda: op @ b)
    report(seen=seen)


def poisson_rows(k):
    """This rank's rows of the 5-point Laplacian on a k x k grid, split by
    grid rows."""
    split = [k * r // size for r in range(size)] + [k]
    L = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    A = (sp.kron(L, sp.eye(k)) + sp.kron(sp.eye(k), L)).tocsr()
    return A[split[rank] * k:split[rank + 1] * k]


def case_lock():
    """A native distributed solve beside a Python thread that keeps the
    interpreter busy. A solve holding the lock could take it back after each
    of its collectives only when that thread hands it over (every switch
    interval, 5 ms): hundreds of collectives would take seconds. Without
    the lock, the solve runs at its own pace while the thread counts."""
    rows = poisson_rows(60)
    op = kelvarin.aslinearoperator(rows, comm=comm)
    b = np.ones(rows.shape[0])
    M = sp.diags(np.full(rows.shape[0], 0.25)).tocsr()  # the diagonal is 4
    recorded = []
    solve_natively = _core.solve

    def recording(*args, **kwargs):
        out = solve_natively(*args, **kwargs)
        recorded.append(out["lock_released"])
        return out

    _core.solve = recording

    def timed(callback=None, steps=200):
        comm.Barrier()
        t0 = time.perf_counter()
        r = kelvarin.solve(op, b, M=M, rtol=0.0, maxiter=steps, restart=30, comm=comm,
                           orthogonalization="mgs", threads=1, callback=callback)
        assert r.iterations == steps
        return time.perf_counter() - t0

    def beside_a_busy_thread(f):
        state = {"stop": False, "count": 0}

        def busy():
            while not state["stop"]:
                state["count"] += 1

        thread = threading.Thread(target=busy)
        thread.start()
        try:
            return f(), state["count"]
        finally:
            state["stop"] = True
            thread.join()

    alone = min(timed() for _ in range(3))
    busy, count = beside_a_busy_thread(timed)
    # the control: a callback keeps the lock with the solve between its collectives
    held, _ = beside_a_busy_thread(lambda: timed(lambda progress: None, steps=10) * 20)
    report(alone=alone, busy=busy, count=count, held=held, lock_released=recorded)


def case_doctest():
    result = doctest.testmod(_distributed_operator, optionflags=doctest.NORMALIZE_WHITESPACE)
    report(attempted=result.attempted, failed=result.failed)


CASES = {
    "products": case_products,
    "reproducible": case_reproducible,
    "failures": case_failures,
    "lock": case_lock,
    "doctest": case_doctest,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
