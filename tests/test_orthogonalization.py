"""The Gram–Schmidt variants of kelvarin.solve: each does the passes its name
says, keeps the basis as orthogonal as that many passes can, and leaves the
solve's answer honest.

The kernels are driven directly: "one process" is the kernel set of a solve
without `comm`, "collective" (fast or reproducible) the kernel set of a
distributed solve, here over a single process.
"""

import numpy as np
import pytest

import kelvarin
from kelvarin import _core

ORTHOGONALIZATIONS = ("mgs", "cgs", "cgs2", "cgs_selective")


def orthogonalise(kernels, V, w, orthogonalization, threads=2):
    """(h, ‖w‖, w) after orthogonalising w against V's rows."""
    if kernels == "one process":
        (h, norm, w), _ = _core._reproducible_reduction("orthogonalise", V, w, threads, orthogonalization)
        return h, norm, w
    return _core._collective_orthogonalise(V, w, threads, orthogonalization, kernels == "collective reproducible")


def kernel_sets(orthogonalization):
    # the one-process kernels run CGS2 through the collective kernels only
    sets = ["collective fast", "collective reproducible"]
    return sets if orthogonalization == "cgs2" else ["one process", *sets]


def monomials(k, n, dtype):
    """The columns 1, t, …, t^(k-1) on [0, 1]: nearly dependent (κ ≈ 4e6 for k = 10)."""
    t = np.linspace(0.0, 1.0, n)
    X = np.array([t**p for p in range(k)])
    if dtype == np.complex128:
        X = X * np.exp(1j * np.arange(k))[:, None]
    return np.ascontiguousarray(X.astype(dtype))


def loss_of_orthogonality(kernels, X, orthogonalization):
    """‖I − QᴴQ‖₂ of the rows of X orthonormalised one by one."""
    Q = np.zeros_like(X)
    Q[0] = X[0] / np.linalg.norm(X[0])
    for j in range(1, len(X)):
        _, norm, w = orthogonalise(kernels, np.ascontiguousarray(Q[:j]), X[j].copy(), orthogonalization)
        assert norm == pytest.approx(np.linalg.norm(w), rel=1e-12)
        Q[j] = w / norm
    return np.linalg.norm(np.eye(len(X)) - Q.conj() @ Q.T, 2)


# the loss each variant may show on the monomials: one classical pass loses
# orthogonality like κ²·ε, modified Gram–Schmidt like κ·ε, two passes none
BOUNDS = {"cgs": (1e-4, np.inf), "mgs": (0.0, 1e-8), "cgs2": (0.0, 1e-13), "cgs_selective": (0.0, 1e-13)}


@pytest.mark.parametrize("orthogonalization, kernels",
                         [(o, k) for o in ORTHOGONALIZATIONS for k in kernel_sets(o)])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_basis_is_as_orthogonal_as_its_passes_make_it(orthogonalization, kernels, dtype):
    # n spans several reduction blocks, so that the blocked sums are exercised
    loss = loss_of_orthogonality(kernels, monomials(10, 3000, dtype), orthogonalization)
    low, high = BOUNDS[orthogonalization]
    assert low < loss < high, loss


@pytest.mark.parametrize("kernels", ["one process", "collective fast", "collective reproducible"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=["float64", "complex128"])
def test_selective_pass_runs_only_when_the_first_loses_most_of_the_norm(kernels, dtype):
    rng = np.random.default_rng(4)
    n = 2500
    V = np.linalg.qr(rng.standard_normal((n, 5)))[0].T.astype(dtype)
    V = np.ascontiguousarray(V)
    far = rng.standard_normal(n).astype(dtype)  # keeps nearly all its norm
    near = (V.T @ np.arange(1.0, 6.0) + 1e-6 * far).astype(dtype)  # keeps a millionth of it

    def bits(result):
        h, norm, w = result
        return h.tobytes(), float(norm).hex(), w.tobytes()

    once = {case: bits(orthogonalise(kernels, V, w.copy(), "cgs")) for case, w in (("far", far), ("near", near))}
    selective = {case: bits(orthogonalise(kernels, V, w.copy(), "cgs_selective"))
                 for case, w in (("far", far), ("near", near))}
    assert selective["far"] == once["far"]
    assert selective["near"] != once["near"]
    if kernels != "one process":
        # the collective kernels' second pass is CGS2's own
        assert selective["near"] == bits(orthogonalise(kernels, V, near.copy(), "cgs2"))
    h, norm, w = orthogonalise(kernels, V, near.copy(), "cgs_selective")
    assert np.abs(V.conj() @ w).max() <= 1e-14 * norm * np.sqrt(n)


@pytest.mark.parametrize("orthogonalization", ORTHOGONALIZATIONS)
@pytest.mark.parametrize("method", ["gmres", "lgmres", "fgmres"])
def test_every_orthogonalization_gives_an_honest_solve(make_system, dtype, method, orthogonalization):
    s = make_system("convection_diffusion", dtype)
    r = kelvarin.solve(s.matrix, s.b, method=method, rtol=1e-9, restart=15, inner_m=15, maxiter=2000,
                       orthogonalization=orthogonalization, threads=2)
    true = np.linalg.norm(s.b - s.matrix @ r.x) / np.linalg.norm(s.b)
    assert r.converged and r.reason == "converged"
    assert true <= 1e-9
    assert r.residual == pytest.approx(true, rel=1e-6)
