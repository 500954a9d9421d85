"""newton_krylov with jac_sparsity: the Jacobian assembled by the coloured
complex step, made the inner solves' preconditioner (or their operator),
and rebuilt when it goes stale."""

import logging
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import kelvarin

pyamg = pytest.importorskip("pyamg")


def laplacian(N):
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(N, N))
    return (sp.kron(sp.identity(N), T) + sp.kron(T, sp.identity(N))).tocsr()


def bratu(N, lam=6.0):
    """h²(−Δu − λeᵘ), u = 0 on the boundary of the unit square."""
    h2 = 1.0 / (N + 1) ** 2

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        return (4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
                - h2 * lam * np.exp(c)).ravel()

    return F


def cdr(N, wind=(40.0, 20.0)):
    """h²(−Δu + w·∇u + 10u³ − 100), central differences: J not symmetric."""
    h = 1.0 / (N + 1)

    def F(u):
        U = np.pad(u.reshape(N, N), 1)
        c = U[1:-1, 1:-1]
        lap = 4 * c - U[:-2, 1:-1] - U[2:, 1:-1] - U[1:-1, :-2] - U[1:-1, 2:]
        ux = (U[1:-1, 2:] - U[1:-1, :-2]) * (0.5 * h)
        uy = (U[2:, 1:-1] - U[:-2, 1:-1]) * (0.5 * h)
        return (lap + wind[0] * ux + wind[1] * uy + h * h * (10 * c**3 - 100)).ravel()

    return F


PROBLEMS = {"bratu": bratu, "cdr": cdr}
N = 24


def solve(problem, N=N, **kw):
    F = PROBLEMS[problem](N)
    kw.setdefault("jac_sparsity", kelvarin.stencil_sparsity((N, N)))
    r = kelvarin.root_krylov(F, np.zeros(N * N), f_tol=1e-10, **kw)
    return F, r


def ilu_by_hand(J):
    return kelvarin.preconditioners.ilu(J)


@pytest.mark.parametrize("jacobian", ["matrix-free", "assembled"])
@pytest.mark.parametrize("preconditioner, used", [
    ("auto", "lu"), ("ilu", "ilu"), ("amg", "amg"), ("lu", "lu"), ("jacobi", "jacobi"),
    (ilu_by_hand, "callable"), (None, None)])
@pytest.mark.parametrize("problem", sorted(PROBLEMS))
def test_every_preconditioner_solves_and_counts_add_up(problem, preconditioner, used, jacobian):
    F, r = solve(problem, preconditioner=preconditioner, jacobian=jacobian)
    assert r.converged, r
    assert np.abs(F(r.x)).max() <= 1e-10  # recomputed, not the solver's word
    assert np.linalg.norm(F(r.x)) == pytest.approx(r.residual_norms[-1], rel=1e-6, abs=1e-14)
    assert r.preconditioner == used and r.colors == 5
    assert r.jacobian_builds == len(r.jacobian_nfev) == len(r.jacobian_steps)
    assert all(e == r.colors for e in r.jacobian_nfev)
    if jacobian == "assembled":
        # J·v from the assembled J, and each full step's trial evaluated along
        # the first group's seed, its F the real part, its products the next
        # build's: after F(x0), every evaluation is complex, and all but the
        # last step's built a Jacobian
        assert r.jvp == "assembled" and r.step_lengths == (1.0,) * r.nit
        assert r.nfev_real == 1
        assert r.nfev_complex == r.jacobian_builds * r.colors + 1
        assert r.jacobian_steps == tuple(range(r.nit))  # the operator is never stale
    else:
        assert r.jvp == "complex-step"
        assert r.nfev_complex > sum(r.jacobian_nfev)
    if used is None:
        assert r.preconditioner_setup_times == ()
        assert r.jacobian_builds == (r.nit if jacobian == "assembled" else 0)
    else:
        assert len(r.preconditioner_setup_times) == len(r.preconditioner_steps) >= 1
        assert all(t >= 0 for t in r.preconditioner_setup_times)


@pytest.mark.parametrize("problem", sorted(PROBLEMS))
@pytest.mark.parametrize("preconditioner, factor", [("lu", 5), ("amg", 4), ("ilu", 2)])
def test_preconditioned_inner_solves_take_far_fewer_iterations(problem, preconditioner, factor):
    F, plain = solve(problem, N=32, jac_sparsity=None)
    _, pre = solve(problem, N=32, preconditioner=preconditioner)
    assert plain.converged and pre.converged
    assert sum(pre.inner_iterations) * factor < sum(plain.inner_iterations)
    assert pre.nfev < plain.nfev  # builds included
    assert np.abs(F(pre.x)).max() <= 1e-10


