"""kelvarin: the complex-step Newton–Krylov solver in its vector and scalar
forms — which form a call reaches, the Jacobian-vector products, every exit
of the Newton loop, the F-call counts, and the errors."""

import numpy as np
import pytest
import scipy.optimize

from _kelvarin import kelvarin

SQRT2 = np.sqrt(2.0)


class Recording:
    """F or f that keeps a copy of every argument, split into real and
    complex calls, before passing it on."""

    def __init__(self, fn):
        self.fn = fn
        self.real = []
        self.complex = []

    def __call__(self, x):
        (self.complex if np.iscomplexobj(x) else self.real).append(np.array(x, copy=True))
        return self.fn(x)

    @property
    def calls(self):
        return len(self.real) + len(self.complex)


def square_minus_two(x):
    return x * x - 2.0


def chandrasekhar(n, c=0.9):
    """F of the Chandrasekhar H-equation, written so that complex arguments
    pass through: h − 1 / (1 − (c/2n)·Σ_j μ_i h_j / (μ_i + μ_j))."""
    mu = (np.arange(1, n + 1) - 0.5) / n
    kernel = (c / (2 * n)) * mu[:, None] / (mu[:, None] + mu[None, :])
    return lambda h: h - 1.0 / (1.0 - kernel @ h)


def bratu(k, lam=6.0):
    """F of −Δu − λ·e^u = 0 on a k×k interior grid of the unit square."""
    h2 = 1.0 / (k + 1) ** 2

    def F(u):
        U = np.zeros((k + 2, k + 2), dtype=u.dtype)
        U[1:-1, 1:-1] = u.reshape(k, k)
        lap = (4 * U[1:-1, 1:-1] - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]) / h2
        return (lap - lam * np.exp(U[1:-1, 1:-1])).ravel()

    return F


class TestDispatch:
    """The vector form is tried before the scalar form, first without and then
    with argument conversion."""

    @pytest.mark.parametrize("x0, kwargs, n", [
        (np.array(1.0), {}, 1),                       # 0-d float64 array
        ([1.0, 2.0], {}, 2),                          # list, converted
        (np.array([1, 2, 3], dtype=np.int64), {}, 3),
        (np.ones((2, 3)), {}, 6),                     # read as 6 elements
        (1.0, dict(precon=None), 1),                  # only the vector form has precon
        (1.0, dict(use_lgmres=False), 1),
        (1.0, dict(tol=np.float32(1e-10)), 1),        # needs conversion: second pass
    ], ids=["0d", "list", "int64", "2x3", "precon", "use_lgmres", "float32-tol"])
    def test_vector_form(self, x0, kwargs, n):
        F = Recording(square_minus_two)
        x, converged, *_ = kelvarin(F, x0, **kwargs)
        assert type(x) is np.ndarray and x.shape == (n,) and x.dtype == np.float64
        assert converged
        np.testing.assert_allclose(np.abs(x), SQRT2, rtol=1e-11)
        assert all(a.shape == (n,) for a in F.real + F.complex)

    @pytest.mark.parametrize("x0", [1.0, 2, True, np.float64(1.0)],
                             ids=["float", "int", "bool", "np.float64"])
    def test_scalar_form(self, x0):
        f = Recording(square_minus_two)
        x, converged, *_ = kelvarin(f, x0)
        assert type(x) is float
        assert converged and x == pytest.approx(SQRT2, rel=1e-11)
        assert all(a.shape == () for a in f.real + f.complex)
        assert all(a.dtype == np.float64 for a in f.real)
        assert all(a.dtype == np.complex128 for a in f.complex)

    @pytest.mark.parametrize("x0, kwargs", [
        (1.0, dict(max_newton=10.0)),   # a float is never an int
        ("text", {}),
        (object(), {}),
        (np.zeros(2), dict(nonsense=1)),
    ])
    def test_no_form(self, x0, kwargs):
        F = Recording(square_minus_two)
        with pytest.raises(TypeError) as err:
            kelvarin(F, x0, **kwargs)
        assert "incompatible function arguments" in str(err.value)
        assert F.calls == 0

    def test_lenient_conversions(self):
        x, converged, *_ = kelvarin(square_minus_two, np.array([1.0]), tol=1, use_lgmres=1)
        assert converged and abs(x[0] ** 2 - 2) < 1.0


