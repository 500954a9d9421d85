"""What :func:`kelvarin.root_krylov` returns, and the exception
:func:`kelvarin.newton_krylov` raises when it does not converge."""

from __future__ import annotations

import dataclasses
import threading
from typing import TYPE_CHECKING, Any, Literal

from numpy.typing import NDArray

from ..jacobian._products import JvpKind

#: Why a Newton–Krylov solve ended.
NewtonReason = Literal[
    "converged",    # the f_tol/f_rtol and x_tol/x_rtol tests hold at the returned x
    "iter",         # `iter` steps were taken, as asked, without meeting the tolerances
    "maxiter",      # the step budget is spent
    "line_search",  # no step along dx decreased ‖F‖ enough, though dx was a Newton direction
    "singular",     # the inner solve could not reduce ‖F + J·dx‖: J singular (or the solver stalled)
    "non_finite",   # F(x + dx) was inf or NaN and there was no line search to step back
    "precision",    # converged, but not once x was rounded to xin's lower precision
]

@dataclasses.dataclass(frozen=True)
class NewtonResult:
    """The result of :func:`kelvarin.root_krylov`.

    ``residual_norms[0]`` is ‖F(x0)‖₂ and ``residual_norms[k]`` is ‖F‖₂ after
    step k. ``step_lengths`` has one entry per step; ``inner_iterations``,
    ``forcing`` and ``linear_residuals`` have one per inner solve, which is
    one more than the steps when the solve ended on a direction it could not
    take (reasons ``"line_search"``, ``"singular"``, ``"non_finite"``). An evaluation of F at a complex-step point x + i·h·v counts
    once, in ``nfev_complex``; every other evaluation (iterates, line-search
    trials, finite differences, and all evaluations of a problem with complex
    unknowns) counts in ``nfev_real``; so do the evaluations that found F not
    complex-safe (``jvp_fallback`` then says how: the complex one counts in
    ``nfev_complex``). The evaluations that built Jacobians (``jac_sparsity``)
    count there too: complex ones, or real ones for forward differences.

    Parameters
    ----------
    x : ndarray
        As the attribute.
    converged : bool
        As the attribute.
    reason, message : str
        As the attributes.
    nit : int
        As the attribute.
    inner_iterations : tuple of int
        As the attribute.
    nfev_real, nfev_complex, njev : int
        As the attributes.
    step_lengths, residual_norms, forcing, linear_residuals : tuple of float
        As the attributes.
    fun : ndarray
        As the attribute.
    fun_norm : float
        As the attribute.
    jvp : str
        As the attribute.
    time : float
        As the attribute.
    jvp_fallback : str or None
        As the attribute.
    colors : int or None
        As the attribute.
    jacobian_builds : int
        As the attribute.
    jacobian_steps, jacobian_nfev : tuple of int
        As the attributes.
    jacobian_time : float
        As the attribute.
    preconditioner : str or None
        As the attribute.
    preconditioner_setup_times : tuple of float
        As the attribute.
    preconditioner_steps : tuple of int
        As the attribute.
    preconditioner_reason : str or None
        As the attribute.
    search_fallbacks : tuple of int
        As the attribute.
    timings : dict of str to float or None
        As the attribute.
    settings : dict or None
        As the attribute.

    Attributes
    ----------
    x : ndarray
        The solution (the last iterate), shaped like xin.
    converged : bool
    reason : str
        Why the solve ended (see :func:`kelvarin.root_krylov`).
    message : str
    nit : int
        Newton steps taken.
    inner_iterations : tuple of int
        The inner Krylov iterations of each inner solve.
    nfev_real, nfev_complex : int
        Evaluations of F at real and at complex-step points, Jacobian
        builds included.
    njev : int
        Calls of a user-supplied ``jvp(x, v)``.
    step_lengths, residual_norms, forcing, linear_residuals : tuple of float
        The line-search factor of each step, ‖F‖₂ at x0 and after every
        step, the relative tolerance each inner solve was given and the
        ‖F + J·dx‖/‖F‖ it reached (NaN: not reported).
    fun : ndarray
        F(x), flat.
    fun_norm : float
        tol_norm(F(x)), the norm the tolerances are tested in.
    jvp : str
        The products of the last inner solve: ``"complex-step"``,
        ``"forward"``, ``"callable"``, or ``"assembled"`` (the assembled J
        itself, ``jacobian="assembled"``).
    time : float
        Wall time in seconds.
    jvp_fallback : str or None
        Why ``jvp="auto"`` gave up the complex step (None: it did not).
    colors : int or None
        The groups of columns of ``jac_sparsity``: the evaluations of F per
        Jacobian build. None without jac_sparsity.
    jacobian_builds : int
        Jacobians assembled (0 without jac_sparsity, or with
        ``preconditioner=None`` and a matrix-free operator, which need none).
    jacobian_steps : tuple of int
        The Newton step (0 the first) before which each Jacobian was built.
    jacobian_nfev : tuple of int
        The evaluations of F of each build (``colors`` each; they are counted
        in ``nfev_complex`` too, or in ``nfev_real`` for forward differences).
        With ``jacobian="assembled"`` in one process, the line search's trial
        at the full step is evaluated along the first group's seed: its real
        part is F there, and when the step is taken, its imaginary part is
        the first of the next build's evaluations.
    jacobian_time : float
        Seconds spent building Jacobians, F's evaluations included.
    preconditioner : str or None
        The preconditioner the assembled Jacobians made: ``"ilu"``,
        ``"amg"``, ``"lu"``, ``"jacobi"`` or ``"callable"`` (what
        ``preconditioner="auto"`` chose is named); None for none.
    preconditioner_reason : str or None
        Why ``preconditioner="auto"`` chose it: the number of unknowns, how
        far J is from symmetric, and whether an optional dependency it would
        have used is missing (with the command that installs it); None
        unless "auto" chose.
    preconditioner_setup_times : tuple of float
        Seconds of each preconditioner's set-up.
    preconditioner_steps : tuple of int
        The Newton step before which each preconditioner was set up (with
        ``jacobian="assembled"`` J is built every step, the preconditioner
        as ``jac_refresh`` says).
    search_fallbacks : tuple of int
        The steps (from 0) whose line search found no step and took the
        full one, as SciPy's loop does (``on_search_failure="full-step"``).
    timings : dict of str to float or None
        Seconds of each phase: ``"start"`` (F(x0), the inner solver's
        set-up), ``"coloring"``, ``"jacobian"`` (the builds, their F
        included), ``"preconditioner_setup"``, ``"inner_solves"`` (their
        products included), ``"line_search"`` (its F included; the full
        step's F without one), ``"callbacks"`` (with ``inner_M.update``),
        ``"other"`` (what none of these holds) and ``"total"``, their sum;
        then, across those phases, ``"F_real"`` and ``"F_complex"``: the
        seconds in F itself outside the builds.
    settings : dict or None
        What the solve was, for :meth:`describe`.

    Examples
    --------
    >>> import numpy as np
    >>> import kelvarin
    >>> r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
    >>> r.converged, r.nit == len(r.residual_norms) - 1
    (True, True)
    >>> r.nfev == r.nfev_real + r.nfev_complex
    True
    """

    x: NDArray[Any]              # shaped like xin, in its (inexact) dtype
    converged: bool
    reason: NewtonReason
    message: str
    nit: int                     # Newton steps taken
    inner_iterations: tuple[int, ...]   # inner Krylov iterations of each step
    nfev_real: int
    nfev_complex: int
    njev: int                    # calls of a user-supplied jvp(x, v)
    step_lengths: tuple[float, ...]     # the line-search factor s of each step, x ← x + s·dx
    residual_norms: tuple[float, ...]   # ‖F‖₂ at x0 and after every step
    forcing: tuple[float, ...]   # the relative tolerance each inner solve was given
    linear_residuals: tuple[float, ...]  # ‖F + J·dx‖/‖F‖ each inner solve reached (NaN: not reported)
    fun: NDArray[Any]            # F(x), flat
    fun_norm: float              # tol_norm(F(x)), the norm the tolerances are tested in
    jvp: JvpKind                 # the products of the last inner solve ("forward" after a fallback)
    time: float                  # wall time in seconds
    jvp_fallback: str | None = None  # why jvp="auto" gave up the complex step (None: it did not)
    colors: int | None = None    # evaluations of F per Jacobian build (None: no jac_sparsity)
    jacobian_builds: int = 0
    jacobian_steps: tuple[int, ...] = ()  # the step before which each J was built
    jacobian_nfev: tuple[int, ...] = ()   # evaluations of F of each build
    jacobian_time: float = 0.0
    preconditioner: str | None = None     # "ilu", "amg", "lu", "jacobi", "callable" or None
    preconditioner_setup_times: tuple[float, ...] = ()
    preconditioner_steps: tuple[int, ...] = ()
    preconditioner_reason: str | None = None  # why preconditioner="auto" chose it
    search_fallbacks: tuple[int, ...] = ()  # the steps whose line search gave up: the full step was taken
    timings: dict[str, float] | None = None  # seconds per phase of the solve
    settings: dict[str, Any] | None = None   # what the solve was, for describe()

    def describe(self) -> str:
        """What the solve was and where its time went, as text.

        Returns
        -------
        str
            The inner method, the Jacobian products, the forcing terms and
            the line search; the evaluations of F (real and complex-step),
            the Jacobian builds with their colours and the preconditioner;
            the inner solves and the steps whose search gave up; and the
            seconds of every phase of :attr:`timings`.

        Examples
        --------
        >>> import numpy as np, kelvarin
        >>> r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
        >>> print(r.describe())  # doctest: +ELLIPSIS
        kelvarin.root_krylov: converged after ... Newton steps, |F| = ...
          inner solver       lgmres, ... inner solves, ... iterations
          products           complex-step
          forcing            ew2
          line search        armijo, on failure stop, ... fallbacks
          F evaluations      ... real, ... complex-step
          Jacobian           none assembled
          time               ... s
            start            ...
        ...
        """
        from ._view import describe
        return describe(self)

    @property
    def success(self) -> bool:
        """``converged``, under the name SciPy's ``OptimizeResult`` uses.

        Examples
        --------
        >>> import numpy as np
        >>> import kelvarin
        >>> kelvarin.root_krylov(lambda x: x - 1.0, np.zeros(2)).success
        True
        """
        return self.converged

    @property
    def nfev(self) -> int:
        """All evaluations of F, a complex one counted as one.

        Examples
        --------
        >>> import numpy as np
        >>> import kelvarin
        >>> r = kelvarin.root_krylov(lambda x: x**2 - 4.0, np.ones(2))
        >>> r.nfev == r.nfev_real + r.nfev_complex
        True
        """
        return self.nfev_real + self.nfev_complex

    def plot(self, ax: Any = None) -> Any:
        """‖F‖₂ at x0 and after every Newton step, on a log scale.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Where to draw (default: a new figure's).

        Returns
        -------
        matplotlib.axes.Axes
            The Axes drawn on, with one line labelled by the products (and
            the preconditioner) used.

        Examples
        --------
        >>> import matplotlib
        >>> matplotlib.use("Agg")
        >>> import numpy as np
        >>> import kelvarin
        >>> r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
        >>> ax = r.plot()
        >>> ax.get_yscale(), len(ax.get_lines()[0].get_ydata()) == r.nit + 1
        ('log', True)
        """
        if ax is None:
            try:
                import matplotlib.pyplot as plt
            except ImportError:
                raise ImportError("NewtonResult.plot needs matplotlib: pip install matplotlib") from None
            _, ax = plt.subplots()
        ax.semilogy(range(len(self.residual_norms)), self.residual_norms, "o-",
                    label=f"{self.jvp}" + (f", {self.preconditioner}" if self.preconditioner else ""))
        ax.set_xlabel("Newton step")
        ax.set_ylabel("‖F‖₂")
        ax.grid(True, which="both", alpha=0.3)
        return ax

    def __repr__(self) -> str:
        return (f"NewtonResult(converged={self.converged}, reason={self.reason!r}, nit={self.nit}, "
                f"inner={sum(self.inner_iterations)}, nfev_real={self.nfev_real}, "
                f"nfev_complex={self.nfev_complex}, fun_norm={self.fun_norm:.3e}, "
                f"jvp={self.jvp!r}, "
                + (f"colors={self.colors}, jacobian_builds={self.jacobian_builds}, "
                   f"preconditioner={self.preconditioner!r}, " if self.colors is not None else "")
                + f"time={self.time:.3g}s)")


