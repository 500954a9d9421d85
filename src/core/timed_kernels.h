// A solve's vector kernels with the time of two phases kept: the
// Gram–Schmidt sweep of each Arnoldi step (its own reductions included), and
// the reductions outside it (norms, dot products, and the tests of a whole vector, which
// with vectors split between ranks are collectives). Every other kernel is
// passed through untimed: its time is the remainder of the loop.
#pragma once

#include <utility>

#include "phase_times.h"

namespace kelvarin::core {

template <class K>
class TimedKernels {
public:
    TimedKernels(const K& kernels, PhaseTimes& times) : k_(kernels), t_(times) {}

    template <class... A>
    decltype(auto) orthogonalise(A&&... a) const {
        const PhaseClock clock(t_.orthogonalization);
        return k_.orthogonalise(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) norm2(A&&... a) const {
        const PhaseClock clock(t_.reductions);
        return k_.norm2(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) all_finite(A&&... a) const {
        const PhaseClock clock(t_.reductions);
        return k_.all_finite(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) all_zero(A&&... a) const {
        const PhaseClock clock(t_.reductions);
        return k_.all_zero(std::forward<A>(a)...);
    }

    template <class... A>
    decltype(auto) dot(A&&... a) const {
        const PhaseClock clock(t_.reductions);
        return k_.dot(std::forward<A>(a)...);
    }
    template <class... A>
    decltype(auto) axpy_norm2(A&&... a) const {  // an update fused with the reduction of its result
        const PhaseClock clock(t_.reductions);
        return k_.axpy_norm2(std::forward<A>(a)...);
    }

    template <class... A>
    decltype(auto) xpay(A&&... a) const { return k_.xpay(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) waxpy(A&&... a) const { return k_.waxpy(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) rotation(A&&... a) const { return k_.rotation(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) copy(A&&... a) const { return k_.copy(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) axpy(A&&... a) const { return k_.axpy(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) difference(A&&... a) const { return k_.difference(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) scale(A&&... a) const { return k_.scale(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) scaled_copy(A&&... a) const { return k_.scaled_copy(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) add_combination(A&&... a) const { return k_.add_combination(std::forward<A>(a)...); }
    template <class... A>
    decltype(auto) size(A&&... a) const { return k_.size(std::forward<A>(a)...); }
    int threads() const { return k_.threads(); }

private:
    const K& k_;
    PhaseTimes& t_;
};

}  // namespace kelvarin::core
