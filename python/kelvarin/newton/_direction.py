"""The Newton direction: J(x)·dx = −F(x) solved to the forcing term, with
whichever Jacobian products serve. One object owns the products, the
assembled Jacobian and the fallback from the complex step to differences,
so that the Newton loop only asks for a direction."""

from __future__ import annotations

import time
from typing import Any

from .._warnings import ComplexStepWarning, warn_at_caller
from ..distributed._ranks import Norms, Vector
from ..jacobian._products import (_DROPS_IM, _NON_FINITE, ComplexStep, ForwardDifference, Jacobian, JvpKind,
                                  NonFiniteComplexStep, NotComplexSafe, Problem, UserJvp, _jacobian)
from ..jacobian._sparse import LostComplexStep
from ..jacobian._verdicts import UNKNOWN, VERDICTS
from ._assembly import _UNSET, AssembledProducts, NewtonJacobian
from ._inner import InnerSolver, InnerStep


class FullStep:
    """F at the line search's full step from one complex evaluation along
    the newest outer vector z: the real part is F there, the imaginary part
    J·z for the next inner solve, kept in `image`."""

    def __init__(self, J: ComplexStep, z: Vector) -> None:
        self.J, self.z = J, z
        self.image: Vector | None = None

    def __call__(self, x: Vector) -> Vector:
        f, self.image = self.J.value_and_product(x, self.z)
        return f


