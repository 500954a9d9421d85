// Jacobi: M = D, the diagonal of A; M⁻¹u = D⁻¹u. A zero on the diagonal has
// no inverse: set-up raises, naming the row.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "sparse_matrix.h"

namespace kelvarin::preconditioners {

template <class M>
struct Jacobi {
    std::vector<M> inverse;  // 1/a_ii
    Team team;

    Jacobi(const SparseMatrix<M>& a, Team t) : inverse(diagonal(a)), team(t) {
        for (index_t i = 0; i < a.rows; ++i) {
            if (inverse[i] == M(0.0))
                throw std::invalid_argument("jacobi: the diagonal element of row " + std::to_string(i) + " is zero");
            inverse[i] = M(1.0) / inverse[i];
        }
    }

    index_t size() const { return static_cast<index_t>(inverse.size()); }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const auto* pu = std::ranges::data(u);
        auto* po = std::ranges::data(out);
        team.for_each_block(size(), [&](Block blk, int, int) {
            for (index_t i = blk.begin; i < blk.end; ++i) po[i] = mul(inverse[i], pu[i]);
        });
    }
};

}  // namespace kelvarin::preconditioners
