"""kelvarin.solve: every method and preconditioning side over the library of
named systems, in every form a user passes an operator; the residual history,
the stop reasons, the stopping callback, right and flexible preconditioning
on systems where each matters, and the errors for bad input.

Convergence is checked on the residual recomputed here, never on the
solver's word."""

import inspect
import os
import subprocess
import sys
import textwrap
import typing

import numpy as np
import pytest
import scipy
import scipy.sparse as sp
from numpy.lib import NumpyVersion
from scipy.sparse.linalg import LinearOperator

import kelvarin

METHODS = [("gmres", "left"), ("gmres", "right"), ("fgmres", "flexible"),
           ("lgmres", "left"), ("lgmres", "flexible")]


def as_form(matrix, form):
    if matrix is None or form == "native":
        return matrix
    if form == "linear-operator":
        return LinearOperator(matrix.shape, matvec=lambda v: matrix @ v, dtype=matrix.dtype)
    return lambda v: matrix @ v


def true_residual(matrix, x, b):
    bnorm = np.linalg.norm(b)
    return np.linalg.norm(b - matrix @ x) / (bnorm if bnorm > 0 else 1.0)


@pytest.mark.parametrize("form", ["native", "callable", "linear-operator"])
@pytest.mark.parametrize("method, side", METHODS, ids=[f"{m}-{s}" for m, s in METHODS])
def test_named_systems(system, method, side, form, counting):
    jacobi = sp.diags(system.inverse_diagonal).tocsr() if system.jacobi else None
    A = counting(as_form(system.matrix, "callable")) if form == "callable" else as_form(system.matrix, form)
    b, x0 = system.b.copy(), system.x0.copy()
    r = kelvarin.solve(A, b, x0, method=method, side=side, M=as_form(jacobi, form),
                       rtol=1e-10, maxiter=1500, restart=10, inner_m=10)
    np.testing.assert_array_equal(b, system.b)  # inputs are never written
    np.testing.assert_array_equal(x0, system.x0)
    assert r.x.dtype == system.dtype and r.x.shape == (system.n,)
    true = true_residual(system.matrix, r.x, system.b)
    assert r.residual == pytest.approx(true, rel=1e-9, abs=1e-15)
    if form == "callable":
        assert A.calls == r.matvecs  # the counts are the calls
    if system.solution is None:
        assert not r.converged
        assert r.reason in ("singular", "breakdown", "max_iterations")
    else:
        assert r.converged and r.reason == "converged"
        assert true <= 1e-10
        np.testing.assert_allclose(r.x, system.solution, atol=1e-7 * max(1.0, np.linalg.norm(system.solution)))
    # the history ends with the true residual of the returned x
    assert r.history.true[-1] and r.history.residual[-1] == pytest.approx(r.residual, rel=1e-12, abs=1e-300)
    assert np.all(np.diff(r.history.iteration) >= 0)


@pytest.mark.parametrize("method, side, x0_zero, matvecs, psolves", [
    # x0 = 0 costs no product; left: M·b once, then one M per cycle and step
    ("gmres", "left", True, "it + cy", "1 + cy + it"),
    ("gmres", "left", False, "1 + it + cy", "1 + cy + it"),
    # right: M once per step and once more per cycle to form x
    ("gmres", "right", False, "1 + it + cy", "it + cy"),
    # flexible: the directions are kept, M once per step
    ("fgmres", "flexible", False, "1 + it + cy", "it"),
])
def test_operator_counts(make_system, counting, method, side, x0_zero, matvecs, psolves):
    system = make_system("convection_diffusion")
    A, M = counting(system.A), counting(system.jacobi_precon)
    x0 = np.zeros(system.n) if x0_zero else system.x0
    r = kelvarin.solve(A, system.b, x0, method=method, side=side, M=M, restart=6, rtol=1e-9)
    assert r.converged and r.cycles >= 2
    it, cy = r.iterations, r.cycles
    assert A.calls == r.matvecs == eval(matvecs)
    assert M.calls == r.psolves == eval(psolves)


