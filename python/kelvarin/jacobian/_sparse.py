"""Sparse Jacobians from one evaluation of F per group of columns: exact by
the complex step, or approximate by forward differences."""

from __future__ import annotations

import math
import time
from typing import Any, Callable, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .._system import real
from ..distributed._ranks import Distributed, Norms, Vector, _ranks, agree
from ._coloring import ColumnGroups, Order, color_columns, given_groups, split_by_color
from ._products import _DROPS_IM, ComplexStep, NonFiniteComplexStep, Problem, _as_inexact, _ComplexValues
from ._sparsity import as_pattern, scipy_sparse

#: ``method=``: how the columns of a group are differentiated.
Method = Literal["complex-step", "forward"]

_EPS = float(np.finfo(np.float64).eps)

_COMPLEX_VALUED = ("F returned complex values at the real point x. The complex step gives exact "
                   "derivatives only of an F that is real on real x, whose imaginary part at "
                   "x + i·h·v then holds h·J·v alone; a complex-valued F (complex coefficients) "
                   "mixes its own imaginary part into it. Pass method='forward' for finite "
                   "differences (approximate) or write F as a real function of real unknowns.")
_COMPLEX_UNKNOWNS = ("x is complex: the complex step needs the imaginary direction that complex "
                     "unknowns already use. Pass method='forward' (finite differences, approximate; "
                     "F must be complex-differentiable) or split x into real and imaginary parts.")


def _ours(message: str) -> str:
    """A message of newton_krylov's complex step, with this module's way out."""
    return message.replace("jvp='forward'", "method='forward'")


class LostComplexStep(TypeError):
    """F lost the complex step at a build: the verdict, raised on every rank
    at once with comm. `cause` says how it showed (what newton_krylov's
    fallback to differences reports)."""

    def __init__(self, message: str, cause: str) -> None:
        super().__init__(message)
        self.cause = cause


def _retold(exc: TypeError, verdict: bool = True) -> TypeError:
    """A TypeError of newton_krylov's complex step in this module's words:
    the verdict that F lost the complex step, or (verdict False) a failure of
    F only."""
    message = _ours(str(exc))
    out = (LostComplexStep(message, message.removesuffix(f": {_ours(_DROPS_IM)}")) if verdict
           else TypeError(message))
    out.__cause__ = exc.__cause__
    return out


def _together(dist: Any, what: str, fn: Callable[[], Any]) -> Any:
    """fn(), with a failure on any rank raised on every rank before any
    of them goes on to call F again: a rank's own exception on that rank
    (DistributedError on the others), and a verdict that F is not
    complex-safe on any rank the same verdict on all."""
    if dist is None:
        return fn()
    error: BaseException | None = None
    verdict: tuple[str, str] | None = None
    out = None
    try:
        out = fn()
    except LostComplexStep as unsafe:
        verdict = (str(unsafe), unsafe.cause)
    except Exception as exc:
        error = exc
    verdicts = agree(dist.comm, what, error, shared=verdict)
    for r, theirs in enumerate(verdicts):
        if theirs is not None:
            message, cause = theirs
            where = f"{cause} (on rank {r})"
            raise LostComplexStep(where + message.removeprefix(cause), where)
    return out


def _finite_everywhere(dist: Any, values: NDArray[Any], message: str,
                       error: type[ValueError] = ValueError) -> None:
    """A ValueError, the same on every rank, when values hold an inf or a NaN
    on any rank (message's {where} says which)."""
    finite = bool(np.all(np.isfinite(values)))
    if dist is None:
        if not finite:
            raise error(message.format(where=""))
        return
    bad = [r for r, ok in enumerate(agree(dist.comm, "building the sparse Jacobian", shared=finite)) if not ok]
    if bad:
        raise error(message.format(where=f" on {_ranks(bad)}"))


