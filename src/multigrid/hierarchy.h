// A multigrid hierarchy as the set-up hands it to a cycle: plain data, per
// level and per rank.
//
// Each rank owns a contiguous range of every level's rows; `offsets` (ranks
// + 1 entries, offsets[0] = 0) gives them, and a rank may own none on coarse
// levels. A rank holds its rows of A_l, with GLOBAL column indices sorted
// within a row, and its rows of P_l (fine rows, global coarse columns), so
// that the coarse rows of level l are the rows of A_{l+1}. The coarsest
// level has A only. At one process the offsets are {0, n} and global
// indices are local ones.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvarin::multigrid {

// This rank's rows [offsets[rank], offsets[rank+1]) of a rows × cols matrix.
template <class M>
struct RowBlock {
    std::int64_t rows = 0, cols = 0;     // global sizes
    std::vector<std::int64_t> offsets;    // the row ranges of every rank
    std::vector<std::int64_t> indptr{0};  // local rows + 1
    std::vector<std::int64_t> indices;    // global, increasing within a row
    std::vector<M> data;

    std::int64_t local_rows() const { return static_cast<std::int64_t>(indptr.size()) - 1; }
    std::int64_t nnz() const { return indptr.back(); }
};

template <class M>
struct HierarchyLevel {
    RowBlock<M> A;
    RowBlock<M> P;                        // empty on the coarsest level
    std::vector<std::int64_t> aggregates; // per owned node: its coarse aggregate, −1 for none
    std::vector<M> candidates;            // this rank's rows of the near-null space B, row-major
    std::int64_t block_size = 1;          // rows of A per node
    std::int64_t modes = 1;               // columns of B
    double spectral_radius = 0.0;         // λ̂ of D⁻¹A used to smooth P (0: not smoothed)
};

template <class M>
struct Hierarchy {
    std::vector<HierarchyLevel<M>> levels;
};

}  // namespace kelvarin::multigrid
