// Why a Krylov solve ended: set at every return, so that a caller can report
// a reason without reading the solver's comments.
#pragma once

#include <cstdint>

namespace kelvarin {

enum class Exit : std::uint8_t {
    converged,       // the tested residual of the returned x meets the tolerance
    max_iterations,  // the step or cycle budget is spent
    breakdown,       // the Krylov space became invariant, yet the verified residual misses
    singular,        // a zero pivot: the operator is singular on the Krylov space
    stagnated,       // a cycle whose estimate met the tolerance did not reduce the residual
    non_finite,      // an inf or NaN in the residual or the iterate
    stopped,         // the observer asked to stop
    null_preconditioner,  // M⁻¹ mapped a non-zero residual to zero: nothing to search
    estimated,       // the in-cycle estimate met the tolerance; x was not verified
};

// The name the Python layer reports an exit by.
inline const char* exit_name(Exit e) {
    switch (e) {
        case Exit::converged: return "converged";
        case Exit::max_iterations: return "max_iterations";
        case Exit::breakdown: return "breakdown";
        case Exit::singular: return "singular";
        case Exit::stagnated: return "stagnated";
        case Exit::non_finite: return "non_finite";
        case Exit::stopped: return "stopped";
        case Exit::null_preconditioner: return "null_preconditioner";
        case Exit::estimated: return "estimated";
    }
    return "unknown";
}

}  // namespace kelvarin
