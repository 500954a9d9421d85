"""Polynomial preconditioners, which need only products with A: Chebyshev and
the GMRES residual polynomial."""

from __future__ import annotations

import time
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from .._core import Chebyshev, ResidualPolynomial
from .._system import Operator, apply, as_operator, integer, real, threads_of
from ._amg_levels import csr_description
from ._base import Preconditioner, _matrix_dtype, _reported_dtype
from ._spectrum import arnoldi, harmonic_ritz_values, leja_order, ritz_values


def _polynomial_operator(A: Any, name: str, n: int | None, dtype: Any
                         ) -> tuple[tuple[Any, ...], int, np.dtype[Any], np.dtype[Any],
                                    Callable[[NDArray[Any]], NDArray[Any]]]:
    """The native description of A (a sorted, checked copy of a matrix, or a
    callable), its size, the dtype of its arithmetic, the dtype the
    preconditioner reports (A's) and its product."""
    op = as_operator(A, name, "A")
    kind = op.native[0]
    if op.shape is not None and (len(op.shape) != 2 or op.shape[0] != op.shape[1]):
        raise ValueError(f"kelvarin.preconditioners.{name}: A must be square, not of shape {op.shape}")
    if kind in ("csr", "dense"):
        dtype_ = _matrix_dtype(op, name)
        if kind == "csr":
            _, data, indices, indptr = op.native
            shape = (indptr.size - 1, indptr.size - 1)
            data, indices, indptr, _, _ = csr_description(sp.csr_array((data, indices, indptr), shape=shape), dtype_)
            description: tuple[Any, ...] = ("csr", data, indices, indptr)
        else:
            description = ("dense", np.array(op.native[1], dtype=dtype_, order="C"))
        if not np.all(np.isfinite(description[1])):
            raise ValueError(f"kelvarin.preconditioners.{name}: A has non-finite elements")
        size = int(description[-1].size - 1) if kind == "csr" else int(description[1].shape[0])
        matrix = Operator(description, (size, size), dtype_)
        return description, size, dtype_, _reported_dtype(op.dtype), lambda v: apply(matrix, v)
    if kind == "native":  # another kelvarin preconditioner: through its matvec
        op = Operator(("callable", A.matvec), op.shape, op.dtype)
    elif kind == "identity":
        raise ValueError(f"kelvarin.preconditioners.{name}: A is the identity")
    if op.shape is not None:
        n = op.shape[0]
    if n is None:
        raise ValueError(f"kelvarin.preconditioners.{name}: give n for a callable A without a shape")
    size = integer(f"preconditioners.{name}", "n", n, 0)
    given = np.dtype(dtype if dtype is not None else (op.dtype if op.dtype is not None else float))
    dtype_ = np.dtype(np.complex128 if given.kind == "c" else np.float64)
    fn = op.native[1]
    return op.native, size, dtype_, _reported_dtype(given), lambda v: np.asarray(fn(v))


def _empty(size: int, name: str, what: str) -> None:
    if size == 0:
        raise ValueError(f"kelvarin.preconditioners.{name}: A is empty (n = 0): there is no spectrum to {what}")


def _made(native: Any, kind: str, n: int, dtype: np.dtype[Any], start: float, info: dict[str, Any],
          description: tuple[Any, ...]) -> Preconditioner:
    return Preconditioner(native, kind, n, dtype, time.perf_counter() - start, info,
                          releases_lock=description[0] != "callable")


