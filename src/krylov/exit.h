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

}  // namespace kelvarin