class _Evaluations(Problem):
    """F as a build calls it: on flat vectors of this rank's unknowns, of as
    many values as the pattern has rows, every call counted on the Jacobian;
    complex values at a real point are refused."""

    def __init__(self, owner: SparseJacobian, F: Callable[[Any], ArrayLike], like: NDArray[Any]) -> None:
        rows = owner.shape[0]
        super().__init__(F, like, np.dtype(np.float64), values=rows, of=f"a pattern of {rows} rows",
                         counts=owner)

    def real(self, x: NDArray[Any]) -> NDArray[Any]:
        """F at a real point, checked real (a copy F cannot change later)."""
        try:
            return super().real(x)
        except _ComplexValues:
            raise TypeError(_COMPLEX_VALUED) from None


class SparseJacobian:
    """The Jacobians of one sparsity pattern: its colouring and structure,
    made once, and a build of J(x) for any F and x.

    Parameters
    ----------
    sparsity : SciPy sparse matrix or array, array_like, shape (m, n)
        Where J may have non-zero entries: as for :func:`color_columns`.
        Entries of the true Jacobian outside it are the caller's promise to
        be zero; they are dropped (and, summed into the entry of another
        column of the same group in that row, make that entry wrong).
    colors : ColumnGroups or array_like of int, optional
        A colouring of the columns (from :func:`color_columns`, or one colour
        per column), checked against the pattern. By default the columns are
        coloured here with `order`.
    order : str, optional
        The ordering of :func:`color_columns`, when `colors` is not given.
    method : {"complex-step", "forward"}, optional
        ``"complex-step"`` (the default): exact to rounding, for an F that is
        real on real unknowns and takes complex input. ``"forward"``: forward
        differences, approximate (the error of a first difference with a
        step of about √ε relative, ~1e-8), for an F that cannot take complex
        input, for complex unknowns and for a complex-valued F.
    h : float, optional
        The complex step's size (default 1e-20): the imaginary part added to
        each unknown of a group. Any h far below the rounding of the
        unknowns gives the derivative to rounding; there is no step-size
        trade-off as in a difference.
    comm : mpi4py communicator, optional
        For rows split between ranks: each rank passes its own rows of the
        pattern, with global column indices, and later its own slice of x;
        F takes and returns this rank's slices and does its own halo
        exchange. The colouring is that of the whole pattern (see
        :func:`color_columns`); every build then calls F the same number of
        times on every rank. Construction and builds are collective.

    Attributes
    ----------
    groups : ColumnGroups
        The colouring: ``groups.count`` evaluations of F per build.
    shape : tuple of int
        (m, n): this rank's rows and all columns.
    nnz : int
        Entries of the pattern, and of every J built.
    method : str
        ``"complex-step"`` or ``"forward"``.
    h : float
        The complex step's size.
    exact : bool
        True for the complex step; False for forward differences, whose
        Jacobians are approximations.
    builds : int
        Jacobians built so far.
    nfev_complex, nfev_real : int
        Evaluations of F at complex and at real points so far (real ones:
        the point x itself, and the difference points of ``"forward"``).
    build_seconds : float
        The wall time of all builds, F's evaluations included.

    Raises
    ------
    ValueError
        If `method` is unknown, `h` is not a positive finite number, the
        pattern is not 2-D, or `colors` do not fit it (two columns of one
        group share a row, a negative colour, or not one colour per column);
        with `comm`, on every rank when the ranks differ in `method`, in
        `order` or in whether `colors` is given.
    TypeError
        If `colors` is neither a ColumnGroups nor a 1-D array of integers.
    ImportError
        If SciPy is not installed.

    Notes
    -----
    A build takes ``groups.count`` evaluations of F, each along the sum of
    one group's unit vectors. With the complex step, row i of
    Im F(x + i·h·Σ_{j∈g} e_j)/h is the entry J[i, j] of the one column j of
    group g that row i holds, exact to rounding (the next term is h²
    relative). The first build also evaluates F once at x itself (unless
    `fx` is given) to check that F is real there, and watches the first
    complex evaluation for the ways F can lose imaginary parts, as
    ``newton_krylov``'s complex step does.

    Every J has the pattern's structure exactly (entries that evaluate to
    zero are kept as stored zeros), with sorted indices, the same arrays'
    values for every build: a preconditioner's symbolic set-up can be kept.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> def F(u):                        # -u'' + u³ on 6 points
    ...     r = 2 * u + u**3
    ...     r[1:] -= u[:-1]
    ...     r[:-1] -= u[1:]
    ...     return r
    >>> jac = kelvarin.SparseJacobian(kelvarin.stencil_sparsity((6,), "3-point"))
    >>> x = np.linspace(0.0, 1.0, 6)
    >>> J = jac(F, x)
    >>> jac.groups.count, jac.nfev_complex
    (3, 3)
    >>> bool(np.allclose(J.diagonal(), 2 + 3 * x**2, rtol=1e-15, atol=0))
    True
    """

    def __init__(self, sparsity: Any, *, colors: ArrayLike | ColumnGroups | None = None,
                 order: Order = "best", method: Method = "complex-step", h: float = 1e-20,
                 comm: Any = None) -> None:
        error: BaseException | None = None
        try:
            if method not in ("complex-step", "forward"):
                raise ValueError(f"method must be 'complex-step' or 'forward', not {method!r}")
            h = real("", "h", h, above=0.0)
            scipy_sparse()
            self.pattern = as_pattern(sparsity)
        except Exception as exc:
            if comm is None:
                raise
            error = exc
        if comm is not None:
            # what decides the collectives of the colouring and of every build
            agree(comm, "kelvarin.SparseJacobian", error,
                  {"method": method, "colors": "given" if colors is not None else None,
                   "order": order if colors is None else None})
        self.comm = comm
        self.groups = (color_columns(self.pattern, order=order, comm=comm) if colors is None
                       else given_groups(colors, self.pattern, comm))
        self.method = method
        self.exact = method == "complex-step"
        self.h = h
        self.builds = 0
        self.nfev_complex = 0
        self.nfev_real = 0
        self.build_seconds = 0.0
        self._checked = False
        self._own: tuple[tuple[int, int], list[NDArray[np.intp]]] | None = None
        m, n = self.pattern.shape
        # each group's entries: their positions in J's data and their rows
        self._entries = split_by_color(self.groups.colors[self.pattern.indices], self.groups.count)
        rows = self.pattern.rows()
        self._rows = [rows[e] for e in self._entries]
        small = max(n, self.pattern.nnz) < 2**31 - 1
        self._index_dtype = np.int32 if small else np.int64

    @property
    def shape(self) -> tuple[int, int]:
        """(m, n): this rank's rows of the pattern and all its columns.

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> kelvarin.SparseJacobian(np.ones((2, 3))).shape
        (2, 3)
        """
        return self.pattern.shape

    @property
    def nnz(self) -> int:
        """The entries of the pattern, and of every J built.

        Examples
        --------
        >>> import kelvarin
        >>> kelvarin.SparseJacobian(kelvarin.stencil_sparsity((4,), "3-point")).nnz
        10
        """
        return self.pattern.nnz

    def __repr__(self) -> str:
        return (f"SparseJacobian(shape={self.shape}, nnz={self.nnz}, colors={self.groups.count}, "
                f"method={self.method!r}, builds={self.builds})")

    # --- assembly ----------------------------------------------------------

    def assemble(self, products: ArrayLike, steps: ArrayLike | None = None) -> Any:
        """J from the products of J with the seeds.

        Parameters
        ----------
        products : array_like, shape (groups.count, m)
            Row c is J·s_c, s_c the seed of group c (``groups.seeds()``): for
            example ``Im F(x + i·h·s_c)/h``, or a complex-step product computed
            elsewhere.
        steps : array_like, shape (n,), optional
            Divide each column's entries by its step (for differences
            ``F(x + Σ_j σ_j·e_j) − F(x)`` taken with a step σ_j per column).

        Returns
        -------
        scipy.sparse.csr_array, shape (m, n)
            J, with the pattern's structure exactly.

        Raises
        ------
        ValueError
            If `products` does not have the shape ``(groups.count, m)``.

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> jac = kelvarin.SparseJacobian(np.eye(3) + np.eye(3, k=1))
        >>> A = np.array([[1.0, 2.0, 0.0], [0.0, 3.0, 4.0], [0.0, 0.0, 5.0]])
        >>> J = jac.assemble(jac.groups.seeds() @ A.T)   # row c: A @ seed c
        >>> J.toarray()
        array([[1., 2., 0.],
               [0., 3., 4.],
               [0., 0., 5.]])
        """
        values = np.asarray(products)
        m = self.shape[0]
        if values.shape != (self.groups.count, m):
            raise ValueError(f"products must have shape {(self.groups.count, m)}, not {values.shape}")
        data = np.zeros(self.nnz, dtype=np.result_type(values.dtype, np.float64))
        for c in range(self.groups.count):
            data[self._entries[c]] = values[c, self._rows[c]]
        if steps is not None:
            data /= np.asarray(steps)[self.pattern.indices]
        return self._matrix(data)

    def _matrix(self, data: NDArray[Any]) -> Any:
        sparse = scipy_sparse()
        index = self._index_dtype
        J = sparse.csr_array((data, self.pattern.indices.astype(index), self.pattern.indptr.astype(index)),
                             shape=self.shape, copy=False)
        J.has_sorted_indices = True
        return J

    # --- builds --------------------------------------------------------------

    def __call__(self, F: Callable[[Any], ArrayLike], x: ArrayLike, *, fx: ArrayLike | None = None) -> Any:
        """J(x) of F by ``groups.count`` evaluations of F.

        Parameters
        ----------
        F : callable
            ``F(x) -> array_like`` of m values; called with fresh arrays of
            x's shape (and array type), complex ones for the complex step.
        x : array_like
            The point (this rank's slice with ``comm``); real for the
            complex step.
        fx : array_like, optional
            F(x), if known: saves the evaluation of F at x that the forward
            differences and the complex step's first check need.

        Returns
        -------
        scipy.sparse.csr_array, shape (m, n)
            float64, or complex128 for forward differences of complex
            unknowns or of a complex-valued F.

        Raises
        ------
        TypeError
            For the complex step: complex x, a complex-valued F, or an F that
            loses imaginary parts (raises on complex input, warns with
            NumPy's ComplexWarning, returns real values, or gives a zero
            Jacobian that a difference contradicts).
        ValueError
            F returns the wrong number of values or non-finite values, or x
            has the wrong length. With `comm`, non-finite values on any rank,
            and `fx` given on some ranks only, are a ValueError on every
            rank; F losing imaginary parts on any rank is the TypeError on
            every rank; F raising on one rank is raised there (the others
            raise DistributedError).
        """
        started = time.perf_counter()
        error: BaseException | None = None
        try:
            like = _as_inexact(x)
            flat = like.ravel()
            if self.method == "complex-step" and flat.dtype.kind == "c":
                raise TypeError(_COMPLEX_UNKNOWNS)
        except Exception as exc:
            if self.comm is None:
                raise
            error = exc
        dist, start = self._columns(0 if error is not None else flat.size, error, fx is not None)
        calls = _Evaluations(self, F, like)
        if self.method == "complex-step":
            data = self._complex_step(calls, flat, fx, start, dist)
        else:
            data = self._forward(calls, flat, fx, start, dist)
        self.builds += 1
        self.build_seconds += time.perf_counter() - started
        return self._matrix(data)

    def _columns(self, n_local: int, error: BaseException | None, fx_given: bool) -> tuple[Any, int]:
        """This rank's columns: the distribution of x and its first column,
        from one collective that raises any rank's error on every rank, and
        when only some ranks give fx (the others would evaluate F alone)."""
        n = self.shape[1]
        if self.comm is None:
            if n_local != n:
                raise ValueError(f"x has {n_local} unknowns for a pattern of {n} columns")
            return None, 0
        dist = Distributed(self.comm, agree(self.comm, "building the sparse Jacobian", error,
                                            {"fx": "given" if fx_given else None}, n_local))
        if dist.offsets[-1] != n:
            raise ValueError(f"the ranks' slices of x hold {dist.offsets[-1]} unknowns for a pattern "
                             f"of {n} columns")
        return dist, dist.offsets[dist.rank]

    def _own_groups(self, start: int, size: int) -> list[NDArray[np.intp]]:
        """Each group's columns among this rank's unknowns start:start+size,
        as indices into its slice of x (kept for the next build)."""
        if self._own is None or self._own[0] != (start, size):
            self._own = ((start, size), split_by_color(self.groups.colors[start:start + size], self.groups.count))
        return self._own[1]

    def _each_group(self, dist: Any, evaluate: Callable[[int], NDArray[Any]],
                    into: Callable[[int, NDArray[Any]], None]) -> None:
        """into(c, evaluate(c)) for every group c, on every rank."""
        for c in range(self.groups.count):
            _together(dist, "building the sparse Jacobian", lambda: into(c, evaluate(c)))

    def _complex_step(self, calls: _Evaluations, flat: NDArray[Any], fx: ArrayLike | None,
                      start: int, dist: Any) -> NDArray[np.float64]:
        # newton_krylov's checks of the first complex evaluation, on F of m values
        step = ComplexStep(calls, Norms())
        step.set_point(flat, flat)
        first = not self._checked
        if first:
            self._check_at(calls, flat, fx, dist)
        own = self._own_groups(start, flat.size)
        data = np.zeros(self.nnz)
        h = self.h

        def evaluate(c: int) -> NDArray[Any]:
            z = flat.astype(np.complex128)  # F's own: it may keep it
            z.imag[own[c]] = h
            watched = first and c == 0
            try:
                fz = step.first_evaluation(z) if watched else calls.complex(z)
            except TypeError as exc:
                # in one process F raising on complex input says it is not
                # complex-safe; with comm that rank's failure is its own
                raised = exc.__cause__ is not None if watched else True
                raise _retold(exc, verdict=dist is None or not raised) from None
            if fz.dtype.kind != "c":
                cause = (f"F returned a real {fz.dtype} array for a complex argument x + i·h·v, "
                         "which makes every derivative zero")
                raise LostComplexStep(f"{cause}: {_ours(_DROPS_IM)}", cause)
            # beside a non-finite real part, Im is no derivative
            return np.where(np.isfinite(fz.real), fz.imag, np.nan)

        def into(c: int, im: NDArray[Any]) -> None:
            data[self._entries[c]] = im[self._rows[c]] / h

        self._each_group(dist, evaluate, into)
        _finite_everywhere(dist, data, "F returned non-finite values{where} at a complex-step point "
                                       "x + i·h·v (F(x) itself is finite)",
                           NonFiniteComplexStep if dist is None else ValueError)
        if first and dist is None and self.nnz and not np.any(data):
            # F(x + t·u) even in t along every seed, or F lost Im on the way:
            # a central difference along their sum tells which
            u = np.ones(flat.size) / math.sqrt(flat.size)
            try:
                step.confirm_zero(u)
            except TypeError as exc:
                raise _retold(exc) from None
        self._checked = True
        return data

    def _check_at(self, calls: _Evaluations, flat: NDArray[Any], fx: ArrayLike | None, dist: Any) -> None:
        """F real and finite at x (checked once, at the first build)."""

        values = _together(dist, "evaluating F at x",
                           lambda: calls.real(flat) if fx is None else self._given_fx(fx, real=True))
        _finite_everywhere(dist, values, "F(x) is not finite{where}: there is no Jacobian to build at x")

    def _given_fx(self, fx: ArrayLike, real: bool) -> NDArray[Any]:
        values = np.asarray(fx).ravel()
        if values.size != self.shape[0]:
            raise ValueError(f"fx has {values.size} values for a pattern of {self.shape[0]} rows")
        if real and values.dtype.kind == "c":
            if np.any(values.imag != 0):
                raise TypeError(_COMPLEX_VALUED)
            values = values.real
        return np.array(values, dtype=np.result_type(values.dtype, np.float64))

    def _forward(self, calls: _Evaluations, flat: NDArray[Any], fx: ArrayLike | None,
                 start: int, dist: Any) -> NDArray[Any]:
        # SciPy's step: √ε·max(1, |x_j|), towards larger |x_j| for real x, and
        # rounded so that x_j + σ_j − x_j is σ_j exactly
        if flat.dtype.kind == "c":
            re = flat.real
            sigma = (re + math.sqrt(_EPS) * np.maximum(1.0, np.abs(flat))) - re
        else:
            direction = np.where(flat >= 0, 1.0, -1.0)
            sigma = (flat + math.sqrt(_EPS) * direction * np.maximum(1.0, np.abs(flat))) - flat
        if dist is None:
            sigmas = sigma
        else:
            from mpi4py import MPI

            sigmas = np.empty(self.shape[1])
            dist.comm.Allgatherv(np.ascontiguousarray(sigma, dtype=np.float64),
                                 [sigmas, np.diff(dist.offsets).tolist(), dist.offsets[:-1], MPI.DOUBLE])
        f0: NDArray[Any] = _together(dist, "evaluating F at x", lambda: calls.any_point(flat.copy()) if fx is None
                       else self._given_fx(fx, real=False))
        own = self._own_groups(start, flat.size)
        data = np.zeros(self.nnz, dtype=np.result_type(f0.dtype, flat.dtype, np.float64))

        def evaluate(c: int) -> NDArray[Any]:
            v = flat.copy()
            v[own[c]] += sigma[own[c]]
            difference: NDArray[Any] = calls.any_point(v) - f0
            return difference

        def into(c: int, diff: NDArray[Any]) -> None:
            nonlocal data
            if diff.dtype.kind == "c" and data.dtype.kind != "c":
                data = data.astype(np.complex128)  # complex values away from x only
            data[self._entries[c]] = diff[self._rows[c]]

        self._each_group(dist, evaluate, into)
        out: NDArray[Any] = data / sigmas[self.pattern.indices]
        _finite_everywhere(dist, out, "F returned non-finite values{where} at a finite-difference point x + σ·v")
        return out


