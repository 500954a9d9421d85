"""What the rich calls return: the solution with an honest account of how it
was reached."""

from __future__ import annotations

import dataclasses
from typing import Any, Literal, NamedTuple

import numpy as np
from numpy.typing import NDArray

Reason = Literal[
    "converged",            # ‖b − A·x‖ ≤ max(rtol·‖b‖, atol) for the returned x
    "max_iterations",       # the iteration budget is spent
    "breakdown",            # the Krylov space became invariant, and its x did not reduce the residual
    "singular",             # a zero pivot: A (or M⁻¹A) is singular on the Krylov space
    "non_finite",           # an inf or NaN appeared in a residual or in the solution
    "callback",             # the callback returned a true value
    "null_preconditioner",  # M mapped a non-zero residual to zero
    "precision",            # met the tolerance, but not once rounded to the output dtype
    "estimated",            # (verify=False) the in-cycle estimate met it; x not verified
    "stagnated",            # a restarted recurrence did not reduce the true residual
    "indefinite",           # CG: A is not positive definite (pᴴA·p ≤ 0)
    "indefinite_preconditioner",  # CG, MINRES: M is not positive definite
    "breakdown_rho",        # BiCGStab, CGS, TFQMR: r̂ᴴr; bicg: r̃ᴴM⁻¹r; qmr: ‖M₁⁻¹ṽ‖
    "breakdown_epsilon",    # BiCGStab, CGS, TFQMR: r̂ᴴA·p̂; bicg: p̃ᴴA·p; qmr: qᴴA·p
    "breakdown_omega",      # BiCGStab: ω = tᴴs/tᴴt vanished
    "breakdown_delta",      # qmr: zᴴy = 0
    "breakdown_beta",       # qmr: ε/δ = 0
    "breakdown_gamma",      # qmr: γ = 1/√(1 + θ²) underflowed
    "breakdown_xi",         # qmr: ‖M₂⁻ᴴw̃‖ = 0
]
Reason.__doc__ = """Why a linear solve ended: the type of :attr:`SolveResult.reason`.

A ``typing.Literal`` of these strings:

- ``"converged"``: ‖b − A·x‖ ≤ max(rtol·‖b‖, atol) for the returned x.
- ``"max_iterations"``: the iteration (or cycle) budget is spent.
- ``"breakdown"``: the Krylov space became invariant, and its x did not
  reduce the residual.
- ``"singular"``: a zero pivot; A (or M⁻¹A) is singular on the Krylov space.
- ``"non_finite"``: an inf or a NaN appeared in a residual or in the solution.
- ``"callback"``: the callback returned a true value.
- ``"null_preconditioner"``: M mapped a non-zero residual to zero.
- ``"precision"``: met the tolerance, but not once rounded to the output dtype.
- ``"estimated"``: (``verify=False``) the in-cycle estimate met the tolerance;
  x was not verified.
- ``"stagnated"``: a short recurrence (cg, minres, bicgstab, cgs, tfqmr)
  or bicg/qmr restarted from the true residual did not reduce it.
- ``"indefinite"``: cg met pᴴA·p ≤ 0: A is not positive definite.
- ``"indefinite_preconditioner"``: cg or minres met rᴴM·r < 0: the
  preconditioner is not positive definite.
- ``"breakdown_rho"``, ``"breakdown_epsilon"``, ``"breakdown_omega"``:
  bicgstab, cgs or tfqmr broke down (r̂ᴴr, r̂ᴴA·p̂ or BiCGStab's ω
  vanished) and x misses the tolerance.
- ``"breakdown_rho"``, ``"breakdown_epsilon"``, ``"breakdown_delta"``,
  ``"breakdown_beta"``, ``"breakdown_gamma"``, ``"breakdown_xi"``: (bicg,
  qmr) the Lanczos biorthogonalisation broke down, that quantity having
  vanished, and the true residual of x misses the tolerance.

Examples
--------
>>> import typing, kelvarin
>>> "converged" in typing.get_args(kelvarin.Reason)
True
"""


