"""Cases of distributed Newton–Krylov solves, run under mpiexec by
test_distributed_newton.py:

    mpiexec -n 2 python tests/distributed_newton_cases.py CASE OUTDIR

Every rank writes what it saw to OUTDIR/<rank>.json. The residuals are
elementwise (no halo exchange), so that a failure inside F cannot leave a
neighbour waiting in an exchange of F's own: only the solver's collectives
are under test."""

import json
import sys
import warnings
from pathlib import Path

import numpy as np
import scipy.linalg
import scipy.sparse
from mpi4py import MPI

import kelvarin
from kelvarin.distributed._ranks import DistributedNorms

comm = MPI.COMM_WORLD
rank, size = comm.rank, comm.size
last = size - 1
N_LOCAL = 12


def report(**fields):
    Path(sys.argv[2], f"{rank}.json").write_text(json.dumps({"rank": rank, **fields}))


class Failure(Exception):
    pass


def outcome(solve):
    """Run solve() and report its result or the exception this rank saw."""
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = solve()
        report(error=None, converged=r.converged, reason=r.reason, nit=r.nit, jvp=r.jvp,
               fallback=r.jvp_fallback, warnings=[w.category.__name__ for w in caught],
               x=np.concatenate(comm.allgather(r.x)).tolist())
    except Exception as e:
        report(error=type(e).__name__, message=str(e))


def failing(where):
    """arctan from 2 (the full step overshoots: the line search backtracks),
    with the last rank failing at one of the loop's own evaluations."""
    calls = {"real": 0, "complex": 0, "callback": 0, "norm": 0, "update": 0}

    def F(x):
        kind = "complex" if np.iscomplexobj(x) else "real"
        calls[kind] += 1
        if rank == last and ((where == "x0" and kind == "real")
                             or (where == "trial" and kind == "real" and calls["real"] == 2)
                             or (where == "product" and kind == "complex" and calls["complex"] == 4)):
            raise Failure(f"F at {where} on the last rank")
        return np.arctan(x)

    def callback(x, f):
        calls["callback"] += 1
        if rank == last and calls["callback"] == 2:
            raise Failure("callback on the last rank")

    def tol_norm(v):
        value = comm.allreduce(float(np.max(np.abs(v))), op=MPI.MAX)
        calls["norm"] += 1
        if rank == last and calls["norm"] == 3:
            raise Failure("tol_norm on the last rank")
        return value

    class Preconditioner:
        shape = (N_LOCAL, N_LOCAL)
        dtype = np.dtype(float)

        def setup(self, x, f, func):
            if where == "setup" and rank == last:
                raise Failure("setup on the last rank")

        def update(self, x, f):
            calls["update"] += 1
            if where == "update" and rank == last:
                raise Failure("update on the last rank")

        def matvec(self, v):
            return v

    kw = {}
    if where == "callback":
        kw["callback"] = callback
    if where == "tol_norm":
        kw["tol_norm"] = tol_norm
    if where in ("setup", "update"):
        kw["inner_M"] = Preconditioner()
    outcome(lambda: kelvarin.root_krylov(F, np.full(N_LOCAL, 2.0), comm=comm, **kw))


def disagreeing(argument):
    kw = {"f_tol": {"f_tol": 1e-8 if rank == last else 1e-6},
          "maxiter": {"maxiter": "3" if rank == last else 3},
          "method": {"method": "gmres" if rank == last else "lgmres"},
          "callback": {"callback": (lambda x, f: None) if rank == last else None}}[argument]
    outcome(lambda: kelvarin.root_krylov(np.arctan, np.full(N_LOCAL, 0.5), comm=comm, **kw))


def case_real_only_on_one_rank():
    """F loses the imaginary part on the last rank only: every rank falls back."""
    def F(x):
        out = np.zeros(x.size) if rank == last else np.zeros_like(x)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            out[:] = x**3 - 8 + np.sin(x)
        return out

    outcome(lambda: kelvarin.root_krylov(F, np.ones(N_LOCAL), comm=comm))


def case_non_finite_on_one_rank(sparsity):
    """F NaN at complex points on the last rank only: every rank falls back,
    with or without the coloured Jacobian."""
    def F(x):
        r = x**3 - 8 + np.sin(x)
        return r + 1j * np.nan if rank == last and np.iscomplexobj(x) else r

    # this rank's rows of the diagonal pattern, with global columns
    import scipy.sparse as sp

    kw = {} if not sparsity else dict(jac_sparsity=sp.eye(N_LOCAL, size * N_LOCAL, k=rank * N_LOCAL))
    outcome(lambda: kelvarin.root_krylov(F, np.ones(N_LOCAL), comm=comm, **kw))


def case_float32():
    """A float32 solution tested once rounded: the same verdict on every rank."""
    root = np.float64(10000.0001) if rank == last else np.float64(2.0)
    # (at least double precision however NumPy mixes float32 arrays and float64 scalars)
    outcome(lambda: kelvarin.root_krylov(lambda x: 1e3 * (x.astype(np.promote_types(x.dtype, np.float64)) - root),
                                         np.full(N_LOCAL, 9000, np.float32), comm=comm))