def sparse_jacobian(F: Callable[[Any], ArrayLike], x: ArrayLike, sparsity: Any, *,
                    colors: ArrayLike | ColumnGroups | None = None, h: float = 1e-20,
                    method: Method = "complex-step", fx: ArrayLike | None = None,
                    comm: Any = None) -> Any:
    """The Jacobian of F at x for a known sparsity pattern, exact by the
    complex step, from one evaluation of F per group of columns.

    Columns that share no row of the pattern form a group
    (:func:`color_columns`): one complex evaluation F(x + i·h·Σ_{j∈g} e_j)
    gives all of a group's columns at once. A 5-point stencil needs 5
    evaluations whatever the grid's size, a 9-point 9.

    Parameters
    ----------
    F : callable
        ``F(x) -> array_like`` of m values. For the complex step F must be
        real on real x and carry imaginary parts through (NumPy arithmetic
        and ufuncs do; ``abs``, ``.real``, ``float()`` and ``math.*`` do not).
    x : array_like
        The point, of n unknowns in any shape (F receives arrays of that
        shape); real for the complex step.
    sparsity : SciPy sparse matrix or array, array_like, shape (m, n)
        Where J may have non-zero entries (see :func:`color_columns`).
        Entries outside it are the caller's promise to be zero.
    colors : ColumnGroups or array_like of int, optional
        A colouring of the pattern's columns, to reuse one: by default the
        columns are coloured on every call. For repeated builds, keep a
        :class:`SparseJacobian`.
    h : float, optional
        The complex step (default 1e-20).
    method : {"complex-step", "forward"}, optional
        ``"forward"`` uses forward differences instead, with SciPy's step
        √ε·max(1, ``|x_j|``) per column: approximate (about 1e-8 relative), for
        an F that cannot take complex input, for complex x (F must then be
        complex-differentiable) and for a complex-valued F of real x.
    fx : array_like, optional
        F(x), if known (saves one evaluation).
    comm : mpi4py communicator, optional
        Rows split between ranks (see :class:`SparseJacobian`): this rank's
        rows of the pattern with global columns, this rank's slice of x; the
        result holds this rank's rows.

    Returns
    -------
    scipy.sparse.csr_array, shape (m, n)
        J(x) on the pattern's structure (entries that evaluate to zero are
        stored), sorted indices.

    Raises
    ------
    ImportError
        SciPy is not installed.
    TypeError
        For the complex step: complex x, a complex-valued F (use
        ``method="forward"``), or an F that drops imaginary parts.
    ValueError
        A bad pattern, colouring, h or method; F returning the wrong number
        of values or non-finite ones.

    Notes
    -----
    What the complex step supports: a real-valued F of real unknowns that is
    real-analytic as the code computes it, i.e. evaluating the same
    operations on complex numbers continues it off the real line. Then
    Im F(x + i·h·v) = h·J·v + O(h³) holds J·v alone and rounding is the only
    error. For complex x, or a complex-valued F of real x, F's own
    imaginary part is mixed into that of the step and the derivative is lost
    in rounding; these cases are errors with the complex step and are
    covered, approximately, by ``method="forward"``.

    SciPy computes such Jacobians by forward differences
    (``scipy.optimize.approx_derivative`` with ``sparsity=``, as
    ``least_squares`` does with ``jac_sparsity``); PETSc by coloured finite
    differences (``MatFDColoring``, ``-snes_fd_color``). Both carry the
    truncation error of a difference; the complex step does not.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> n = 8
    >>> def F(u):                        # Bratu on a 1-D grid: -u'' - eᵘ
    ...     r = 2 * u - np.exp(u)
    ...     r[1:] -= u[:-1]
    ...     r[:-1] -= u[1:]
    ...     return r
    >>> x = np.linspace(0.0, 0.5, n)
    >>> J = kelvarin.sparse_jacobian(F, x, kelvarin.stencil_sparsity((n,), "3-point"))
    >>> exact = np.diag(2 - np.exp(x)) - np.eye(n, k=1) - np.eye(n, k=-1)
    >>> bool(np.allclose(J.toarray(), exact, rtol=1e-15, atol=0))
    True
    """
    jac = SparseJacobian(sparsity, colors=colors, method=method, h=h, comm=comm)
    return jac(F, x, fx=fx)


