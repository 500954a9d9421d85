// What every Krylov solve returns; the solution stays in the caller's x.
#pragma once

#include "parallel.h"

namespace kelvarin {

struct KrylovResult {
    bool converged;
    index_t iterations;  // Arnoldi steps taken over all cycles
    double residual;     // relative residual at exit (each solver names which)
};

}  // namespace kelvarin