def test_matrix_free_without_preconditioner_assembles_nothing():
    # the products are the same complex steps as without jac_sparsity
    _, plain = solve("bratu", jac_sparsity=None)
    _, none = solve("bratu", preconditioner=None)
    assert none.jacobian_builds == 0 and none.colors == 5 and none.preconditioner is None
    assert none.inner_iterations == plain.inner_iterations
    assert (none.nfev_real, none.nfev_complex) == (plain.nfev_real, plain.nfev_complex)
    np.testing.assert_array_equal(none.x, plain.x)
    assert plain.colors is None and plain.jacobian_builds == 0 and plain.preconditioner is None


INSTALL_AMG = ('pip install "kelvarin[amg]"', 'pip install ".[amg]"')


def test_auto_picks_amg_for_a_large_symmetric_jacobian_and_ilu_without_pyamg(monkeypatch, caplog):
    N = 80  # 6 400 unknowns: past the size LU is chosen for
    caplog.set_level(logging.DEBUG, logger="kelvarin")
    F, r = solve("bratu", N=N)
    assert r.converged and r.preconditioner == "amg"
    assert np.abs(F(r.x)).max() <= 1e-10
    assert r.preconditioner_reason.startswith("6400 unknowns, J nearly symmetric") and "AMG" in r.preconditioner_reason
    assert not [rec for rec in caplog.records if rec.levelno >= logging.INFO]
    monkeypatch.setitem(sys.modules, "pyamg", None)
    F, r = solve("bratu", N=N)
    assert r.converged and r.preconditioner == "ilu"
    assert np.abs(F(r.x)).max() <= 1e-10
    # the fallback: said in the result and in one INFO record, with what to install
    assert "pyamg is not installed" in r.preconditioner_reason
    assert all(hint in r.preconditioner_reason for hint in INSTALL_AMG)
    said = [rec for rec in caplog.records if rec.levelno >= logging.INFO]
    assert [(rec.name, rec.levelno) for rec in said] == [("kelvarin", logging.INFO)]
    assert "pyamg is not installed" in said[0].getMessage()
    assert all(hint in said[0].getMessage() for hint in INSTALL_AMG)


def test_auto_says_why_for_a_small_system():
    _, r = solve("bratu", N=20)
    assert r.preconditioner == "lu" and r.preconditioner_reason.startswith("400 unknowns: a sparse LU")
    _, r = solve("bratu", N=20, preconditioner="ilu")
    assert r.preconditioner == "ilu" and r.preconditioner_reason is None


def test_auto_picks_ilu_for_a_strongly_nonsymmetric_jacobian():
    N = 80
    F = cdr(N, wind=(4000.0, 2000.0))
    J = kelvarin.sparse_jacobian(F, np.zeros(N * N), kelvarin.stencil_sparsity((N, N)))
    assert sp.linalg.norm(J - J.T) > 0.1 * sp.linalg.norm(J)
    r = kelvarin.root_krylov(F, np.zeros(N * N), jac_sparsity=kelvarin.stencil_sparsity((N, N)),
                             iter=1)
    assert r.preconditioner == "ilu"
    assert "J far from symmetric" in r.preconditioner_reason


def test_refresh_policy():
    _, every = solve("bratu", jac_refresh=1)
    assert every.jacobian_steps == every.preconditioner_steps == tuple(range(every.nit))
    _, second = solve("bratu", jac_refresh=2)
    assert second.jacobian_steps == tuple(range(0, second.nit, 2))
    _, auto = solve("bratu")
    assert auto.jacobian_steps == (0,)  # one build serves this solve
    _, assembled = solve("bratu", jacobian="assembled")
    assert assembled.jacobian_steps == tuple(range(assembled.nit))
    assert assembled.preconditioner_steps == (0,)



