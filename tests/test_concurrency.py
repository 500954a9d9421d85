"""Solves running side by side: Python threads solving different systems at
once, callables that call the module themselves, and the OpenMP thread count
of the kernels under threadpoolctl. (A child forked after the parent has
solved is covered in test_module.)"""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _kelvarin


def tridiagonal(diagonal, lower, upper):
    def apply(v):
        y = diagonal * v
        y[1:] += lower * v[:-1]
        y[:-1] += upper * v[1:]
        return y

    return apply


def _dense(apply, n, dtype):
    return np.column_stack([apply(np.eye(n, dtype=dtype)[:, j]) for j in range(n)])


class Problem:
    """One system per thread: its own operator, right-hand side and answer."""

    def __init__(self, entry, seed):
        rng = np.random.default_rng(seed)
        self.entry = entry
        self.n = n = 12 + seed % 5
        complex_ = entry.endswith("_z")
        dtype = np.complex128 if complex_ else np.float64
        self.diagonal = d = rng.uniform(3.0, 5.0, n) + (1j * rng.uniform(-1.0, 1.0, n) if complex_ else 0.0)
        self.A = tridiagonal(d, rng.uniform(-1.0, 0.0), rng.uniform(0.0, 1.0))
        self.precon = lambda v: v / d
        self.b = rng.standard_normal(n).astype(dtype)
        self.x0 = np.zeros(n, dtype)
        if entry == "kelvarin-scalar":
            c = rng.uniform(2.0, 9.0)
            self.F, self.answer = (lambda x: x * x - c), np.sqrt(c)
        elif entry == "kelvarin-vector":
            # F(x) = A·x + x³/10 − b, solved to tol: checked by its residual
            self.F = lambda x: self.A(x) + 0.1 * x * x * x - self.b
            self.answer = None
        else:
            self.answer = np.linalg.solve(_dense(self.A, n, dtype), self.b)

    def solve(self, A=None, precon=None):
        A = A or self.A
        if self.entry == "kelvarin-scalar":
            return _kelvarin.kelvarin(A if A is not self.A else self.F, 1.0)
        if self.entry == "kelvarin-vector":
            return _kelvarin.kelvarin(A if A is not self.A else self.F, self.x0, precon=precon, tol=1e-10)
        solver = getattr(_kelvarin, self.entry)
        return solver(A, self.x0, self.b, tol=1e-12, precon=precon)

    def check(self, result):
        x, converged = result[0], result[1]
        assert converged
        if self.entry == "kelvarin-vector":
            assert np.linalg.norm(self.F(x)) < 1e-10
        else:
            np.testing.assert_allclose(x, self.answer, rtol=1e-9)


ENTRIES = ["gmres", "gmres_z", "lgmres", "lgmres_z", "kelvarin-vector", "kelvarin-scalar"]


class Failure(Exception):
    pass


@pytest.fixture
def frequent_thread_switches():
    # hand the interpreter lock from thread to thread as often as possible,
    # so that the solves interleave at every callable call
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def test_threads_solving_at_once_get_their_own_answers(frequent_thread_switches):
    problems = [Problem(entry, seed) for seed, entry in enumerate(ENTRIES * 2)]
    expected = [p.solve() for p in problems]
    for p, result in zip(problems, expected):
        p.check(result)
    start = threading.Barrier(len(problems) + 1)
    outcomes = [None] * len(problems)
    trace = []  # which thread made each callable call of the first round

    def work(i, p):
        start.wait()
        results = []
        operator = p.F if p.entry.startswith("kelvarin") else p.A

        def traced(v):
            trace.append(i)
            return operator(v)

        for round_ in range(3):
            if i % 4 == 3 and round_ == 1:
                # one solve in four fails: its own exception, in its own thread
                failure = Failure(f"thread {i}")
                calls = 0

                def failing(v):
                    nonlocal calls
                    calls += 1
                    if calls == 3:
                        raise failure
                    return operator(v)

                try:
                    p.solve(A=failing)
                except Failure as e:
                    results.append("raised its own" if e is failure else "raised another")
                else:
                    results.append("did not raise")
            elif round_ == 2:
                results.append(p.solve(precon=p.precon))
            else:
                results.append(p.solve(A=traced))
        outcomes[i] = results

    threads = [threading.Thread(target=work, args=(i, p)) for i, p in enumerate(problems)]
    for t in threads:
        t.start()
    start.wait()
    for t in threads:
        t.join(300)
        assert not t.is_alive(), "a solving thread hung"
    # the solves did run at once: each was suspended in a callable while
    # others went on, not one after another
    switches = sum(a != b for a, b in zip(trace, trace[1:]))
    assert switches > len(problems)
    for i, (p, reference, results) in enumerate(zip(problems, expected, outcomes)):
        assert results is not None, f"thread {i} died"
        for round_, result in enumerate(results):
            if isinstance(result, str):
                assert result == "raised its own"
                continue
            p.check(result)
            if round_ == 0:
                # the same solve as on the main thread, whatever ran alongside
                np.testing.assert_allclose(result[0], reference[0], rtol=1e-12)
                assert result[1:-1] == reference[1:-1]


