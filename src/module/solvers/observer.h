// What a solver reports while it runs. A solver calls its observer with every
// in-cycle residual estimate and every residual recomputed from x, both
// relative to the norm the solver divides by; an observer that records
// nothing costs nothing.
#pragma once

#include "../../krylov/parallel.h"

namespace kelvarin {

struct NoObserver {
    void estimate(index_t /*iteration*/, double /*relative*/) const noexcept {}
    void recomputed(index_t /*iteration*/, double /*relative*/) const noexcept {}
};

}  // namespace kelvarin