def test_a_refreshed_ilu_reuses_the_last_symbolic_phase(monkeypatch):
    # every rebuild after the first hands the last ILU to the next (the same
    # pattern), and the solve has the bits of one that factors afresh each time
    ilu = kelvarin.preconditioners.ilu
    given = []

    def watched(J, **kw):
        given.append(kw.get("reuse"))
        return ilu(J, **kw)

    monkeypatch.setattr(kelvarin.preconditioners, "ilu", watched)
    _, r = solve("cdr", preconditioner="ilu", jac_refresh=1)
    assert r.converged and len(given) == len(r.preconditioner_steps) >= 3
    assert given[0] is None and all(m is not None and m.kind == "ilu" for m in given[1:])
    monkeypatch.setattr(kelvarin.preconditioners, "ilu", lambda J, reuse=None, **kw: ilu(J, **kw))
    _, fresh = solve("cdr", preconditioner="ilu", jac_refresh=1)
    assert r.x.tobytes() == fresh.x.tobytes() and r.nit == fresh.nit


def test_auto_refresh_rebuilds_a_stale_preconditioner():
    # from u = 10 the cubic term dominates J = L + 3 diag(u²), and fades as u
    # falls: the first LU goes stale and the inner iterations grow
    N = 40
    L = laplacian(N)

    def F(u):
        return L @ u + u**3 - 1.0

    u0 = 10.0 + np.random.default_rng(0).random(N * N)
    kw = dict(jac_sparsity=kelvarin.stencil_sparsity((N, N)), preconditioner="lu")
    auto = kelvarin.root_krylov(F, u0, **kw)
    every = kelvarin.root_krylov(F, u0, jac_refresh=1, **kw)
    assert auto.converged and every.converged
    assert len(auto.preconditioner_steps) >= 2
    rebuilt = auto.preconditioner_steps[1]
    assert auto.inner_iterations[rebuilt - 1] > 2 * auto.inner_iterations[0] + 4
    assert sum(every.inner_iterations) < sum(auto.inner_iterations)
    for r in (auto, every):
        assert np.abs(F(r.x)).max() <= 6.1e-6


def test_a_sparse_jacobian_object_is_reused_with_its_colouring():
    pattern = kelvarin.stencil_sparsity((N, N), "9-point")  # wider than the 5 the stencil needs
    jac = kelvarin.SparseJacobian(pattern)
    F, r = solve("bratu", jac_sparsity=jac, jac_refresh=1)
    assert r.converged and r.colors == jac.groups.count == 9
    assert jac.builds == r.jacobian_builds == r.nit
    assert np.abs(F(r.x)).max() <= 1e-10


def test_f_without_complex_step_falls_back_to_differences_for_the_jacobian_too():
    base = bratu(N)

    def F(u):
        return np.asarray(base(np.asarray(u, dtype=float)))  # drops Im, with NumPy's warning

    with pytest.warns(kelvarin.ComplexStepWarning):
        r = kelvarin.root_krylov(F, np.zeros(N * N), jac_sparsity=kelvarin.stencil_sparsity((N, N)),
                                 preconditioner="lu", jacobian="assembled", f_tol=1e-9)
    assert r.converged and r.jvp == "assembled" and r.jvp_fallback is not None
    assert np.abs(base(r.x)).max() <= 1e-9
    # the builds after the first are differences: real evaluations
    assert r.nfev_real >= (r.jacobian_builds - 1) * r.colors


def east_west(N):
    """The 5-point grid's pattern without its north and south neighbours."""
    return sp.kron(sp.identity(N), sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(N, N))).tocsr()


@pytest.mark.parametrize("preconditioner", ["lu", "ilu", None])
@pytest.mark.parametrize("problem", sorted(PROBLEMS))
def test_an_assembled_jacobian_that_misses_entries_is_named_when_the_solve_fails(problem, preconditioner):
    F = PROBLEMS[problem](N)
    with pytest.raises(kelvarin.NoConvergence, match="jac_sparsity misses entries of J") as info:
        kelvarin.newton_krylov(F, np.zeros(N * N), f_tol=1e-10, jac_sparsity=east_west(N),
                               jacobian="assembled", preconditioner=preconditioner, maxiter=20,
                               on_search_failure="stop")
    r = info.value.result
    assert np.abs(F(r.x)).max() > 1e-10
    gap = float(r.message.split("relative difference ")[1].split(")")[0])
    assert 0.1 < gap < 10  # a whole neighbour per row is missing
    # the right pattern, stopped early, fails without the hint
    _, short = solve(problem, preconditioner=preconditioner, jacobian="assembled", maxiter=1)
    assert short.reason == "maxiter" and "misses" not in short.message
    # matrix-free products are exact whatever the pattern: it only weakens the preconditioner
    _, free = solve(problem, jac_sparsity=east_west(N), preconditioner=preconditioner)
    assert free.converged and np.abs(F(free.x)).max() <= 1e-10


