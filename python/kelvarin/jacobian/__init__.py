"""Jacobians of F: sparsity patterns, their column colourings, the sparse
Jacobian assembled from one evaluation of F per colour, and the
Jacobian-vector products (the complex step, forward differences, the
user's own)."""

from ._coloring import ColumnGroups, color_columns
from ._sparse import SparseJacobian, sparse_jacobian
from ._sparsity import stencil_sparsity

__all__ = ["sparse_jacobian", "SparseJacobian", "color_columns", "ColumnGroups", "stencil_sparsity"]
