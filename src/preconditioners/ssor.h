// SSOR and SOR from a zero initial guess, as preconditioners. With D the
// diagonal of A, L and U its strictly lower and upper parts and 0 < ω < 2:
//
//   symmetric (SSOR; ω = 1: symmetric Gauss–Seidel)
//     M = (D/ω + L)·((2 − ω)/ω·D)⁻¹·(D/ω + U) = (D + ωL)·D⁻¹·(D + ωU)/(ω(2 − ω))
//     M⁻¹u: a forward sweep (D/ω + L)·y = u, then a backward sweep
//     (D/ω + U)·z = ((2 − ω)/ω)·D·y: the forward and backward SOR sweeps
//     of A·z = u from z = 0;
//   not symmetric (SOR): M = D/ω + L, the forward sweep alone.
//
// The sweeps are the triangular solves of triangular.h, each reading its part
// of A once. A zero on the diagonal has no inverse: set-up raises, naming
// the row.
#pragma once

#include <stdexcept>
#include <string>

#include "triangular.h"

namespace kelvarin::preconditioners {

template <class M>
struct Ssor {
    TriangularFactor<M> forward, backward;
    bool symmetric;

    Ssor(const SparseMatrix<M>& a, double omega, bool symmetric_sweeps, Team team) : symmetric(symmetric_sweeps) {
        if (!(omega > 0.0 && omega < 2.0)) throw std::invalid_argument("sor: omega must lie in (0, 2)");
        std::vector<M> d = diagonal(a), inverse(d.size()), scale(d.size());
        for (index_t i = 0; i < a.rows; ++i) {
            if (d[i] == M(0.0))
                throw std::invalid_argument("sor: the diagonal element of row " + std::to_string(i) + " is zero");
            inverse[i] = M(omega) / d[i];
            scale[i] = mul(M((2.0 - omega) / omega), d[i]);
        }
        forward = TriangularFactor<M>(strict_part(a, true), {}, inverse, true, team);
        if (symmetric) backward = TriangularFactor<M>(strict_part(a, false), std::move(scale), std::move(inverse), false, team);
    }

    index_t size() const { return forward.size(); }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        auto* po = std::ranges::data(out);
        forward.solve(std::ranges::data(u), po);
        if (symmetric) backward.solve(po, po);
    }
};

}  // namespace kelvarin::preconditioners
