"""Distributed sparse Jacobians, run under mpiexec by test_sparse_jacobian_distributed.py:

    mpiexec -n 3 python tests/sparse_jacobian_cases.py CASE OUTDIR

A 2-D Bratu problem whose grid rows are split between the ranks; every rank
writes what it saw to OUTDIR/<rank>.json."""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from mpi4py import MPI

import kelvarin

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size

SHAPE = (11, 9)
LAMBDA = 3.0


class SplitBratu:
    """−Δu − λ·eᵘ on the grid rows [first, last) of this rank, with a halo of
    one grid row from each neighbour."""

    def __init__(self):
        bounds = np.linspace(0, SHAPE[0], size + 1).astype(int)
        self.first, self.last = int(bounds[rank]), int(bounds[rank + 1])
        self.cols = SHAPE[1]
        self.below = rank - 1 if rank > 0 else MPI.PROC_NULL
        self.above = rank + 1 if rank < size - 1 else MPI.PROC_NULL
        self.scale = (SHAPE[0] + 1) ** 2
        self.fail_on_complex = False
        self.complex_output = None  # what the last rank returns at complex points instead

    @property
    def rows(self):
        return slice(self.first * self.cols, self.last * self.cols)

    def __call__(self, u):
        u = np.asarray(u).reshape(self.last - self.first, self.cols)
        low = np.zeros(self.cols, u.dtype)
        high = np.zeros(self.cols, u.dtype)
        # the row above this block comes from the next rank, the row below from the previous
        comm.Sendrecv(np.ascontiguousarray(u[-1]), dest=self.above, recvbuf=low, source=self.below)
        comm.Sendrecv(np.ascontiguousarray(u[0]), dest=self.below, recvbuf=high, source=self.above)
        if self.fail_on_complex and np.iscomplexobj(u) and rank == size - 1:
            raise RuntimeError("this rank cannot take complex input")
        e = np.vstack([low, u, high])
        r = 4 * u - e[:-2] - e[2:]
        r[:, 1:] -= u[:, :-1]
        r[:, :-1] -= u[:, 1:]
        out = self.scale * r - LAMBDA * np.exp(u)
        if self.complex_output is not None and np.iscomplexobj(u) and rank == size - 1:
            return self.complex_output(out)
        return out


def laplacian(shape):
    def second(k):
        return sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    return (sp.kron(second(shape[0]), sp.eye(shape[1])) + sp.kron(sp.eye(shape[0]), second(shape[1]))).tocsr()


def global_point():
    return 0.3 * np.random.default_rng(4).random(SHAPE)


def report(**fields):
    Path(sys.argv[2], f"{rank}.json").write_text(json.dumps({"rank": rank, **fields}))


def case_bratu():
    """This rank's rows of J against the analytic Jacobian and the serial
    build; the colouring against the serial one."""
    F = SplitBratu()
    P = kelvarin.stencil_sparsity(SHAPE, "5-point")
    mine = P[F.rows]
    x = global_point()
    x_local = x[F.first:F.last].copy()
    jac = kelvarin.SparseJacobian(mine, comm=comm)
    J = jac(F, x_local)
    exact = (laplacian(SHAPE) * F.scale - LAMBDA * sp.diags(np.exp(x.ravel()))).tocsr()[F.rows]
    error = float(np.max(np.abs((J - exact).toarray()) / np.where(exact.toarray() != 0, abs(exact.toarray()), 1)))
    serial = kelvarin.color_columns(P)
    forward = kelvarin.sparse_jacobian(F, x_local, mine, method="forward", comm=comm)
    forward_error = float(np.max(np.abs((forward - exact).toarray())) / np.max(np.abs(exact.toarray())))
    report(count=jac.groups.count, nfev_complex=jac.nfev_complex, nfev_real=jac.nfev_real,
           shape=list(J.shape), error=error, forward_error=forward_error,
           same_colours=bool(np.array_equal(jac.groups.colors, serial.colors)),
           colours=hashlib.sha256(jac.groups.colors.tobytes()).hexdigest())


def case_failure():
    """F raises on the last rank at its first complex evaluation: every rank
    raises, none hangs."""
    F = SplitBratu()
    F.fail_on_complex = True
    P = kelvarin.stencil_sparsity(SHAPE, "5-point")[F.rows]
    x_local = global_point()[F.first:F.last].copy()
    try:
        kelvarin.sparse_jacobian(F, x_local, P, comm=comm)
        report(raised=None)
    except Exception as exc:
        report(raised=type(exc).__name__, message=str(exc))


def case_mismatch():
    """The ranks' patterns disagree on the number of columns, or their colours."""
    n = 12 + (rank == size - 1)
    out = {}
    try:
        kelvarin.color_columns(np.eye(2, n, dtype=bool), comm=comm)
        out["columns"] = None
    except Exception as exc:
        out["columns"] = type(exc).__name__
    try:
        kelvarin.SparseJacobian(np.eye(2, 12, dtype=bool), colors=np.arange(12) % (2 + rank), comm=comm)
        out["colours"] = None
    except Exception as exc:
        out["colours"] = type(exc).__name__
    report(**out)


def outcome(build):
    """Run build() and report the exception this rank saw, if any."""
    try:
        build()
        report(error=None, message="")
    except Exception as exc:
        report(error=type(exc).__name__, message=str(exc))


def _last(theirs, others):
    return theirs if rank == size - 1 else others


DISAGREEING = {
    # one argument that decides the collectives, different on the last rank:
    # the SparseJacobian's, then the build's
    "method": lambda: ({"method": _last("forward", "complex-step")}, {}),
    "order": lambda: ({"order": _last("natural", "best")}, {}),
    "colors": lambda: ({"colors": _last(None, kelvarin.color_columns(kelvarin.stencil_sparsity(SHAPE, "5-point")))}, {}),
    # given on every rank but the last, which alone would call F (and its exchange)
    "fx": lambda: ({}, {"fx": _last(None, "F(x)")}),
}


def disagreeing(argument):
    F = SplitBratu()
    P = kelvarin.stencil_sparsity(SHAPE, "5-point")[F.rows]
    if argument == "color_order":
        outcome(lambda: kelvarin.color_columns(P, order=_last("natural", "best"), comm=comm))
        return
    x_local = global_point()[F.first:F.last].copy()
    made, called = DISAGREEING[argument]()
    fx = F(x_local)  # on every rank: F exchanges halos
    if called.get("fx") == "F(x)":
        called["fx"] = fx
    outcome(lambda: kelvarin.SparseJacobian(P, comm=comm, **made)(F, x_local, **called))


def at_complex_points(kind):
    """F at the complex points of the last rank: non-finite, real-valued
    (the imaginary part lost), or x complex there."""
    F = SplitBratu()
    P = kelvarin.stencil_sparsity(SHAPE, "5-point")[F.rows]
    x_local = global_point()[F.first:F.last].copy()
    if kind == "nan":
        F.complex_output = lambda out: out + complex(np.nan, np.nan)
    elif kind == "real":
        F.complex_output = lambda out: out.real.copy()
    elif rank == size - 1:
        x_local = x_local.astype(complex)
    outcome(lambda: kelvarin.sparse_jacobian(F, x_local, P, comm=comm))


CASES = {
    **{f"disagree_{a}": (lambda a=a: disagreeing(a)) for a in (*DISAGREEING, "color_order")},
    **{f"complex_{k}": (lambda k=k: at_complex_points(k)) for k in ("nan", "real", "unknowns")},
}

if __name__ == "__main__":
    CASES.get(sys.argv[1], globals().get("case_" + sys.argv[1]))()