class Directions:
    """J(x)·dx = −F(x) to a relative tolerance, by the inner solver, with J(x)·v
    from `J`: the complex step, forward differences, the user's jvp, or the
    assembled J (`assembly`, which also makes the inner solves'
    preconditioner). An F that turns out not to be complex-safe, at the
    first product or at the first build of J, makes the products forward
    differences from that step on, after one ComplexStepWarning."""

    def __init__(self, J: Jacobian, problem: Problem, norms: Norms, rdiff: float | None,
                 inner: InnerSolver, assembly: NewtonJacobian | None) -> None:
        self.J, self.problem, self.norms, self.rdiff = J, problem, norms, rdiff
        self.inner, self.assembly = inner, assembly
        #: why the complex step was given up, if it was
        self.fallback: str | None = None
        #: seconds in the inner solves
        self.inner_time = 0.0
        # the trial at the full step also gives J·z for the next cycle's first outer vector z
        self.carry = (isinstance(J, ComplexStep) and inner.outer_v is not None
                      and (assembly is None or not assembly.assembled))
        # with vectors split between ranks, every rank must give up the complex step together
        self.probe = isinstance(J, ComplexStep) and not J.strict and norms.distributed
        # what an earlier solve in this process learnt of F (in one process only: ranks may differ)
        self.remember = isinstance(J, ComplexStep) and not J.strict and not norms.distributed
        self.known: str | None = None
        if self.remember:
            assert isinstance(J, ComplexStep)
            verdict = VERDICTS.get(problem.F)
            if verdict is None:
                J.verify = False  # complex-safe: no difference to compare with
                self.remember = False
            elif verdict is not UNKNOWN:
                self.known = verdict

    @classmethod
    def of(cls, problem: Problem, norms: Norms, rdiff: float | None, n: int, x: Vector, fx: Vector, jvp: Any,
           method: Any, inner_maxiter: Any, inner_M: Any, outer_k: int, kw: dict[str, Any], jac_sparsity: Any,
           preconditioner: Any, jac_refresh: Any, jacobian: Any) -> Directions:
        """The directions of a solve at x0, from root_krylov's choices: the
        products (jvp), the inner solver (method, inner_maxiter, inner_M,
        outer_k, the inner_ keywords kw) and, given jac_sparsity, the
        assembled Jacobian with its preconditioner."""
        J = _jacobian(jvp, problem, norms, rdiff)
        assembly: NewtonJacobian | None = None
        if jac_sparsity is not None:
            choice = "auto" if preconditioner is _UNSET else preconditioner
            assembly = NewtonJacobian(jac_sparsity, choice, jac_refresh, jacobian, problem, norms, n,
                                      forward=J.kind != "complex-step")
            if isinstance(method, str) and method in ("lgmres", "gmres") and choice is not None:
                # right-preconditioned, the cycle's estimate is of ‖F + J·dx‖ itself:
                # an exact J·v lets the solve end on it, as without M
                kw.setdefault("inner_side", "right")
            if isinstance(method, str) and method in ("lgmres", "gmres", "fgmres") and jacobian == "assembled":
                # products of the assembled J cost no F: cycles until the
                # forcing term is met save Newton steps
                kw.setdefault("inner_max_cycles", 10)
        inner = norms.call("newton_krylov", InnerSolver, method, inner_maxiter, inner_M, outer_k, kw, n,
                           problem.dtype, norms)
        if inner_M is not None and callable(getattr(inner_M, "setup", None)):
            norms.call("inner_M.setup", inner_M.setup, x.copy(), fx.copy(), problem.real)
        directions = cls(J, problem, norms, rdiff, inner, assembly)
        if directions.known is not None:
            directions._differences(directions.known + " (found by an earlier solve of this F)", x, fx)
        return directions

    @property
    def kind(self) -> JvpKind:
        return self.J.kind

    @property
    def njev(self) -> int:
        return self.J.calls if isinstance(self.J, UserJvp) else 0

    def solve(self, k: int, x: Vector, fx: Vector, fnorm: float, rtol: float) -> tuple[InnerStep, float]:
        """The direction of step k at x, and the forcing term it was solved to."""
        self.J.set_point(x, fx)
        if self.probe:
            self.probe = False
            assert isinstance(self.J, ComplexStep)
            cause = self.J.probe(-fx / fnorm)
            if cause is not None:
                self._differences(cause, x, fx)
        assembly = self.assembly
        jac_due, pc_due = (False, False) if assembly is None else assembly.due(k)
        if assembly is not None and (assembly.choice is not None or assembly.assembled) and jac_due:
            try:
                assembly.build(k, x, fx, pc_due)
            except (LostComplexStep, NonFiniteComplexStep) as unsafe:
                # F lost the complex step at the first build: a verdict the
                # same on every rank (a rank's own failure is raised as such);
                # with comm, non-finite values are an error on every rank
                if not (self._may_fall_back and assembly.builds == 0) or (
                        self.norms.distributed and isinstance(unsafe, NonFiniteComplexStep)):
                    raise
                self._differences(_NON_FINITE if isinstance(unsafe, NonFiniteComplexStep) else unsafe.cause,
                                  x, fx)
                assembly.build(k, x, fx, pc_due)
            self.inner.set_preconditioner(assembly.M)
            if assembly.assembled:
                self.J = AssembledProducts(assembly.operator)
        started = time.perf_counter()
        try:
            step = self.inner(self.J, -fx, rtol)
        except NotComplexSafe as unsafe:
            # at the first product: this step's direction comes from differences
            self._differences(unsafe.cause, x, fx)
            step = self.inner(self.J, -fx, rtol)
        finally:
            self.inner_time += time.perf_counter() - started
        eta = float(self.inner.opts.get("rtol", rtol))
        if (assembly is not None and assembly.auto and isinstance(self.J, (ComplexStep, ForwardDifference))
                and step.iterations > assembly.colors):
            # this step's products cost more evaluations of F than a build:
            # the assembled J's cost none, and cycles until the forcing term
            # is met then save Newton steps
            assembly.assemble_from_now()
            self.carry = False  # the next products are the assembled J's
            if self.inner.fn is None:  # a native inner method
                self.inner.opts.setdefault("max_cycles", 10)
        if self.remember and isinstance(self.J, ComplexStep) and self.J.verified:
            VERDICTS.put(self.problem.F, None)
            self.remember = False
        if assembly is not None:
            assembly.observe(step.iterations, step.ratio, eta)
        return step, eta

    @property
    def _may_fall_back(self) -> bool:
        return isinstance(self.J, ComplexStep) and not self.J.strict

    def full_step(self) -> Any:
        """What evaluates F at the full step along the direction just solved,
        when it can do more than F: the complex evaluation that also gives
        the next outer vector's image, or the next build's first group. None:
        F itself."""
        z = self.inner.newest if self.carry else None
        if z is not None:
            assert isinstance(self.J, ComplexStep)
            return FullStep(self.J, z)
        if self.assembly is not None and self.assembly.shares_trials:
            return self.assembly.trial
        return None

    def took(self, s: float, full: Any) -> None:
        """The step of length s was taken: a full one keeps J·z for the next solve."""
        if s == 1.0 and isinstance(full, FullStep) and full.image is not None:
            self.inner.carried = (full.z, full.image)

    def _differences(self, cause: str, x: Vector, fx: Vector) -> None:
        if self.remember and self.known is None and cause != _NON_FINITE:
            # (non-finite values at x + i·h·v may belong to this x only)
            VERDICTS.put(self.problem.F, cause)
        self.remember = False
        self.fallback = cause
        self.carry = False
        if self.assembly is not None:
            self.assembly.to_forward()
        warn_at_caller(f"{cause}: {_DROPS_IM} Newton-Krylov goes on with forward differences "
                       "(jvp='forward'), as SciPy's.", ComplexStepWarning)
        forward = ForwardDifference(self.problem, self.norms, self.rdiff)
        forward.set_point(x, fx)
        self.J = forward