@pytest.mark.parametrize("method, side", METHODS, ids=[f"{m}-{s}" for m, s in METHODS])
def test_history_records_every_residual(make_system, method, side):
    # The callback sees each entry as it is made; every true one is the
    # residual of the x it comes with.
    system = make_system("convection_diffusion", np.complex128, jacobi=True)
    seen = []
    r = kelvarin.solve(system.matrix, system.b, system.x0, method=method, side=side,
                       M=sp.diags(system.inverse_diagonal), restart=5, inner_m=5, rtol=1e-9,
                       callback=lambda p: seen.append(p))
    h = r.history
    assert [(p.iteration, p.residual, p.true) for p in seen] == list(zip(h.iteration, h.residual, h.true))
    for p in seen:
        assert (p.x is not None) == p.true
        if p.true:
            assert p.residual == pytest.approx(true_residual(system.matrix, p.x, system.b), rel=1e-9)
    assert h.true.sum() >= r.cycles  # at least one recomputation per cycle


def test_right_preconditioning_estimates_the_true_residual(make_system):
    # M = 1e-3·I: with M on the left the in-cycle estimates are of ‖M⁻¹r‖,
    # a thousand times smaller than ‖r‖; on the right they are of ‖r‖ itself.
    system = make_system("convection_diffusion")
    M = 1e-3 * sp.identity(system.n)
    for side, scale in (("left", 1e-3), ("right", 1.0)):
        r = kelvarin.solve(system.matrix, system.b, method="gmres", side=side, M=M, restart=5, rtol=1e-8)
        h = r.history
        # the last estimate of each cycle against the true residual after it
        ends = np.flatnonzero(h.true[1:] & ~h.true[:-1])
        np.testing.assert_allclose(h.residual[ends], scale * h.residual[ends + 1], rtol=1e-6)


def test_flexible_preconditioner_that_changes_every_step():
    # M⁻¹v = four steps of GMRES on A: a different map for every v. FGMRES
    # keeps the directions it took and converges fast; GMRES, which assumes
    # one linear M, is no better than without it.
    k = 20
    up = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k))
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.identity(k)
    A = (sp.kron(I, t) + sp.kron(t, I) + 8 * sp.kron(I, up) + 4 * sp.kron(up, I)).tocsr()
    b = np.random.default_rng(0).standard_normal(A.shape[0])

    def inner(v):
        return kelvarin.solve(A, v, restart=4, maxiter=4, rtol=1e-12, history=False).x

    flexible = kelvarin.solve(A, b, method="fgmres", M=inner, rtol=1e-10, maxiter=400)
    assert flexible.converged and true_residual(A, flexible.x, b) <= 1e-10
    plain = kelvarin.solve(A, b, rtol=1e-10, maxiter=400)
    assert flexible.iterations < plain.iterations / 4
    for side in ("left", "right"):
        fixed = kelvarin.solve(A, b, side=side, M=inner, rtol=1e-10, maxiter=400)
        assert fixed.iterations > 5 * flexible.iterations
        assert fixed.residual == pytest.approx(true_residual(A, fixed.x, b), rel=1e-9)


@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_callback_stops_the_solve_cleanly(make_system, method):
    system = make_system("poisson2d")
    r = kelvarin.solve(system.matrix, system.b, method=method, rtol=1e-12, restart=8, inner_m=8,
                       callback=lambda p: p.iteration >= 5)
    assert (r.converged, r.reason, r.iterations) == (False, "callback", 5)
    # x holds the five steps, and the reported residual is its own
    assert r.residual == pytest.approx(true_residual(system.matrix, r.x, system.b), rel=1e-12)
    assert r.residual < 1.0


def nan_matvec(v):
    return np.full_like(v, np.nan)


