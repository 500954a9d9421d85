"""No linear solve is reported converged unless the x it returns meets tol.

Every system here once made a solver claim success from an in-cycle estimate
or a breakdown that the returned x did not have: ill-conditioned diagonals,
initial guesses far larger than the solution, right-hand sides whose norm
under- or overflows, operators singular to working precision. The residual
of the returned x is recomputed here in NumPy, with a norm that scales by the
largest modulus, and compared with what the solver reported."""

import math
import threading

import numpy as np
import pytest
from hypothesis import given, settings, HealthCheck
from hypothesis import strategies as st

import _kelvarin

SOLVERS = {
    "gmres": (_kelvarin.gmres, np.float64),
    "gmres_z": (_kelvarin.gmres_z, np.complex128),
    "lgmres": (_kelvarin.lgmres, np.float64),
    "lgmres_z": (_kelvarin.lgmres_z, np.complex128),
}


def safe_norm(v):
    big = np.max(np.abs(v), initial=0.0)
    if big == 0.0 or not np.isfinite(big):
        return float(big)
    return float(big * np.linalg.norm(v / big))


def true_residual(matrix, x, b, precon=None):
    """‖M⁻¹(b − A·x)‖ / ‖b‖ with ‖b‖ = 0 counting as 1, as the solvers define it."""
    r = b - matrix @ x
    if precon is not None:
        r = precon(r)
    bnorm = safe_norm(b)
    return safe_norm(r) / (bnorm if bnorm > 0 else 1.0)


def check_honest(matrix, x0, b, name, tol=1e-8, precon=None, **keywords):
    solver, dtype = SOLVERS[name]
    if dtype is np.complex128:
        # the same system turned by a complex phase: genuinely complex data
        phase = np.exp(0.3j)
        matrix, x0, b = matrix * phase, x0 * phase, b * phase
    x, converged, iterations, residual = solver(
        lambda v: matrix @ v, x0.astype(dtype), b.astype(dtype), tol=tol, precon=precon, **keywords)
    true = true_residual(matrix, x, b, precon)
    if converged:
        assert np.all(np.isfinite(x))
        assert true < tol * (1 + 1e-12), f"converged with true residual {true:.3g}"
    # every exit reports the residual of the x it returns
    if math.isfinite(true):
        assert residual == pytest.approx(true, rel=1e-11, abs=1e-300)
    else:
        assert not converged
    return converged, iterations, true


def diagonal(d):
    return np.diag(np.asarray(d, dtype=float))


# name → (A, x0, b): each once ended in a false success
ISSUE_CASES = {
    "large-guess-1d": (diagonal([3.0]), np.array([1e9]), np.array([1.0])),
    "guess-dwarfs-tiny-b": (np.eye(3), np.ones(3), np.full(3, 1e-20)),
    "condition-7e12": (diagonal([1.0, 1.4125375446227554e-13]), np.zeros(2),
                       np.array([-0.37761638129222136, 0.5073139355693843])),
    "b-norm-underflows": (2.0 * np.eye(3), np.zeros(3), np.full(3, 1e-170)),
}


@pytest.mark.parametrize("name", SOLVERS)
@pytest.mark.parametrize("case", ISSUE_CASES, ids=ISSUE_CASES)
def test_reported_cases(case, name):
    matrix, x0, b = ISSUE_CASES[case]
    converged, _, _ = check_honest(matrix, x0, b, name)
    # each of them is solvable: verification must lead on to the solution
    assert converged


def systems():
    """A table of systems where false success used to show."""
    rng = np.random.default_rng(20261218)
    cases = []
    for kappa in (1e8, 1e10, 1e12):
        for n in (2, 4, 7):
            d = np.logspace(0, -np.log10(kappa), n) * rng.choice([-1.0, 1.0], n)
            cases.append((f"diagonal-kappa{kappa:.0e}-n{n}", np.diag(rng.permutation(d)),
                          np.zeros(n), rng.standard_normal(n)))
    q, _ = np.linalg.qr(rng.standard_normal((6, 6)))
    well = q @ np.diag(np.linspace(1.0, 10.0, 6)) @ q.T  # condition number 10
    solution = rng.standard_normal(6)
    for scale in (1e8, 1e11, 1e14):
        cases.append((f"guess-{scale:.0e}-times-solution", well, scale * solution, well @ solution))
    for bscale in (1e-170, 1e155):
        cases.append((f"b-norm-{bscale:.0e}", well, np.zeros(6), bscale * rng.standard_normal(6)))
    # singular to working precision: a zero singular value perturbed by rounding
    u = q[:, :3]
    cases.append(("rank-3-of-6-plus-1e-17", u @ np.diag([3.0, 2.0, 1.0]) @ u.T + 1e-17 * np.eye(6),
                  np.zeros(6), rng.standard_normal(6)))
    cases.append(("nilpotent-shift", np.eye(5, k=1), np.zeros(5), np.ones(5)))
    return cases


SYSTEMS = systems()


@pytest.mark.parametrize("name", SOLVERS)
@pytest.mark.parametrize("case", SYSTEMS, ids=[c[0] for c in SYSTEMS])
@pytest.mark.parametrize("preconditioned", [False, True], ids=["plain", "scaled-precon"])
def test_converged_means_the_returned_x_meets_tol(case, name, preconditioned):
    _, matrix, x0, b = case
    # a preconditioner that is not the identity but keeps the spectrum's shape
    precon = (lambda v: 0.5 * v) if preconditioned else None
    check_honest(matrix, x0, b, name, precon=precon, max_iter=400)


