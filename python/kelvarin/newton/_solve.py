"""Inexact Newton–Krylov for F(x) = 0: :func:`newton_krylov`, a drop-in for
``scipy.optimize.newton_krylov``, and :func:`root_krylov`, the same solver
returning a :class:`NewtonResult` instead of raising.

The Newton loop is Python; every inner linear solve is a native
:func:`kelvarin.solve` (or a SciPy solver, for the methods only SciPy has)
of a matrix-free Jacobian: J(x)·v from the complex step Im F(x + i·h·v)/h by
default, exact to rounding.
"""

from __future__ import annotations

import time
from typing import Any, Callable, Literal

from numpy.typing import ArrayLike, NDArray

from ..distributed._ranks import DistributedNorms, Norms
from ..jacobian._products import Jvp
from ._assembly import _UNSET, JacobianOperator, PreconditionerChoice, Refresh
from ._forcing import Forcing
from ._loop import NewtonLoop
from ._options import agreed_options
from . import _result
from ._result import NewtonResult

#: What follows a line search that finds no step: SciPy's full step, or the end of the solve.
SearchFailure = Literal["full-step", "stop"]


def root_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                maxiter: int | None = None, f_tol: float | None = None,
                f_rtol: float | None = None, x_tol: float | None = None,
                x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                line_search: Literal["armijo", "wolfe"] | bool | None = "armijo",
                callback: Callable[[Any, Any], Any] | None = None, *,
                jvp: Jvp = "auto", forcing: Forcing = "ew2", comm: Any = None,
                jac_sparsity: Any = None, preconditioner: PreconditionerChoice | Any = _UNSET,
                jac_refresh: Refresh = "auto", jacobian: JacobianOperator = "matrix-free",
                on_search_failure: SearchFailure = "stop", **kw: Any) -> NewtonResult:
    """Find a root of F by inexact Newton–Krylov, and say how it went.

    The arguments are those of :func:`newton_krylov`. Instead of raising
    :class:`NoConvergence`, the solver returns a :class:`NewtonResult` in any
    case: look at ``converged`` and ``reason`` (``"converged"``, ``"iter"``,
    ``"maxiter"``, ``"line_search"``, ``"singular"``, ``"non_finite"`` or
    ``"precision"``), with the counts of the solve: Newton steps, inner
    iterations, F evaluations split into real and complex-step ones, step
    lengths, ‖F‖₂ after every step, forcing terms, which Jacobian products
    were used (and why the complex step was given up, if it was), and wall
    time. Bad arguments, and exceptions raised by F, the preconditioner or
    the callback, are raised as usual.

    Parameters
    ----------
    F, xin, iter, rdiff, method, inner_maxiter, inner_M, outer_k, verbose, maxiter, f_tol, f_rtol, x_tol, x_rtol, tol_norm, line_search, callback, jvp, forcing, comm, jac_sparsity, preconditioner, jac_refresh, jacobian : as for newton_krylov
        Their types, defaults and meaning are those of :func:`newton_krylov`.
    on_search_failure : {"stop", "full-step"}, keyword-only
        ``"stop"`` (the default here): ``line_search="armijo"`` is kelvarin's
        search, which backtracks down to s = 1e-4 and, where no step
        passes, ends the solve with ``reason="line_search"`` (or
        ``"singular"`` when dx was no descent direction), the iterate
        unchanged. ``"full-step"``: SciPy's searches and SciPy's loop, as
        :func:`newton_krylov` has them by default (see there).
    **kw
        As for :func:`newton_krylov`.

    Returns
    -------
    NewtonResult
        ``x`` shaped like `xin`, in the dtype :func:`newton_krylov` returns;
        ``fun`` and ``fun_norm`` are F there, recomputed when x was rounded
        to a lower precision.

    Raises
    ------
    TypeError, ValueError
        Bad arguments, as :func:`newton_krylov`.
    kelvarin.DistributedError
        With `comm`: on every rank but the failing one, when F, the callback,
        `tol_norm` or the preconditioner raised on one rank.

    Examples
    --------
    >>> import numpy as np
    >>> import kelvarin
    >>> r = kelvarin.root_krylov(lambda x: x**3 - 8.0, np.ones(3))
    >>> r.converged, r.reason, r.jvp
    (True, 'converged', 'complex-step')
    >>> bool(np.allclose(r.x, 2.0))
    True

    With the sparsity of J, its coloured complex-step Jacobian preconditions
    the inner solves (here a sparse LU, the choice of "auto" at this size):

    >>> def F(u):                        # -u'' + u³ - 1 on 200 points
    ...     r = 2 * u + u**3 - 1.0
    ...     r[1:] -= u[:-1]
    ...     r[:-1] -= u[1:]
    ...     return r
    >>> r = kelvarin.root_krylov(F, np.zeros(200),
    ...                          jac_sparsity=kelvarin.stencil_sparsity((200,), "3-point"))
    >>> r.converged, r.colors, r.preconditioner
    (True, 3, 'lu')
    >>> set(r.jacobian_nfev)              # 3 evaluations of F per build
    {3}
    >>> bool(np.abs(F(r.x)).max() <= 6.1e-6)
    True
    """
    start = time.perf_counter()
    norms = Norms() if comm is None else DistributedNorms(comm)
    opts = agreed_options(norms, F, xin, iter, rdiff, method, inner_maxiter, outer_k, maxiter, f_tol,
                          f_rtol, x_tol, x_rtol, tol_norm, line_search, callback, inner_M, jvp, forcing,
                          jac_sparsity, preconditioner, jac_refresh, jacobian, on_search_failure)
    loop = NewtonLoop(F, opts, norms, start, verbose, tol_norm, callback, inner_M)
    point = loop.start(method, inner_maxiter, jvp, jac_sparsity, preconditioner, jac_refresh, jacobian, kw)
    return loop.run(point)