def chebyshev(A: Any, degree: int = 8, bounds: tuple[float, float] | None = None, *, steps: int = 12,
              n: int | None = None, dtype: Any = None, threads: int | None = None,
              seed: int = 0) -> Preconditioner:
    """Chebyshev polynomial preconditioner: M⁻¹ = p(A), deg p = ``degree``,
    with 1 − z·p(z) = T_{d+1}((θ − z)/δ)/T_{d+1}(θ/δ) the scaled Chebyshev
    polynomial of the interval ``bounds`` = [θ − δ, θ + δ].

    Appropriate when A's spectrum lies in a real positive interval (A
    symmetric or Hermitian positive definite, or close to it): there the
    polynomial is the one of its degree that reduces the residual most
    uniformly. Eigenvalues below the lower bound are damped less, never
    amplified; eigenvalues above the upper bound, with a negative real part,
    or far off the real axis may be amplified, and then M⁻¹ is no
    approximate inverse (use :func:`gmres_polynomial`).

    Parameters
    ----------
    A : matrix, LinearOperator or callable
        Anything :func:`kelvarin.solve` takes as A. A matrix is copied and
        applied natively without the interpreter lock; a callable (or a
        LinearOperator that is not a matrix) is called back through Python
        for every product, and such a preconditioner keeps the lock.
    degree : int, default 8
        The degree of p: ``degree`` products with A per application.
    bounds : (float, float), optional
        0 < λmin < λmax. By default estimated from ``steps`` Arnoldi steps
        from a random vector: λmax = 1.1 × the largest real part of the Ritz
        values, λmin = the smallest (an over-estimate of the smallest
        eigenvalue, which the polynomial then damps less).
    steps : int, default 12
        Arnoldi steps of the estimate.
    n : int, optional
        The size, for a callable A without a ``shape``.
    dtype : dtype, optional
        The dtype of a callable A (float64 unless given).
    threads : int, optional
        The team of its vector operations and native products.
    seed : int, default 0
        The seed of the estimate's start vector (the same bounds every time).

    Returns
    -------
    Preconditioner
        ``info["bounds"]`` holds the bounds used.

    Raises
    ------
    ValueError
        The estimated Ritz values have a non-positive real part (the spectrum
        is not in a positive interval), or the given bounds are not
        0 < λmin < λmax, or ``degree < 1``, or A is empty (n = 0) and no
        bounds are given.
    TypeError
        ``degree``, ``steps``, ``n`` or ``seed`` not an integer, a bound not
        a real number.

    Notes
    -----
    The polynomial is applied by the three-term Chebyshev recurrence, so an
    application costs ``degree`` products with A and no inner products (no
    reductions across ranks). Being a fixed polynomial, M is the same linear
    operator at every application and may be used on any side; SciPy has no
    counterpart.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> from kelvarin.preconditioners import chebyshev
    >>> A = sp.diags(np.linspace(1.0, 100.0, 400))
    >>> M = chebyshev(A, degree=10, bounds=(1.0, 100.0))
    >>> b = np.ones(400)
    >>> plain, pre = kelvarin.solve(A, b, rtol=1e-10), kelvarin.solve(A, b, M=M, rtol=1e-10)
    >>> bool(pre.converged and pre.iterations < plain.iterations)
    True
    """
    start = time.perf_counter()
    what = "preconditioners.chebyshev"
    order = integer(what, "degree", degree, 1, 2**31 - 1)
    arnoldi_steps = integer(what, "steps", steps, 1)
    seed_ = integer(what, "seed", seed, 0)
    team = threads_of(what, threads)
    if bounds is not None:
        try:
            low, high = bounds
        except (TypeError, ValueError):
            raise TypeError(f"kelvarin.{what}: bounds must be a pair (lower, upper), not {bounds!r}") from None
        low, high = real(what, "lower bound", low), real(what, "upper bound", high)
        if not 0 < low < high:
            raise ValueError(f"kelvarin.{what}: the bounds must satisfy 0 < lower < upper, not {bounds!r}")
    description, size, dtype_, reported, product = _polynomial_operator(A, "chebyshev", n, dtype)
    if bounds is None:
        _empty(size, "chebyshev", "estimate bounds from: give bounds")
        H = arnoldi(product, size, min(arnoldi_steps, size), dtype_, seed_)
        theta = ritz_values(H)
        if np.any(theta.real <= 0):
            raise ValueError("kelvarin.preconditioners.chebyshev: the Ritz values of A have a non-positive real "
                             "part, so its spectrum is not in a positive interval; use gmres_polynomial, "
                             "or give bounds")
        low, high = float(theta.real.min()), 1.1 * float(theta.real.max())
        if not low < high:
            low = high / 10
    native = Chebyshev(description, size, order, low, high, team)
    return _made(native, "chebyshev", size, reported, start, {"bounds": (low, high)}, description)


