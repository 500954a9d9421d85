"""Nothing a solve touches outlives it: for every entry point, on success and
when a callable fails part-way through (it raises, or returns a result of the
wrong length), the callables and input arrays keep their reference counts,
every array handed to or returned by a callable is released, and the
process's resident memory stays flat over thousands of solves.

The kernels (and NumPy's BLAS) run on one thread here: these tests count
objects and bytes, and teams of spinning threads on a busy machine would only
make thousands of tiny solves slow.
"""

import gc
import os
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import _kelvarin

N = 128

_rng = np.random.default_rng(20240611)
# diagonally dominant and non-symmetric: GMRES(8) converges in a few cycles
_A_REAL = 4.0 * np.eye(N) - np.eye(N, k=1) - 0.5 * np.eye(N, k=-1) + _rng.random((N, N)) / N
_A_COMPLEX = _A_REAL + 0.5j * _rng.random((N, N)) / N
_P = np.linspace(1.0, 2.0, N)  # the positive diagonal of the preconditioner

X0 = {np.float64: np.zeros(N), np.complex128: np.zeros(N, np.complex128)}
B = {np.float64: _rng.standard_normal(N),
     np.complex128: _rng.standard_normal(N) + 1j * _rng.standard_normal(N)}
X0_SCALAR = 1.25


def _linear(solver, dtype, **options):
    matrix = _A_COMPLEX if dtype is np.complex128 else _A_REAL

    def call(op, precon):
        return solver(op, X0[dtype], B[dtype], precon=precon, **options)

    return call, (lambda v: matrix @ v), (lambda v: v / _P)


def _newton_vector():
    c = B[np.float64]

    def call(op, precon):
        return _kelvarin.kelvarin(op, X0[np.float64], precon=precon, tol=1e-9)

    return call, (lambda x: _A_REAL @ x + 0.1 * x * x * x - c), (lambda v: v / 4.0)


def _newton_scalar():
    def call(op, precon):
        assert precon is None
        return _kelvarin.kelvarin(op, X0_SCALAR)

    # a 0-d array rather than a NumPy scalar, so that a weak reference can
    # watch the result
    return call, (lambda x: np.asarray(x * x - 2.0)), None


ENTRIES = {
    "gmres": _linear(_kelvarin.gmres, np.float64, restart=8, tol=1e-10),
    "gmres_z": _linear(_kelvarin.gmres_z, np.complex128, restart=8, tol=1e-10),
    "lgmres": _linear(_kelvarin.lgmres, np.float64, inner=6, k_aug=2, tol=1e-10),
    "lgmres_z": _linear(_kelvarin.lgmres_z, np.complex128, inner=6, k_aug=2, tol=1e-10),
    "kelvarin-vector": _newton_vector(),
    "kelvarin-scalar": _newton_scalar(),
}


def _wrong_length_message(entry, role):
    # The vector Newton solver's failing call of F is a complex evaluation;
    # its preconditioner is always real.
    complex_call = entry.endswith("_z") or (entry == "kelvarin-vector" and role == "operator")
    return "newton_gmres: F returned wrong length" + (" (complex)" if complex_call else "")


# The call on which a failing callable fails: well inside the first solve
# (after the working storage exists), not at its first application.
FAIL_ON = 4


class Failure(Exception):
    pass


class Tracked:
    """A callable that watches, through weak references, every argument it is
    given and every result it returns; on call `fail_on` it raises a fresh
    Failure or returns a result of the wrong kind."""

    def __init__(self, fn, fail_on=None, how=None):
        self.fn, self.fail_on, self.how = fn, fail_on, how
        self.calls = 0
        self.watched = []

    def __call__(self, v):
        self.calls += 1
        self.watched.append(weakref.ref(v))
        if self.calls == self.fail_on:
            if self.how == "raises":
                raise Failure(f"call {self.calls}")
            # one element short; the scalar form's f, which returns a
            # number, returns one that is no number instead
            bad = "not a number" if v.ndim == 0 else np.asarray(v)[:-1].copy()
            if v.ndim:
                self.watched.append(weakref.ref(bad))
            return bad
        y = self.fn(v)
        self.watched.append(weakref.ref(y))
        return y

    def reset(self):
        self.calls = 0
        self.watched.clear()