@pytest.mark.parametrize("method", ["gmres", "lgmres"])
@pytest.mark.parametrize("case, expected", [
    (dict(maxiter=3), "max_iterations"),
    (dict(A=nan_matvec), "non_finite"),
    (dict(M=np.zeros((64, 64))), "null_preconditioner"),
    (dict(A=np.diag(np.r_[1.0:64.0, 0.0]), b=np.ones(64)), ("singular", "breakdown")),
    (dict(b=np.ones(64, np.float32), rtol=1e-9), "precision"),
], ids=["max_iterations", "non_finite", "null_preconditioner", "singular", "precision"])
def test_reasons(make_system, method, case, expected):
    system = make_system("poisson2d")
    args = dict(A=system.matrix, b=system.b, rtol=1e-10) | case
    if args["b"].dtype == np.float32:
        args["A"] = system.matrix.astype(np.float32)
    r = kelvarin.solve(method=method, **args)
    assert not r.converged
    assert r.reason in (expected if isinstance(expected, tuple) else (expected,))
    # whatever the exit, the history ends with the reported residual
    assert r.history.true[-1]
    assert r.history.residual[-1] == r.residual or np.isnan(r.history.residual[-1]) and np.isnan(r.residual)
    if r.reason not in ("non_finite",):
        A = args["A"]
        assert r.residual == pytest.approx(
            true_residual(A, r.x.astype(np.float64), np.asarray(args["b"], np.float64)), rel=1e-6)


@pytest.mark.parametrize("b_dtype, a_dtype, out", [
    (np.float32, np.float32, np.float32), (np.complex64, np.float32, np.complex64),
    (np.float32, np.complex64, np.complex64), (np.int64, np.float64, np.float64),
    (np.float64, np.complex128, np.complex128),
])
def test_dtypes_as_scipy_chooses_them(make_system, b_dtype, a_dtype, out):
    system = make_system("poisson2d")
    A = system.matrix.astype(a_dtype)
    b = np.arange(system.n).astype(b_dtype)
    for solver in (kelvarin.gmres, kelvarin.lgmres):
        x, info = solver(A, b, rtol=1e-5)
        assert info == 0 and x.dtype == out
        assert true_residual(A.astype(np.complex128), x, b) <= 1e-5


@pytest.mark.parametrize("method, side", METHODS, ids=[f"{m}-{s}" for m, s in METHODS])
def test_a_rounded_solution_reports_its_own_residual(make_system, method, side):
    # float32 out: x is the rounding of the float64 iterate, and its own
    # residual is the one reported, recorded last and shown to the callback
    system = make_system("convection_diffusion")
    A = system.matrix.astype(np.float32)
    seen = []
    r = kelvarin.solve(A, system.b.astype(np.float32), method=method, side=side, rtol=1e-6,
                       restart=10, inner_m=10, callback=seen.append)
    assert r.converged and r.x.dtype == np.float32
    rounded_residual = true_residual(A.astype(np.float64), r.x.astype(np.float64),
                                     system.b.astype(np.float32).astype(np.float64))
    assert r.residual == pytest.approx(rounded_residual, rel=1e-9)
    assert r.history.true[-1] and r.history.residual[-1] == r.residual
    # the iterate's residual, then the rounded one: both at the last step
    assert [p.iteration for p in seen[-2:]] == [r.iterations] * 2 and seen[-2].residual != r.residual
    assert seen[-1].residual == r.residual and np.array_equal(seen[-1].x, r.x)
    assert seen[-1].x.dtype == np.float32 and seen[-1].x is not r.x
    # the rounding loses nothing when x is representable: no second report
    seen.clear()
    exact = kelvarin.solve(2 * sp.identity(8, dtype=np.float32, format="csr"), np.ones(8, np.float32),
                           method=method, side=side, callback=seen.append)
    assert exact.converged and np.all(exact.x == 0.5)
    assert [p.true for p in seen].count(True) == len(exact.history.true.nonzero()[0])
    assert exact.history.residual[-1] == exact.residual == seen[-1].residual


def test_lgmres_outer_v_carries_to_the_next_solve(make_system, counting):
    # The outer vectors of one solve make the next one cheap: with all of its
    # corrections kept, the solution of a multiple of b lies in their span.
    system = make_system("convection_diffusion")
    outer = []
    first = kelvarin.solve(system.matrix, system.b, method="lgmres", inner_m=5, outer_k=20,
                           outer_v=outer, rtol=1e-10)
    assert len(outer) == first.cycles and all(av is not None for _, av in outer)
    A = counting(system.A)
    again = kelvarin.solve(A, 2.0 * system.b, method="lgmres", inner_m=5, outer_k=20,
                           outer_v=outer, prepend_outer_v=True, rtol=1e-10)
    assert again.converged and A.calls == again.matvecs < first.matvecs / 2
    assert true_residual(system.matrix, again.x, 2.0 * system.b) <= 1e-10


