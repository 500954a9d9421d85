"""Solves over vectors split between MPI ranks: the collectives (MPI's own,
called natively, or mpi4py's), the ranks of one solve and the errors they
carry, and the distributed sparse operator (imported on first use: it needs
SciPy)."""

from ._collectives import collectives

__all__ = ["collectives"]