@pytest.mark.parametrize("kw, error, match", [
    (dict(preconditioner="ilu"), ValueError, "preconditioner= needs jac_sparsity="),
    (dict(jac_refresh=1), ValueError, "jac_refresh= needs jac_sparsity="),
    (dict(jacobian="assembled"), ValueError, "jacobian= needs jac_sparsity="),
    (dict(jacobian="dense"), ValueError, "jacobian must be"),
    (dict(jac_sparsity=True, inner_M=np.eye(4)), ValueError, "jac_sparsity= and inner_M="),
    (dict(jac_sparsity=True, preconditioner="ilu0"), ValueError, "preconditioner must be"),
    (dict(jac_sparsity=True, jac_refresh=0), ValueError, "jac_refresh must be"),
    (dict(jac_sparsity=True, jac_refresh=True), ValueError, "jac_refresh must be"),
    (dict(jac_sparsity=True, jac_refresh="never"), ValueError, "jac_refresh must be"),
    (dict(jac_sparsity=np.ones((3, 3), bool)), ValueError, "jac_sparsity has shape"),
])
def test_bad_combinations(kw, error, match):
    if kw.get("jac_sparsity") is True:
        kw["jac_sparsity"] = np.eye(4, dtype=bool)
    with pytest.raises(error, match=match):
        kelvarin.newton_krylov(np.sin, np.full(4, 0.5), **kw)


def test_preconditioner_none_is_the_default_without_jac_sparsity():
    x = kelvarin.newton_krylov(np.sin, np.full(4, 0.5), preconditioner=None)
    assert np.abs(np.sin(x)).max() <= 6.1e-6


def test_amg_without_pyamg_says_how_to_get_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyamg", None)
    with pytest.raises(ImportError) as raised:
        kelvarin.newton_krylov(np.sin, np.full(4, 0.5), jac_sparsity=np.eye(4, dtype=bool),
                               preconditioner="amg")
    assert all(hint in str(raised.value) for hint in INSTALL_AMG)


@pytest.mark.parametrize("jacobian", ["matrix-free", "assembled"])
@pytest.mark.parametrize("preconditioner", ["lu", "ilu", "amg"])
def test_complex_unknowns_build_by_differences(preconditioner, jacobian):
    N = 16
    L = laplacian(N)

    def F(u):
        return L @ u + (0.1 + 0.2j) * u**3 - (1 + 1j)

    r = kelvarin.root_krylov(F, np.zeros(N * N, complex), jac_sparsity=kelvarin.stencil_sparsity((N, N)),
                             preconditioner=preconditioner, jacobian=jacobian)
    assert r.converged and r.x.dtype == complex
    assert np.abs(F(r.x)).max() <= 6.1e-6
    # complex unknowns leave no imaginary direction for the complex step
    assert r.nfev_complex == 0 and all(e == r.colors for e in r.jacobian_nfev)


@pytest.mark.parametrize("method", ["bicgstab", "gmres", "fgmres"])
def test_other_inner_methods_take_the_preconditioner(method):
    F, r = solve("cdr", preconditioner="lu", method=method)
    _, plain = solve("cdr", jac_sparsity=None, method=method)
    assert r.converged and np.abs(F(r.x)).max() <= 1e-10
    assert sum(r.inner_iterations) < sum(plain.inner_iterations)


def test_docstring_examples():
    import doctest

    import kelvarin.newton._solve as module

    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")  # F's own, at x < 0
@pytest.mark.parametrize("F, x0", [
    (np.arctan, 2.0),                    # the full step overshoots: the line search backtracks
    (lambda x: np.sqrt(x) - 1.0, 9.0),   # the full step leaves sqrt's real domain
])
def test_assembled_trials_that_are_not_taken_build_nothing(F, x0):
    r = kelvarin.root_krylov(F, np.full(6, x0), jac_sparsity=sp.identity(6, format="csr"),
                             jacobian="assembled", preconditioner=None)
    assert r.converged and r.colors == 1
    assert np.abs(F(r.x)).max() <= 6.1e-6
    assert any(s < 1.0 for s in r.step_lengths)
    assert r.jacobian_steps == tuple(range(r.nit)) and set(r.jacobian_nfev) == {1}
    assert r.nfev_complex >= r.jacobian_builds