# --- callables that call the module -------------------------------------------

INNER = {
    "gmres": lambda dtype: _kelvarin.gmres_z if dtype is np.complex128 else _kelvarin.gmres,
    "lgmres": lambda dtype: _kelvarin.lgmres_z if dtype is np.complex128 else _kelvarin.lgmres,
}


def _inner_solve(kind, d, v):
    """D⁻¹·v by a solve of the diagonal system D·y = v with the module itself."""
    if kind == "kelvarin":
        # y = root of F(y) = D·y − v (real only)
        y, converged, *_ = _kelvarin.kelvarin(lambda y: d * y - v, np.zeros_like(v), tol=1e-14)
    else:
        y, converged, *_ = INNER[kind](v.dtype.type)(lambda u: d * u, np.zeros_like(v), v, tol=1e-14)
    assert converged
    return y


NESTED = [(outer, inner) for outer in ENTRIES[:5] for inner in ("gmres", "lgmres", "kelvarin")
          if not (outer.endswith("_z") and inner == "kelvarin")]


@pytest.mark.parametrize("outer, inner", NESTED, ids=[f"{o}-precon-runs-{i}" for o, i in NESTED])
def test_preconditioner_that_runs_a_solve(outer, inner):
    p = Problem(outer, seed=3)
    d = p.diagonal
    calls = []

    def solving_precon(v):
        calls.append(1)
        return _inner_solve(inner, d, v)

    nested = p.solve(precon=solving_precon)
    direct = p.solve(precon=p.precon)
    assert calls
    p.check(nested)
    np.testing.assert_allclose(nested[0], direct[0], rtol=1e-9)


@pytest.mark.parametrize("outer", ENTRIES[:5])
def test_failure_inside_a_nested_solve_reaches_the_outer_caller(outer):
    p = Problem(outer, seed=4)
    failure = Failure("inner matvec")

    def failing_inner(u):
        raise failure

    def precon(v):
        return INNER["gmres"](v.dtype.type)(failing_inner, np.zeros_like(v), v)

    with pytest.raises(Failure) as info:
        p.solve(precon=precon)
    assert info.value is failure
    names = [frame.name for frame in info.traceback]
    # through the outer preconditioner, then the inner matvec
    assert names.index("precon") < names.index("failing_inner")


# --- OpenMP threads under threadpoolctl ---------------------------------------

OPENMP_PROBE = textwrap.dedent(
    """
    import json, os
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits

    def libgomp_mapped():
        paths = set()
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and "libgomp" in os.path.basename(fields[5]):
                    paths.add(os.path.realpath(fields[5]))
        return sorted(paths)

    def threads():
        return len(os.listdir("/proc/self/task"))

    before_import = libgomp_mapped()
    import _kelvarin
    ours = libgomp_mapped()
    listed = sorted(os.path.realpath(i["filepath"]) for i in threadpool_info() if i["user_api"] == "openmp")

    n = 300
    def A(v):
        y = 4.0 * v
        y[1:] -= v[:-1]
        y[:-1] -= v[1:]
        return y
    b = np.linspace(1.0, 2.0, n)

    idle = threads()
    with threadpool_limits(limits=1, user_api="openmp"):
        limited = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
        x1, converged1, *_ = _kelvarin.gmres(A, np.zeros(n), b, tol=1e-12)
        under_limit = threads()
    x2, converged2, *_ = _kelvarin.gmres(A, np.zeros(n), b, tol=1e-12)
    after_limit = threads()
    print(json.dumps({
        "before_import": before_import, "ours": ours, "listed": listed, "limited": limited,
        "new_threads_under_limit": under_limit - idle, "new_threads_after_limit": after_limit - idle,
        "converged": [converged1, converged2],
        "residuals": [float(np.linalg.norm(b - A(x)) / np.linalg.norm(b)) for x in (x1, x2)],
        "difference": float(np.max(np.abs(x1 - x2))),
    }))
    """
)


def test_threadpoolctl_limits_the_kernels_openmp_threads():
    pytest.importorskip("threadpoolctl")
    env = dict(os.environ, OMP_NUM_THREADS="4", OPENBLAS_NUM_THREADS="1")
    for variable in ("OMP_THREAD_LIMIT", "OMP_DYNAMIC", "GOMP_CPU_AFFINITY", "OMP_PROC_BIND"):
        env.pop(variable, None)
    done = subprocess.run([sys.executable, "-c", OPENMP_PROBE], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    probe = json.loads(done.stdout)
    # the module brings libgomp into the process, and threadpoolctl finds it
    assert probe["before_import"] == []
    assert len(probe["ours"]) == 1 and probe["ours"] == probe["listed"]
    assert probe["limited"] == [1]
    # a team of one forks no worker threads; without the limit the first
    # parallel kernel starts the other three of OMP_NUM_THREADS=4
    assert probe["new_threads_under_limit"] == 0
    assert probe["new_threads_after_limit"] == 3
    # and both solves are right
    assert probe["converged"] == [True, True]
    assert max(probe["residuals"]) < 1e-11
    assert probe["difference"] < 1e-12