def newton_krylov(F: Callable[[Any], ArrayLike], xin: ArrayLike, iter: int | None = None,
                  rdiff: float | None = None, method: Any = "lgmres", inner_maxiter: int = 20,
                  inner_M: Any = None, outer_k: int = 10, verbose: bool = False,
                  maxiter: int | None = None, f_tol: float | None = None,
                  f_rtol: float | None = None, x_tol: float | None = None,
                  x_rtol: float | None = None, tol_norm: Callable[[Any], Any] | None = None,
                  line_search: Literal["armijo", "wolfe"] | bool | None = "armijo",
                  callback: Callable[[Any, Any], Any] | None = None, *,
                  jvp: Jvp = "auto", forcing: Forcing = "ew2", comm: Any = None,
                  jac_sparsity: Any = None, preconditioner: PreconditionerChoice | Any = _UNSET,
                  jac_refresh: Refresh = "auto", jacobian: JacobianOperator = "matrix-free",
                  on_search_failure: SearchFailure = "full-step", **kw: Any) -> NDArray[Any]:
    """Find a root of F(x) = 0 by inexact Newton–Krylov: a drop-in for
    ``scipy.optimize.newton_krylov``, with exact Jacobian-vector products.

    Each Newton step solves J(x)·dx = −F(x) with a Krylov method, only to the
    accuracy the forcing term asks for, then searches along dx for a step
    that decreases ‖F‖. J is never formed: J(x)·v comes from the complex
    step Im F(x + i·h·v)/h (h = 1e-20 on a unit v), exact to rounding
    whatever the scaling of F, when F accepts complex arrays and carries
    their imaginary parts through (NumPy arithmetic and ufuncs do; ``abs``,
    ``.real``, ``float()``, ``math.*`` and float64 buffers do not). An F that
    does not is found out at the first product, and the solve goes on with
    SciPy's forward differences after one :class:`ComplexStepWarning`.

    Parameters
    ----------
    F : callable ``F(x) -> array_like``
        The residual, called with arrays shaped like `xin` (float64, and
        complex128 at complex-step points); its result is read flat and must
        have ``xin.size`` elements.
    xin : array_like
        The initial guess, of any shape; the solution comes back in the same
        shape, array type and floating dtype, as SciPy's (integers and
        float16 become float64). The solve runs in double precision; a
        float32 or complex64 solution is tested again once rounded, and
        reported unconverged (reason ``"precision"``) if the rounding loses
        the tolerance.
        A complex `xin` makes the unknowns complex: F: Cⁿ → Cⁿ analytic in x,
        whose Jacobian-vector products are then finite differences (the
        complex step needs the imaginary direction for itself), unless `jvp`
        is a callable.
    iter : int, optional
        Make exactly this many Newton steps (fewer only if F becomes exactly
        0) and return without raising, whatever the tolerances say.
    rdiff : float, optional
        The relative step of the finite differences (``jvp="forward"`` and
        complex unknowns): σ = rdiff·max(1, ‖x‖∞)/max(1, ‖F(x)‖∞)/‖v‖₂, as
        SciPy. Default √eps. Unused by the complex step.
    method : str or callable, optional
        The inner Krylov method: ``"lgmres"`` (default), ``"gmres"``,
        ``"fgmres"`` or ``"gcrotmk"``, run natively by :func:`kelvarin.solve`
        (gcrotmk keeps its recycled vectors from step to step, their images
        recomputed for each Jacobian; with an ``inner_callback`` it is
        SciPy's); ``"cg"``, ``"minres"``, ``"bicgstab"``, ``"cgs"`` or
        ``"tfqmr"``, natively by kelvarin's drop-ins for SciPy's (its
        `inner_*` keywords); or a
        callable ``method(A, b, rtol=..., maxiter=..., M=..., **inner_kw) ->
        (x, info)`` with the interface of ``scipy.sparse.linalg``'s solvers.
    inner_maxiter : int, optional
        The inner iterations of a step: GMRES runs one cycle of this many
        steps. LGMRES ignores it, as in SciPy: it runs one cycle of
        ``inner_m`` (default 30) Krylov steps plus the outer vectors.
    inner_M : optional
        The preconditioner of the inner solves, approximating J⁻¹: anything
        :func:`kelvarin.solve` takes as M. If it has ``setup(x, f, func)``
        and ``update(x, f)`` methods, they are called at the start and after
        every step, as SciPy does (so SciPy's
        ``InverseJacobian(BroydenFirst())`` works). Applied on the left (as
        SciPy), its in-cycle estimates are of ‖M·(F + J·dx)‖, so the inner
        solve verifies ‖F + J·dx‖ itself and may use a second cycle within
        the same step budget: one J·v more per step than without M.
    outer_k : int, optional
        The LGMRES outer vectors carried from one Newton step to the next
        (default 10): the corrections of earlier steps, whose images are
        formed anew for each Jacobian. Pass ``inner_outer_v=list`` to keep
        them yourself (the list is updated in place).
    verbose : bool, optional
        Report every step through ``logging.getLogger("kelvarin")`` at INFO:
        the step, ‖F‖₂ (and ‖F‖ in `tol_norm`), the inner iterations, the
        rate ‖F_k‖/‖F_{k−1}‖, the step length and the time so far. When the
        program configured no logging, the lines go to stderr; the logger's
        level is lowered to INFO if it was higher. With `comm`, rank 0
        reports.
    maxiter : int, optional
        At most this many Newton steps (default ``100*(xin.size + 1)``);
        `NoConvergence` when they do not suffice. The iterate after the last
        step is tested too.
    f_tol, f_rtol : float, optional
        Converged when ‖F‖ ≤ f_tol (default eps^(1/3) ≈ 6e-6) and
        ‖F‖ ≤ f_rtol·‖F(xin)‖ (default: not used), in `tol_norm`.
    x_tol, x_rtol : float, optional
        Also require ‖dx‖ ≤ x_tol and ‖dx‖ ≤ x_rtol·‖x‖ for the last Newton
        direction dx (default: not used). Tolerances must be non-negative;
        0 is met only by an exact 0.
    tol_norm : callable, optional
        The norm of the tolerance tests; default the max-norm ‖·‖∞.
    line_search : {"armijo", "wolfe", None}, optional
        ``"armijo"`` (default, also ``True``): SciPy's backtracking on
        φ(s) = ‖F(x + s·dx)‖₂² from the full step until
        φ(s) ≤ (1 − 1e-4·s)·φ(0), through the minimisers of a quadratic and
        then of cubics, giving up below s = 0.01; a trial where F is inf or
        NaN halves s. ``"wolfe"``: SciPy's strong-Wolfe search on φ
        (``scalar_search_wolfe1``, its slopes by forward differences of φ;
        needs SciPy). ``None`` (or ``False``): full steps.
        Where a search finds no step, the full step is taken and the solve
        goes on, as in SciPy (``NewtonResult.search_fallbacks`` lists those
        steps), unless ``on_search_failure="stop"``.
    callback : callable, optional
        ``callback(x, f)`` after every step, with copies of the flat iterate
        and of F there.
    jvp : {"auto", "complex-step", "forward"} or callable, keyword-only
        How J(x)·v is formed. ``"auto"`` (default): the complex step, unless
        F loses the imaginary part at the first product (raises on a complex
        argument, makes NumPy warn that it casts it away, returns a real
        array, returns no imaginary part where a central difference sees
        a derivative, or returns inf or NaN there while F(x) is finite);
        then one :class:`ComplexStepWarning` names the cause,
        and that step's inner solve and all later ones use forward
        differences (``NewtonResult.jvp == "forward"``, ``jvp_fallback`` the
        cause; the evaluations spent finding out are counted). With `comm`,
        the test is one complex evaluation before the first inner solve, so
        that all ranks choose together. ``"complex-step"``: the same causes
        raise a TypeError (a ValueError for inf or NaN). ``"forward"``: SciPy's forward difference. A
        callable: your ``jvp(x, v) -> J(x)·v`` (x and v shaped like `xin`).
    forcing : {"ew2", "ew1"} or float, keyword-only
        The inner tolerance η of each step, ‖F + J·dx‖ ≤ η·‖F‖:
        Eisenstat–Walker choice 2 (default), choice 1, or a constant in
        (0, 1). An ``inner_rtol=`` fixes it instead, as in SciPy.
    comm : mpi4py.MPI.Comm, keyword-only
        Split the unknowns between the ranks of comm: `xin`, the x given to
        F and the F it returns are this rank's slices (F does its own halo
        exchange), and every norm of the line search, the forcing terms and
        the tolerances is over all ranks. The complex step itself needs no
        collective. The native inner methods only; a `tol_norm` must return
        the same value on every rank.
    jac_sparsity : SciPy sparse matrix, bool array or SparseJacobian, keyword-only
        Where J(x) may have non-zero entries (SciPy's name, as in
        ``least_squares``), e.g. ``kelvarin.stencil_sparsity(shape)``: then
        J is assembled by the coloured complex step (one complex evaluation
        of F per colour, :class:`kelvarin.SparseJacobian`; forward
        differences when the products are differences) and made the inner
        solves' preconditioner, applied on the right, so that the inner
        solves need far fewer iterations. A :class:`SparseJacobian` is used
        as it is (its colouring reused). With `comm`: this rank's rows of
        the pattern with global columns, or the whole pattern (this rank's
        rows are taken), or a SparseJacobian made with the same comm; every
        rank colours its own rows and one complex evaluation per colour
        serves all ranks. Not with `inner_M`.
    preconditioner : {"auto", "ilu", "amg", "lu", "jacobi"}, callable or None, keyword-only
        What the assembled J becomes (needs `jac_sparsity`). ``"auto"``
        (the default): ``"lu"`` up to 5 000 unknowns (per rank), then
        ``"amg"`` when pyamg imports and J is nearly symmetric
        (‖J − Jᵀ‖_F ≤ 0.1·‖J‖_F), else ``"ilu"`` — measured on Bratu and a
        convection–diffusion–reaction problem (bench/newton.py): from
        16 000 unknowns AMG took half the time of LU or less, and a third
        of ILU(0)'s. ``"ilu"``: :func:`kelvarin.preconditioners.ilu`
        (ILU(0)); ``"amg"``: :func:`kelvarin.preconditioners.amg` with
        ``method="rs"`` (classical Ruge–Stüben, which set up faster and
        needed fewer iterations than smoothed aggregation here; smoothed
        aggregation for a complex J; needs pyamg);
        ``"lu"``: ``scipy.sparse.linalg.splu`` (small and medium n);
        ``"jacobi"``: :func:`kelvarin.preconditioners.jacobi`; a callable
        ``(J) -> M`` given the CSR J, returning anything `inner_M` takes;
        None: no preconditioner (nothing is assembled unless
        ``jacobian="assembled"``). With `comm` every choice is block Jacobi
        over the ranks: each rank's diagonal block (its rows and its own
        columns) is factored, or given to the callable.
        ``NewtonResult.preconditioner`` names the one used.
    jac_refresh : "auto" or int, keyword-only
        When J and its preconditioner are built again (needs
        `jac_sparsity`). ``"auto"`` (default): before the first step, and
        again when a step needed more than 2× (+4) the inner iterations of
        the first step after the last build, or missed its forcing term
        when that step did not. On Bratu and the convection–diffusion
        problem of bench/newton.py one build serves the whole solve. An int
        k: before steps 0, k, 2k, ... (1: every step).
    jacobian : {"matrix-free", "assembled", "auto"}, keyword-only
        The inner solves' operator (needs `jac_sparsity` for
        ``"assembled"``). ``"auto"``: matrix-free until an inner solve needs
        more products than a build costs evaluations of F (``colors``),
        then assembled from the next step on, as with a weak preconditioner
        (Jacobi, ILU(0) on a large grid); matrix-free without
        `jac_sparsity`. ``"matrix-free"`` (default): the exact complex-step
        products, one complex evaluation of F each. ``"assembled"``: the
        assembled J itself, as a native operator
        (:func:`kelvarin.aslinearoperator`): the inner solve runs natively
        and its products cost no F; J is then built at every step (a stale
        one would make the directions inexact), the preconditioner as
        `jac_refresh` says, and the inner solve may run up to 10 cycles
        (``inner_max_cycles``) to meet its forcing term. In one process, the
        line search's trial at the full step is the complex evaluation
        F(x + i·h·s₀) along the first group's seed s₀: its real part is F
        there, its imaginary part the first group's columns of the next J,
        so that a step taken costs ``colors`` evaluations in all. When the
        solve fails, J·v is compared with one complex-step product at a
        random v, and the message says whether `jac_sparsity` misses
        entries of J.
    on_search_failure : {"full-step", "stop"}, keyword-only
        ``"full-step"`` (the default here, SciPy's behaviour): above.
        ``"stop"`` (:func:`root_krylov`'s default): ``"armijo"`` is
        kelvarin's longer search, down to s = 1e-4 (for a direction longer
        than max(1, ‖x‖₂), down to a step s·‖dx‖ of 1e-4·max(1, ‖x‖₂)),
        with the steps of its interpolants kept in [0.1·s, 0.5·s]; where
        it, or ``"wolfe"``, finds no step the solve ends
        (``reason="line_search"``).
    **kw
        ``inner_<name>=value`` is passed to the inner solver as ``name``
        (for the native methods, any keyword of :func:`kelvarin.solve`,
        e.g. ``inner_inner_m``, ``inner_side``, ``inner_threads``), unchanged,
        so that the solver checks it; an unknown name warns (UserWarning, in
        SciPy's words) and is ignored; a keyword without the prefix is a
        ValueError. ``inner_callback`` receives what SciPy's inner solver
        passes: for ``"lgmres"`` the iterate at the start of every outer
        iteration (the zero initial guess: SciPy runs one); for ``"gmres"``,
        by ``inner_callback_type``, the residual estimate ‖M·r‖/‖b‖ after
        every inner iteration (``"pr_norm"``, and ``"legacy"``, the
        default, announced by SciPy's DeprecationWarning, with which SciPy,
        and so kelvarin, runs one inner iteration per step) or the iterate
        after the cycle (``"x"``); for ``"fgmres"`` a
        :class:`kelvarin.Progress` after every step and true residual.

    Returns
    -------
    ndarray
        The solution, shaped like `xin`.

    Raises
    ------
    NoConvergence
        When no solution was found; ``args[0]`` is the last iterate and
        ``result`` the :class:`NewtonResult` (see :func:`root_krylov`). A
        subclass of ``scipy.optimize.NoConvergence`` when SciPy is installed.
    TypeError, ValueError
        Bad arguments; F returning the wrong number of values, or non-finite
        values at `xin`; F losing the imaginary part of a complex step.

    Notes
    -----
    Where SciPy differs: the iterate after the last allowed step is tested
    (SciPy raises without looking at it); a zero Newton direction ends the
    solve (SciPy raises ValueError); a full step taken after a failed
    search that makes F inf or NaN ends it too, as does, with
    ``line_search=None``, any non-finite F; the Jacobian
    products are exact (the complex step) when F allows; the solve runs in
    double precision for float32 `xin` (SciPy's runs in float32); negative
    `maxiter`, `iter` or tolerances and a non-positive `rdiff` are errors
    (SciPy raises NoConvergence, or accepts them).

    Examples
    --------
    >>> import numpy as np
    >>> import kelvarin
    >>> def F(x):
    ...     return [x[0] + 0.5 * x[1] - 1.0, 0.5 * (x[1] - x[0]) ** 2]
    >>> x = kelvarin.newton_krylov(F, [0.0, 0.0])
    >>> bool(np.abs(F(x)).max() <= 6.1e-6)
    True
    """
    result = root_krylov(F, xin, iter, rdiff, method, inner_maxiter, inner_M, outer_k, verbose,
                         maxiter, f_tol, f_rtol, x_tol, x_rtol, tol_norm, line_search, callback,
                         jvp=jvp, forcing=forcing, comm=comm, jac_sparsity=jac_sparsity,
                         preconditioner=preconditioner, jac_refresh=jac_refresh, jacobian=jacobian,
                         on_search_failure=on_search_failure, **kw)
    if result.reason in ("converged", "iter"):
        return result.x
    raise _result.NoConvergence(result.x, result)
