// What the solvers of the kelvarin package share: where the preconditioner
// sits, the stopping rule on the true residual, and the report of a solve.
//
// Their test is ‖b − A·x‖ ≤ atol on the residual recomputed from x, whatever
// the preconditioning side; the in-cycle estimates only decide when a cycle
// ends. With a left preconditioner the estimate is of ‖M⁻¹(b − A·x)‖; with a
// right or flexible one it is of the true residual itself.
#pragma once

#include <cstdint>
#include <span>

#include "exit.h"
#include "parallel.h"

namespace kelvarin {

enum class Side : std::uint8_t {
    left,      // M⁻¹A·x = M⁻¹b
    right,     // A·M⁻¹·u = b, x = M⁻¹u: M applied once more per cycle to form x
    flexible,  // FGMRES: z_j = M_j⁻¹v_j kept, so M may change from step to step
};

struct StopRule {
    double atol;         // stop when ‖b − A·x‖ ≤ atol (already max(atol, rtol·‖b‖))
    index_t max_steps;   // Arnoldi steps over all cycles
    index_t max_cycles;  // restart cycles (LGMRES: outer iterations)
    // false: a cycle whose estimate meets the tolerance ends the solve at once,
    // without the product that would verify x (Newton's inner solves)
    bool verify = true;
};

struct SolveReport {
    Exit exit;
    index_t iterations;    // Arnoldi steps
    index_t cycles;        // cycles begun
    double residual_norm;  // ‖b − A·x‖ of the returned x
};

// Is M the identity (no preconditioner)? Then M⁻¹ is skipped: the operator
// writes straight where M⁻¹ would have, the same values without the copy.
template <class Pre>
bool is_identity(const Pre& M) {
    if constexpr (requires { M.is_identity(); }) return M.is_identity();
    else return false;
}

// True when every element of v is exactly zero (NaN is not).
template <class T>
bool all_zero(std::span<const T> v) {
    for (const T& e : v)
        if (!(e == T(0.0))) return false;
    return true;
}

}  // namespace kelvarin
