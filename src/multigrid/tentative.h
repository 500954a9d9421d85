// The tentative prolongator T of the near-null space B: for each aggregate,
// the rows of B of its nodes (block_size rows per node, `modes` columns) are
// orthonormalised column by column by modified Gram–Schmidt, Q giving T's
// rows and R the aggregate's rows of the coarse near-null space, so that
// T·B_c = B. A column whose norm falls below tol times its norm before the
// projections is set to zero (B dependent on an aggregate), as pyamg's
// fit_candidates does.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../krylov/parallel.h"
#include "aggregation.h"
#include "sparse_products.h"

namespace kelvarin::multigrid {

template <class M>
struct Tentative {
    RowBlock<M> T;
    std::vector<M> coarse_candidates;  // (count·modes) × modes, row-major
};

template <class M>
Tentative<M> tentative_prolongator(const Aggregates& agg, const std::vector<M>& B, std::int64_t bs,
                                   std::int64_t modes, const Team& team, double tol = 1e-10) {
    const std::int64_t nodes = static_cast<std::int64_t>(agg.of_node.size()), K = modes;
    // the nodes of each aggregate, in increasing order
    std::vector<std::int64_t> start(static_cast<std::size_t>(agg.count) + 1, 0), members;
    for (std::int64_t i = 0; i < nodes; ++i)
        if (agg.of_node[i] >= 0) ++start[agg.of_node[i] + 1];
    for (std::int64_t a = 0; a < agg.count; ++a) start[a + 1] += start[a];
    members.resize(static_cast<std::size_t>(start[agg.count]));
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < nodes; ++i)
            if (agg.of_node[i] >= 0) members[next[agg.of_node[i]]++] = i;
    }
    Tentative<M> out;
    RowBlock<M>& T = out.T;
    T.rows = nodes * bs;
    T.cols = agg.count * K;
    T.offsets = {0, T.rows};
    T.indptr.resize(static_cast<std::size_t>(T.rows) + 1);
    T.indptr[0] = 0;
    for (std::int64_t r = 0; r < T.rows; ++r) T.indptr[r + 1] = T.indptr[r] + (agg.of_node[r / bs] >= 0 ? K : 0);
    T.indices.resize(static_cast<std::size_t>(T.indptr[T.rows]));
    T.data.resize(T.indices.size());
    out.coarse_candidates.assign(static_cast<std::size_t>(agg.count * K * K), M(0.0));
    team.for_each_block(static_cast<index_t>(agg.count), [&](Block blk, int, int) {
        std::vector<M> Q;
        for (std::int64_t a = blk.begin; a < blk.end; ++a) {
            const std::int64_t rows = (start[a + 1] - start[a]) * bs;
            Q.resize(static_cast<std::size_t>(rows * K));
            for (std::int64_t m = start[a], q = 0; m < start[a + 1]; ++m)
                for (std::int64_t d = 0; d < bs; ++d, ++q)
                    for (std::int64_t c = 0; c < K; ++c) Q[q * K + c] = B[(members[m] * bs + d) * K + c];
            M* R = out.coarse_candidates.data() + a * K * K;
            for (std::int64_t j = 0; j < K; ++j) {
                double norm = 0.0;
                for (std::int64_t q = 0; q < rows; ++q) norm += std::norm(Q[q * K + j]);
                const double threshold = tol * std::sqrt(norm);
                for (std::int64_t i = 0; i < j; ++i) {
                    M dot(0.0);
                    for (std::int64_t q = 0; q < rows; ++q) dot += conjugate(Q[q * K + i]) * Q[q * K + j];
                    for (std::int64_t q = 0; q < rows; ++q) Q[q * K + j] -= dot * Q[q * K + i];
                    R[i * K + j] = dot;
                }
                norm = 0.0;
                for (std::int64_t q = 0; q < rows; ++q) norm += std::norm(Q[q * K + j]);
                norm = std::sqrt(norm);
                const double scale = norm > threshold ? 1.0 / norm : 0.0;
                R[j * K + j] = norm > threshold ? M(norm) : M(0.0);
                for (std::int64_t q = 0; q < rows; ++q) Q[q * K + j] *= scale;
            }
            for (std::int64_t m = start[a], q = 0; m < start[a + 1]; ++m)
                for (std::int64_t d = 0; d < bs; ++d, ++q) {
                    const std::int64_t r = members[m] * bs + d;
                    for (std::int64_t c = 0; c < K; ++c) {
                        T.indices[T.indptr[r] + c] = a * K + c;
                        T.data[T.indptr[r] + c] = Q[q * K + c];
                    }
                }
        }
    });
    return out;
}

}  // namespace kelvarin::multigrid
