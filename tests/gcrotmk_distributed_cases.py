"""GCROT split between the ranks of COMM_WORLD, for tests/test_gcrotmk.py:
rank 0 prints, as JSON, each truncation's solution bytes (a SHA-256), reason
and recomputed residual, for the solve with reproducible=True and for the
drop-in with the pairs kept between two calls."""

import hashlib
import json

import numpy as np
import scipy.sparse as sp
from mpi4py import MPI

import kelvarin

comm = MPI.COMM_WORLD
k = 14
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
i = sp.identity(k)
A = (sp.kron(i, t) + sp.kron(t, i) + 3.0 * sp.kron(i, up)).tocsr()
n = A.shape[0]
b = np.random.default_rng(0).standard_normal(n)
offsets = np.linspace(0, n, comm.size + 1).astype(int)
lo, hi = offsets[comm.rank], offsets[comm.rank + 1]


def matvec(v):
    return (A @ np.concatenate(comm.allgather(v)))[lo:hi]


def whole(x):
    return np.concatenate(comm.allgather(x))


out = {}
for truncate in ("oldest", "smallest"):
    r = kelvarin.solve(matvec, b[lo:hi], method="gcrotmk", rtol=1e-10, restart=8, recycle=4, truncate=truncate,
                       comm=comm, reproducible=True)
    x = whole(r.x)
    CU = []
    kelvarin.gcrotmk(matvec, b[lo:hi], rtol=1e-8, m=8, k=4, CU=CU, truncate=truncate, comm=comm)
    y, info = kelvarin.gcrotmk(matvec, 1.01 * b[lo:hi], rtol=1e-8, m=8, k=4, CU=CU, truncate=truncate, comm=comm)
    y = whole(y)
    out[truncate] = {"sha": hashlib.sha256(x.tobytes()).hexdigest(), "reason": r.reason,
                     "true": float(np.linalg.norm(b - A @ x) / np.linalg.norm(b)),
                     "info": info, "again": float(np.linalg.norm(1.01 * b - A @ y) / np.linalg.norm(1.01 * b))}
if comm.rank == 0:
    print(json.dumps(out))
