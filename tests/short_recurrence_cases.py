"""Distributed solves of the short recurrences, run under mpiexec by
test_short_recurrences.py:

    mpiexec -n 3 python tests/short_recurrence_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json."""

import hashlib
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from distributed_cases import Chain, comm, gathered, report, size  # noqa: E402

import kelvarin  # noqa: E402

SYMMETRIC = ("cg", "minres")
METHODS = ("cg", "minres", "bicgstab", "cgs", "tfqmr")


class StencilChain(Chain):
    """The chain with another stencil (lower, diagonal, upper): Hermitian
    for cg and minres, milder than Chain's for cgs and tfqmr."""

    def __init__(self, sizes, dtype, stencil):
        super().__init__(sizes, dtype)
        self.stencil = stencil
        A = self.A.tolil()
        for i in range(self.n_local):
            g = i + self.first
            # columns i, i + 1, i + 2 of the extended vector: left neighbour, self, right
            if g > 0:
                A[i, i] = stencil[0]
            A[i, i + 1] = stencil[1]
            if g < self.n - 1:
                A[i, i + 2] = stencil[2]
        self.A = sp.csr_array(A)
        self.A.sort_indices()

    def global_matrix(self):
        return sp.diags(list(self.stencil), [-1, 0, 1], shape=(self.n, self.n)).tocsr()


def chain_for(method, sizes, dtype):
    """A Hermitian chain for cg and minres, a nonsymmetric one for the others."""
    if method in SYMMETRIC:
        off = 0.3j if dtype is complex else 0.0
        return StencilChain(sizes, dtype, (-1.0 + off, 2.5, -1.0 - off))
    if method == "bicgstab":
        return Chain(sizes, dtype)
    return StencilChain(sizes, dtype, (-1.3, 2.5 + (0.5j if dtype is complex else 0.0), -0.7))


def _sizes(n):
    if size == 1:
        return [n]
    sizes = [7] * (size - 1)
    sizes[0] = 1301
    sizes.append(n - sum(sizes))
    return sizes


def case_reproducible():
    """The bits of x for a split that depends on the number of ranks."""
    digests = {}
    for dtype in (float, complex):
        for method in METHODS:
            chain = chain_for(method, _sizes(3000), dtype)
            b_full = np.cos(np.arange(chain.n)) * (1 - 2j if dtype is complex else 1)
            r = kelvarin.solve(chain, chain.slice(b_full), method=method, rtol=1e-12, maxiter=3000,
                               comm=comm, reproducible=True, M=sp.diags(1.0 / chain.A.diagonal(1)).tocsr())
            x = gathered(r.x)
            digests[f"{dtype.__name__}-{method}"] = [
                hashlib.sha256(x.tobytes()).hexdigest(), r.iterations, float(r.residual).hex(), r.reason]
    report(digests=digests)


def case_agree():
    """Every method, real and complex, against the global system."""
    results = {}
    for dtype in (float, complex):
        for method in METHODS:
            chain = chain_for(method, [400] * size, dtype)
            b_full = np.linspace(1.0, 2.0, chain.n) * (1 + 1j if dtype is complex else 1)
            r = kelvarin.solve(chain, chain.slice(b_full), method=method, rtol=1e-11, maxiter=3000, comm=comm)
            x = gathered(r.x)
            true = np.linalg.norm(b_full - chain.global_matrix() @ x) / np.linalg.norm(b_full)
            results[f"{dtype.__name__}-{method}"] = [r.converged, r.reason, true]
    report(results=results)


CASES = {"reproducible": case_reproducible, "agree": case_agree}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