class TestScalar:
    def test_square_root_of_two(self):
        f = Recording(square_minus_two)
        x, converged, newton_iters, gmres_iters, residual = kelvarin(f, 1.0)
        iterates = [float(a) for a in f.real]
        np.testing.assert_allclose(
            iterates, [1.0, 1.5, 1.4166666666666667, 1.4142156862745099, 1.4142135623746899],
            rtol=1e-15)
        assert (converged, newton_iters, gmres_iters) == (True, 4, 4)
        assert x == iterates[-1]
        assert residual == pytest.approx(4.5e-12, rel=0.01)
        # one real and two complex calls per step, and the first real one
        assert (len(f.real), len(f.complex)) == (5, 8)

    def test_root_at_start(self):
        f = Recording(lambda x: x - 0.25)
        assert kelvarin(f, 0.25) == (0.25, True, 0, 0, 0.0)
        assert f.calls == 1

    @pytest.mark.parametrize("to_result", [float, np.float64, np.asarray],
                             ids=["float", "np.float64", "0-d array"])
    def test_result_kinds(self, to_result):
        def f(x):
            value = x * x - 2.0
            # a complex point must come back complex for the complex step
            return complex(value) if np.iscomplexobj(x) else to_result(value)

        x, converged, *_ = kelvarin(f, 1.0)
        assert converged and x == pytest.approx(SQRT2, rel=1e-11)

    def test_string_result(self):
        f = Recording(lambda x: "1.0")
        with pytest.raises(RuntimeError) as err:
            kelvarin(f, 1.0)
        assert str(err.value).startswith("Unable to cast Python instance of type <class 'str'>")
        assert f.calls == 1

    def test_flat_derivative(self):
        # f′(0) = 0 for x² − 1: every correction is zero, so x stays at 0 and the
        # budget runs out, with no NaN and no error.
        x, converged, newton_iters, gmres_iters, residual = kelvarin(
            lambda x: x * x - 1.0, 0.0, max_newton=7)
        assert (x, converged, newton_iters, gmres_iters, residual) == (0.0, False, 7, 7, 1.0)


