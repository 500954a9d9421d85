// A multigrid hierarchy split between MPI ranks, as plain data: what a
// distributed set-up produces and the distributed cycle consumes.
//
// Level l (0 the finest) has N_l global rows, split in rank order: rank r
// owns rows offsets[r] .. offsets[r + 1] (ranks + 1 entries, non-decreasing;
// a rank may own none, as on coarse levels agglomerated onto fewer ranks).
// On each rank a level holds
//   A  this rank's rows of A_l, CSR, columns GLOBAL in [0, N_l), strictly
//      increasing within a row;
//   P  the same rows of the prolongation P_l, columns global coarse indices
//      in [0, N_{l+1}) (empty on the coarsest level).
// The coarsest level's A is its rows as on every other level; the cycle
// solves it directly. Values are M (double, or complex128).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarin::multigrid {

template <class M>
struct LocalRows {
    std::int64_t rows = 0, columns = 0;       // this rank's rows; the global column count
    std::vector<std::int64_t> indptr{0};      // rows + 1
    std::vector<std::int64_t> indices;        // global, increasing within a row
    std::vector<M> data;

    void check(const std::string& what) const {
        auto fail = [&](const char* why) { throw std::invalid_argument(what + ": " + why); };
        if (static_cast<std::int64_t>(indptr.size()) != rows + 1 || indptr.front() != 0) fail("row pointers do not fit the rows");
        if (indices.size() != data.size() || static_cast<std::int64_t>(indices.size()) != indptr.back())
            fail("row pointers do not fit the stored elements");
        for (std::int64_t i = 0; i < rows; ++i) {
            if (indptr[i + 1] < indptr[i]) fail("row pointers decrease");
            for (std::int64_t k = indptr[i]; k < indptr[i + 1]; ++k) {
                if (indices[k] < 0 || indices[k] >= columns) fail("a column index is out of range");
                if (k > indptr[i] && indices[k] <= indices[k - 1]) fail("columns are not increasing within a row");
            }
        }
    }
};

template <class M>
struct HierarchyLevel {
    std::vector<std::int64_t> offsets;  // ranks + 1 global row offsets of this level
    LocalRows<M> A, P;                  // P has no rows on the coarsest level
};

template <class M>
using Hierarchy = std::vector<HierarchyLevel<M>>;

// The shapes of every level fit one another on this rank.
template <class M>
void check_hierarchy(const Hierarchy<M>& h, int rank, int ranks) {
    if (h.empty()) throw std::invalid_argument("multigrid: a hierarchy has at least one level");
    for (std::size_t l = 0; l < h.size(); ++l) {
        const auto& L = h[l];
        const std::string name = "multigrid level " + std::to_string(l);
        if (static_cast<int>(L.offsets.size()) != ranks + 1 || L.offsets.front() != 0)
            throw std::invalid_argument(name + ": the offsets need one entry per rank and one more, from 0");
        for (int r = 0; r < ranks; ++r)
            if (L.offsets[r + 1] < L.offsets[r]) throw std::invalid_argument(name + ": the offsets decrease");
        const std::int64_t own = L.offsets[rank + 1] - L.offsets[rank], N = L.offsets.back();
        if (L.A.rows != own || L.A.columns != N)
            throw std::invalid_argument(name + ": A has " + std::to_string(L.A.rows) + " x " + std::to_string(L.A.columns) +
                                        " on this rank, the offsets ask for " + std::to_string(own) + " x " + std::to_string(N));
        L.A.check(name + " A");
        if (l + 1 < h.size()) {
            if (L.P.rows != own || L.P.columns != h[l + 1].offsets.back())
                throw std::invalid_argument(name + ": P's shape does not fit the level and the next");
            L.P.check(name + " P");
        }
    }
}

}  // namespace kelvarin::multigrid