class ResidualHistory(NamedTuple):
    """Every residual a solve saw, in order.

    Parameters
    ----------
    iteration : ndarray of int32
        As the attribute.
    residual : ndarray of float64
        As the attribute.
    true : ndarray of bool
        As the attribute.

    Attributes
    ----------
    iteration : ndarray of int32
        The number of Arnoldi steps taken when each residual was seen.
    residual : ndarray of float64
        The residuals, relative to ‖b‖.
    true : ndarray of bool
        True where the residual was recomputed from x (‖b − A·x‖/‖b‖);
        elsewhere it is an in-cycle estimate, of ‖M⁻¹(b − A·x)‖/‖b‖ with a
        left preconditioner and of the true residual with a right or flexible
        one.

    See Also
    --------
    SolveResult.plot : The history drawn on a log scale.

    Notes
    -----
    The last entry is the reported residual of the returned x (true), except
    for an unverified result (``verify=False``), which ends on the estimate
    it reports. A solution rounded to float32 or complex64 adds the residual
    of the rounded x, at the same iteration as the one before it. SciPy's
    solvers keep no history; their callbacks see the estimates only.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> A = np.diag(np.linspace(1.0, 2.0, 20))
    >>> h = kelvarin.solve(A, np.ones(20), restart=5, rtol=1e-8).history
    >>> int(h.iteration[0]), bool(h.true[0]), float(h.residual[0])
    (0, True, 1.0)
    >>> bool(h.true[-1] and h.residual[-1] <= 1e-8)
    True
    """

    iteration: NDArray[np.int32]
    residual: NDArray[np.float64]
    true: NDArray[np.bool_]


class Progress(NamedTuple):
    """What a :func:`kelvarin.solve` callback receives.

    The callback is called after every Arnoldi step (with an estimate) and
    every recomputation of the residual (with a copy of x), and once more,
    with the rounded x, when a solution returned in float32 or complex64
    differs from the iterate it was rounded from.

    Parameters
    ----------
    iteration : int
        As the attribute.
    residual : float
        As the attribute.
    true : bool
        As the attribute.
    x : ndarray or None
        As the attribute.

    Attributes
    ----------
    iteration : int
        Arnoldi steps taken so far, over all cycles.
    residual : float
        The residual relative to ‖b‖: recomputed from x when `true` is True,
        else the in-cycle estimate (see :class:`ResidualHistory`).
    true : bool
        Whether `residual` was recomputed from x.
    x : ndarray or None
        A copy of the current iterate when `true` is True, else None.

    Notes
    -----
    SciPy's callbacks get either the residual estimate or x; a ``Progress``
    carries both kinds, told apart by `true`, and a true return value of the
    callback stops the solve (reason ``"callback"``).

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> seen = []
    >>> r = kelvarin.solve(np.diag([1.0, 2.0, 3.0]), np.ones(3), callback=seen.append)
    >>> seen[0].iteration, seen[0].true, seen[0].x
    (0, True, array([0., 0., 0.]))
    >>> bool(seen[-1].true and seen[-1].residual == r.residual)
    True
    """

    iteration: int
    residual: float
    true: bool
    x: NDArray[np.generic] | None


