"""What a Newton–Krylov solve was and where its time went, as
:meth:`NewtonResult.describe` prints it."""

from __future__ import annotations

from typing import Any

#: The phases of NewtonResult.timings that hold the solve, in print order.
PHASES = ("start", "coloring", "jacobian", "preconditioner_setup", "inner_solves", "line_search",
          "callbacks", "other")


def describe(r: Any) -> str:
    s = r.settings or {}
    lines = [f"kelvarin.root_krylov: {r.reason} after {r.nit} Newton steps, |F| = {r.fun_norm:.3e}",
             f"  inner solver       {s.get('method')}, {len(r.inner_iterations)} inner solves, "
             f"{sum(r.inner_iterations)} iterations",
             f"  products           {r.jvp}" + (f" (complex step given up: {r.jvp_fallback})"
                                                  if r.jvp_fallback else ""),
             f"  forcing            {s.get('forcing')}",
             f"  line search        {s.get('line_search')}, on failure {s.get('on_search_failure')}, "
             f"{len(r.search_fallbacks)} fallbacks",
             f"  F evaluations      {r.nfev_real} real, {r.nfev_complex} complex-step"]
    if r.colors is None:
        lines.append("  Jacobian           none assembled")
    else:
        lines.append(f"  Jacobian           {r.jacobian_builds} builds of {r.colors} colours, "
                     f"preconditioner {r.preconditioner} set up {len(r.preconditioner_setup_times)} times")
    t = r.timings
    if t:
        total = t["total"] or 1.0
        lines.append(f"  time               {t['total']:.3g} s")
        for name in PHASES:
            lines.append(f"    {name:<20} {t[name]:.3g} s ({100.0 * t[name] / total:.1f}%)")
        lines.append(f"    of which in F        {t['F_real']:.3g} s real, {t['F_complex']:.3g} s complex-step")
    return "\n".join(lines)
