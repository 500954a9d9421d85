// The order in which a triangular solve or a Gauss–Seidel sweep may take its
// rows in parallel: level scheduling.
//
// Group g (a row, or a block of rows) is in level 1 + max(level(h)) over the
// groups h before it (in the sweep's direction) that it is coupled to, in
// either direction: a_gh ≠ 0 (g reads h's new value) or a_hg ≠ 0 (h must
// read g's old value, so g may not run beside h). The groups of one level
// are then independent: a team takes each level's groups split in static
// blocks, with a barrier between levels. Each group computes exactly what it
// computes in the sequential sweep, from the same values in the same order,
// so the result has the same bits for every team size, and a team of one
// simply sweeps in the natural order.
//
// A level too narrow to share is not worth its barrier: a schedule whose
// levels average fewer than `groups_per_thread` groups per thread runs on the
// calling thread (2-D grids in their natural order have about 2√n levels).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sparse_matrix.h"

namespace kelvarin::preconditioners {

inline constexpr index_t groups_per_thread = 256;

struct LevelSchedule {
    index_t groups = 0;
    bool forward = true;
    Team team;                        // serial unless the levels are wide enough
    std::vector<index_t> order;       // the groups, level by level
    std::vector<index_t> level_start; // level l is order[level_start[l] .. level_start[l+1])

    LevelSchedule() = default;

    // The schedule of a sweep over the groups of `size` consecutive rows of a,
    // in increasing (forward) or decreasing order.
    template <class M>
    LevelSchedule(const SparseMatrix<M>& a, index_t size, bool forward_sweep, Team wanted)
        : groups(a.rows / size), forward(forward_sweep) {
        const int nt = wanted.serial() ? 1 : wanted.threads;
        if (nt == 1 || groups < groups_per_thread * nt) return;  // the calling thread sweeps in order
        std::vector<index_t> level(static_cast<std::size_t>(groups), 0);
        std::vector<index_t> floor(static_cast<std::size_t>(groups), 0);  // from the couplings a_hg
        // the group of each column, looked up rather than divided for
        std::vector<index_t> group_of;
        if (size > 1) {
            group_of.resize(static_cast<std::size_t>(a.cols));
            for (index_t j = 0; j < a.cols; ++j) group_of[j] = j / size;
        }
        auto group = [&](index_t j) { return size > 1 ? group_of[j] : j; };
        index_t levels = 0;
        for (index_t step = 0; step < groups; ++step) {
            const index_t g = forward ? step : groups - 1 - step;
            index_t l = floor[g];
            for (index_t r = g * size; r < (g + 1) * size; ++r)
                for (std::int64_t k = a.indptr[r]; k < a.indptr[r + 1]; ++k) {
                    const index_t h = group(a.indices[k]);
                    if (forward ? h < g : h > g) l = std::max(l, level[h] + 1);
                }
            level[g] = l;
            for (index_t r = g * size; r < (g + 1) * size; ++r)
                for (std::int64_t k = a.indptr[r]; k < a.indptr[r + 1]; ++k) {
                    const index_t h = group(a.indices[k]);
                    if (forward ? h > g : h < g) floor[h] = std::max(floor[h], l + 1);
                }
            levels = std::max(levels, l + 1);
        }
        if (std::int64_t{groups} >= std::int64_t{levels} * groups_per_thread * nt) {
            team = wanted;
            level_start.assign(static_cast<std::size_t>(levels) + 1, 0);
            for (index_t g = 0; g < groups; ++g) ++level_start[level[g] + 1];
            for (index_t l = 0; l < levels; ++l) level_start[l + 1] += level_start[l];
            order.resize(static_cast<std::size_t>(groups));
            std::vector<index_t> next(level_start.begin(), level_start.end() - 1);
            for (index_t step = 0; step < groups; ++step) {
                const index_t g = forward ? step : groups - 1 - step;
                order[next[level[g]]++] = g;
            }
        }
    }

    int threads() const { return team.serial() ? 1 : team.threads; }

    // body(g) for every group, each after every group it depends on.
    template <class Body>
    void run(Body&& body) const {
        if (team.serial()) {
            if (forward)
                for (index_t g = 0; g < groups; ++g) body(g);
            else
                for (index_t g = groups - 1; g >= 0; --g) body(g);
            return;
        }
        const auto levels = static_cast<index_t>(level_start.size()) - 1;
        team.run([&](int t, int nt, auto&& barrier) {
            for (index_t l = 0; l < levels; ++l) {
                const index_t first = level_start[l];
                const Block mine = static_block(level_start[l + 1] - first, t, nt);
                for (index_t k = mine.begin; k < mine.end; ++k) body(order[first + k]);
                barrier();
            }
        });
    }
};

}  // namespace kelvarin::preconditioners