# --- bad input ------------------------------------------------------------------


class Failure(Exception):
    pass


def raising(v):
    raise Failure("from the operator")


@pytest.mark.parametrize("where", ["A", "M", "callback"])
def test_exceptions_pass_through_unchanged(where):
    failure = Failure(where)

    def fail(*args):
        raise failure

    A = np.diag(np.arange(1.0, 6.0))
    kwargs = {"A": fail if where == "A" else A, "b": np.ones(5)}
    if where == "M":
        kwargs["M"] = fail
    if where == "callback":
        kwargs["callback"] = fail
    with pytest.raises(Failure) as info:
        kelvarin.solve(**kwargs)
    assert info.value is failure
    with pytest.raises(Failure):
        kelvarin.lgmres(kwargs["A"], kwargs["b"], M=kwargs.get("M"),
                        callback=fail if where == "callback" else None)


@pytest.mark.parametrize("A, error, match", [
    ("abc", TypeError, "A must be a NumPy array, a SciPy sparse matrix or array"),
    (3.0, TypeError, "got float"),
    (np.ones((3, 4)), ValueError, "expected square matrix"),
    (np.ones((2, 2, 2)), ValueError, "expected 2-D"),
    (np.eye(4), ValueError, r"shapes of A \(4, 4\) and b \(3,\) are incompatible"),
    (lambda v: v[:-1], ValueError, "A returned 2 elements, expected 3"),
    (lambda v: 1j * v, ValueError, "A returned complex values for a real system"),
])
def test_bad_operators(A, error, match):
    for call in (lambda: kelvarin.solve(A, np.ones(3)), lambda: kelvarin.gmres(A, np.ones(3)),
                 lambda: kelvarin.lgmres(A, np.ones(3))):
        with pytest.raises(error, match=match):
            call()


@pytest.mark.parametrize("kwargs, match", [
    (dict(M=np.eye(4)), "matrix and preconditioner have different shapes"),
    (dict(x0=np.zeros(4)), r"shapes of A \(3, 3\) and x0 \(4,\) are incompatible"),
    (dict(method="lsqr"), "method must be"),
    (dict(side="top"), "side must be"),
    (dict(method="fgmres", side="left"), "fgmres preconditions flexibly"),
    (dict(maxiter=0), "maxiter must be positive"),
    (dict(restart=0), "restart must be positive"),
    (dict(threads=0), "threads must be positive"),
    (dict(atol=-1.0), "invalid `atol`"),
])
def test_bad_arguments(kwargs, match):
    with pytest.raises(ValueError, match=match):
        kelvarin.solve(np.eye(3), np.ones(3), **kwargs)


def test_malformed_csr_is_an_error_not_a_read_out_of_bounds():
    A = sp.csr_array((np.ones(3), np.array([0, 1, 7]), np.array([0, 1, 2, 3])), shape=(3, 3), )
    with pytest.raises(ValueError, match="CSR matrix: indices must be < 3, not 7"):
        kelvarin.solve(A, np.ones(3))


def test_lgmres_rejects_non_finite_rhs():
    with pytest.raises(ValueError, match="RHS must contain only finite numbers"):
        kelvarin.lgmres(np.eye(2), np.array([1.0, np.inf]))


@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_unverified_solve_ends_on_its_estimate(make_system, counting, method):
    # For an exact operator the estimate is the residual to rounding; without
    # the verifying product the solve says so instead of claiming convergence.
    system = make_system("convection_diffusion")
    verified = kelvarin.solve(system.matrix, system.b, method=method, rtol=1e-8, restart=30, inner_m=30)
    A = counting(system.A)
    r = kelvarin.solve(A, system.b, method=method, rtol=1e-8, restart=30, inner_m=30, verify=False)
    assert (r.converged, r.reason) == (False, "estimated")
    np.testing.assert_array_equal(r.x, verified.x)
    assert A.calls == r.matvecs == verified.matvecs - 1
    assert r.residual == pytest.approx(true_residual(system.matrix, r.x, system.b), rel=1e-6)
    # out of budget within a cycle: the estimate too, and no product after it
    A = counting(system.A)
    short = kelvarin.solve(A, system.b, method=method, rtol=1e-8, restart=30, inner_m=30, maxiter=4,
                           verify=False)
    assert (short.reason, short.iterations, A.calls) == ("max_iterations", 4, 4)


