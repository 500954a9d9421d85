"""Cases of the distributed multigrid cycle, run under mpiexec by
test_distributed_multigrid.py:

    mpiexec -n 3 python tests/distributed_multigrid_cases.py CASE OUTDIR

The hierarchy is pyamg's, set up on every rank for the whole matrix, and
each level's rows are split between the ranks (unevenly, the coarsest all on
the last rank): the cycle on the split hierarchy must be the one-process
cycle on the whole. Every rank writes what it saw to OUTDIR/<rank>.json."""

import hashlib
import json
import os
import sys
from pathlib import Path

import numpy as np
import pyamg
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from mpi4py import MPI

import kelvarin
from kelvarin import preconditioners as P
from kelvarin import DistributedError
from kelvarin.preconditioners._distributed_amg import _distributed_multigrid

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size

SMOOTHERS = {
    "chebyshev": {"smoother": "chebyshev"},
    "chebyshev3": {"smoother": "chebyshev", "degree": 3},
    "jacobi": {"smoother": "jacobi", "omega": 2.0 / 3.0, "sweeps": 2},
    "l1_jacobi": {"smoother": "l1_jacobi"},
    "hybrid_gauss_seidel": {"smoother": "hybrid_gauss_seidel"},
}


def report(**fields):
    Path(sys.argv[2], f"{rank}.json").write_text(json.dumps({"rank": rank, **fields}))


def poisson(k):
    return sp.csr_array(pyamg.gallery.poisson((k, k), format="csr"))


