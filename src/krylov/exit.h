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
    indefinite,      // CG: pᴴA·p ≤ 0, A is not positive definite on the Krylov space
    indefinite_preconditioner,  // CG, MINRES: rᴴM⁻¹r < 0, M is not positive definite
    // A recurrence broke down, and the true residual of x misses the
    // tolerance: the quantity that vanished
    breakdown_rho,      // BiCGStab, CGS, TFQMR: r̂ᴴr; BiCG: r̃ᴴM⁻¹r; QMR: ‖M₁⁻¹ṽ‖
    breakdown_epsilon,  // BiCGStab, CGS, TFQMR: r̂ᴴA·p̂; BiCG: p̃ᴴA·p; QMR: qᴴA·p
    breakdown_omega,    // BiCGStab: tᴴs/tᴴt
    breakdown_delta,    // QMR: zᴴy
    breakdown_beta,     // QMR: ε/δ
    breakdown_gamma,    // QMR: 1/√(1 + θ²)
    breakdown_xi,       // QMR: ‖M₂⁻ᴴw̃‖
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
        case Exit::indefinite: return "indefinite";
        case Exit::indefinite_preconditioner: return "indefinite_preconditioner";
        case Exit::breakdown_rho: return "breakdown_rho";
        case Exit::breakdown_epsilon: return "breakdown_epsilon";
        case Exit::breakdown_omega: return "breakdown_omega";
        case Exit::breakdown_delta: return "breakdown_delta";
        case Exit::breakdown_beta: return "breakdown_beta";
        case Exit::breakdown_gamma: return "breakdown_gamma";
        case Exit::breakdown_xi: return "breakdown_xi";
    }
    return "unknown";
}

}  // namespace kelvarin