@pytest.mark.parametrize("method", ["gmres", "lgmres"])
def test_max_cycles(make_system, method):
    system = make_system("convection_diffusion")
    r = kelvarin.solve(system.matrix, system.b, method=method, rtol=1e-12, restart=3, inner_m=3,
                       max_cycles=2)
    assert (r.reason, r.cycles) == ("max_iterations", 2)
    assert r.residual == pytest.approx(true_residual(system.matrix, r.x, system.b), rel=1e-12)


def test_lgmres_drops_an_outer_vector_already_in_the_span(make_system):
    # The same vector twice (and a multiple of it) before the Krylov
    # directions: the copies give singular pivots, their columns are dropped,
    # and the cycle goes on to converge instead of ending there.
    system = make_system("convection_diffusion")
    v = np.random.default_rng(3).standard_normal(system.n)
    v /= np.linalg.norm(v)
    outer = [(v, None), (v.copy(), None), (-2.0 * v, None)]
    r = kelvarin.solve(system.matrix, system.b, method="lgmres", inner_m=40, outer_k=3,
                       outer_v=outer, prepend_outer_v=True, rtol=1e-10, max_cycles=1)
    assert r.converged and true_residual(system.matrix, r.x, system.b) <= 1e-10


# solver, argument, value, our exception, SciPy 1.18's (None: SciPy takes the
# value, or fails with an unrelated error, where we refuse it)
ARGUMENTS = [
    ("all", "rtol", "1e-5", TypeError, None),  # SciPy's gmres takes it, its lgmres a TypeError
    ("all", "rtol", 1j, TypeError, TypeError),
    ("all", "rtol", None, TypeError, TypeError),
    ("all", "rtol", [1e-5], TypeError, TypeError),
    ("all", "rtol", -1.0, ValueError, None),
    ("all", "rtol", np.nan, ValueError, None),
    ("all", "atol", "1e-5", TypeError, TypeError),
    ("all", "atol", 1j, TypeError, TypeError),
    ("all", "atol", "legacy", ValueError, ValueError),
    ("all", "atol", None, ValueError, ValueError),
    ("all", "atol", -1.0, ValueError, ValueError),
    ("all", "atol", np.nan, ValueError, None),
    ("all", "maxiter", 2.5, TypeError, TypeError),
    ("all", "maxiter", "3", TypeError, TypeError),
    ("all", "maxiter", np.float64(3.0), TypeError, TypeError),
    ("all", "maxiter", True, TypeError, None),
    ("all", "maxiter", 0, ValueError, None),
    ("all", "maxiter", -1, ValueError, None),
    ("gmres", "restart", 2.5, TypeError, TypeError),
    ("gmres", "restart", "3", TypeError, TypeError),
    ("gmres", "restart", True, TypeError, TypeError),
    ("gmres", "restart", 0, ValueError, None),
    ("gmres", "restart", -1, ValueError, ValueError),
    ("lgmres", "inner_m", 2.5, TypeError, TypeError),
    ("lgmres", "inner_m", "3", TypeError, TypeError),
    ("lgmres", "inner_m", 0, ValueError, None),
    ("lgmres", "outer_k", 2.5, TypeError, None),
    ("lgmres", "outer_k", "3", TypeError, TypeError),
    ("lgmres", "outer_k", -5, ValueError, None),
    ("solve", "max_cycles", 2.5, TypeError, None),
    ("solve", "max_cycles", 0, ValueError, None),
    ("solve", "threads", 2.5, TypeError, None),
    ("solve", "threads", "2", TypeError, None),
    ("solve", "threads", True, TypeError, None),
    ("solve", "threads", 0, ValueError, None),
    ("solve", "threads", -3, ValueError, None),
]


# SciPy before 1.14 still took atol=None and 'legacy' (with a warning) and
# ignored a negative atol; the comparison is with the SciPy whose rules the
# drop-ins follow
SCIPY_CHECKS_ATOL = NumpyVersion(scipy.__version__) >= "1.14.0"


