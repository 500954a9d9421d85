"""Cases of distributed solves, run under mpiexec by test_distributed.py:

    mpiexec -n 4 python tests/distributed_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json; the test reads them all."""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from mpi4py import MPI

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import mpi_poisson  # noqa: E402

import kelvarin  # noqa: E402

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size


class Chain:
    """A 1-D convection–diffusion operator on slices of any lengths, with a
    halo of one element on each side; rows are summed in global order."""

    def __init__(self, sizes, dtype=float):
        self.sizes = sizes
        self.first = sum(sizes[:rank])
        self.n_local = sizes[rank]
        self.n = sum(sizes)
        self.dtype = dtype
        i = np.arange(self.n_local)
        g = i + self.first
        rows, cols, vals = [], [], []
        for offset, value in ((-1, -1.8), (0, 2.5 + 0.5j if dtype is complex else 2.5), (1, -0.2)):
            ok = (g + offset >= 0) & (g + offset < self.n)
            rows.append(i[ok]), cols.append(i[ok] + 1 + offset), vals.append(np.full(ok.sum(), value))
        self.A = sp.csr_array((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                              shape=(self.n_local, self.n_local + 2))
        self.A.sort_indices()
        self.below = rank - 1 if rank > 0 else MPI.PROC_NULL
        self.above = rank + 1 if rank < size - 1 else MPI.PROC_NULL

    def __call__(self, x):
        e = np.zeros(self.n_local + 2, dtype=np.result_type(x.dtype, self.A.dtype))
        e[1:-1] = x
        low, high = np.zeros(1, e.dtype), np.zeros(1, e.dtype)
        comm.Sendrecv(np.ascontiguousarray(x[:1]), dest=self.below, recvbuf=high, source=self.above)
        comm.Sendrecv(np.ascontiguousarray(x[-1:]), dest=self.above, recvbuf=low, source=self.below)
        e[0], e[-1] = low[0], high[0]
        return self.A @ e

    def slice(self, v):
        return v[self.first:self.first + self.n_local].copy()

    def global_matrix(self):
        n, d = self.n, self.dtype
        diag = 2.5 + 0.5j if d is complex else 2.5
        return sp.diags([np.full(n - 1, -1.8), np.full(n, diag), np.full(n - 1, -0.2)], [-1, 0, 1]).tocsr()


def gathered(x):
    return np.concatenate(comm.allgather(x))


def report(**fields):
    Path(sys.argv[2], f"{rank}.json").write_text(json.dumps({"rank": rank, "isa": kelvarin._core._isa(), **fields}))


def case_agree():
    """Every method and side on a split system against the serial solve."""
    results = {}
    for dtype in (float, complex):
        chain = Chain([700 + 37 * r for r in range(size)], dtype)
        rng = np.random.default_rng(5)
        b_full = rng.standard_normal(chain.n) * (1 + 1j if dtype is complex else 1)
        b = chain.slice(b_full)
        A_full = chain.global_matrix()
        # block Jacobi: the local diagonal, applied natively
        M_local = sp.diags(1.0 / chain.A.diagonal(1)).tocsr()
        for method, side in (("gmres", "left"), ("gmres", "right"), ("fgmres", "flexible"),
                             ("lgmres", "left")):
            for orth in ("cgs2", "cgs", "mgs"):
                r = kelvarin.solve(chain, b, method=method, side=side, M=M_local, rtol=1e-10,
                                   restart=15, inner_m=15, comm=comm, orthogonalization=orth)
                x = gathered(r.x)
                true = np.linalg.norm(b_full - A_full @ x) / np.linalg.norm(b_full)
                results[f"{dtype.__name__}-{method}-{side}-{orth}"] = [
                    r.converged, r.reason, r.iterations, r.residual, true]
    # the drop-ins
    chain = Chain([500] * size)
    b_full = np.linspace(1.0, 2.0, chain.n)
    for name, solver in (("gmres", kelvarin.gmres), ("lgmres", kelvarin.lgmres)):
        x, info = solver(chain, chain.slice(b_full), rtol=1e-9, comm=comm)
        true = np.linalg.norm(b_full - chain.global_matrix() @ gathered(x)) / np.linalg.norm(b_full)
        results[f"dropin-{name}"] = [info == 0, "info", info, None, true]
    report(results=results)


def case_poisson_example():
    out = mpi_poisson.main(["--k", "40", "--reproducible"])
    report(**{k: v for k, v in out.items() if k != "time" and k != "time_per_step"})


def case_reproducible():
    """The bits of x for a split that depends on the number of ranks; slices
    much shorter than a reduction block included."""
    n = 3000
    if size == 1:
        sizes = [n]
    else:
        sizes = [7] * (size - 1)
        sizes[0] = 1301
        sizes.append(n - sum(sizes))
    digests = {}
    for dtype in (float, complex):
        chain = Chain(sizes, dtype)
        b_full = np.cos(np.arange(chain.n)) * (1 - 2j if dtype is complex else 1)
        for method, orth in (("gmres", "cgs2"), ("gmres", "mgs"), ("lgmres", "cgs2"), ("fgmres", "cgs2")):
            r = kelvarin.solve(chain, chain.slice(b_full), method=method, rtol=1e-12, restart=20,
                               inner_m=20, maxiter=300, comm=comm, reproducible=True,
                               orthogonalization=orth, M=sp.diags(1.0 / chain.A.diagonal(1)).tocsr())
            x = gathered(r.x)
            digests[f"{dtype.__name__}-{method}-{orth}"] = [
                hashlib.sha256(x.tobytes()).hexdigest(), r.iterations, float(r.residual).hex()]
    report(digests=digests)


def case_inconsistent_lengths():
    chain = Chain([50] * size)
    x0 = np.zeros(chain.n_local + (3 if rank == size - 1 else 0))
    try:
        kelvarin.solve(chain, np.ones(chain.n_local), x0, comm=comm)
        report(error=None)
    except Exception as e:
        report(error=type(e).__name__, message=str(e))


class Failure(Exception):
    pass


def case_failure_on_one_rank(kind):
    chain = Chain([80] * size)
    calls = {"n": 0}
    last = size - 1

    def operator(v):
        y = chain(v)  # the halo exchange of every rank completes
        calls["n"] += 1
        if rank == last and calls["n"] == 5:
            if kind == "raise":
                raise Failure("on the last rank")
            if kind == "length":
                return y[:-1]
            if kind == "nan":
                return np.full_like(y, np.nan)
        return y

    try:
        r = kelvarin.solve(operator, np.ones(chain.n_local), comm=comm, rtol=1e-12)
        report(error=None, reason=r.reason, converged=r.converged)
    except Exception as e:
        report(error=type(e).__name__, message=str(e))


def case_callback_on_one_rank():
    chain = Chain([80] * size)

    def stop_on_rank_zero(progress):
        return rank == 0 and progress.iteration >= 3

    r = kelvarin.solve(chain, np.ones(chain.n_local), comm=comm, rtol=1e-12,
                       callback=stop_on_rank_zero)
    report(reason=r.reason, iterations=r.iterations)


def case_newton():
    """2-D Bratu through newton_krylov on split unknowns, against one process."""
    k, lam = 24, 6.0
    h2 = 1.0 / (k + 1) ** 2
    strip = mpi_poisson.StripOperator(comm, k)

    def F(u):
        return strip(u) - h2 * lam * np.exp(u)

    result = kelvarin.root_krylov(F, np.zeros(strip.n_local), f_tol=1e-10, comm=comm)
    x = gathered(result.x)
    # the same problem in one process
    whole = mpi_poisson.local_stencil(k, 0, k)[:, k:k + k * k]
    serial = kelvarin.root_krylov(lambda u: whole @ u - h2 * lam * np.exp(u), np.zeros(k * k), f_tol=1e-10)
    fx = gathered(F(result.x))
    report(converged=result.converged, reason=result.reason, nit=result.nit,
           max_residual=float(np.max(np.abs(fx))), difference=float(np.max(np.abs(x - serial.x))),
           serial_nit=serial.nit)


# argument: (every other rank's value, the last rank's), for kelvarin.solve
# unless the name says which solver
DISAGREEMENTS = {
    "method": ("gmres", "fgmres"),
    "side": ("left", "right"),
    "restart": (20, 10),
    "inner_m": (30, 20),
    "outer_k": (3, 2),
    "orthogonalization": ("cgs2", "mgs"),
    "reproducible": (False, True),
    "verify": (True, False),
    "rtol": (1e-8, 1e-6),
    "atol": (0.0, 1e-12),
    "maxiter": (None, 50),
    "max_cycles": (None, 5),
    "history": (True, False),
    "callback": (None, lambda progress: False),
    "dtype": (np.float64, np.complex128),
    "gmres:restart": (20, 10),
    "gmres:callback_type": ("x", "pr_norm"),
    "lgmres:inner_m": (30, 20),
    "lgmres:outer_v": ([], [(np.ones(40), None)]),
    "x0": (None, "Mb"),
}


def case_disagreements():
    """Each argument different on the last rank, one solve after another:
    every rank must raise from the same collective and go on to the next."""
    chain = Chain([40] * size)
    last = rank == size - 1
    seen = {}
    for key, (others, theirs) in DISAGREEMENTS.items():
        solver, _, name = key.rpartition(":")
        value = theirs if last else others
        kwargs = {} if name == "dtype" else {name: value}
        if name in ("inner_m", "outer_k") and not solver:
            kwargs["method"] = "lgmres"
        b = np.ones(chain.n_local, dtype=value if name == "dtype" else float)
        try:
            if solver == "gmres":
                if name == "callback_type":
                    kwargs["callback"] = lambda v: None
                kelvarin.gmres(chain, b, comm=comm, **kwargs)
            elif solver == "lgmres":
                kelvarin.lgmres(chain, b, comm=comm, **kwargs)
            else:
                kelvarin.solve(chain, b, comm=comm, **kwargs)
            seen[key] = [None, ""]
        except Exception as e:
            seen[key] = [type(e).__name__, str(e)]
        report(keys=list(DISAGREEMENTS), seen=seen)  # what was reached, should a later case hang


def safe_norm(v):
    big = float(np.max(np.abs(v), initial=0.0))
    return big if big == 0.0 or not np.isfinite(big) else big * float(np.linalg.norm(v / big))


def case_scales():
    """Right-hand sides of scale 1e-300 to 1e300 split between ranks, in
    every dtype: what each solve claimed against the residual of the whole
    returned x, recomputed with a scaled norm, and its three reported
    figures (residual, the history's last entry, the callback's last true
    residual)."""
    chain = Chain([30 + 7 * r for r in range(size)])
    A = chain.global_matrix()
    results = {}
    for dtype in (np.float32, np.float64, np.complex64, np.complex128):
        single = np.dtype(dtype).char in "fF"
        for e in ((-36, -30, 0, 30, 37) if single else (-300, -200, -160, 0, 160, 200, 300)):
            b_full = (np.cos(np.arange(chain.n)) * (1 + 1j if np.dtype(dtype).kind == "c" else 1)
                      * 10.0**e).astype(dtype)
            for method, side in (("gmres", "left"), ("gmres", "right"), ("fgmres", "flexible"),
                                 ("lgmres", "left")):
                seen = []
                r = kelvarin.solve(chain, chain.slice(b_full), method=method, side=side, rtol=1e-6,
                                   restart=15, inner_m=15, comm=comm, callback=seen.append,
                                   x0="Mb" if e == 0 else None)
                x = gathered(r.x).astype(np.complex128)
                s = float(np.max(np.abs(x), initial=0.0))
                wide = b_full.astype(np.complex128)
                true = safe_norm(wide) if s == 0 else s * safe_norm(wide / s - A @ (x / s))
                last = [p.residual for p in seen if p.true][-1]
                results[f"{np.dtype(dtype).name}-{e}-{method}-{side}"] = [
                    r.converged, r.reason, true, 1e-6 * safe_norm(wide), r.residual,
                    float(r.history.residual[-1]), last, s]
    report(results=results)


def case_local_arguments():
    """threads may differ between ranks; a bad argument or a non-finite b on
    one rank is an error on all."""
    chain = Chain([40] * size)
    last = rank == size - 1
    seen = {}
    r = kelvarin.solve(chain, np.ones(chain.n_local), comm=comm, threads=1 + rank % 2)
    seen["threads"] = [r.converged, r.reason]
    for key, kwargs, b in (("restart", {"restart": "3" if last else 3}, np.ones(chain.n_local)),
                           ("rhs", {}, np.full(chain.n_local, np.inf if last else 1.0))):
        for name, solver in (("solve", kelvarin.solve), ("gmres", kelvarin.gmres),
                             ("lgmres", kelvarin.lgmres)):
            if name == "lgmres" and key == "restart":
                kwargs = {"inner_m": kwargs["restart"]}
            try:
                solver(chain, b, comm=comm, **kwargs)
                seen[f"{name}-{key}"] = [None, ""]
            except Exception as e:
                seen[f"{name}-{key}"] = [type(e).__name__, str(e)]
    report(seen=seen)


CASES = {
    "disagreements": case_disagreements,
    "local_arguments": case_local_arguments,
    "scales": case_scales,
    "newton": case_newton,
    "agree": case_agree,
    "poisson_example": case_poisson_example,
    "reproducible": case_reproducible,
    "inconsistent_lengths": case_inconsistent_lengths,
    "raise_on_one_rank": lambda: case_failure_on_one_rank("raise"),
    "wrong_length_on_one_rank": lambda: case_failure_on_one_rank("length"),
    "nan_on_one_rank": lambda: case_failure_on_one_rank("nan"),
    "callback_on_one_rank": case_callback_on_one_rank,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
