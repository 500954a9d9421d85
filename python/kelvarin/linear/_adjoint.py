"""The adjoints that BiCG and QMR apply besides A and M, as the native
solvers take them: a native matrix's own (its conjugate transpose applied
natively), or a ``LinearOperator``'s ``rmatvec`` (which SciPy forms from
``rmatmat`` or ``adjoint`` when only those are defined).
"""

from __future__ import annotations

from typing import Any

from .._system import Operator

NO_RMATVEC = "rmatvec is not defined"  # SciPy's words, for an operator without an adjoint


def _defines_adjoint(obj: Any) -> bool:
    """Does `obj`, a LinearOperator, apply its adjoint? SciPy's own
    LinearOperator raises NotImplementedError at the first rmatvec
    otherwise; asked here, before a solve starts."""
    from scipy.sparse.linalg import LinearOperator

    kind = type(obj)
    if kind.__name__ == "_CustomLinearOperator":
        return getattr(obj, "_CustomLinearOperator__rmatvec_impl", None) is not None
    return not (kind._rmatvec is LinearOperator._rmatvec and kind._rmatmat is LinearOperator._rmatmat
                and kind._adjoint is LinearOperator._adjoint)


def _rmatvec_of(obj: Any) -> Any:
    from .._system import _is_linear_operator

    if _is_linear_operator(obj):
        if _defines_adjoint(obj):
            from scipy.sparse.linalg import LinearOperator

            kind = type(obj)
            if kind._rmatvec is LinearOperator._rmatvec and kind._rmatmat is not LinearOperator._rmatmat:
                # only rmatmat: SciPy before 1.14 does not form rmatvec from it
                return lambda v: obj.rmatmat(v.reshape(-1, 1)).reshape(-1)
            return obj.rmatvec
    else:
        rmatvec = getattr(obj, "rmatvec", None)
        if callable(rmatvec):
            return rmatvec
    raise NotImplementedError(NO_RMATVEC)


def adjoint(obj: Any, op: Operator) -> tuple[Any, ...]:
    """The native description of the adjoint of `op`, the operator made of
    `obj` (A, or a given preconditioner)."""
    kind = op.native[0]
    if kind == "identity":
        return ("identity",)
    if kind in ("dense", "csr", "prepared"):
        return ("adjoint", op.native)
    if kind == "distributed":
        raise ValueError("the adjoint of a DistributedOperator is not available: "
                         "bicg and qmr run in one process")
    return ("callable", _rmatvec_of(obj))


def preconditioner_adjoint(A: Any, M: Any, op: Operator) -> tuple[Any, ...]:
    """M⁻ᴴ for the preconditioner `op` made of M, or, without M, of A's
    ``psolve``: A's ``rpsolve``, or the identity as SciPy takes it when A has
    none."""
    if M is None:
        rpsolve = getattr(A, "rpsolve", None) if op.is_callable else None
        return ("callable", rpsolve) if callable(rpsolve) else ("identity",)
    return adjoint(M, op)