@dataclasses.dataclass(frozen=True)
class SolveResult:
    """The result of :func:`kelvarin.solve`: the solution and how it was reached.

    Parameters
    ----------
    x : ndarray
        As the attribute.
    converged : bool
        As the attribute.
    reason : str
        As the attribute.
    iterations : int
        As the attribute.
    cycles : int
        As the attribute.
    matvecs : int
        As the attribute.
    psolves : int
        As the attribute.
    residual : float
        As the attribute.
    residual_norm : float
        As the attribute.
    history : ResidualHistory or None
        As the attribute.
    time : float
        As the attribute.
    threads : int
        As the attribute.
    outer_v : list of (ndarray, ndarray or None) or None
        As the attribute.
    setup_time : float
        As the attribute.
    timings : dict or None
        As the attribute.
    settings : dict or None
        As the attribute.

    Attributes
    ----------
    x : ndarray
        The solution, in the dtype of b and A (float32 and complex64 kept).
    converged : bool
        Whether ``norm(b - A @ x) <= max(rtol*norm(b), atol)`` for the
        returned x.
    reason : str
        Why the solve ended, one of :data:`kelvarin.Reason`: ``"converged"``,
        ``"max_iterations"``, ``"breakdown"``, ``"singular"``,
        ``"non_finite"``, ``"callback"``, ``"null_preconditioner"``,
        ``"precision"``, ``"estimated"``, ``"stagnated"``, ``"indefinite"``,
        ``"indefinite_preconditioner"`` or a ``"breakdown_..."`` of
        bicgstab, cgs, tfqmr, bicg and qmr.
    iterations : int
        Arnoldi steps over all cycles (bicg, qmr: their iterations).
    cycles : int
        Restart cycles (LGMRES: outer iterations).
    matvecs : int
        Applications of A.
    psolves : int
        Applications of M (0 without a preconditioner).
    residual : float
        ``norm(b - A @ x) / norm(b)`` of the returned x (0 when ‖b‖ is 0).
    residual_norm : float
        ``norm(b - A @ x)``.
    history : ResidualHistory or None
        Every residual seen, None with ``history=False``.
    time : float
        Wall time of the solve in seconds.
    timings : dict of str to float or None
        Seconds of each phase of the native solve, measured in its loop by
        a steady clock read at the entry and exit of every call of a phase:
        ``"setup"`` (the operators made native), ``"products"`` (A),
        ``"preconditioner"`` (M), ``"orthogonalization"`` (the Gram–Schmidt
        sweeps, their reductions included), ``"reductions"`` (the norms and
        tests of whole vectors outside them; collectives with `comm`),
        ``"callbacks"``, ``"other"`` (what none of these holds: rotations,
        vector updates) and ``"total"``, their sum. `time` adds the Python
        around the native solve.
    settings : dict or None
        What the solve was, for :meth:`describe`.
    threads : int
        The team that ran the vector kernels.
    outer_v : list of (ndarray, ndarray or None) or None
        LGMRES: the outer vectors and their images, to pass to the next
        solve of a similar system; None for the other methods.
    setup_time : float
        Seconds spent building M when it is a kelvarin preconditioner (not
        part of `time`); 0 otherwise.

    See Also
    --------
    solve : What returns it.

    Notes
    -----
    Made by :func:`kelvarin.solve`, not by hand. SciPy's solvers return
    ``(x, info)``; the drop-ins :func:`kelvarin.gmres` and
    :func:`kelvarin.lgmres` do too.

    Examples
    --------
    >>> import numpy as np, kelvarin
    >>> A = np.diag(np.linspace(1.0, 3.0, 30))
    >>> r = kelvarin.solve(A, np.ones(30), rtol=1e-10)
    >>> r.converged, r.reason
    (True, 'converged')
    >>> bool(r.residual_norm == np.linalg.norm(np.ones(30) - A @ r.x))
    True
    """

    x: NDArray[np.generic]
    converged: bool
    reason: Reason
    iterations: int            # Arnoldi steps over all cycles
    cycles: int                # restart cycles (LGMRES: outer iterations)
    matvecs: int               # applications of A
    psolves: int               # applications of M (0 without a preconditioner)
    residual: float            # ‖b − A·x‖ / ‖b‖ of the returned x (‖b‖ = 0: 0)
    residual_norm: float       # ‖b − A·x‖
    history: ResidualHistory | None
    time: float                # wall time in seconds
    threads: int               # the team that ran the vector kernels
    outer_v: list[tuple[NDArray[np.generic], NDArray[np.generic] | None]] | None = None
    setup_time: float = 0.0    # seconds spent building M (a kelvarin preconditioner), not in `time`
    timings: dict[str, float] | None = None  # seconds per phase of the native solve
    settings: dict[str, Any] | None = None   # what the solve was: method, kernels, operators

    def describe(self) -> str:
        """What the solve was and where its time went, as text.

        Returns
        -------
        str
            The method with its side, restart (LGMRES: ``inner_m`` and
            ``outer_k``) and orthogonalisation; the kernel variant and team;
            the operator; the preconditioner with its parameters (AMG: the
            rows and nonzeros of every level; ILU: its fill and the
            nonzeros of L + U); and the seconds of every phase of
            :attr:`timings`.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp, kelvarin
        >>> A = sp.diags([-1.0, 2.1, -1.0], [-1, 0, 1], shape=(300, 300), format="csr")
        >>> r = kelvarin.solve(A, np.ones(300), M=kelvarin.preconditioners.ilu(A))
        >>> print(r.describe())  # doctest: +ELLIPSIS
        kelvarin.solve: gmres, converged after ... iterations (1 cycles), residual ...
          method            gmres, side left, restart 20
          orthogonalization mgs
          kernels           ..., team of ...
          operator          CSR matrix (native), n = 300, ... products
          preconditioner    ilu, set up in ... s, fill 0, replaced_pivots 0, nnz 898, ...
          time              ... s natively of ... s
            setup             ...
            products          ...
            preconditioner    ...
            orthogonalization ...
            reductions        ...
            callbacks         ...
            other             ...
        """
        from ._view import describe
        return describe(self)

    def plot(self, ax: Any = None) -> Any:
        """Draw the residual history on a logarithmic scale.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Where to draw; by default the current Axes of pyplot
            (``plt.gca()``).

        Returns
        -------
        matplotlib.axes.Axes
            The Axes drawn on: a line through every residual against the
            iteration, the recomputed (true) residuals marked with circles
            and the in-cycle estimates with small dots.

        Raises
        ------
        ImportError
            If matplotlib is not installed.
        ValueError
            If the solve kept no history (``history=False``).

        Notes
        -----
        matplotlib is imported only when this is called. Residuals of 0 (an
        exact solution) cannot be drawn on a log scale and are left out.

        Examples
        --------
        >>> import matplotlib
        >>> matplotlib.use("Agg")
        >>> import matplotlib.pyplot as plt
        >>> plt.close("all")  # a fresh current Axes
        >>> import numpy as np, kelvarin
        >>> r = kelvarin.solve(np.diag(np.linspace(1.0, 2.0, 40)), np.ones(40), restart=4)
        >>> ax = r.plot()
        >>> ax.get_yscale()
        'log'
        >>> [line.get_label() for line in ax.get_lines()]
        ['residual', 'estimate', 'true residual']
        """
        if self.history is None:
            raise ValueError("this solve kept no history: solve with history=True to plot it")
        try:
            import matplotlib.pyplot as plt
        except ImportError as e:
            raise ImportError("SolveResult.plot needs matplotlib: pip install matplotlib") from e
        if ax is None:
            ax = plt.gca()
        h = self.history
        drawn = h.residual > 0
        iteration, residual, true = h.iteration[drawn], h.residual[drawn], h.true[drawn]
        ax.semilogy(iteration, residual, "-", color="C0", linewidth=1, label="residual")
        ax.semilogy(iteration[~true], residual[~true], ".", color="C0", markersize=3, label="estimate")
        ax.semilogy(iteration[true], residual[true], "o", color="C1", markersize=5, label="true residual")
        ax.set_xlabel("iteration")
        ax.set_ylabel("relative residual")
        ax.legend()
        return ax

    def __repr__(self) -> str:
        return (f"SolveResult(converged={self.converged}, reason={self.reason!r}, "
                f"iterations={self.iterations}, cycles={self.cycles}, matvecs={self.matvecs}, "
                f"psolves={self.psolves}, residual={self.residual:.3e}, time={self.time:.3g}s)")


def solve_result(**fields: Any) -> SolveResult:
    """A SolveResult of every field, made without the frozen class's
    per-field ``object.__setattr__`` (a solve makes one each time)."""
    result: SolveResult = object.__new__(SolveResult)
    result.__dict__.update(fields)
    return result