@pytest.mark.parametrize("name", ["gmres", "lgmres"])
def test_failed_verification_costs_one_application(name, counting):
    # x0 = 1e9 with A = 3: the breakdown's x has a residual of 1e-7 (the
    # cancellation of 1e9), which misses tol; the second cycle solves it.
    solver, _ = SOLVERS[name]
    A = counting(lambda v: 3.0 * v)
    keywords = {"k_aug": 0} if name == "lgmres" else {}
    x, converged, iterations, residual = solver(A, np.array([1e9]), np.array([1.0]), **keywords)
    assert (converged, iterations) == (True, 2)
    assert residual == true_residual(diagonal([3.0]), x, np.array([1.0]))
    # setup, and per cycle one step and one verification
    assert A.calls == 1 + 2 * 2


@pytest.mark.parametrize("name", SOLVERS)
def test_estimate_that_does_not_help_ends_unconverged(name):
    # x0 is exact but for a component that the operator cannot see: every
    # cycle breaks down with a zero correction, so verification cannot help
    # and the solve must end, unconverged, before spending its budget.
    solver, dtype = SOLVERS[name]
    matrix = diagonal([1.0, 0.0])
    x, converged, iterations, residual = solver(
        lambda v: matrix @ v, np.zeros(2, dtype), np.array([1.0, 1.0], dtype), max_iter=50)
    assert not converged
    assert iterations < 50
    assert residual == pytest.approx(true_residual(matrix, x, np.array([1.0, 1.0])), rel=1e-14)


# --- a property over random systems that are hard on purpose -----------------

KINDS = ["random", "nonnormal", "near-singular", "badly-scaled"]


@st.composite
def hard_systems(draw):
    n = draw(st.integers(1, 7))
    kind = draw(st.sampled_from(KINDS))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n))
    if kind == "nonnormal":
        a = np.triu(a) * draw(st.sampled_from([1e2, 1e4])) + np.eye(n)
    elif kind == "near-singular":
        u, s, vt = np.linalg.svd(a)
        s[-1] = s[0] * 10.0 ** -draw(st.integers(8, 17))
        a = u @ np.diag(s) @ vt
    elif kind == "badly-scaled":
        a = np.diag(10.0 ** rng.uniform(-8, 8, n)) @ a
    xscale = 10.0 ** draw(st.integers(-3, 14))
    bscale = 10.0 ** draw(st.sampled_from([-170, -60, 0, 60, 150]))
    x0 = xscale * rng.standard_normal(n)
    b = bscale * rng.standard_normal(n)
    return a, x0, b


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(system=hard_systems(), name=st.sampled_from(sorted(SOLVERS)),
       tol=st.sampled_from([1e-4, 1e-8, 1e-12]))
def test_property_no_false_success(system, name, tol):
    a, x0, b = system
    with np.errstate(all="ignore"):
        check_honest(a, x0, b, name, tol=tol, max_iter=60)


# --- the call into Python ---------------------------------------------------


def test_runaway_recursion_on_a_small_stack_raises():
    # Each level costs a few KiB of native stack: on a 1 MiB thread the
    # interpreter's own recursion limit comes far too late.
    outcome = {}

    def matvec(v):
        _kelvarin.gmres(matvec, np.zeros(2), np.ones(2))
        return v

    def run():
        try:
            matvec(np.ones(2))
        except RecursionError as e:
            outcome["error"] = e

    old = threading.stack_size(1 << 20)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert isinstance(outcome.get("error"), RecursionError)


class RaisingComplex:
    def __complex__(self):
        raise KeyboardInterrupt


def test_scalar_complex_conversion_error_passes_through():
    # the complex evaluation of the complex step receives this object
    def f(x):
        return RaisingComplex() if np.iscomplexobj(x) else float(x) ** 2 - 2.0

    with pytest.raises(KeyboardInterrupt):
        _kelvarin.kelvarin(f, 1.0)


# kelvarin's own solvers on one system scaled far out of the range where
# squares of its Hessenberg entries (or of b) are normal numbers: the plane
# rotations and norms must scale, and the solve must still converge.
@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["real", "complex"])
@pytest.mark.parametrize("a_scale,b_scale", [(1e200, 1e200), (1e-200, 1e-200), (1.0, 1e200),
                                             (1e200, 1.0), (1e-200, 1.0)])
@pytest.mark.parametrize("native", [True, False], ids=["native", "callable"])
def test_package_solves_systems_scaled_to_the_ends_of_the_range(method, dtype, a_scale, b_scale, native):
    import scipy.sparse as sp
    import kelvarin

    n = 120
    matrix = sp.diags([-1.0, 2.5, -1.3], [-1, 0, 1], shape=(n, n), format="csr").astype(dtype)
    b = np.linspace(1.0, 2.0, n).astype(dtype)
    if dtype is np.complex128:
        matrix, b = matrix * np.exp(0.3j), b * np.exp(-0.7j)
    matrix, b = matrix * a_scale, b * b_scale
    A = kelvarin.aslinearoperator(matrix) if native else (lambda v: matrix @ v)
    rtol = 1e-8
    result = kelvarin.solve(A, b, method=method, rtol=rtol, restart=15, inner_m=15, threads=1)
    assert result.converged, result
    true = safe_norm(b - matrix @ result.x)
    assert true <= rtol * safe_norm(b)
