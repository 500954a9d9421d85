// Block Jacobi: M = the block diagonal of A, in blocks of `block_size`
// consecutive rows (the last block may be smaller). Each block is a dense
// matrix LU-factored once with partial pivoting; a block singular to working
// precision (dense_lu.h) makes set-up raise, naming its rows. Blocks are
// solved independently, split between the team's threads.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "dense_lu.h"
#include "sparse_matrix.h"

namespace kelvarin::preconditioners {

template <class M>
struct BlockJacobi {
    index_t n, block_size;
    std::vector<DenseLu<M>> blocks;
    Team team;

    BlockJacobi(const SparseMatrix<M>& a, index_t size, Team t) : n(a.rows), block_size(size), team(t) {
        if (block_size < 1) throw std::invalid_argument("block_jacobi: block_size must be positive");
        const index_t count = n == 0 ? 0 : (n - 1) / block_size + 1;
        blocks.resize(static_cast<std::size_t>(count));
        for (index_t b = 0; b < count; ++b) {
            const index_t first = b * block_size, m = std::min(block_size, n - first);
            std::vector<M> dense(static_cast<std::size_t>(m) * m, M(0.0));
            for (index_t i = 0; i < m; ++i)
                for (std::int64_t k = a.indptr[first + i]; k < a.indptr[first + i + 1]; ++k) {
                    const index_t j = a.indices[k] - first;
                    if (j >= 0 && j < m) dense[static_cast<std::size_t>(i) * m + j] = a.data[k];
                }
            if (!blocks[b].factor(m, std::move(dense)))
                throw std::invalid_argument("block_jacobi: the diagonal block of rows " + std::to_string(first) + " to " +
                                            std::to_string(first + m - 1) + " is singular");
        }
    }

    index_t size() const { return n; }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const auto* pu = std::ranges::data(u);
        auto* po = std::ranges::data(out);
        team.for_each_block(static_cast<index_t>(blocks.size()), [&](Block blk, int, int) {
            for (index_t b = blk.begin; b < blk.end; ++b) blocks[b].solve(pu + b * block_size, po + b * block_size);
        });
    }
};

}  // namespace kelvarin::preconditioners