class TestNewtonLoop:
    def test_affine_one_step(self):
        p = np.array([1.0, 2.0, 3.0])
        F = Recording(lambda x: x - p)
        x, converged, newton_iters, gmres_iters, residual = kelvarin(F, np.zeros(3))
        assert (converged, newton_iters, gmres_iters) == (True, 1, 1)
        np.testing.assert_allclose(x, p, rtol=1e-15)
        assert residual < 1e-10

    def test_jacobian_vector_products(self):
        # The precon sees J·u right after the complex call at x + i·h·u; for
        # F(x) = x², J·u = 2·x·u.
        F = Recording(lambda x: x * x)
        seen = []
        x0 = np.array([1.0, 2.0, 3.0])
        kelvarin(F, x0, max_newton=1, precon=lambda v: seen.append(v.copy()) or v)
        h = 1e-20
        assert len(seen) == len(F.complex) >= 2
        # The first application is to the zero initial guess: F at x itself.
        np.testing.assert_array_equal(F.complex[0], x0.astype(complex))
        for z, Ju in zip(F.complex[1:], seen[1:]):
            np.testing.assert_array_equal(z.real, x0)
            u = z.imag / h
            np.testing.assert_allclose(Ju, 2 * x0 * u, rtol=1e-15, atol=1e-300)

    @pytest.mark.parametrize("use_lgmres", [False, True])
    def test_call_counts(self, use_lgmres):
        # F = x³ + x − p on 5 unknowns: each inner solve ends in its first
        # cycle, so GMRES costs 1 + iterations complex calls per step and
        # LGMRES 3 + iterations (start, store, exit).
        p = np.linspace(1.0, 3.0, 5)
        F = Recording(lambda x: x**3 + x - p)
        x, converged, newton_iters, gmres_iters, _ = kelvarin(
            F, np.zeros(5), use_lgmres=use_lgmres, gmres_tol=1e-12)
        assert converged
        assert len(F.real) == newton_iters + 1
        per_step = 3 if use_lgmres else 1
        assert len(F.complex) == per_step * newton_iters + gmres_iters

    def test_max_newton_zero_or_negative(self):
        for max_newton in (0, -3):
            F = Recording(square_minus_two)
            x0 = np.array([1.0, 3.0])
            x, *rest = kelvarin(F, x0, max_newton=max_newton)
            assert rest == [False, max_newton, 0, pytest.approx(np.hypot(1.0, 7.0))]
            np.testing.assert_array_equal(x, x0)
            assert F.calls == 1

    def test_converged_at_start_skips_inner_checks(self):
        x, *rest = kelvarin(lambda x: x - 2.0, np.array([2.0]), gmres_restart=0)
        assert rest == [True, 0, 0, 0.0]
        np.testing.assert_array_equal(x, [2.0])

    def test_zero_tol_uses_whole_budget(self):
        x, converged, newton_iters, _, _ = kelvarin(square_minus_two, np.ones(2), tol=0.0,
                                                    max_newton=6)
        assert (converged, newton_iters) == (False, 6)

    def test_nan_residual_runs_to_budget(self):
        F = Recording(lambda x: x * np.nan)
        x, converged, newton_iters, _, residual = kelvarin(F, np.ones(3), max_newton=4)
        assert (converged, newton_iters) == (False, 4)
        assert np.isnan(residual)
        assert len(F.real) == 5

    def test_loose_inner_tolerance_never_moves(self):
        x0 = np.array([1.0, 3.0])
        x, *rest = kelvarin(square_minus_two, x0, gmres_tol=2.0, max_newton=5)
        assert rest == [False, 5, 0, pytest.approx(np.hypot(1.0, 7.0))]
        np.testing.assert_array_equal(x, x0)

    def test_one_inner_step_per_newton_step(self):
        F = chandrasekhar(20)
        x, converged, newton_iters, gmres_iters, _ = kelvarin(F, np.ones(20), gmres_max_iter=1,
                                                              max_newton=8)
        assert newton_iters == gmres_iters

    def test_real_only_F_never_moves(self):
        # Dropping the imaginary part makes every J·u zero; the singular inner
        # solve returns a zero correction instead of NaN.
        p = np.array([1.0, 2.0])
        x, converged, newton_iters, gmres_iters, residual = kelvarin(
            lambda x: np.real(x) - p, np.zeros(2), max_newton=5)
        assert (converged, newton_iters, gmres_iters) == (False, 5, 5)
        np.testing.assert_array_equal(x, [0.0, 0.0])
        assert residual == pytest.approx(np.sqrt(5.0))

    def test_F_that_mutates_its_argument(self):
        p = np.array([1.0, 2.0, 3.0])

        def F(x):
            r = x - p
            x[:] = 1e300
            return r

        x0 = np.zeros(3)
        x, converged, newton_iters, _, _ = kelvarin(F, x0)
        assert (converged, newton_iters) == (True, 1)
        np.testing.assert_allclose(x, p, rtol=1e-15)
        np.testing.assert_array_equal(x0, 0.0)


