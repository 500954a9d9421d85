"""The arguments of a Newton–Krylov solve, checked as strictly as SciPy's
where SciPy raises, and agreed on by every rank."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from .._system import integer, real_value
from ..distributed._ranks import Norms, Vector
from ..jacobian._products import _EPS, _as_inexact, check_jvp
from ._assembly import _UNSET, check_options, preconditioner_kind
from ._forcing import ForcingTerms


# --- the checks, in SciPy's words where SciPy raises ---------------------------


def count(name: str, value: Any) -> int:
    """A non-negative integer: anything with ``__index__`` (a bool too, as
    SciPy's ``range(maxiter)``), not a float or a string."""
    return integer("", name, value, 0, bools=True)


def optional_count(name: str, value: Any) -> int | None:
    return None if value is None else count(name, value)


def _real(name: str, value: Any) -> float:
    """float(value) for a real number; strings are refused, as SciPy's
    arithmetic and comparisons refuse them."""
    return real_value("", name, value)


def tolerance(name: str, value: Any, default: float) -> float:
    """A non-negative real number (inf allowed), or the default for None."""
    if value is None:
        return default
    v = _real(name, value)
    if math.isnan(v) or v < 0.0:
        raise ValueError(f"{name} must be a non-negative number, not {value!r}")
    return v


def check_rdiff(value: Any) -> float | None:
    """The relative step of the finite differences: None or a positive
    finite number."""
    if value is None:
        return None
    v = _real("rdiff", value)
    if not (math.isfinite(v) and v > 0.0):
        raise ValueError(f"rdiff must be a positive number, not {value!r}")
    return v


# --- the options ----------------------------------------------------------------


def _output_dtype(x0: Vector) -> np.dtype[Any]:
    """The dtype SciPy's newton_krylov returns for xin: its own for float32,
    float64, complex64, complex128 and the long doubles; float64 for float16
    (which SciPy's inner solvers promote)."""
    return np.dtype(np.float64) if x0.dtype == np.float16 else x0.dtype


def _settings(F: Any, xin: Any, iter: Any, rdiff: Any, method: Any, inner_maxiter: Any,
              outer_k: Any, maxiter: Any, f_tol: Any, f_rtol: Any, x_tol: Any, x_rtol: Any,
              tol_norm: Any, line_search: Any, callback: Any, inner_M: Any, jvp: Any,
              forcing: Any, jac_sparsity: Any = None, preconditioner: Any = _UNSET,
              jac_refresh: Any = "auto", jacobian: Any = "matrix-free",
              on_search_failure: Any = "stop") -> dict[str, Any]:
    """Every argument checked, as strict as SciPy's where SciPy raises."""
    if not callable(F):
        raise TypeError(f"F must be callable, not {type(F).__name__}")
    if line_search is True:
        line_search = "armijo"
    elif line_search is False:
        line_search = None
    if line_search not in (None, "armijo", "wolfe"):
        # SciPy's words first: code may match them
        raise ValueError(f"Invalid line search {line_search!r}: line_search must be 'armijo', "
                         "'wolfe' or None")
    if not isinstance(on_search_failure, str) or on_search_failure not in ("full-step", "stop"):
        raise ValueError(f"on_search_failure must be 'full-step' or 'stop', not {on_search_failure!r}")
    if line_search == "wolfe":
        try:
            import scipy.optimize  # noqa: F401  (its own strong-Wolfe search)
        except ImportError:
            raise ValueError("line_search='wolfe' is SciPy's strong-Wolfe search and needs SciPy: "
                             'pip install "kelvarin[scipy]"') from None
    check_jvp(jvp)
    check_options(jac_sparsity, preconditioner, jac_refresh, jacobian, inner_M)
    return dict(
        x0=_as_inexact(xin), f_tol=tolerance("f_tol", f_tol, _EPS ** (1.0 / 3.0)),
        f_rtol=tolerance("f_rtol", f_rtol, math.inf), x_tol=tolerance("x_tol", x_tol, math.inf),
        x_rtol=tolerance("x_rtol", x_rtol, math.inf), iter=optional_count("iter", iter),
        maxiter=optional_count("maxiter", maxiter), outer_k=count("outer_k", outer_k),
        rdiff=check_rdiff(rdiff), line_search=line_search, on_search_failure=on_search_failure,
        forcing=ForcingTerms(forcing),
        forcing_kind=forcing if isinstance(forcing, str) else float(forcing),
        # what every rank must agree on, besides the values above
        method=method if isinstance(method, str) else "callable",
        jvp=jvp if isinstance(jvp, str) else "callable", callback=callback is not None,
        tol_norm=tol_norm is not None, inner_M=inner_M is not None,
        inner_maxiter=inner_maxiter if isinstance(inner_maxiter, (int, type(None))) else None,
        jac_sparsity=jac_sparsity is not None, preconditioner=preconditioner_kind(preconditioner),
        jac_refresh=jac_refresh if isinstance(jac_refresh, str) else int(jac_refresh),
        jacobian=jacobian)


_AGREED = ("f_tol", "f_rtol", "x_tol", "x_rtol", "iter", "maxiter", "outer_k", "rdiff",
           "line_search", "on_search_failure", "forcing_kind", "method", "jvp", "callback", "tol_norm", "inner_M",
           "inner_maxiter", "jac_sparsity", "preconditioner", "jac_refresh", "jacobian")


def agreed_options(norms: Norms, F: Any, xin: Any, iter: Any, rdiff: Any, method: Any,
                   inner_maxiter: Any, outer_k: Any, maxiter: Any, f_tol: Any, f_rtol: Any,
                   x_tol: Any, x_rtol: Any, tol_norm: Any, line_search: Any, callback: Any,
                   inner_M: Any, jvp: Any, forcing: Any, jac_sparsity: Any, preconditioner: Any,
                   jac_refresh: Any, jacobian: Any, on_search_failure: Any = "stop") -> dict[str, Any]:
    """The checked arguments. Every rank checks its own, then one collective
    raises on every rank if any rank failed or if the ranks' settings differ,
    and learns how many unknowns each rank holds."""
    error: BaseException | None = None
    opts: dict[str, Any] = {}
    try:
        opts = _settings(F, xin, iter, rdiff, method, inner_maxiter, outer_k, maxiter, f_tol,
                         f_rtol, x_tol, x_rtol, tol_norm, line_search, callback, inner_M, jvp, forcing,
                         jac_sparsity, preconditioner, jac_refresh, jacobian, on_search_failure)
    except Exception as e:
        error = e
    norms.agree(error, tuple((name, opts.get(name)) for name in _AGREED),
                0 if error is not None else int(opts["x0"].size))
    return opts