def gmres_polynomial(A: Any, degree: int = 8, *, n: int | None = None, dtype: Any = None,
                     threads: int | None = None, seed: int = 0) -> Preconditioner:
    """GMRES polynomial preconditioner: M⁻¹ = p(A) with 1 − z·p(z) the residual
    polynomial of ``degree`` GMRES steps on A from a random vector.

    Its roots, the harmonic Ritz values θ_i of those steps, are applied one
    at a time in Leja order (a conjugate pair of a real A in real
    arithmetic): p(A)·v costs ``degree − 1`` products with A. Unlike
    :func:`chebyshev` it adapts to any spectrum GMRES can handle,
    non-symmetric or indefinite.

    Parameters
    ----------
    A : matrix, LinearOperator or callable
        As for :func:`chebyshev` (a callable keeps the interpreter lock).
    degree : int, default 8
        Arnoldi steps, and the degree of the residual polynomial (fewer when
        the Krylov space becomes invariant first).
    n : int, optional
        The size, for a callable A without a ``shape``.
    dtype : dtype, optional
        The dtype of a callable A (float64 unless given).
    threads : int, optional
        The team of its vector operations and native products.
    seed : int, default 0
        The seed of the start vector.

    Returns
    -------
    Preconditioner
        ``info["roots"]`` lists the roots θ_i in the order they are applied.

    Raises
    ------
    ValueError
        A harmonic Ritz value is zero (A singular on the Krylov space),
        ``degree < 1``, or A is empty (n = 0).
    TypeError
        ``degree``, ``n`` or ``seed`` not an integer.

    Notes
    -----
    Keep the degree modest (up to about 20): the product form loses accuracy
    as the roots multiply, which stabilisation by repeated roots would cure
    but this function does not do.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, kelvarin
    >>> from kelvarin.preconditioners import gmres_polynomial
    >>> A = sp.diags([-1.2, 2.0, -0.8], [-1, 0, 1], shape=(300, 300), format="csr")
    >>> M = gmres_polynomial(A, degree=6)
    >>> b = np.ones(300)
    >>> r = kelvarin.solve(A, b, M=M, rtol=1e-10)
    >>> bool(r.converged and np.linalg.norm(b - A @ r.x) <= 1e-10 * np.linalg.norm(b))
    True
    """
    what = "preconditioners.gmres_polynomial"
    order = integer(what, "degree", degree, 1)
    seed_ = integer(what, "seed", seed, 0)
    team = threads_of(what, threads)
    start = time.perf_counter()
    description, size, dtype_, reported, product = _polynomial_operator(A, "gmres_polynomial", n, dtype)
    _empty(size, "gmres_polynomial", "take roots from")
    H = arnoldi(product, size, min(order, size), dtype_, seed_)
    try:
        theta = harmonic_ritz_values(H)
    except np.linalg.LinAlgError:
        theta = np.zeros(1, dtype=complex)
    if not np.all(np.isfinite(theta)) or np.any(theta == 0):
        raise ValueError("kelvarin.preconditioners.gmres_polynomial: a harmonic Ritz value is zero or not "
                         "finite (A is singular on the Krylov space)")
    roots = leja_order(theta, real=dtype_.kind != "c")
    native = ResidualPolynomial(description, size, roots, team)
    info = {"roots": [t for t, _ in roots] + [t.conjugate() for t, pair in roots if pair]}
    return _made(native, "gmres_polynomial", size, reported, start, info, description)
