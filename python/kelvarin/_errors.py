"""The package's exceptions that more than one of its parts raise."""

from __future__ import annotations


class DistributedError(RuntimeError):
    """Raised on every rank of a distributed solve when another rank failed.

    When a callable, an operator or a check fails on one rank of a solve
    given ``comm=``, that rank raises its own exception and every other rank
    raises a ``DistributedError`` naming the rank and its error, so that no
    rank is left waiting in a collective. A subclass of ``RuntimeError``.

    Notes
    -----
    SciPy has no distributed solves. mpi4py itself would leave the other
    ranks blocked in their next collective (or abort the job with
    ``mpi4py.run``); kelvarin's solvers carry the failure in the collectives
    they call anyway.

    Examples
    --------
    >>> import kelvarin
    >>> issubclass(kelvarin.DistributedError, RuntimeError)
    True
    >>> str(kelvarin.DistributedError("kelvarin.solve failed on rank 1: ValueError: bad"))
    'kelvarin.solve failed on rank 1: ValueError: bad'
    """
