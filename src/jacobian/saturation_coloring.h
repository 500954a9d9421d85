// Colouring by saturation (DSATUR), with bounded backtracking: a search for a
// colouring of the columns with at most k colours.
//
// The next column is always the one whose conflicting columns already use the
// most distinct colours (its saturation), then the one of most conflicts,
// then the one whose saturation rose last; it takes the smallest colour that
// none of them uses. Greedy orderings fixed in advance leave the regular
// grids' stencils one to four colours above the widest row (a 5-point stencil
// 6 or 7 instead of 5); saturation order follows the constraints as they grow
// from the first column and reaches 5 and 9 on 2-D grids. On 3-D grids it
// still strays, and a dead end (a column all of whose k colours are taken)
// is met by undoing the latest choices: depth-first search over the colour
// of each column in saturation order, colours tried in increasing order and
// never more than one new colour at a time (the colours are
// interchangeable), until `budget` assignments have been taken back. A
// 7-colouring of a 7-point stencil takes a few hundred to two thousand.
//
// Exits: found (every column coloured with ≤ k colours), impossible (the
// whole tree was searched: no k-colouring exists), out of budget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "greedy_coloring.h"
#include "pattern.h"

namespace kelvarin::jacobian {

enum class SearchExit { found, impossible, out_of_budget };

struct SearchResult {
    SearchExit exit = SearchExit::out_of_budget;
    Coloring coloring;  // when found
    std::int64_t assignments = 0;
    std::int64_t undone = 0;  // assignments taken back: the cost of backtracking
};

// Count is the type of the per-column, per-colour conflict counts: 16 bits
// when no column has 65535 conflicts counted with repeats, else 32.
template <class Count>
class SaturationSearch {
public:
    SaturationSearch(const Pattern& p, index k, std::int64_t budget)
        : p_(p), k_(k), budget_(budget), color_(p.n, -1),
          uses_(static_cast<std::size_t>(p.n) * static_cast<std::size_t>(k), 0), saturation_(p.n, 0),
          next_(p.n, -1), prev_(p.n, -1) {
        // the degree's rank among the distinct degrees: the tie-break inside a saturation level
        const std::vector<index> degree = p.conflict_degrees();
        std::vector<index> distinct(degree);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        levels_ = std::max<index>(static_cast<index>(distinct.size()), 1);
        rank_.resize(p.n);
        for (index v = 0; v < p.n; ++v)
            rank_[v] = std::lower_bound(distinct.begin(), distinct.end(), degree[v]) - distinct.begin();
        head_.assign(static_cast<std::size_t>(k + 1) * levels_, -1);
    }

    SearchResult run() {
        SearchResult result;
        for (index v = p_.n - 1; v >= 0; --v) insert(v);  // lowest index first among equals
        struct Frame {
            index v;
            index next_colour;  // the next colour to try for v
            index used_before;  // colours in use before v was coloured
        };
        std::vector<Frame> frames;
        frames.reserve(static_cast<std::size_t>(p_.n));
        index used = 0;
        while (static_cast<index>(frames.size()) < p_.n) {
            frames.push_back({pick(), 0, used});
            // colour the newest column, backtracking while it has no colour left
            while (true) {
                Frame& f = frames.back();
                const index limit = std::min(k_, f.used_before + 1);
                index c = f.next_colour;
                while (c < limit && uses(f.v, c) > 0) ++c;
                if (c < limit) {
                    ++result.assignments;
                    f.next_colour = c + 1;
                    if (assign(f.v, c)) {
                        used = std::max(f.used_before, c + 1);
                        break;
                    }
                    unassign(f.v, c);
                } else {
                    // every colour of v failed: undo the column before it
                    insert(f.v);
                    frames.pop_back();
                    if (frames.empty()) {
                        result.exit = SearchExit::impossible;
                        return result;
                    }
                    unassign(frames.back().v, frames.back().next_colour - 1);
                    used = frames.back().used_before;
                }
                if (++result.undone > budget_) {
                    result.exit = SearchExit::out_of_budget;
                    return result;
                }
            }
        }
        result.exit = SearchExit::found;
        result.coloring.color = color_;
        result.coloring.count = used;
        return result;
    }

private:
    Count& uses(index v, index c) { return uses_[static_cast<std::size_t>(v) * k_ + c]; }

    // The uncoloured columns in buckets by (saturation, degree rank), each a
    // doubly linked list taken from its front: among equals, the column
    // whose saturation rose last comes first, which keeps the colouring
    // growing where it just was. Every operation is O(1); `top_` only has
    // to walk down past the buckets emptied since it last moved.
    index key(index v) const { return saturation_[v] * levels_ + rank_[v]; }

    void insert(index v) {
        const index b = key(v);
        prev_[v] = -1;
        next_[v] = head_[b];
        if (next_[v] >= 0) prev_[next_[v]] = v;
        head_[b] = v;
        top_ = std::max(top_, b);
    }

    void remove(index v) {
        if (prev_[v] >= 0) next_[prev_[v]] = next_[v];
        else head_[key(v)] = next_[v];
        if (next_[v] >= 0) prev_[next_[v]] = prev_[v];
    }

    index pick() {
        while (head_[top_] < 0) --top_;
        const index v = head_[top_];
        remove(v);
        return v;
    }

    // Colour v with c; false when some uncoloured neighbour has no colour left.
    bool assign(index v, index c) {
        color_[v] = c;
        bool alive = true;
        p_.for_each_conflict(v, [&](index u) {
            if (uses(u, c)++ > 0) return;
            if (color_[u] >= 0) {
                ++saturation_[u];
                return;
            }
            remove(u);
            if (++saturation_[u] == k_) alive = false;
            insert(u);
        });
        return alive;
    }

    void unassign(index v, index c) {
        color_[v] = -1;
        p_.for_each_conflict(v, [&](index u) {
            if (--uses(u, c) > 0) return;
            if (color_[u] >= 0) {
                --saturation_[u];
                return;
            }
            remove(u);
            --saturation_[u];
            insert(u);
        });
    }

    const Pattern& p_;
    index k_;
    std::int64_t budget_;
    std::vector<index> color_;
    std::vector<Count> uses_;
    std::vector<index> saturation_;
    std::vector<index> rank_;
    index levels_ = 1;
    std::vector<index> head_, next_, prev_;
    index top_ = 0;
};

// A colouring with at most k colours, given up after `budget` assignments
// have been taken back.
inline SearchResult saturation_coloring(const Pattern& p, index k, std::int64_t budget) {
    index most = 0;  // conflicts of a column counted with repeats: the largest count
    for (index j = 0; j < p.n; ++j) {
        index c = 0;
        for (index q = p.column_start[j]; q < p.column_start[j + 1]; ++q) {
            const index i = p.column_row[q];
            c += p.row_start[i + 1] - p.row_start[i] - 1;
        }
        most = std::max(most, c);
    }
    if (most < 65535) return SaturationSearch<std::uint16_t>(p, k, budget).run();
    return SaturationSearch<std::uint32_t>(p, k, budget).run();
}

}  // namespace kelvarin::jacobian
