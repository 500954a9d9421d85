// Where a solve's time went, phase by phase: the products of A, the
// preconditioner, the Gram–Schmidt sweeps, the reductions outside them, the
// Python callbacks, and the set-up of the operators before the loop.
//
// Each phase reads a steady clock on entry and on exit, once per call of
// the phase (a product, a sweep, a norm), never per element; `total` spans
// the set-up and the driver, so that what no phase holds (the rotations,
// the vector updates, the least-squares solve) is total minus the phases.
#pragma once

#include <chrono>

namespace kelvarin::core {

struct PhaseTimes {
    double setup = 0.0;
    double products = 0.0;
    double preconditioner = 0.0;
    double orthogonalization = 0.0;
    double reductions = 0.0;
    double callbacks = 0.0;
    double total = 0.0;
};

// Adds the seconds from its making to its end to `into`.
class PhaseClock {
public:
    explicit PhaseClock(double& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
    ~PhaseClock() { into_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

private:
    double& into_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvarin::core
