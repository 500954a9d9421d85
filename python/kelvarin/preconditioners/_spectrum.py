"""What a polynomial preconditioner needs to know of A's spectrum, from a few
Arnoldi steps: Ritz values (Chebyshev bounds) and harmonic Ritz values (the
roots of the GMRES residual polynomial), in a stable order."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray


def arnoldi(apply: Callable[[NDArray[Any]], NDArray[Any]], n: int, steps: int, dtype: np.dtype[Any],
            seed: int) -> NDArray[Any]:
    """The (k+1)×k Hessenberg matrix of k ≤ steps Arnoldi steps (modified
    Gram–Schmidt, reorthogonalised once) from a random start vector; fewer
    than `steps` when the Krylov space becomes invariant."""
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(n).astype(dtype)
    if dtype.kind == "c":
        v = v + 1j * rng.standard_normal(n)
    V = np.zeros((steps + 1, n), dtype=dtype)
    H = np.zeros((steps + 1, steps), dtype=dtype)
    V[0] = v / np.linalg.norm(v)
    for j in range(steps):
        w = np.asarray(apply(V[j].copy()), dtype=dtype).ravel()
        if not np.all(np.isfinite(w)):
            raise ValueError("A returned non-finite values in the spectrum estimate")
        scale = np.linalg.norm(w)
        for _ in range(2):
            for i in range(j + 1):
                h = np.vdot(V[i], w)
                H[i, j] += h
                w = w - h * V[i]
        H[j + 1, j] = beta = np.linalg.norm(w)
        if beta <= 1e-12 * max(scale, np.finfo(float).tiny):
            return H[: j + 2, : j + 1]
        V[j + 1] = w / beta
    return H


def ritz_values(H: NDArray[Any]) -> NDArray[np.complex128]:
    k = H.shape[1]
    return np.linalg.eigvals(H[:k, :k]).astype(complex)


def harmonic_ritz_values(H: NDArray[Any]) -> NDArray[np.complex128]:
    """The roots of the GMRES residual polynomial of the Arnoldi run:
    eigenvalues of H_k + |h_{k+1,k}|² H_k⁻ᴴ e_k e_kᵀ."""
    k = H.shape[1]
    Hk = H[:k, :k].astype(complex)
    e = np.zeros(k)
    e[-1] = 1.0
    f = np.linalg.solve(Hk.conj().T, e)
    Hk[:, -1] += abs(H[k, k - 1]) ** 2 * f
    return np.linalg.eigvals(Hk)


def leja_order(roots: NDArray[np.complex128], real: bool) -> list[tuple[complex, bool]]:
    """The roots in modified Leja order (largest modulus first, then each
    farthest, in product, from those taken), the ordering that keeps the
    product form of a polynomial stable. For a real operator, conjugate pairs
    are kept together as one (θ with Im θ > 0, True) entry."""
    roots = np.asarray(roots, dtype=complex)
    if real:
        scale = np.abs(roots).max()
        near_real = np.abs(roots.imag) <= 1e-10 * scale
        roots = np.where(near_real, roots.real + 0j, roots)
        # one of each conjugate pair (the real matrix's roots come in pairs)
        items = [complex(t) for t in roots if t.imag > 0] + [complex(t) for t in roots if t.imag == 0]
    else:
        items = [complex(t) for t in roots]
    left = list(items)
    ordered: list[tuple[complex, bool]] = []
    log_product = np.zeros(len(left))
    while left:
        if not ordered:
            pick = int(np.argmax([abs(t) for t in left]))
        else:
            pick = int(np.argmax(log_product))
        theta = left.pop(pick)
        log_product = np.delete(log_product, pick)
        pair = real and theta.imag > 0
        ordered.append((theta, pair))
        for i, t in enumerate(left):
            gap = abs(t - theta) * (abs(t - theta.conjugate()) if pair else 1.0)
            log_product[i] += np.log(gap) if gap > 0 else -np.inf
    return ordered
