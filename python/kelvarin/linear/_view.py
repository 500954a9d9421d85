"""What a solve was and where its time went, as :meth:`SolveResult.describe`
prints it: the method and its settings, the kernels and their team, the
operator, the preconditioner with its parameters, and the phases."""

from __future__ import annotations

from typing import Any

#: The phases of SolveResult.timings, in the order they are printed.
PHASES = ("setup", "products", "preconditioner", "orthogonalization", "reductions", "callbacks", "other")

_OPERATORS = {"dense": "dense matrix (native)", "csr": "CSR matrix (native)",
              "callable": "Python callable", "identity": "identity", "native": "native operator",
              "distributed": "distributed CSR operator (native)"}


def timings_of(native: dict[str, float]) -> dict[str, float]:
    """The native phases, with what none of them holds (rotations, vector
    updates, the least-squares solve) as "other", never below 0."""
    out = {name: float(native[name]) for name in PHASES[:-1]}
    total = float(native["total"])
    out["other"] = max(0.0, total - sum(out.values()))
    out["total"] = total
    return out


def operator_kind(op: Any) -> str:
    kind = str(op.native[0])
    return _OPERATORS.get(kind, kind)


def preconditioner_view(M: Any, system_M: Any) -> dict[str, Any] | None:
    """The preconditioner as describe() names it: its kind, set-up time and
    the parameters it reports (AMG: its levels; ILU: its fill and nonzeros)."""
    if system_M.native[0] == "identity":
        return None
    info = getattr(M, "info", None)
    if not hasattr(M, "_kelvarin_native") or info is None:
        return {"kind": operator_kind(system_M)}
    view: dict[str, Any] = {"kind": M.kind, "setup_time": float(M.setup_time)}
    for key, value in info.items():
        if key == "hierarchy":
            view["levels"] = [(int(level.A.shape[0]), int(level.A.nnz)) for level in value.levels]
        elif key != "levels" and isinstance(value, (int, float, str, bool, tuple)):
            view[key] = value
    return view


def describe(result: Any) -> str:
    """The text of SolveResult.describe()."""
    s = result.settings or {}
    lines = [f"kelvarin.solve: {s.get('method', '?')}, {result.reason} after {result.iterations} "
             f"iterations ({result.cycles} cycles), residual {result.residual:.3e}"]
    shape = (f"restart {s.get('restart')}" if s.get("method") != "lgmres"
             else f"inner_m {s.get('inner_m')}, outer_k {s.get('outer_k')}")
    lines.append(f"  method            {s.get('method')}, side {s.get('side')}, {shape}")
    lines.append(f"  orthogonalization {s.get('orthogonalization')}")
    from .. import _core
    kernels = s.get("kernels") or _core.build_info()["isa"]  # one variant for the process
    lines.append(f"  kernels           {kernels}, team of {result.threads}"
                 + (", interpreter lock released" if s.get("lock_released") else ""))
    lines.append(f"  operator          {s.get('operator')}, n = {s.get('n')}, {result.matvecs} products")
    pc = s.get("preconditioner")
    if pc is None:
        lines.append("  preconditioner    none")
    else:
        extra = ", ".join(f"{k} {v}" for k, v in pc.items() if k not in ("kind", "levels", "setup_time"))
        setup = f", set up in {pc['setup_time']:.3g} s" if "setup_time" in pc else ""
        lines.append(f"  preconditioner    {pc['kind']}{setup}{', ' + extra if extra else ''}, "
                     f"{result.psolves} applications")
        for i, (rows, nnz) in enumerate(pc.get("levels", ())):
            lines.append(f"    level {i}: {rows} rows, {nnz} nonzeros")
    t = result.timings
    if t:
        total = t["total"] or 1.0
        lines.append(f"  time              {t['total']:.3g} s natively of {result.time:.3g} s")
        for name in PHASES:
            lines.append(f"    {name:<17} {t[name]:.3g} s ({100.0 * t[name] / total:.1f}%)")
    return "\n".join(lines)
