// A dense n×n matrix that owns its elements, row-major: the operator of a
// polynomial preconditioner built from a dense array. Rows are the
// reproducible dot products of the dense operator (operators/dense.h).
#pragma once

#include <vector>

#include "../operators/dense.h"

namespace kelvarin::preconditioners {

template <class M>
struct DenseMatrix {
    index_t n = 0;
    std::vector<M> a;
    Team team;

    template <class T>
    void apply(const T* u, T* out) const {
        team.for_each_block(n, [&](Block rows, int, int) {
            for (index_t i = rows.begin; i < rows.end; ++i)
                out[i] = kelvarin::detail::row_dot(a.data() + static_cast<std::ptrdiff_t>(i) * n, u, n);
        });
    }
};

}  // namespace kelvarin::preconditioners