if TYPE_CHECKING:
    class NoConvergence(Exception):
        result: NewtonResult | None

        def __init__(self, x: Any, result: NewtonResult | None = None) -> None: ...


def _no_convergence() -> type[Exception]:
    """NoConvergence, made on first use: a subclass of SciPy's, so that
    existing ``except scipy.optimize.NoConvergence`` clauses keep working,
    without importing scipy.optimize (a quarter of a second) with kelvarin."""
    try:
        from scipy.optimize import NoConvergence as base
    except ImportError:  # SciPy is optional at run time
        base = Exception

    class NoConvergence(base):  # type: ignore[misc]  # a base chosen at run time
        """Raised by :func:`kelvarin.newton_krylov` when no solution was found.

        As SciPy's, ``args[0]`` is the last iterate (shaped like xin); ``result``
        is the full :class:`NewtonResult`. When SciPy is importable this is a
        subclass of ``scipy.optimize.NoConvergence``.

        Parameters
        ----------
        x : ndarray
            The last iterate, ``args[0]``.
        result : NewtonResult, optional
            The whole result of the solve.

        Examples
        --------
        >>> import numpy as np
        >>> import kelvarin
        >>> try:
        ...     kelvarin.newton_krylov(lambda x: x**2 + 1.0, np.ones(2), maxiter=30)  # no real root
        ... except kelvarin.NoConvergence as e:
        ...     print(e.result.reason, e.args[0].shape)
        maxiter (2,)
        """

        def __init__(self, x: Any, result: NewtonResult | None = None) -> None:
            super().__init__(x)
            self.result = result

        def __str__(self) -> str:
            if self.result is None:
                return str(super().__str__())
            r = self.result
            return f"{r.message} (reason {r.reason!r}, {r.nit} steps, |F| = {r.fun_norm:.3e})"

    NoConvergence.__qualname__ = "NoConvergence"
    return NoConvergence


_making = threading.Lock()  # one class, even when threads ask for it at once


def __getattr__(name: str) -> Any:
    if name == "NoConvergence":
        with _making:
            if "NoConvergence" not in globals():
                globals()["NoConvergence"] = _no_convergence()
        return globals()["NoConvergence"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
