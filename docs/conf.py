"""Sphinx configuration: the API reference from the numpydoc docstrings
(autosummary), the pages in Markdown (MyST). Built by scripts/build-docs.sh."""

import sys
from pathlib import Path

import kelvarin

# the figures made from solves when the pages are built (docs/_plots/)
sys.path.insert(0, str(Path(__file__).resolve().parent))
import convergence_plot  # noqa: E402
import convergence_plots  # noqa: E402

convergence_plot.make(Path(__file__).parent / "_plots")

project = "kelvarin"
author = "The kelvarin developers"
copyright = "The kelvarin developers"
release = kelvarin.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_parser",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "generated/*.md", "_plots"]

# the API pages are generated from kelvarin.__all__ into docs/generated/
autosummary_generate = True
autosummary_imported_members = True
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Methods inherited from SciPy's LinearOperator and from tuple carry their
# own projects' docstrings, and dataclasses' __init__ none.
numpydoc_validation_exclude = {
    # what the classes inherit from SciPy's LinearOperator and from tuple
    r"\.(dot|rdot|matvec|rmatvec|matmat|rmatmat|adjoint|transpose|H|T|index|count|__init__)$",
    r"^kelvarin\.(Progress|ResidualHistory)\.\w+$",  # the fields, documented on the class
    r"^kelvarin\.Reason$",  # a Literal alias, not a callable
}
# Every check ("all" followed by codes means all except them) but the four
# of style below, which many docstrings here do not follow (a summary over two
# lines, no See Also section).
numpydoc_validation_checks = {
    "all",
    "ES01", "SA01", "SS06", "PR08",  # style only: an extended summary, See Also, one-line summaries, capitals
}

myst_enable_extensions = ["colon_fence", "dollarmath"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"kelvarin {release}"


def setup(app):
    # the convergence plots of the guides, drawn by the kelvarin being documented
    app.connect("builder-inited", lambda app: convergence_plots.make())
