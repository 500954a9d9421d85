// What BiCG and QMR share: the true residual that decides every exit, and
// the restart from it when the recurred residual claims a convergence that
// x does not have.
//
// Both methods update r by a recurrence that drifts from b − A·x in finite
// precision. When the recurred ‖r‖ meets the tolerance, r is recomputed from
// x; if that misses, the recomputed r replaces the recurred one and the
// method starts again from it (a new cycle), unless the cycle gained nothing
// on the previous one. A breakdown ends a cycle the same way: the new cycle's
// shadow vectors start from the new residual.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels.h"
#include "true_residual.h"

namespace kelvarin {

// r ← b − A·x, with t as scratch; returns ‖r‖. A zero x gives r = b without
// applying A.
template <class T, class K, class Op>
double recompute_residual(const K& kernels, Op& A, std::span<const T> x, std::span<const T> b, std::span<T> r,
                          std::span<T> t) {
    if (kernels.all_zero(x)) {
        kernels.copy(b, r);
        return kernels.norm2(b);
    }
    A.apply(x, t);
    kernels.difference(b, t, r);
    return kernels.norm2(r);
}

// Why a run of Lanczos steps ended.
enum class RunEnd : std::uint8_t {
    estimate_met,  // the recurred residual met the tolerance
    budget,        // the step budget is spent
    stopped,       // the observer asked to stop
    non_finite,    // an inf or NaN in the recurrence
    breakdown,     // a quantity the recurrence divides by vanished
};

// The exit after a run that ended for `end` (with `breakdown` the named
// breakdown), given the true residual norm of x and that of the cycle's
// start; nullopt: restart from the recomputed residual.
inline std::optional<Exit> exit_after_run(RunEnd end, Exit breakdown, double rnorm, double cycle_start,
                                          const StopRule& rule) {
    if (rnorm <= rule.atol) return Exit::converged;
    if (!std::isfinite(rnorm) || end == RunEnd::non_finite) return Exit::non_finite;
    switch (end) {
        case RunEnd::budget: return Exit::max_iterations;
        case RunEnd::stopped: return Exit::stopped;
        default: break;
    }
    // a breakdown, or a recurrence that met a tolerance x misses: a new
    // cycle (a new shadow residual) helps only while the cycles reduce the
    // true residual
    if (!(rnorm < cycle_start)) return end == RunEnd::breakdown ? breakdown : Exit::stagnated;
    return std::nullopt;
}

}  // namespace kelvarin
