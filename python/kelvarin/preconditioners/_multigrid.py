"""Algebraic multigrid: smoothed-aggregation hierarchies set up natively (or
by pyamg, for Ruge–Stüben and the options only pyamg has), cycles run
natively."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from .._core import Multigrid
from .._extras import missing
from .._system import integer, threads_of
from ._aggregation import multilevel_solver, native_levels, native_settings
from ._amg_levels import hierarchy_levels
from ._base import Preconditioner, _matrix_dtype, _reported_dtype, _setting, _square, _timed
from ._distributed_setup import distributed_sa


def amg(A: Any, method: str = "sa", cycle: str = "V", presmoother: Any = None, postsmoother: Any = None, *,
        threads: int | None = None, comm: Any = None, offsets: Any = None, seed: int | None = 0,
        **pyamg_options: Any) -> Preconditioner:
    """Algebraic multigrid: M⁻¹b is one multigrid cycle for A·x = b from
    x = 0, the hierarchy and the cycle run natively.

    Smoothed aggregation (the default) is set up natively: the symmetric
    strength of connection, aggregates around the roots of a distance-2
    maximal independent set (distance 1 on the coarser levels) chosen by
    priorities hashed from the rows' indices, the tentative prolongator of
    the near-null space ``B`` by a QR of each aggregate, one Jacobi step of
    weight ω/λ̂ on it (λ̂ ≈ ρ(D⁻¹A) by Lanczos) and the Galerkin product
    Pᴴ·A·P. Its result does not depend on the thread count. pyamg's
    ``smoothed_aggregation_solver`` still sets up a hierarchy when an option
    asks for what only it does (any option but ``B``, ``strength``
    "symmetric", ``smooth`` "jacobi", ``aggregate`` "standard" or
    "predefined", ``max_coarse``, ``max_levels``), and Ruge–Stüben
    (``method="rs"``) is always pyamg's. pyamg then describes the smoothers
    on the levels; each level's A, P and R are copied
    into native CSR storage, the smoothers (Jacobi, Gauss–Seidel by points
    or blocks, Chebyshev) run natively, and the coarsest level is solved by a
    dense LU. Applications run without the interpreter lock, on threads for
    the large levels (the coarse ones on the calling thread).

    Parameters
    ----------
    A : sparse matrix or array, or 2-D ndarray
        A square matrix, real or complex (a BSR matrix keeps its blocks, as
        pyamg uses them); with ``comm``, this rank's rows with global column
        indices.
    method : {"sa", "rs", "local"}, default "sa"
        Smoothed aggregation (native set-up; ``pyamg.smoothed_aggregation_solver``
        for pyamg's other options) or ``pyamg.ruge_stuben_solver``.
        ``"local"`` is smoothed aggregation of this rank's diagonal block
        alone (block Jacobi over the ranks, what ``comm=`` builds today for
        every method).
    cycle : {"V", "W", "F"}, default "V"
        The cycle, as pyamg's ``MultilevelSolver.solve`` runs it.
    presmoother, postsmoother : str, tuple or list, optional
        pyamg's smoother settings (default: pyamg's for the method,
        symmetric Gauss–Seidel). Run natively: ``"gauss_seidel"`` and
        ``"block_gauss_seidel"`` (any sweep, ω = 1), ``"jacobi"``,
        ``"chebyshev"`` and ``None``/``"none"``.
    threads : int, optional
        The team of every level (by default each level's own, sized from it).
    comm : mpi4py.MPI.Comm, optional
        Set up on this rank's diagonal block (additive Schwarz without
        overlap); see :func:`block_jacobi`.
    offsets : sequence of int, optional
        With ``comm``: the layout of the rows (see :func:`block_jacobi`).
    seed : int or None, default 0
        pyamg's set-up draws random vectors from NumPy's global generator
        (its spectral radius estimates): it runs with that generator seeded
        so, and restored afterwards, so that the same A gives the same
        hierarchy every time. None leaves the global generator alone.
    **pyamg_options
        pyamg's options, in its words: ``B`` (the near-null space, one column
        per mode, one row per row of A; constants by default; see
        :func:`rigid_body_modes`), ``strength`` (``("symmetric", {"theta":
        θ})``, θ = 0 by default), ``smooth`` (``("jacobi", {"omega": ω})``,
        ω = 4/3, or None for P = T), ``aggregate`` (``("predefined",
        {"AggOp": AggOp})`` gives the first level's aggregates),
        ``max_coarse`` (10) and ``max_levels`` (10); any other goes to the
        pyamg solver, which then sets up the hierarchy. ``coarse_solver`` is
        ignored: the coarsest level is a dense LU.

    Returns
    -------
    Preconditioner
        ``info["hierarchy"]`` is the hierarchy as pyamg's MultilevelSolver
        (for the native set-up each level but the coarsest also has
        ``aggregates``, a coarse id per node or −1, and ``spectral_radius``,
        the λ̂ its P was smoothed with), ``info["levels"]`` its number of
        levels.

    Raises
    ------
    ImportError
        pyamg is not installed (``pip install "kelvarin[amg]"`` from an
        index, ``pip install ".[amg]"`` in a clone).
    ValueError
        An unknown method or cycle (``"AMLI"`` included), a smoother that is
        not run natively, a zero diagonal where a smoother or the
        prolongator's smoothing divides by it, a ``B`` without one row per
        row of A, or
        a singular coarsest operator; with ``comm``, on every rank when the
        ranks were given different parameters (method, cycle, smoothers,
        seed, offsets or a pyamg option; an array option is compared by
        type only).

    Notes
    -----
    With the supported smoothers every step of the cycle is linear in b, so
    M⁻¹ is a fixed linear operator and ``method="gmres"`` with any side is
    right; with symmetric smoothing (pre- and post-smoothers adjoint, as the
    default symmetric Gauss–Seidel) and A symmetric positive definite, M is
    symmetric positive definite as well. What would make a cycle vary from
    application to application — pyamg's Krylov smoothers (``"cg"``,
    ``"gmres"``, ...) or its AMLI cycle, whose coefficients depend on b — is
    not run natively; use pyamg's ``ml.aspreconditioner()`` with
    ``kelvarin.solve(..., method="fgmres")`` for those. pyamg's default
    coarse solver is a pseudo-inverse; the dense LU here equals it to
    rounding on a nonsingular coarsest level, and refuses a singular one.

    Examples
    --------
    >>> import numpy as np, kelvarin, pyamg
    >>> from kelvarin.preconditioners import amg
    >>> A = pyamg.gallery.poisson((60, 60), format="csr")
    >>> M = amg(A)
    >>> b = np.ones(A.shape[0])
    >>> r = kelvarin.solve(A, b, M=M, rtol=1e-8)
    >>> bool(r.converged and r.iterations < 20)
    True
    """
    pyamg_options.pop("coarse_solver", None)
    smoothers = {k: v for k, v in (("presmoother", presmoother), ("postsmoother", postsmoother)) if v is not None}

    def checked() -> Any:
        try:
            import pyamg  # type: ignore[import-untyped]
        except ImportError:
            raise missing("kelvarin.preconditioners.amg", "pyamg", "amg") from None
        if method not in ("sa", "rs", "local"):
            raise ValueError(f"kelvarin.preconditioners.amg: method must be 'sa' or 'rs' (or 'local'), not {method!r}")
        if cycle not in ("V", "W", "F"):
            raise ValueError(f"kelvarin.preconditioners.amg: cycle must be 'V', 'W' or 'F', not {cycle!r} "
                             "(an AMLI cycle is not a fixed linear operator: use pyamg's own with method='fgmres')")
        if seed is not None:
            integer("preconditioners.amg", "seed", seed, 0, 2**32 - 1)
        return pyamg

    if comm is None:
        checked()  # before A is looked at; with comm inside the build, so that every rank hears of it

    def make(A: Any) -> tuple[Any, str, int, Any, dict[str, Any]]:
        pyamg = checked()
        team = threads_of("preconditioners.amg", threads)
        A = _square(A, "amg")
        dtype = _matrix_dtype(A, "amg")
        reported = _reported_dtype(A.dtype)
        A = sp.bsr_matrix(A, dtype=dtype) if getattr(A, "format", None) == "bsr" else sp.csr_matrix(A, dtype=dtype)
        if A.indices.dtype != np.int32 and A.nnz < 2**31 and A.shape[0] < 2**31:
            # pyamg before 5.1 has kernels for 32-bit indices only
            A = A.copy()
            A.indices, A.indptr = A.indices.astype(np.int32), A.indptr.astype(np.int32)
        if not np.all(np.isfinite(A.data)):
            raise ValueError("kelvarin.preconditioners.amg: A has non-finite elements")
        if method == "rs" and dtype.kind == "c":
            # pyamg's classical interpolation has real kernels only; it fails deep inside with a TypeError
            raise ValueError("kelvarin.preconditioners.amg: method='rs' (pyamg's Ruge-Stueben) takes real "
                             "matrices only; use method='sa' for a complex A")
        settings = native_settings(pyamg_options) if method in ("sa", "local") else None
        state = np.random.get_state()
        try:
            if seed is not None:
                np.random.seed(seed)
            if settings is None:
                solver = pyamg.ruge_stuben_solver if method == "rs" else pyamg.smoothed_aggregation_solver
                ml = solver(A, **smoothers, **pyamg_options)
            else:
                # the hierarchy set up natively; pyamg describes its smoothers on it
                ml = multilevel_solver(native_levels(A, dtype, settings, team))
                from pyamg.relaxation.smoothing import change_smoothers  # type: ignore[import-untyped]

                default = ("block_gauss_seidel", {"sweep": "symmetric"})
                change_smoothers(ml, presmoother or default, postsmoother or default)
        finally:
            if seed is not None:
                np.random.set_state(state)
        levels = hierarchy_levels(ml, dtype)
        native = Multigrid(levels, cycle, dtype.kind == "c", team)
        # the smoothers as pyamg ran them: its defaults unless given
        smoothing = {k: str(smoothers.get(k, "pyamg's default")) for k in ("presmoother", "postsmoother")}
        return native, "amg", A.shape[0], reported, {"hierarchy": ml, "levels": len(levels), "method": method,
                                                      "cycle": cycle, **smoothing}

    given = {"method": method, "cycle": cycle, "presmoother": presmoother, "postsmoother": postsmoother,
             "seed": seed, **pyamg_options, "modes": np.shape(pyamg_options["B"])[1:]
             if "B" in pyamg_options else None}
    if comm is not None and method == "sa":
        # one hierarchy across the ranks: the native set-up and cycle, no pyamg
        return distributed_sa(A, comm, offsets, native_settings(pyamg_options), cycle, presmoother, postsmoother,
                              threads, {key: _setting(value) for key, value in given.items()})
    return _timed(make, A, "amg", comm, offsets,
                  {"method": method, "cycle": cycle, "presmoother": presmoother, "postsmoother": postsmoother,
                   "seed": seed, **pyamg_options, "modes": np.shape(pyamg_options["B"])[1:]
                   if "B" in pyamg_options else None})
