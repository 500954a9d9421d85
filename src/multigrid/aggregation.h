// Aggregation by a distance-k maximal independent set whose result depends
// on the graph alone: not on the order of the nodes' visits, the thread
// count, or (with the sweeps done over a halo) the partition.
//
// Every node has the priority (hash(gid), gid). A round of MIS-2 takes the
// largest undecided priority within distance two of each node in two
// synchronous sweeps (each reads the previous sweep's array only); a node
// that is its own maximum becomes a root, and two more sweeps exclude every
// undecided node within distance two of a root. Rounds repeat until no node
// is undecided. Then each non-root joins its adjacent root of largest
// priority, and each node left joins the aggregate of largest root priority
// among its neighbours. Coarse ids number the roots in increasing global id.
// Nodes without strong neighbours join no aggregate (their rows of P are
// empty; the smoother alone treats them).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/parallel.h"
#include "strength.h"

namespace kelvarin::multigrid {

// A fixed 64-bit mix (splitmix64's finaliser) of a global id.
inline std::uint64_t hash_id(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct Priority {
    std::uint64_t hash = 0;
    std::int64_t gid = -1;  // −1: none

    bool operator<(const Priority& o) const { return hash != o.hash ? hash < o.hash : gid < o.gid; }
    bool operator==(const Priority& o) const = default;
};

inline Priority priority_of(std::int64_t gid) { return {hash_id(static_cast<std::uint64_t>(gid)), gid}; }

// out[i] = max(in[i], max over i's neighbours of in[j]) where wanted(i),
// in[i] elsewhere.
template <class T, class Max, class Wanted>
void sweep(const Graph& G, const std::vector<T>& in, std::vector<T>& out, const Team& team, Max&& max,
           Wanted&& wanted) {
    team.for_each_block(static_cast<index_t>(G.nodes), [&](Block blk, int, int) {
        for (std::int64_t i = blk.begin; i < blk.end; ++i) {
            T m = in[i];
            if (!wanted(i)) {
                out[i] = m;
                continue;
            }
            for (std::int64_t k = G.indptr[i]; k < G.indptr[i + 1]; ++k) m = max(m, in[G.indices[k]]);
            out[i] = m;
        }
    });
}

struct Aggregates {
    std::vector<std::int64_t> of_node;  // coarse id per node, −1 for none
    std::int64_t count = 0;
};

// Coarse ids from per-node root ids (−1 for none): the roots in increasing id.
inline Aggregates number_by_roots(const std::vector<std::int64_t>& root_of, const std::vector<char>& is_root) {
    const std::int64_t n = static_cast<std::int64_t>(root_of.size());
    std::vector<std::int64_t> coarse(static_cast<std::size_t>(n), -1);
    Aggregates a;
    for (std::int64_t i = 0; i < n; ++i)
        if (is_root[i]) coarse[i] = a.count++;
    a.of_node.assign(static_cast<std::size_t>(n), -1);
    for (std::int64_t i = 0; i < n; ++i)
        if (root_of[i] >= 0) a.of_node[i] = coarse[root_of[i]];
    return a;
}

// Aggregates around the roots of an MIS-k (k ≥ 1): k sweeps find each node's
// largest undecided priority within distance k, k sweeps exclude, and the
// members join in k steps.
inline Aggregates aggregate(const Graph& G, int k, const Team& team) {
    const std::int64_t n = G.nodes;
    enum : char { undecided, root, excluded, isolated };
    std::vector<char> state(static_cast<std::size_t>(n));
    std::vector<Priority> key(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        key[i] = priority_of(i);
        state[i] = G.degree(i) == 0 ? isolated : undecided;
    }
    // the MIS sweeps compare hashes alone: the mix is a bijection, so distinct
    // ids have distinct hashes, and 0 (none) loses to every other
    auto above = [](std::uint64_t a, std::uint64_t b) { return a < b ? b : a; };
    auto either = [](char a, char b) -> char { return a | b; };
    std::vector<std::uint64_t> best(static_cast<std::size_t>(n)), best2(static_cast<std::size_t>(n));
    std::vector<char> near(static_cast<std::size_t>(n)), near2(static_cast<std::size_t>(n));
    const int threads = std::max(team.threads, 1);
    std::vector<std::int64_t> open_of(static_cast<std::size_t>(threads));
    for (;;) {
        std::fill(open_of.begin(), open_of.end(), 0);
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int t, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) {
                const bool u = state[i] == undecided;
                open_of[t] += u;
                best[i] = u ? key[i].hash : 0;
            }
        });
        std::int64_t open = 0;
        for (std::int64_t o : open_of) open += o;
        if (open == 0) break;
        interruption_point();
        // only the undecided nodes read the last sweep of each pair
        auto all = [](std::int64_t) { return true; };
        auto open_node = [&](std::int64_t i) { return state[i] == undecided; };
        for (int d = 0; d < k; ++d) {
            if (d + 1 < k) sweep(G, best, best2, team, above, all);
            else sweep(G, best, best2, team, above, open_node);
            best.swap(best2);
        }
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) {
                if (state[i] == undecided && best[i] == key[i].hash) state[i] = root;
                near[i] = state[i] == root;
            }
        });
        for (int d = 0; d < k; ++d) {
            if (d + 1 < k) sweep(G, near, near2, team, either, all);
            else sweep(G, near, near2, team, either, open_node);
            near.swap(near2);
        }
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i)
                if (state[i] == undecided && near[i]) state[i] = excluded;
        });
    }
    // distance one: the adjacent root of largest priority
    std::vector<std::int64_t> root_of(static_cast<std::size_t>(n), -1);
    std::vector<char> is_root(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        is_root[i] = state[i] == root;
        if (is_root[i]) root_of[i] = i;
    }
    auto join = [&](const std::vector<std::int64_t>& from, std::vector<std::int64_t>& to, bool roots_only) {
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) {
                if (from[i] >= 0 || state[i] == isolated) continue;
                // the aggregate with the most connections to i, ties to the larger root priority
                Priority m;
                std::int64_t most = 0;
                for (std::int64_t k = G.indptr[i]; k < G.indptr[i + 1]; ++k) {
                    const std::int64_t j = G.indices[k];
                    if (from[j] < 0 || (roots_only && !is_root[j])) continue;
                    std::int64_t count = 0;
                    for (std::int64_t q = G.indptr[i]; q < G.indptr[i + 1]; ++q)
                        count += from[G.indices[q]] == from[j];
                    const Priority p = key[from[j]];
                    if (count > most || (count == most && m < p)) {
                        most = count;
                        m = p;
                    }
                }
                to[i] = m.gid;
            }
        });
    };
    // step one: the adjacent root of largest priority; then the neighbours'
    // aggregate of largest root priority
    std::vector<std::int64_t> joined = root_of;
    for (int d = 0; d < k; ++d) {
        join(root_of, joined, d == 0);
        root_of = joined;
    }
    for (std::int64_t i = 0; i < n; ++i)
        if (joined[i] < 0 && state[i] != isolated)  // the MIS-k is maximal: every node is within k of a root
            throw std::logic_error("amg: aggregation left a node with neighbours unassigned");
    return number_by_roots(joined, is_root);
}

}  // namespace kelvarin::multigrid