def _solvers(which):
    """(name, kelvarin's, SciPy's or None) for the solvers that take the
    argument: solve takes every one of the drop-ins'."""
    import scipy.sparse.linalg as spla

    names = {"all": ["gmres", "lgmres", "solve"], "solve": ["solve"]}.get(which, [which, "solve"])
    return [(name, getattr(kelvarin, name), getattr(spla, name) if name != "solve" else None)
            for name in names]


@pytest.mark.parametrize("which, argument, value, error, scipy_error", ARGUMENTS,
                         ids=[f"{w}-{a}-{v!r}" for w, a, v, *_ in ARGUMENTS])
def test_numeric_arguments_of_the_wrong_type_or_sign(which, argument, value, error, scipy_error):
    A = np.eye(3) + 0.1 * np.ones((3, 3))
    b = np.ones(3)
    for name, ours, theirs in _solvers(which):
        with pytest.raises(error) as info:
            ours(A, b, **{argument: value})
        if error is TypeError and argument not in ("rtol", "atol"):
            assert "cannot be interpreted as an integer" in str(info.value) or "not a bool" in str(info.value)
        if argument == "atol" and error is ValueError:
            # SciPy's wording, which callers may match
            assert str(info.value) == (f"'kelvarin.{name}' called with invalid `atol`={value}; "
                                       "if set, `atol` must be a real, non-negative number.")
        if argument == "atol" and not SCIPY_CHECKS_ATOL:
            continue
        if scipy_error is not None and theirs is not None and not (name == "gmres" and value == "1e-5"):
            with pytest.raises(scipy_error):
                theirs(A, b, **{argument: value})


@pytest.mark.parametrize("argument, value", [
    ("maxiter", np.int64(50)), ("restart", np.int32(5)), ("rtol", np.float32(1e-6)),
    ("rtol", np.array(1e-6)), ("rtol", 0), ("atol", 1e-12), ("outer_k", 0), ("threads", np.int64(1)),
])
def test_numeric_arguments_numpy_scalars_and_zero_taken(argument, value):
    A = np.eye(3) + 0.1 * np.ones((3, 3))
    r = kelvarin.solve(A, np.ones(3), method="lgmres" if argument == "outer_k" else "gmres",
                       **{argument: value})
    assert r.converged


