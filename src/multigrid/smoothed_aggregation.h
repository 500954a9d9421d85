// The smoothed-aggregation set-up: level by level, the strength graph, the
// aggregates, the tentative prolongator T of the near-null space B, the
// smoothed prolongator P = (I − ω/λ̂·D⁻¹A)·T and the Galerkin operator
// A_c = Pᴴ·A·P, until a level has at most coarse_max rows, max_levels are
// built, or coarsening stops making progress.
//
// Parameters: θ of the strength test, ω (the Jacobi weight of the
// prolongator smoothing, 4/3 by default; 0 keeps P = T), the first level's
// aggregates when the caller gives them. Every step is deterministic and
// thread-count independent: sweeps read the previous array only, each
// sparse product sums in a fixed order, and λ̂'s reductions run in order.
//
// Exits: a zero diagonal where the prolongator smoothing divides by it
// (std::invalid_argument); Ctrl-C (Interrupted) between the sweeps and rows.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/parallel.h"
#include "../krylov/reproducible.h"
#include "aggregation.h"
#include "hierarchy.h"
#include "sparse_products.h"
#include "spectral_radius.h"
#include "strength.h"
#include "tentative.h"

namespace kelvarin::multigrid {

// Stored elements of a level per thread of its set-up: the sweeps are short,
// so a team pays for its forks only on the larger levels.
inline constexpr std::int64_t setup_work_per_thread = std::int64_t{1} << 13;

struct SetupOptions {
    double theta = 0.0;
    double omega = 4.0 / 3.0;
    std::int64_t coarse_max = 10;
    int max_levels = 10;
    int distance = 2;            // the MIS distance of the first level's roots
    int coarse_distance = 1;     // and of the coarser levels'

    std::optional<std::vector<std::int64_t>> first_aggregates;  // coarse id per node, −1 for none
};

// The inverse of A's diagonal; a zero one is refused.
template <class M>
std::vector<M> inverse_diagonal(const RowBlock<M>& A) {
    std::vector<M> d(static_cast<std::size_t>(A.local_rows()), M(0.0));
    for (std::int64_t i = 0; i < A.local_rows(); ++i) {
        for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k)
            if (A.indices[k] == i) d[i] = A.data[k];
        if (d[i] == M(0.0))
            throw std::invalid_argument("amg: smoothing the prolongator needs a non-zero diagonal (row " +
                                        std::to_string(i) + ")");
        d[i] = M(1.0) / d[i];
    }
    return d;
}

// P = T − (ω/λ̂)·D⁻¹·(A·T).
template <class M>
RowBlock<M> smoothed_prolongator(const RowBlock<M>& A, const RowBlock<M>& T, const std::vector<M>& dinv,
                                 double weight, const Team& team) {
    std::vector<M> scale(dinv.size());
    for (std::size_t i = 0; i < dinv.size(); ++i) scale[i] = weight * dinv[i];
    return multiply(A, T, team, &T, scale.data());
}

// The hierarchy of A (block_size rows per node) and its near-null space B
// (rows × modes, row-major).
template <class M>
Hierarchy<M> smoothed_aggregation(RowBlock<M> A, std::vector<M> B, std::int64_t bs, std::int64_t modes,
                                  const SetupOptions& options, int threads) {
    Hierarchy<M> h;
    for (;;) {
        HierarchyLevel<M> level;
        level.block_size = bs;
        level.modes = modes;
        const std::int64_t n = A.local_rows();
        const bool last = static_cast<int>(h.levels.size()) + 1 >= options.max_levels || n <= options.coarse_max;
        if (last) {
            level.A = std::move(A);
            level.candidates = std::move(B);
            h.levels.push_back(std::move(level));
            return h;
        }
        // a team sized by the level's stored elements (the coarse levels run on
        // the calling thread), at most the caller's threads
        const std::int64_t by_work = std::max<std::int64_t>(1, A.nnz() / setup_work_per_thread);
        const Team team = threads > 0 ? Team{static_cast<int>(std::min<std::int64_t>(threads, by_work))}
                                      : team_for<M>(static_cast<index_t>(std::min<std::int64_t>(n, by_work * work_per_thread)), 0);
        Aggregates agg;
        if (h.levels.empty() && options.first_aggregates) {
            agg.of_node = *options.first_aggregates;
            for (std::int64_t a : agg.of_node) agg.count = std::max(agg.count, a + 1);
        } else {
            agg = aggregate(strength_graph(A, bs, options.theta, team),
                            h.levels.empty() ? options.distance : options.coarse_distance, team);
        }
        interruption_point();
        Tentative<M> t = tentative_prolongator(agg, B, bs, modes, team);
        if (agg.count == 0 || t.T.cols >= n) {  // nothing left to coarsen
            level.A = std::move(A);
            level.candidates = std::move(B);
            level.aggregates = std::move(agg.of_node);
            h.levels.push_back(std::move(level));
            return h;
        }
        if (options.omega != 0.0) {
            const std::vector<M> dinv = inverse_diagonal(A);
            level.spectral_radius = spectral_radius(A, dinv, team);
            level.P = smoothed_prolongator(A, t.T, dinv, options.omega / level.spectral_radius, team);
        } else {
            level.P = std::move(t.T);
        }
        interruption_point();
        RowBlock<M> AP = multiply(A, level.P, team);
        RowBlock<M> Ac = multiply(adjoint(level.P), AP, team);
        level.A = std::move(A);
        level.candidates = std::move(B);
        level.aggregates = std::move(agg.of_node);
        h.levels.push_back(std::move(level));
        A = std::move(Ac);
        B = std::move(t.coarse_candidates);
        bs = modes;
    }
}

}  // namespace kelvarin::multigrid