# ---------------------------------------------------------------------------
# the Newton line search's full step as the first evaluation of the next build


def shares_trials(jac: SparseJacobian) -> bool:
    """Whether F at a trial point can also give the first group's columns of
    J there: by the complex step, in one process, once a first build has
    checked F."""
    return jac.comm is None and jac.method == "complex-step" and jac._checked


def trial(jac: SparseJacobian, problem: Problem, x: Vector) -> tuple[Vector, Vector | None]:
    """F(x), from F(x + i·h·s₀) with s₀ the first group's seed: its real
    part is F(x) to rounding (h² relative), its imaginary part h·J(x)·s₀.
    Returns F(x) and the first group's products (None when they cannot be
    kept). Outside F's real domain (an imaginary part far beyond h·J·s₀) F is
    evaluated at x."""
    z = x.astype(np.complex128)
    z.imag[jac._own_groups(0, x.size)[0]] = jac.h
    fz = problem.complex(z)
    if fz.dtype.kind != "c":
        return problem.real(x), None
    re, im = fz.real, fz.imag
    if np.any(np.abs(im) > 1e-8 * np.maximum(1.0, np.abs(re))):
        return problem.real(x), None
    product = im / jac.h
    return np.array(re, dtype=np.float64), (product if np.all(np.isfinite(product)) else None)


def build_after_trial(jac: SparseJacobian, problem: Problem, x: Vector, first: Vector) -> Any:
    """J(x) from a trial's products of the first group and one evaluation
    for each other group."""
    own = jac._own_groups(0, x.size)
    products = np.empty((jac.groups.count, jac.shape[0]))
    products[0] = first
    for c in range(1, jac.groups.count):
        z = x.astype(np.complex128)
        z.imag[own[c]] = jac.h
        products[c] = problem.complex(z).imag / jac.h
    if not np.all(np.isfinite(products)):
        raise NonFiniteComplexStep("F returned non-finite values at a complex-step point "
                                   "x + i·h·v (F(x) itself is finite)")
    return jac.assemble(products)
