// The checks a distributed cycle makes of a hierarchy (hierarchy.h) on this
// rank before any exchange: every level's offsets and this rank's rows of A
// and P fit one another.
#pragma once

#include <stdexcept>
#include <string>

#include "hierarchy.h"

namespace kelvarin::multigrid {

// rows of b's shape, strictly increasing columns inside it
template <class M>
void check_rows(const RowBlock<M>& b, const std::string& what) {
    auto fail = [&](const char* why) { throw std::invalid_argument(what + ": " + why); };
    // The empty test runs first because front() on an empty vector is undefined.
    if (b.indptr.empty() || b.indptr.front() != 0) fail("row pointers must start at 0");
    if (b.indices.size() != b.data.size() || static_cast<std::int64_t>(b.indices.size()) != b.nnz())
        fail("row pointers do not fit the stored elements");
    for (std::int64_t i = 0; i < b.local_rows(); ++i) {
        if (b.indptr[i + 1] < b.indptr[i]) fail("row pointers decrease");
        for (std::int64_t k = b.indptr[i]; k < b.indptr[i + 1]; ++k) {
            // Indices are global, so the bound is the matrix's full width, not this rank's share
            // of it.
            if (b.indices[k] < 0 || b.indices[k] >= b.cols) fail("a column index is out of range");
            // A row's first entry is exempt: rows {0, 3} and {1, 2} pass although 1 follows 3 in
            // storage. Equal neighbours fail, so a duplicate column is refused.
            if (k > b.indptr[i] && b.indices[k] <= b.indices[k - 1]) fail("columns are not increasing within a row");
        }
    }
}

// Throws at the first mismatch, working from the offsets to A and then P, since the later tests
// rely on the offsets. `rank` must lie in [0, ranks); it is used as an index unchecked.
template <class M>
void check_hierarchy(const Hierarchy<M>& h, int rank, int ranks) {
    // Without this, an empty hierarchy would skip the loop and pass.
    if (h.levels.empty()) throw std::invalid_argument("multigrid: a hierarchy has at least one level");
    for (std::size_t l = 0; l < h.levels.size(); ++l) {
        const auto& L = h.levels[l];
        const std::string name = "multigrid level " + std::to_string(l);
        const auto& o = L.A.offsets;
        if (static_cast<int>(o.size()) != ranks + 1 || o.front() != 0 || o.back() != L.A.rows)
            throw std::invalid_argument(name + ": the offsets need one entry per rank and one more, from 0 to the rows");
        // Equal neighbours are allowed: with 10 rows on 3 ranks, {0, 4, 4, 10} leaves the middle
        // rank none.
        for (int r = 0; r < ranks; ++r)
            if (o[r + 1] < o[r]) throw std::invalid_argument(name + ": the offsets decrease");
        const std::int64_t own = o[rank + 1] - o[rank];
        if (L.A.local_rows() != own || L.A.cols != L.A.rows)
            throw std::invalid_argument(name + ": A has " + std::to_string(L.A.local_rows()) + " x " +
                                        std::to_string(L.A.cols) + " on this rank, the offsets ask for " +
                                        std::to_string(own) + " x " + std::to_string(L.A.rows));
        check_rows(L.A, name + " A");
        // The coarsest level has no P to check and no next level to read.
        if (l + 1 < h.levels.size()) {
            // P is split by the same fine rows as A, and its columns are the next level's global
            // rows.
            if (L.P.local_rows() != own || L.P.offsets != o || L.P.cols != h.levels[l + 1].A.rows)
                throw std::invalid_argument(name + ": P's shape does not fit the level and the next");
            check_rows(L.P, name + " P");
        }
    }
}

}  // namespace kelvarin::multigrid
