"""Checks of the Newton solver's arguments, as strict as SciPy's where SciPy
raises."""

from __future__ import annotations

import math
from typing import Any

from ._system import integer, real_value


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


def rdiff(value: Any) -> float | None:
    """The relative step of the finite differences: None or a positive
    finite number."""
    if value is None:
        return None
    v = _real("rdiff", value)
    if not (math.isfinite(v) and v > 0.0):
        raise ValueError(f"rdiff must be a positive number, not {value!r}")
    return v