def test_threads_capped_at_the_processors():
    # 10**6 threads once crashed the process; the native layer clamps the
    # request too, for a caller that reaches it without the package's check
    code = """
        import os, numpy as np, kelvarin
        from kelvarin import _core
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        import scipy.sparse as sp
        A = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(20_000, 20_000)).tocsr()
        r = kelvarin.solve(A, np.ones(20_000), threads=10**6, rtol=1e-8)
        assert r.converged and 1 <= r.threads <= cpus, r.threads
        system = kelvarin._system.make_system(A, None, None, np.ones(20_000), "solve")
        out = _core.solve("gmres", system.A.native, system.M.native, system.b, system.x0, atol=1e-8,
                          max_steps=100, max_cycles=100, threads=10**6)
        assert out["threads"] <= cpus, out["threads"]
        print("ok")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, OMP_WAIT_POLICY="passive"))
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


@pytest.mark.parametrize("solver", ["gmres", "lgmres", "solve"])
@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_non_finite_rhs_is_refused(solver, bad):
    b = np.ones(4)
    b[2] = bad
    with pytest.raises(ValueError, match="^RHS must contain only finite numbers$"):
        getattr(kelvarin, solver)(np.eye(4), b)


def test_public_names_and_defaults_are_the_native_ones():
    # the native solve states its method names and defaults once; the public
    # signatures offer the same ones
    from kelvarin import _core
    hints = typing.get_type_hints(kelvarin.solve)
    solve = inspect.signature(kelvarin.solve).parameters
    lgmres = inspect.signature(kelvarin.lgmres).parameters
    assert typing.get_args(hints["method"]) == tuple(_core.methods)
    assert typing.get_args(typing.get_args(hints["side"])[0]) == _core.sides
    assert typing.get_args(typing.get_args(hints["orthogonalization"])[0]) == _core.orthogonalizations
    for name in ("method", "restart", "inner_m", "outer_k"):
        assert solve[name].default == _core.defaults[name], name
    for name in ("inner_m", "outer_k"):
        assert lgmres[name].default == _core.defaults[name], name


def _native_solve(method, **kwargs):
    from kelvarin import _core
    rng = np.random.default_rng(3)
    A = np.eye(12) * 4 + rng.standard_normal((12, 12))
    M = np.diag(1 / np.diag(A)) + 0.01 * rng.standard_normal((12, 12))
    kwargs = {"atol": 1e-10, "max_steps": 200, **kwargs}
    return _core.solve(method, ("dense", A), ("dense", M), np.ones(12), np.zeros(12), max_cycles=200, restart=4,
                       **kwargs)


@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_native_method_preconditions_from_its_own_side(method):
    from kelvarin import _core
    out = _native_solve(method)
    named = _native_solve(method, side=_core.methods[method])
    other = _native_solve(method, side="right")
    assert out["x"].tobytes() == named["x"].tobytes()
    assert (out["matvecs"], out["psolves"]) == (named["matvecs"], named["psolves"])
    assert out["x"].tobytes() != other["x"].tobytes()


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="lsqr"), "method must be 'gmres', 'lgmres', 'fgmres', 'gcrotmk', 'cg', 'minres', 'bicgstab', "
                          "'cgs', 'tfqmr', 'bicg' or 'qmr', not 'lsqr'"),
    (dict(side="top"), "side must be 'left', 'right' or 'flexible', not 'top'"),
    (dict(orthogonalization="qr"), "orthogonalization must be 'mgs', 'cgs', 'cgs2' or 'cgs_selective', not 'qr'"),
])
def test_native_solve_names_its_choices(kwargs, message):
    method = kwargs.pop("method", "gmres")
    with pytest.raises(ValueError, match=f"^{message}$"):
        _native_solve(method, **kwargs)


@pytest.mark.parametrize("method, kwargs", [
    ("gmres", {}), ("gmres", dict(side="right", orthogonalization="cgs")), ("lgmres", dict(outer_k=2)),
    ("fgmres", dict(orthogonalization="cgs_selective", record_history=False)),
    ("lgmres", dict(skip_zero_guess=True, verify=False)),
])
def test_prepared_settings_solve_as_the_keywords_do(method, kwargs):
    # the same settings given once, reused over calls with other tolerances and budgets
    from kelvarin import _core
    settings = _core.Settings(method, restart=4, max_cycles=200, **kwargs)
    rng = np.random.default_rng(3)
    A = np.eye(12) * 4 + rng.standard_normal((12, 12))
    M = np.diag(1 / np.diag(A)) + 0.01 * rng.standard_normal((12, 12))
    for atol, steps in ((1e-10, 200), (1e-3, 200), (1e-10, 3)):
        want = _native_solve(method, **{**kwargs, "atol": atol, "max_steps": steps})
        got = _core.solve_with(settings, ("dense", A), ("dense", M), np.ones(12), np.zeros(12), atol, steps,
                               [] if method == "lgmres" else None)
        assert got["x"].tobytes() == want["x"].tobytes()
        # (the phases' seconds differ from run to run)
        assert {k: v for k, v in got.items() if k not in ("x", "history", "outer_v", "timings")} == \
            {k: v for k, v in want.items() if k not in ("x", "history", "outer_v", "timings")}
        if kwargs.get("verify", True):  # unverified, the residual is an estimate
            assert np.linalg.norm(np.ones(12) - A @ got["x"]) == pytest.approx(got["residual_norm"], rel=1e-6)


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="lsqr"), "method must be 'gmres', 'lgmres', 'fgmres', 'gcrotmk', 'cg', 'minres', 'bicgstab', "
                          "'cgs', 'tfqmr', 'bicg' or 'qmr', not 'lsqr'"),
    (dict(side="top"), "side must be 'left', 'right' or 'flexible', not 'top'"),
    (dict(orthogonalization="qr"), "orthogonalization must be 'mgs', 'cgs', 'cgs2' or 'cgs_selective', not 'qr'"),
])
def test_prepared_settings_name_their_choices(kwargs, message):
    from kelvarin import _core
    method = kwargs.pop("method", "gmres")
    with pytest.raises(ValueError, match=f"^{message}$"):
        _core.Settings(method, max_cycles=1, **kwargs)
