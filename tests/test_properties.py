"""Properties of every solve of a random well-conditioned system, real or
complex, of any size, condition number and scale (1e-150 to 1e150), with and
without a preconditioner: the residual a solver reports is the one the
returned x has (recomputed here, never taken on trust), a converged solve
meets its tolerance, the inputs are unchanged and the outputs have the
documented shapes and dtypes. The kelvarin package's solvers are held to the
same over right-hand sides of any scale a dtype holds (1e-300 to 1e300 in
double precision), in all four dtypes: a converged claim meets the tolerance,
and the reported residual, the history's last entry and the callback's last
true residual are one figure, that of the x returned.
"""

import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import _kelvarin
import kelvarin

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


# --- the kelvarin package over the whole floating-point range ------------------

SETTINGS = [("gmres", None, None), ("lgmres", None, None),  # the drop-ins
            ("solve", "gmres", "left"), ("solve", "gmres", "right"), ("solve", "fgmres", "flexible"),
            ("solve", "lgmres", "left"), ("solve", "lgmres", "flexible"),
            # the short recurrences (on a nonsymmetric A cg and minres may fail, never falsely succeed)
            ("cg", None, None), ("minres", None, None), ("bicgstab", None, None), ("cgs", None, None),
            ("tfqmr", None, None), ("solve", "cg", None), ("solve", "minres", None),
            ("solve", "bicgstab", "right"), ("solve", "bicgstab", "left"), ("solve", "cgs", "right"),
            ("solve", "cgs", "left"), ("solve", "tfqmr", "right"), ("solve", "tfqmr", "left")]
PACKAGE_DTYPES = (np.float32, np.float64, np.complex64, np.complex128)

SCALES = settings(PROPERTY, max_examples=300)


def _wide(v):
    return np.asarray(v, dtype=np.complex128 if np.iscomplexobj(v) else np.float64)


@st.composite
def scaled_systems(draw):
    """(A, b, x0, M, native): A = I + 0.9·G/‖G‖₂ (κ ≤ 19) in one of the four
    dtypes, b with entries of scale 10^e for any e the dtype holds (float32
    included beyond it: b then holds infs), x0 None or of b's scale."""
    dtype = draw(st.sampled_from(PACKAGE_DTYPES))
    complex_ = np.dtype(dtype).kind == "c"
    n = draw(st.integers(1, 8))
    single = np.dtype(dtype).char in "fF"
    e = draw(st.integers(-46, 40) if single else st.integers(-300, 300))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    g = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if complex_ else 0)
    A = (np.eye(n) + 0.9 * g / max(np.linalg.norm(g, 2), 1e-300)).astype(dtype)
    with np.errstate(over="ignore", under="ignore"):
        b = ((rng.standard_normal(n) + (1j * rng.standard_normal(n) if complex_ else 0))
             * 10.0**e).astype(dtype)
        x0 = (rng.standard_normal(n) * 10.0**e).astype(dtype) if draw(st.booleans()) else None
    M = np.diag(1.0 / np.diag(A)) if draw(st.booleans()) else None
    return A, b, x0, M, draw(st.booleans())


@SCALES
@given(system=scaled_systems(), setting=st.sampled_from(SETTINGS),
       rtol=st.floats(1e-10, 1e-4), absolute=st.booleans(), verify=st.booleans())
def test_converged_means_the_tolerance_at_every_scale(system, setting, rtol, absolute, verify):
    A, b, x0, M, native = system
    solver, method, side = setting
    op, pre = (A, M) if native else (lambda v: A @ v, None if M is None else (lambda v: M @ v))
    finite = bool(np.isfinite(b).all())
    bnorm = safe_norm(_wide(b)) if finite else np.inf
    atol = 1e-3 * rtol * bnorm if absolute and finite else 0.0
    seen = []
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", DeprecationWarning)
        call = {
            "gmres": lambda: kelvarin.gmres(op, b, x0, rtol=rtol, atol=atol, M=pre, restart=10),
            "lgmres": lambda: kelvarin.lgmres(op, b, x0, rtol=rtol, atol=atol, M=pre, inner_m=10),
            "minres": lambda: kelvarin.minres(op, b, x0, rtol=rtol, M=pre),
            **{name: (lambda f=getattr(kelvarin, name): f(op, b, x0, rtol=rtol, atol=atol, M=pre))
               for name in ("cg", "bicgstab", "cgs", "tfqmr")},
            "solve": lambda: kelvarin.solve(op, b, x0, method=method, side=side, rtol=rtol, atol=atol,
                                            M=pre, restart=10, inner_m=10, verify=verify,
                                            callback=seen.append),
        }[solver]
        if not finite:
            event("b holds an inf")
            with pytest.raises(ValueError, match="RHS must contain only finite numbers"):
                call()
            return
        out = call()
    x, claimed = (out.x, out.converged) if solver == "solve" else (out[0], out[1] == 0)
    assert x.dtype == np.result_type(A.dtype, b.dtype)
    true, rounding = _recomputed(A, b, x)
    event(f"{'converged' if claimed else 'not converged'}")
    if claimed:
        assert true <= max(rtol * bnorm, atol) + rounding, (true, rtol * bnorm, atol)
    if solver != "solve":
        return
    # residual, the history's last entry and the callback's last true
    # residual are one figure, the one of the x returned
    assert _same(out.history.residual[-1], out.residual)
    if not verify and out.reason in ("estimated", "max_iterations"):
        assert not out.converged
        return  # unverified: the estimate, as documented
    assert out.history.true[-1]
    last = [p for p in seen if p.true][-1]
    assert _same(last.residual, out.residual) and np.array_equal(last.x, x)
    if not np.isfinite(x).all():
        # the solution overflowed the output dtype when rounded to it
        assert out.reason == "non_finite" and not np.isfinite(out.residual)
        return
    assert abs(out.residual_norm - true) <= rounding + 1e-6 * true
    assert out.residual == pytest.approx(out.residual_norm / bnorm if bnorm > 0 else 0.0, rel=4 * EPS)


def _recomputed(A, b, x):
    """‖b − A·x‖ of the x returned, in double precision, A·x free of overflow
    (x scaled by its largest modulus), and how far a solver's own
    recomputation may differ from it: the rounding of one product."""
    xw = _wide(x)
    n = A.shape[0]
    s = float(np.max(np.abs(xw), initial=0.0))
    with np.errstate(all="ignore"):
        bnorm = safe_norm(_wide(b))
        true = bnorm if s == 0.0 else s * safe_norm(_wide(b) / s - _wide(A) @ (xw / s))
    return true, 10 * n * EPS * (2 * n * s + bnorm)


def _same(a, b):
    return a == b or (np.isnan(a) and np.isnan(b))