def anisotropic(k):
    """A non-symmetric convection–diffusion operator: the cycle is only an
    approximation of A⁻¹, not a symmetric one."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    i = sp.identity(k)
    return sp.csr_array(sp.kron(i, t) + 0.3 * sp.kron(t, i) + 0.5 * sp.kron(i, up))


def hierarchy(A, max_coarse=30):
    np.random.seed(0)  # pyamg's estimates draw from the global generator: the same levels on every rank
    ml = pyamg.smoothed_aggregation_solver(sp.csr_matrix(A), max_coarse=max_coarse)
    return [sp.csr_array(level.A) for level in ml.levels], [sp.csr_array(level.P) for level in ml.levels[:-1]]


def offsets_of(N, level, depth, ranks=size):
    """Uneven row blocks (rank r's share grows with r), none on rank 0 on
    level 1; the coarsest level all on the last rank, as after
    agglomeration."""
    if level == depth - 1:
        return [0] * ranks + [N]
    w = np.arange(1, ranks + 1) - (1 if level == 1 and ranks > 1 else 0)
    o = np.concatenate([[0], np.cumsum(np.floor(N * w / w.sum()).astype(int))])
    o[-1] = N
    return [int(v) for v in o]


def split(As, Ps, me=rank, ranks=size):
    levels = []
    for l, A in enumerate(As):
        o = offsets_of(A.shape[0], l, len(As), ranks)
        rows = slice(o[me], o[me + 1])
        levels.append((o, A[rows], Ps[l][rows] if l < len(Ps) else None))
    return levels


def whole(v):
    return np.concatenate(comm.allgather(np.asarray(v)))


def hybrid_sweep(A, x, b, offsets, forward):
    """Gauss–Seidel within each rank's rows, the others' values from before
    the sweep, each row divided by a_ii + Σ|a_ij| over the other ranks' j."""
    old, x = x, x.copy()
    A = sp.csr_array(A)
    for first, last in zip(offsets, offsets[1:]):
        rows = range(first, last) if forward else range(last - 1, first - 1, -1)
        for i in rows:
            cols, vals = A.indices[A.indptr[i]:A.indptr[i + 1]], A.data[A.indptr[i]:A.indptr[i + 1]]
            inside = (cols >= first) & (cols < last)
            d = A[i, i] + np.abs(vals[~inside]).sum()
            s = b[i] - vals @ np.where(inside, x[cols], old[cols])
            x[i] += s / d
    return x


def reference_cycle(As, Ps, b, smoother, lambdas, cycle="V", degree=2, omega=1.0, sweeps=1, splits=None):
    """One cycle from x = 0 in NumPy, the same smoother pre and post
    (hybrid Gauss–Seidel: forward before, backward after, over the rows
    split as in `splits`)."""
    coarse = As[-1].toarray()

    def smooth(l, x, b, pre=True):
        A = As[l]
        d = A.diagonal()
        if smoother == "hybrid_gauss_seidel":
            for _ in range(sweeps):
                x = hybrid_sweep(A, x, b, splits[l], pre)
            return x
        if smoother == "chebyshev":
            lo, hi = 0.1 * lambdas[l], 1.1 * lambdas[l]
            theta, delta = (hi + lo) / 2, (hi - lo) / 2
            sigma = theta / delta
            rho = 1 / sigma
            dk = (b - A @ x) / d / theta
            x = x + dk
            for _ in range(degree - 1):
                nxt = 1 / (2 * sigma - rho)
                dk = nxt * rho * dk + 2 * nxt / delta * ((b - A @ x) / d)
                x = x + dk
                rho = nxt
            return x
        scale = 1 / abs(A).sum(axis=1) if smoother == "l1_jacobi" else omega / d
        for _ in range(sweeps):
            x = x + scale * (b - A @ x)
        return x

    def run(l, x, b):
        if l == len(As) - 1:
            return scipy.linalg.lu_solve(scipy.linalg.lu_factor(coarse), b)
        x = smooth(l, x, b)
        bc = Ps[l].T @ (b - As[l] @ x)
        xc = run(l + 1, np.zeros_like(bc), bc)
        if cycle == "W" and l + 2 < len(As):
            xc = run(l + 1, xc, bc)
        return smooth(l, x + Ps[l] @ xc, b, pre=False)

    return run(0, np.zeros_like(b), b)


def digest(v):
    return hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest()


def case_cycle():
    """M⁻¹b on the split hierarchy against the NumPy cycle on the whole one,
    for every smoother and cycle; and its bits against the same cycle on one
    process (a communicator of this rank alone)."""
    results = {}
    for problem, A in (("poisson", poisson(24)), ("convection", anisotropic(20))):
        As, Ps = hierarchy(A)
        b = np.cos(np.arange(A.shape[0]) * 0.37) + 0.5
        for name, options in SMOOTHERS.items():
            for cycle in ("V", "W"):
                levels = split(As, Ps)
                M = _distributed_multigrid(levels, comm, cycle=cycle, **options)
                o = levels[0][0]
                y = whole(M @ b[o[rank]:o[rank + 1]])
                lambdas = M.info.get("eigenvalue_estimates", [])
                kind = options["smoother"]
                expected = reference_cycle(As, Ps, b, kind, lambdas, cycle, options.get("degree", 2),
                                           options.get("omega", 1.0), options.get("sweeps", 1),
                                           [level[0] for level in levels])
                error = float(np.linalg.norm(y - expected) / np.linalg.norm(expected))
                alone = MPI.COMM_SELF
                single = _distributed_multigrid(split(As, Ps, 0, 1), alone, cycle=cycle, **options)
                same = bool(np.array_equal(single @ b, y))
                # λ̂ of D⁻¹A (symmetric A): a Ritz value, no larger than λmax
                truths = [float(np.linalg.eigvalsh((a / np.sqrt(np.outer(a.diagonal(), a.diagonal()))).toarray())[-1])
                          for a in As[:-1]] if problem == "poisson" else []
                # symmetric smoothing of a symmetric A: uᵀM⁻¹v = vᵀM⁻¹u
                u = np.sin(np.arange(A.shape[0]) * 1.3)
                mu, mb = whole(M @ u[o[rank]:o[rank + 1]]), y
                asymmetry = float(abs(u @ mb - b @ mu) / (np.linalg.norm(u) * np.linalg.norm(mb)))
                results[f"{problem}/{name}/{cycle}"] = {
                    "error": error, "same_as_one_process": same, "asymmetry": asymmetry,
                    "lambdas": lambdas, "truths": truths if kind == "chebyshev" else [],
                    "levels": M.info["levels"]}
    report(results=results, depth=len(As))


def case_native_one_process():
    """The cycle against the package's one-process native cycle over the
    same pyamg hierarchy and smoothers: damped Jacobi split between the
    ranks, hybrid Gauss–Seidel on one (where it is Gauss–Seidel)."""
    A = poisson(30)
    b = np.sin(np.arange(A.shape[0]) * 0.11) + 1.0
    jacobi = ("jacobi", {"omega": 2.0 / 3.0, "iterations": 1, "withrho": False})
    errors = {}
    for name, pre, post, options in (
            ("jacobi", jacobi, jacobi, {"smoother": "jacobi", "omega": 2.0 / 3.0}),
            ("gauss_seidel", ("gauss_seidel", {"sweep": "forward"}), ("gauss_seidel", {"sweep": "backward"}),
             {"smoother": "hybrid_gauss_seidel"})):
        np.random.seed(0)
        M1 = P.amg(A, presmoother=pre, postsmoother=post, max_coarse=30)
        ml = M1.info["hierarchy"]
        As = [sp.csr_array(level.A) for level in ml.levels]
        Ps = [sp.csr_array(level.P) for level in ml.levels[:-1]]
        if name == "jacobi":
            M = _distributed_multigrid(split(As, Ps), comm, **options)
            o = offsets_of(A.shape[0], 0, len(As))
            y = whole(M @ b[o[rank]:o[rank + 1]])
        else:
            y = _distributed_multigrid(split(As, Ps, 0, 1), MPI.COMM_SELF, **options) @ b
        expected = M1 @ b
        errors[name] = float(np.linalg.norm(y - expected) / np.linalg.norm(expected))
    report(errors=errors)


def case_solve():
    """kelvarin.solve with the cycle as M on 2-D Poisson: steps, the true
    residual recomputed from the gathered x, and the bits of x."""
    k = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else None
    A = poisson(k)
    As, Ps = hierarchy(A, max_coarse=50)
    levels = split(As, Ps)
    o = levels[0][0]
    rows = A[o[rank]:o[rank + 1]]
    op = kelvarin.aslinearoperator(rows, comm=comm)
    b_whole = np.cos(np.arange(A.shape[0]) * 0.05) + 0.25
    b = b_whole[o[rank]:o[rank + 1]]
    results = {}
    for name in ("chebyshev", "l1_jacobi", "hybrid_gauss_seidel"):
        M = _distributed_multigrid(levels, comm, threads=threads, **SMOOTHERS[name])
        for method in ("gmres", "fgmres", "lgmres"):
            r = kelvarin.solve(op, b, M=M, comm=comm, method=method, rtol=1e-8, restart=30,
                               reproducible=True, threads=threads)
            x = whole(r.x)
            true = float(np.linalg.norm(b_whole - A @ x) / np.linalg.norm(b_whole))
            results[f"{name}/{method}"] = {"converged": bool(r.converged), "iterations": int(r.iterations),
                                           "true": true, "digest": digest(x)}
    report(results=results)


def case_bad_input():
    """Levels whose shapes disagree on one rank, and ranks that disagree on a
    setting: every rank raises."""
    As, Ps = hierarchy(poisson(16))
    outcomes = {}

    def attempt(name, levels, **options):
        try:
            _distributed_multigrid(levels, comm, **options)
            outcomes[name] = "built"
        except DistributedError as e:
            outcomes[name] = f"DistributedError: {e}"
        except (ValueError, TypeError) as e:
            outcomes[name] = f"{type(e).__name__}: {e}"

    levels = split(As, Ps)
    if rank == size - 1:  # P of one column too few on the last rank
        o, A, Pl = levels[0]
        levels[0] = (o, A, Pl[:, :-1])
    attempt("shape", levels)
    levels = split(As, Ps)
    attempt("disagree", levels, smoother="chebyshev" if rank == 0 else "l1_jacobi")
    levels = split(As, Ps)
    o, A, Pl = levels[1]
    levels[1] = ([v + (1 if i == size else 0) for i, v in enumerate(o)], A, Pl)  # a level of one row more
    attempt("offsets", levels)
    attempt("smoother", split(As, Ps), smoother="gauss")
    levels = split(As, Ps)
    if rank == 0:
        o, A, Pl = levels[0]
        levels[0] = (o, A.astype(complex), Pl)
    attempt("complex", levels)
    os.environ["KELVARIN_MPI_COLLECTIVES"] = "python"  # the cycle's exchanges are native only
    attempt("python", split(As, Ps))
    del os.environ["KELVARIN_MPI_COLLECTIVES"]
    report(outcomes=outcomes)


def case_failure():
    """An MPI error in the cycle's first halo on rank 0 during a solve: every
    rank raises, none waits."""
    A = poisson(24)
    As, Ps = hierarchy(A)
    levels = split(As, Ps)
    o = levels[0][0]
    op = kelvarin.aslinearoperator(A[o[rank]:o[rank + 1]], comm=comm)
    M = _distributed_multigrid(levels, comm)
    if rank == 0:
        M._native._fail_send_at(3)
    b = np.ones(o[rank + 1] - o[rank])
    outcome = "solved"
    try:
        kelvarin.solve(op, b, M=M, comm=comm, rtol=1e-8)
    except DistributedError as e:
        outcome = f"DistributedError: {e}"
    except RuntimeError as e:
        outcome = f"RuntimeError: {e}"
    # the communicator still works
    report(outcome=outcome, after=comm.allreduce(1))



def case_interrupt():
    """Ctrl-C on rank 0 (a timer's handler raising KeyboardInterrupt) during
    a long solve: rank 0 raises KeyboardInterrupt, the others
    DistributedError, none waits."""
    import signal
    import time

    A = poisson(160)
    As, Ps = hierarchy(A)
    levels = split(As, Ps)
    o = levels[0][0]
    op = kelvarin.aslinearoperator(A[o[rank]:o[rank + 1]], comm=comm)
    M = _distributed_multigrid(levels, comm)
    b = np.ones(o[rank + 1] - o[rank])

    def interrupt(*_):
        raise KeyboardInterrupt

    if rank == 0:
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
    start = time.perf_counter()
    outcome = "solved"
    try:
        r = kelvarin.solve(op, b, M=M, comm=comm, rtol=1e-300, restart=20, maxiter=10**6)
        outcome = f"solved: {r.iterations} steps"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except DistributedError as e:
        outcome = f"DistributedError: {e}"
    report(outcome=outcome, seconds=time.perf_counter() - start, after=comm.allreduce(1))


def elasticity(k):
    """Plane strain on a k×k grid of Q1-like nodes (two dofs per node, the
    left edge clamped), its node coordinates: B is its rigid-body modes."""
    A, B = pyamg.gallery.linear_elasticity((k, k), format="csr")[:2]
    x, y = np.meshgrid(np.arange(k + 1.0), np.arange(k + 1.0), indexing="ij")
    return A.tocsr(), B


def case_amg():
    """amg(A_local, comm=comm) on this rank's rows: one hierarchy whatever
    the split — the levels' sizes, the steps and the bits of x the same on
    every rank count; the true residual recomputed; a rank without rows."""
    results = {}
    problems = {"poisson": (poisson(60), None), "elasticity": elasticity(24)}
    for name, (A, B) in problems.items():
        N = A.shape[0]
        splits = {"even": [r * N // size for r in range(size + 1)]}
        if size > 1:  # rank 0 holds no rows
            splits["empty"] = [0] + [1 + (r - 1) * (N - 1) // (size - 1) for r in range(1, size)] + [N]
            splits["empty"][1] = 0
        for how, o in splits.items():
            rows = A[o[rank]:o[rank + 1]]
            options = {} if B is None else {"B": B[o[rank]:o[rank + 1]]}
            M = P.amg(rows, comm=comm, offsets=o, **options)
            op = kelvarin.aslinearoperator(rows, comm=comm)
            b_whole = np.cos(np.arange(N) * 0.05) + 0.25
            r = kelvarin.solve(op, b_whole[o[rank]:o[rank + 1]], M=M, comm=comm, rtol=1e-8, restart=30,
                               side="right", reproducible=True)
            x = whole(r.x)
            results[f"{name}/{how}"] = {
                "converged": bool(r.converged), "iterations": int(r.iterations), "digest": digest(x),
                "true": float(np.linalg.norm(b_whole - A @ x) / np.linalg.norm(b_whole)),
                "rows": M.info["rows"], "nonzeros": M.info["nonzeros"]}
            if name == "poisson" and how == "even":
                alone = P.amg(A).info["hierarchy"]  # the one-process native set-up
                results["one_process_rows"] = [int(level.A.shape[0]) for level in alone.levels]
                results["one_process_nonzeros"] = [int(level.A.nnz) for level in alone.levels]
    report(results=results)


def case_amg_bad_input():
    """amg(A_local, comm=comm) refusing on every rank: B of the wrong rows on
    one rank, ranks that disagree on the smoother, a complex A, rows of the
    wrong width, an option only pyamg's set-up has."""
    A = poisson(12)
    N = A.shape[0]
    o = [r * N // size for r in range(size + 1)]
    rows = A[o[rank]:o[rank + 1]]
    outcomes = {}

    def attempt(name, A_, **options):
        try:
            P.amg(A_, comm=comm, **options)
            outcomes[name] = "built"
        except DistributedError as e:
            outcomes[name] = f"DistributedError: {e}"
        except (ValueError, TypeError) as e:
            outcomes[name] = f"{type(e).__name__}: {e}"

    m = o[rank + 1] - o[rank]
    attempt("B_rows", rows, B=np.ones((m + (1 if rank == size - 1 else 0), 1)))
    attempt("disagree", rows, presmoother="chebyshev" if rank == 0 else "l1_jacobi")
    attempt("complex", rows.astype(complex))
    attempt("width", rows[:, :-1] if rank == 0 else rows)
    attempt("pyamg_only", rows, improve_candidates=None)
    report(outcomes=outcomes, after=comm.allreduce(1))


def case_rigid_body_modes():
    """rigid_body_modes of each rank's nodes with comm: the rows of the whole
    body's modes (rotations about one centroid), rank 0 holding no nodes."""
    rng = np.random.default_rng(5)
    results = {}
    for dim in (2, 3):
        x = rng.uniform(-1.0, 3.0, (40, dim))
        o = [0] + [(r * 40) // (size - 1) if size > 1 else 40 for r in range(1, size)] + [40]
        o[1] = 0 if size > 1 else 40
        mine = P.rigid_body_modes(x[o[rank]:o[rank + 1]], comm=comm)
        whole_modes = P.rigid_body_modes(x)
        gathered = np.vstack(comm.allgather(mine))
        results[dim] = float(np.abs(gathered - whole_modes).max())
    report(results=results)


if __name__ == "__main__":
    globals()[f"case_{sys.argv[1]}"]()
