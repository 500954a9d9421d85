// What every Krylov solve returns; the solution stays in the caller's x.
#pragma once

#include "../../krylov/exit.h"
#include "../../krylov/parallel.h"

namespace kelvarin {

struct KrylovResult {
    bool converged;
    index_t iterations;  // Arnoldi steps taken over all cycles
    double residual;     // relative residual at exit (each solver names which)
    Exit exit;
};

// Whether a solver may claim convergence from an in-cycle estimate or a
// breakdown only after recomputing the residual of the x it returns. The
// Newton drivers take their step whatever an inner solve reports, so they
// skip the extra operator application.
enum class Verification { verify, trust_estimate };

}  // namespace kelvarin
