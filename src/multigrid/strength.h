// Symmetric strength of connection on the node graph: nodes i ≠ j are
// strongly connected when v_ij ≥ θ·√(v_ii·v_jj), with v = |a| for scalar
// rows and v = ‖A_ij‖²_F for blocks of `block_size` rows (pyamg's measures).
// θ = 0 keeps every stored non-zero. The diagonal is not part of the graph.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../krylov/parallel.h"
#include "hierarchy.h"

namespace kelvarin::multigrid {

// The pattern of the strong connections, without the diagonal.
struct Graph {
    std::int64_t nodes = 0;
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int64_t> indices;

    std::int64_t degree(std::int64_t i) const { return indptr[i + 1] - indptr[i]; }
};

// The node matrix of measures ‖A_IJ‖²_F of blocks of bs rows (columns sorted).
template <class M>
RowBlock<double> node_measures(const RowBlock<M>& A, std::int64_t bs, const Team& team) {
    RowBlock<double> V;
    const std::int64_t nodes = A.local_rows() / bs;
    V.rows = V.cols = nodes;
    V.offsets = {0, nodes};
    std::vector<std::vector<std::int64_t>> cols(static_cast<std::size_t>(nodes));
    std::vector<std::vector<double>> vals(static_cast<std::size_t>(nodes));
    team.for_each_block(static_cast<index_t>(nodes), [&](Block blk, int, int) {
        std::vector<double> sum(static_cast<std::size_t>(nodes), 0.0);
        std::vector<std::int64_t> marker(static_cast<std::size_t>(nodes), -1);
        for (std::int64_t I = blk.begin; I < blk.end; ++I) {
            auto& row = cols[I];
            for (std::int64_t i = I * bs; i < (I + 1) * bs; ++i)
                for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
                    const std::int64_t J = A.indices[k] / bs;
                    const double a = std::abs(A.data[k]);
                    if (marker[J] != I) {
                        marker[J] = I;
                        sum[J] = 0.0;
                        row.push_back(J);
                    }
                    sum[J] += a * a;
                }
            std::sort(row.begin(), row.end());
            for (std::int64_t J : row) vals[I].push_back(sum[J]);
        }
    });
    for (std::int64_t I = 0; I < nodes; ++I) {
        V.indptr.push_back(V.indptr.back() + static_cast<std::int64_t>(cols[I].size()));
        V.indices.insert(V.indices.end(), cols[I].begin(), cols[I].end());
        V.data.insert(V.data.end(), vals[I].begin(), vals[I].end());
    }
    return V;
}

template <class M>
Graph strength_graph(const RowBlock<M>& A, std::int64_t bs, double theta, const Team& team) {
    RowBlock<double> blocks;
    if (bs > 1) blocks = node_measures(A, bs, team);
    const std::int64_t n = bs > 1 ? blocks.rows : A.local_rows();
    const std::vector<std::int64_t>& indptr = bs > 1 ? blocks.indptr : A.indptr;
    const std::vector<std::int64_t>& indices = bs > 1 ? blocks.indices : A.indices;
    auto measure = [&](std::int64_t k) { return bs > 1 ? blocks.data[k] : static_cast<double>(std::abs(A.data[k])); };
    std::vector<double> diagonal(static_cast<std::size_t>(n), 0.0);
    Graph G;
    G.nodes = n;
    G.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    // two passes over the rows, counting and then placing the strong entries
    auto strong = [&](std::int64_t i, std::int64_t k) {
        const std::int64_t j = indices[k];
        const double v = measure(k);
        return j != i && v != 0.0 && v >= theta * std::sqrt(diagonal[i] * diagonal[j]);
    };
    team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
        for (std::int64_t i = blk.begin; i < blk.end; ++i)
            for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k)
                if (indices[k] == i) diagonal[i] = measure(k);
    });
    team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
        for (std::int64_t i = blk.begin; i < blk.end; ++i) {
            std::int64_t count = 0;
            for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k) count += strong(i, k);
            G.indptr[i + 1] = count;
        }
    });
    for (std::int64_t i = 0; i < n; ++i) G.indptr[i + 1] += G.indptr[i];
    G.indices.resize(static_cast<std::size_t>(G.indptr[n]));
    team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
        for (std::int64_t i = blk.begin; i < blk.end; ++i) {
            std::int64_t at = G.indptr[i];
            for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k)
                if (strong(i, k)) G.indices[at++] = indices[k];
        }
    });
    return G;
}

}  // namespace kelvarin::multigrid
