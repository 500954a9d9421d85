// Greedy distance-2 colouring of the columns of a sparsity pattern.
//
// Columns are taken in a given order and each gets the smallest colour that
// no already coloured conflicting column has; a colour class is then a set of
// columns no two of which share a row. Orderings:
//   natural        0, 1, …, n−1
//   largest-first  by conflict degree, largest first (Welsh–Powell)
//   smallest-last  Matula–Beck: repeatedly remove a column of least degree
//                  in what remains; colour in the reverse order of removal
// Every step is O(nnz·d); ties are broken by column index, so the colouring
// depends on the pattern only.
#pragma once

#include <algorithm>
#include <numeric>
#include <vector>

#include "pattern.h"

namespace kelvarin::jacobian {

struct Coloring {
    std::vector<index> color;  // colour of each column, 0 … count−1
    index count = 0;
};

inline std::vector<index> natural_order(const Pattern& p) {
    std::vector<index> order(p.n);
    std::iota(order.begin(), order.end(), index{0});
    return order;
}

inline std::vector<index> largest_first_order(const Pattern& p) {
    const std::vector<index> degree = p.conflict_degrees();
    std::vector<index> order = natural_order(p);
    std::stable_sort(order.begin(), order.end(), [&](index a, index b) { return degree[a] > degree[b]; });
    return order;
}

inline std::vector<index> smallest_last_order(const Pattern& p) {
    const index n = p.n;
    std::vector<index> degree = p.conflict_degrees();
    // columns in buckets by current degree: doubly linked lists, each kept in
    // increasing column order at the start so that ties go to the lowest index
    const index max_degree = n > 0 ? *std::max_element(degree.begin(), degree.end()) : 0;
    std::vector<index> head(max_degree + 1, -1), next(n, -1), prev(n, -1);
    auto unlink = [&](index v) {
        if (prev[v] >= 0) next[prev[v]] = next[v];
        else head[degree[v]] = next[v];
        if (next[v] >= 0) prev[next[v]] = prev[v];
    };
    auto push_front = [&](index v) {
        prev[v] = -1;
        next[v] = head[degree[v]];
        if (next[v] >= 0) prev[next[v]] = v;
        head[degree[v]] = v;
    };
    for (index v = n - 1; v >= 0; --v) push_front(v);
    std::vector<char> removed(n, 0);
    std::vector<index> stamp(n, -1), order(n);
    index lowest = 0;
    for (index step = n - 1; step >= 0; --step) {
        while (head[lowest] < 0) ++lowest;
        const index v = head[lowest];
        unlink(v);
        removed[v] = 1;
        order[step] = v;
        // each remaining neighbour loses one conflict (once, however many rows it shares)
        p.for_each_conflict(v, [&](index k) {
            if (removed[k] || stamp[k] == v) return;
            stamp[k] = v;
            unlink(k);
            --degree[k];
            push_front(k);
        });
        // a neighbour may now sit one bucket below
        if (lowest > 0) --lowest;
    }
    return order;
}

inline Coloring greedy_coloring(const Pattern& p, const std::vector<index>& order) {
    Coloring c;
    c.color.assign(p.n, -1);
    // forbidden[colour] == v: a neighbour of v has that colour
    std::vector<index> forbidden;
    for (index v : order) {
        p.for_each_conflict(v, [&](index k) {
            if (c.color[k] >= 0) forbidden[c.color[k]] = v;
        });
        index colour = 0;
        while (colour < c.count && forbidden[colour] == v) ++colour;
        if (colour == c.count) {
            ++c.count;
            forbidden.push_back(-1);
        }
        c.color[v] = colour;
    }
    return c;
}

// The first row holding two columns of one colour, or −1 if none does.
inline index first_conflicting_row(const Pattern& p, const std::vector<index>& color, index count) {
    std::vector<index> seen(count, -1);
    for (index i = 0; i < p.m; ++i) {
        p.progress(p.row_start[i + 1] - p.row_start[i] + 1);
        for (index k = p.row_start[i]; k < p.row_start[i + 1]; ++k) {
            const index c = color[p.row_column[k]];
            if (seen[c] == i) return i;
            seen[c] = i;
        }
    }
    return -1;
}

}  // namespace kelvarin::jacobian
