"""Properties of every solve of a random well-conditioned system, real or
complex, of any size, condition number and scale (1e-150 to 1e150), with and
without a preconditioner: the residual a solver reports is the one the
returned x has (recomputed here, never taken on trust), a converged solve
meets its tolerance, the inputs are unchanged and the outputs have the
documented shapes and dtypes.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import _kelvarin

EPS = np.finfo(float).eps
# the largest rounding error of one sum of squares below the normal range
UNDERFLOW = np.sqrt(np.finfo(float).smallest_subnormal)

PROPERTY = settings(
    max_examples=50,
    deadline=None,
    database=None,
    # `solve` is a plain function: one per test is as good as one per example
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def safe_norm(v):
    """‖v‖₂ without underflow or overflow of the squares."""
    m = np.max(np.abs(v), initial=0.0)
    return 0.0 if m == 0.0 else m * np.linalg.norm(v / m)


def _unitary(rng, n, dtype):
    g = rng.standard_normal((n, n))
    if dtype is np.complex128:
        g = g + 1j * rng.standard_normal((n, n))
    q, r = np.linalg.qr(g)
    return q * (np.diag(r) / np.abs(np.diag(r)))


@st.composite
def systems(draw, dtypes=(np.float64, np.complex128)):
    """(A, b, x0, d, κ): A = s·U·diag(σ)·Vᴴ with σ in [1/κ, 1], b of scale t,
    scales 10^±150 with the solution's scale t/s inside that range too, and d
    the diagonal of an optional preconditioner (None or entries in [1/2, 2])."""
    dtype = draw(st.sampled_from(dtypes))
    n = draw(st.integers(1, 10))
    kappa = 10.0 ** draw(st.floats(0.0, 3.0))
    e_A = draw(st.integers(-150, 150))
    e_b = draw(st.integers(-150, 150))
    assume(abs(e_b - e_A) <= 150)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    sigma = kappa ** -rng.random(n)
    sigma[0], sigma[-1] = 1.0, 1.0 / kappa
    if draw(st.booleans()):
        # normal (Hermitian positive definite): restarts never stall
        u = _unitary(rng, n, dtype)
        unit = (u * sigma) @ u.conj().T
    else:
        unit = (_unitary(rng, n, dtype) * sigma) @ _unitary(rng, n, dtype).conj().T
    A = 10.0**e_A * unit
    b = 10.0**e_b * rng.standard_normal(n).astype(dtype)
    if dtype is np.complex128:
        b = b + 10.0**e_b * 1j * rng.standard_normal(n)
    x0 = np.zeros(n, dtype)
    if draw(st.booleans()):
        x0 = x0 + 10.0 ** (e_b - e_A) * rng.standard_normal(n)
    d = rng.uniform(0.5, 2.0, n) if draw(st.booleans()) else None
    return A, b, x0, d, kappa


def residual_margin(n, kappa, bnorm):
    """How far the reported and the recomputed relative residual may differ:
    rounding of A·x and of the Arnoldi recurrences (up to 100·n·ε·κ(M⁻¹A),
    κ(M⁻¹A) ≤ 4κ; 1500 examples came within a seventieth of it), and the
    squares of a tiny residual that fall below the normal range (one
    subnormal each)."""
    return 100 * n * EPS * 4 * kappa + np.sqrt(n) * UNDERFLOW / bnorm


def _check_common(result, n, dtype):
    x, converged, iterations, residual = result
    assert x.dtype == dtype and x.shape == (n,)
    assert type(converged) is bool and type(iterations) is int and type(residual) is float
    return x, converged, iterations, residual


@PROPERTY
@given(system=systems(), method=st.sampled_from(["gmres", "lgmres"]),
       restart=st.integers(1, 20), k_aug=st.integers(0, 3),
       tol=st.floats(1e-12, 1e-4), max_iter=st.integers(1, 60))
def test_linear_solve(system, method, restart, k_aug, tol, max_iter, solve):
    A, b, x0, d, kappa = system
    n, dtype = b.size, b.dtype.type
    if method == "gmres":
        solver = _kelvarin.gmres_z if dtype is np.complex128 else _kelvarin.gmres
        options = {"restart": restart}
    else:
        solver = _kelvarin.lgmres_z if dtype is np.complex128 else _kelvarin.lgmres
        options = {"inner": restart, "k_aug": k_aug}
    precon = None if d is None else (lambda v: d * v)
    result = solve(solver, lambda v: A @ v, x0, b, max_iter=max_iter, tol=tol, precon=precon, **options)
    x, converged, iterations, residual = _check_common(result, n, dtype)
    assert 0 <= iterations <= max_iter
    r = b - A @ x
    if d is not None:
        r = d * r
    bnorm = safe_norm(b)
    recomputed = safe_norm(r) / bnorm
    margin = residual_margin(n, kappa, bnorm)
    # every exit reports the residual of the x it returns
    event(f"{method}: {'converged' if converged else 'not converged'}")
    assert abs(residual - recomputed) <= margin, (residual, recomputed, margin)
    if converged:
        assert residual < tol + margin
    else:
        # only a spent budget (or a singular step, which these systems have
        # not) ends a solve unconverged
        assert iterations == max_iter


def affine(A, b):
    return lambda x: A @ x - b


@PROPERTY
@given(system=systems(dtypes=(np.float64,)), use_lgmres=st.booleans(),
       relative_tol=st.floats(1e-10, 1e-6))
def test_newton_on_affine_systems(system, use_lgmres, relative_tol, solve):
    # F(x) = A·x − b: the complex step gives A·u exactly (up to rounding),
    # so Newton converges in a few steps at any scale
    A, b, x0, d, kappa = system
    n = b.size
    tol = relative_tol * safe_norm(b)
    precon = None if d is None else (lambda v: d * v)
    F = affine(A, b)
    result = solve(_kelvarin.kelvarin, F, x0, tol=tol, precon=precon, use_lgmres=use_lgmres,
                   max_newton=20)
    x, converged, newton_iters, gmres_iters, residual = result
    assert x.dtype == np.float64 and x.shape == (n,)
    assert 0 <= newton_iters <= 20 and gmres_iters >= 0
    # the reported residual is ‖F‖ at the returned x
    fnorm = safe_norm(F(x))
    event(f"newton: {'converged' if converged else 'not converged'}")
    assert abs(residual - fnorm) <= 1e-12 * fnorm + np.sqrt(n) * UNDERFLOW
    if converged:
        assert residual < tol
    else:
        assert newton_iters == 20
    # an affine F with κ ≤ 10³ and these tolerances always gets there
    assert converged
