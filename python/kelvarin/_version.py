"""The package's version, ``kelvarin.__version__``.

That of the installed distribution the package was imported from; for a
developer build imported through ``PYTHONPATH`` (whose files link back to the
checkout), the checkout's version with the local label ``+dev``; otherwise
``0+unknown``. A distribution of another copy installed beside a developer
build is not taken for it.
"""

from __future__ import annotations

import importlib.metadata
import os
import re

_HERE = os.path.dirname(os.path.realpath(__file__))


def _installed() -> str | None:
    """The version of the distribution that holds this very file, if any."""
    try:
        dist = importlib.metadata.distribution("kelvarin")
    except importlib.metadata.PackageNotFoundError:
        return None
    init = os.path.realpath(str(dist.locate_file("kelvarin/__init__.py")))
    return dist.version if os.path.dirname(init) == _HERE else None


def _checkout() -> str | None:
    """The version in the pyproject.toml of the checkout this file is in."""
    try:
        with open(os.path.join(_HERE, os.pardir, os.pardir, "pyproject.toml"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r'^name = "kelvarin"$(?:.|\n)*?^version = "([^"]+)"$', text, re.MULTILINE)
    return f"{m[1]}+dev" if m else None


__version__: str = _installed() or _checkout() or "0+unknown"
