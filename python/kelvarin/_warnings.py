"""The package's warnings, attributed to the user's code that called it."""

from __future__ import annotations

import os
import sys
import warnings

_HERE = os.path.dirname(os.path.abspath(__file__))


def _inside(filename: str) -> bool:
    """Whether filename is one of this package's files (its subpackages' too)."""
    return os.path.abspath(filename).startswith(_HERE + os.sep)


class ComplexStepWarning(UserWarning):
    """F cannot be differentiated by the complex step, and Newton–Krylov
    went on with finite differences.

    Issued once per solve by :func:`kelvarin.newton_krylov` and
    :func:`kelvarin.root_krylov` with the default ``jvp="auto"``, when F
    raises on a complex argument, makes NumPy warn that it discards
    imaginary parts, returns a real array for a complex argument, or returns
    no imaginary part where a finite difference sees a derivative. The
    message names the cause and how to make F complex-safe. A subclass of
    ``UserWarning``, as SciPy's ``OptimizeWarning``: it reports a property
    of the user's F that the user can change, not a floating-point event.

    Notes
    -----
    SciPy's ``newton_krylov`` always uses forward differences and has no
    such warning. To silence it, make F complex-safe or pass
    ``jvp="forward"``; ``jvp="complex-step"`` makes the same causes a
    TypeError instead.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> import kelvarin
    >>> def F(x):
    ...     return np.array([float(x[0]) ** 2 - 2.0])   # float() drops Im
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     r = kelvarin.root_krylov(F, [1.0])
    >>> [w.category.__name__ for w in caught]
    ['ComplexStepWarning']
    >>> r.converged, r.jvp, r.jvp_fallback is not None
    (True, 'forward', True)
    """


def warn_at_caller(message: str, category: type[Warning]) -> None:
    """warnings.warn attributed to the first frame outside this package (what
    ``skip_file_prefixes`` does from Python 3.12 on)."""
    frame = sys._getframe(1)
    level = 2  # 1 is this function, 2 its caller
    while frame is not None and _inside(frame.f_code.co_filename):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message, category, stacklevel=level)