def _cases():
    for entry in ENTRIES:
        yield pytest.param(entry, "success", None, id=f"{entry}-success")
        roles = ("operator",) if entry == "kelvarin-scalar" else ("operator", "precon")
        for how in ("raises", "wrong-result"):
            for role in roles:
                yield pytest.param(entry, how, role, id=f"{entry}-{role}-{how}")


def _make(entry, how, role):
    call, op, precon = ENTRIES[entry]
    op = Tracked(op, FAIL_ON if role == "operator" else None, how)
    if precon is not None:
        precon = Tracked(precon, FAIL_ON if role == "precon" else None, how)
    return call, op, precon


def _reset(*callables):
    for c in callables:
        if c is not None:
            c.reset()


def _run(entry, how, role, call, op, precon):
    """One solve; returns what it gave or raised, after checking that it was
    the outcome the case is about."""
    try:
        result = call(op, precon)
    except Failure as e:
        assert how == "raises"
        return type(e)
    except RuntimeError as e:
        assert how == "wrong-result"
        message = str(e)
        if entry == "kelvarin-scalar":
            assert message.startswith("Unable to cast Python instance of type <class 'str'>")
        else:
            assert message == _wrong_length_message(entry, role)
        return type(e)
    assert how == "success" and result[1], result
    return result


@pytest.fixture(autouse=True)
def one_openmp_thread():
    with threadpool_limits(limits=1):
        yield


def _inputs(entry):
    if entry == "kelvarin-scalar":
        return [X0_SCALAR]
    dtype = np.float64 if entry in ("gmres", "lgmres", "kelvarin-vector") else np.complex128
    return [X0[dtype]] + ([] if entry.startswith("kelvarin") else [B[dtype]])


@pytest.mark.parametrize("entry, how, role", list(_cases()))
def test_references_are_returned(entry, how, role):
    call, op, precon = _make(entry, how, role)
    watched = [op, precon, *_inputs(entry)]

    def one_solve():
        _reset(op, precon)
        outcome = _run(entry, how, role, call, op, precon)
        if isinstance(outcome, tuple):
            # the solution array belongs to the caller alone
            x = outcome[0]
            if isinstance(x, np.ndarray):
                assert sys.getrefcount(x) == 3  # the tuple, x, the argument
                solution = weakref.ref(x)
                del x, outcome
                assert solution() is None
        # Every argument array and every result of the callables is gone,
        # released as soon as the solve was done with it (no cycle collection
        # needed).
        for ref in op.watched + (precon.watched if precon is not None else []):
            assert ref() is None
        return (precon if role == "precon" else op).calls

    # the failing callable got as far as its failing call
    assert one_solve() >= FAIL_ON
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        one_solve()
    assert [sys.getrefcount(obj) for obj in watched] == before


def _under_address_sanitizer():
    maps = Path("/proc/self/maps")
    return maps.exists() and "libasan" in maps.read_text()


def _resident_bytes():
    resident_pages = int(Path("/proc/self/statm").read_text().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc/self/statm")
@pytest.mark.skipif(_under_address_sanitizer(),
                    reason="AddressSanitizer keeps freed memory in quarantine, so RSS grows anyway")
@pytest.mark.parametrize("how", ["success", "raises", "wrong-result"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_resident_memory_stays_flat(entry, how):
    role = None if how == "success" else "operator"
    call, op, precon = _make(entry, how, role)

    def solves(count):
        for _ in range(count):
            _reset(op, precon)
            _run(entry, how, role, call, op, precon)
        _reset(op, precon)
        gc.collect()

    solves(200)
    before = _resident_bytes()
    solves(3000)
    grown = _resident_bytes() - before
    # Losing one vector of 128 elements (an argument, a result, a work
    # vector) per solve would cost more than 3 MiB over 3000 solves, and a
    # Krylov basis (9 KiB) about 27 MiB.
    assert grown < 2 << 20, f"resident memory grew by {grown} bytes over 3000 solves"