def case_norms():
    """Norms of split vectors over the whole range, against one process's."""
    norms = DistributedNorms(comm)
    rng = np.random.default_rng(rank)
    out = {}
    for scale in (1e-300, 1e-170, 1.0, 1e170, 1e300):
        # only the last rank's part is out of range in the mixed vectors
        for mixed in (False, True):
            v = rng.standard_normal(N_LOCAL) * (scale if not mixed or rank == last else 1.0)
            whole = np.concatenate(comm.allgather(v))
            # BLAS's nrm2 scales as it goes (np.linalg.norm squares)
            out[f"{scale:g}{' mixed' if mixed else ''}"] = (norms.two(v), float(scipy.linalg.norm(whole)))
    v = rng.standard_normal(N_LOCAL)
    plain = float(np.sqrt(comm.allreduce(float(np.vdot(v, v)), op=MPI.SUM)))
    report(norms=out, normal_bitwise=norms.two(v) == plain,
           nan=norms.two(np.full(N_LOCAL, np.nan if rank == last else 1.0)))


def case_jacobian(preconditioner, jacobian, east_west=False):
    """2-D Bratu on a 12×12 grid, rows split between the ranks, with the
    coloured Jacobian: F gathers the whole vector (its halo exchange).
    east_west: a pattern without the north and south neighbours."""
    N = 12
    n = N * N
    counts = [n // size + (r < n % size) for r in range(size)]
    first = sum(counts[:rank])
    mine = slice(first, first + counts[rank])
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        whole = np.concatenate(comm.allgather(u))
        U = np.pad(whole.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        r = (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:] - h2 * 6.0 * np.exp(c))
        return r.ravel()[mine]

    pattern = kelvarin.stencil_sparsity((N, N))
    if east_west:
        import scipy.sparse as sp

        pattern = sp.kron(sp.identity(N), sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(N, N))).tocsr()
    # the whole pattern on even ranks, their own rows on odd ones: both are taken
    sparsity = pattern if rank % 2 == 0 else pattern.tocsr()[mine]
    pc = {"none": None}.get(preconditioner, preconditioner)
    try:
        r = kelvarin.root_krylov(F, np.zeros(counts[rank]), comm=comm, f_tol=1e-10,
                                 jac_sparsity=sparsity, preconditioner=pc, jacobian=jacobian,
                                 maxiter=20 if east_west else None)
    except Exception as e:
        report(error=type(e).__name__, message=str(e))
        return
    report(error=None, converged=r.converged, nit=r.nit, inner=list(r.inner_iterations),
           colors=r.colors, builds=r.jacobian_builds, build_nfev=list(r.jacobian_nfev),
           nfev_complex=r.nfev_complex, nfev_real=r.nfev_real, preconditioner=r.preconditioner,
           jvp=r.jvp, message=r.message, x=np.concatenate(comm.allgather(r.x)).tolist())


def at_the_first_build(kind):
    """arctan with its coloured (diagonal) Jacobian, the last rank's F
    failing at the first complex evaluation of the first build (the second
    complex one: the probe of complex-safety comes first): raising, giving
    NaN, or losing the imaginary part."""
    calls = {"complex": 0}

    def F(x):
        if np.iscomplexobj(x):
            calls["complex"] += 1
            if rank == last and calls["complex"] == 2:
                if kind == "raise":
                    raise Failure("F at the first build on the last rank")
                return np.full(x.size, np.nan + 1j * np.nan) if kind == "nan" else np.arctan(x.real)
        return np.arctan(x)

    pattern = scipy.sparse.eye(N_LOCAL * size, format="csr")
    outcome(lambda: kelvarin.root_krylov(F, np.full(N_LOCAL, 0.5), comm=comm, jac_sparsity=pattern))


def case_bad_pattern_on_one_rank():
    """A jac_sparsity that is no pattern on the last rank alone."""
    pattern = scipy.sparse.eye(N_LOCAL * size, format="csr")
    outcome(lambda: kelvarin.root_krylov(np.arctan, np.full(N_LOCAL, 0.5), comm=comm,
                                         jac_sparsity=np.ones(3) if rank == last else pattern))


CASES = {
    "bad_pattern_on_one_rank": case_bad_pattern_on_one_rank,
    **{f"build_{kind}": (lambda kind=kind: at_the_first_build(kind)) for kind in ("raise", "nan", "real")},
    **{f"jacobian_{pc}_{mode}": (lambda pc=pc, mode=mode: case_jacobian(pc, mode))
       for pc in ("auto", "ilu", "amg", "lu", "jacobi", "none") for mode in ("matrix-free", "assembled")},
    **{f"raise_{where}": (lambda where=where: failing(where))
       for where in ("x0", "trial", "product", "callback", "tol_norm", "setup", "update")},
    **{f"disagree_{a}": (lambda a=a: disagreeing(a)) for a in ("f_tol", "maxiter", "method", "callback")},
    "jacobian_lu_assembled_east_west": lambda: case_jacobian("lu", "assembled", east_west=True),
    "real_only_on_one_rank": case_real_only_on_one_rank,
    "non_finite_on_one_rank": lambda: case_non_finite_on_one_rank(False),
    "non_finite_on_one_rank_sparsity": lambda: case_non_finite_on_one_rank(True),
    "float32": case_float32,
    "norms": case_norms,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