class TestRealProblems:
    @pytest.mark.parametrize("use_lgmres", [False, True])
    def test_chandrasekhar_against_fsolve(self, use_lgmres):
        n = 40
        F = chandrasekhar(n, c=0.99)
        x0 = np.ones(n)
        x, converged, newton_iters, gmres_iters, residual = kelvarin(F, x0, tol=1e-12,
                                                                     use_lgmres=use_lgmres)
        reference = scipy.optimize.fsolve(F, x0, xtol=1e-13)
        assert converged and residual < 1e-12
        assert residual == pytest.approx(np.linalg.norm(F(x)), rel=1e-6, abs=1e-15)
        np.testing.assert_allclose(x, reference, rtol=1e-10)
        np.testing.assert_array_equal(x0, 1.0)

    @pytest.mark.parametrize("preconditioned", [False, True])
    def test_bratu_against_newton_krylov(self, preconditioned):
        k = 12
        F = bratu(k)
        precon = None
        if preconditioned:
            # the inverse of the discrete −Δ as M⁻¹
            import scipy.sparse as sp
            import scipy.sparse.linalg as spla
            t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
            lap = (sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))) * (k + 1) ** 2
            precon = spla.splu(lap.tocsc()).solve
        x, converged, newton_iters, _, residual = kelvarin(F, np.zeros(k * k), tol=1e-9,
                                                           precon=precon)
        reference = scipy.optimize.newton_krylov(F, np.zeros(k * k), f_tol=1e-11)
        assert converged and residual < 1e-9
        np.testing.assert_allclose(x, reference, rtol=1e-8, atol=1e-10)


class TestErrors:
    def test_empty_x0(self):
        F = Recording(square_minus_two)
        with pytest.raises(ValueError) as err:
            kelvarin(F, np.zeros(0))
        assert str(err.value) == "newton_gmres: x0 must be non-empty"
        assert F.calls == 0

    @pytest.mark.parametrize("F, message", [
        (lambda x: np.r_[x, 1.0], "newton_gmres: F returned wrong length"),
        (lambda x: x[:-1], "newton_gmres: F returned wrong length"),
        (lambda x: np.r_[x, 1.0] if np.iscomplexobj(x) else x - 1.0,
         "newton_gmres: F returned wrong length (complex)"),
    ], ids=["real-long", "real-short", "complex-long"])
    def test_wrong_length(self, F, message):
        x0 = np.ones(3) * 2.0
        with pytest.raises(RuntimeError) as err:
            kelvarin(F, x0)
        assert str(err.value) == message
        np.testing.assert_array_equal(x0, 2.0)

    @pytest.mark.parametrize("precon", [lambda v: np.r_[v, 0.0], lambda v: v[1:]],
                             ids=["long", "short"])
    def test_precon_wrong_length(self, precon):
        with pytest.raises(RuntimeError) as err:
            kelvarin(square_minus_two, np.ones(3), precon=precon)
        assert str(err.value) == "newton_gmres: F returned wrong length"

    @pytest.mark.parametrize("kwargs, message", [
        (dict(gmres_restart=0), "gmres: restart and max_iter must be positive"),
        (dict(gmres_max_iter=-1), "gmres: restart and max_iter must be positive"),
        (dict(use_lgmres=True, gmres_restart=0), "lgmres: inner and max_iter must be positive"),
        (dict(use_lgmres=True, lgmres_augment=-1), "lgmres: k_aug must be non-negative"),
    ])
    def test_inner_settings(self, kwargs, message):
        # F(x0) is evaluated once, then the first inner solve rejects its settings.
        F = Recording(square_minus_two)
        with pytest.raises(ValueError) as err:
            kelvarin(F, np.ones(2), **kwargs)
        assert str(err.value) == message
        assert F.calls == 1

    def test_scalar_inner_settings(self):
        with pytest.raises(ValueError) as err:
            kelvarin(square_minus_two, 1.0, gmres_max_iter=0)
        assert str(err.value) == "gmres: restart and max_iter must be positive"

    @pytest.mark.parametrize("x0", [np.ones(2), 1.0], ids=["vector", "scalar"])
    def test_F_raises(self, x0):
        error = ZeroDivisionError("inside F")

        def F(x):
            raise error

        with pytest.raises(ZeroDivisionError) as err:
            kelvarin(F, x0)
        assert err.value is error
        assert err.traceback[-1].name == "F"

    @pytest.mark.parametrize("F", [None, 42, "F"])
    def test_F_not_callable(self, F):
        with pytest.raises(TypeError):
            kelvarin(F, np.ones(2))

    def test_precon_not_callable(self):
        with pytest.raises(TypeError):
            kelvarin(square_minus_two, np.ones(2), precon=3)
