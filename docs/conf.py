"""Sphinx configuration: the API reference from the numpydoc docstrings
(autosummary), the pages in Markdown (MyST). Built by scripts/build-docs.sh."""

import kelvarin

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
exclude_patterns = ["_build", "generated/*.md"]

# the API pages are generated from kelvarin.__all__ into docs/generated/
autosummary_generate = True
autosummary_imported_members = True
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Methods inherited from SciPy's LinearOperator and from tuple carry their
# own projects' docstrings, and dataclasses' __init__ none.
numpydoc_validation_exclude = {
    r"\.(dot|rdot|matvec|rmatvec|matmat|rmatmat|index|count|__init__)$",
}
# Every check but those some docstring fails today ("all" followed by codes
# means all except them); each is dropped from this list once the docstrings
# pass it.
numpydoc_validation_checks = {
    "all",
    "ES01", "EX01", "GL02", "GL08", "PR01", "PR04", "PR08",
    "RT01", "RT03", "SA01", "SS03", "SS06",
}

myst_enable_extensions = ["colon_fence", "dollarmath"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"kelvarin {release}"
