// Colouring a pattern with dense rows.
//
// A row of d entries costs every walk over the conflicts d² steps (each of
// its columns walks it), so a few long rows make the greedy and saturation
// colourings quadratic: an arrow pattern (a full row and the diagonal) of
// 10⁶ columns costs 10¹² steps. Yet the columns of a dense row conflict
// pairwise, and all a column needs to know of such a row is which colours
// its columns already have: a bitmap of the row's colours answers that
// without walking it, and the row's lowest free colour, which only grows,
// says where to start looking.
//
// The longest rows are set apart as dense until the walk over the others
// fits dense_work_limit(p). The columns are then coloured greedily, those of
// dense rows first (they carry the lower bound), each in natural order:
// each takes the smallest colour that no coloured column of its sparse rows
// has and that none of its dense rows holds. The colouring is the natural
// greedy one of the columns in that order; time O(nnz + the sparse rows'
// walk + the colours tried), memory O(nnz) and one bit per dense row and
// colour up to the row's highest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "greedy_coloring.h"
#include "pattern.h"

namespace kelvarin::jacobian {

// The steps of conflict walks that a colouring spends without setting dense
// rows apart: 64 per entry of the pattern (a 27-point stencil's rows cost
// 27 per entry) and 2²⁷ more for small patterns of long rows.
inline std::int64_t dense_work_limit(const Pattern& p) { return 64 * p.nnz() + (std::int64_t{1} << 27); }

// The rows set apart as dense: the longest, until the others' walk fits the
// limit; none when the whole pattern fits it.
inline std::vector<index> dense_rows(const Pattern& p) {
    std::int64_t work = p.conflict_work();
    const std::int64_t limit = dense_work_limit(p);
    std::vector<index> rows;
    if (work <= limit) return rows;
    std::vector<index> by_length(static_cast<std::size_t>(p.m));
    std::iota(by_length.begin(), by_length.end(), index{0});
    auto length = [&](index i) { return p.row_start[i + 1] - p.row_start[i]; };
    std::stable_sort(by_length.begin(), by_length.end(), [&](index a, index b) { return length(a) > length(b); });
    for (index i : by_length) {
        if (work <= limit) break;
        rows.push_back(i);
        work -= length(i) * length(i);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline Coloring dense_row_coloring(const Pattern& p, const std::vector<index>& dense) {
    const index n = p.n;
    std::vector<index> slot(static_cast<std::size_t>(p.m), -1);  // row → its dense row's number
    for (std::size_t d = 0; d < dense.size(); ++d) slot[dense[d]] = static_cast<index>(d);
    std::vector<std::vector<std::uint64_t>> held(dense.size());  // the colours of each dense row
    std::vector<index> lowest(dense.size(), 0);                  // below it, every colour is held
    auto holds = [&](index d, index c) {
        const auto& bits = held[d];
        const auto word = static_cast<std::size_t>(c >> 6);
        return word < bits.size() && ((bits[word] >> (c & 63)) & 1u);
    };
    auto take = [&](index d, index c) {
        auto& bits = held[d];
        const auto word = static_cast<std::size_t>(c >> 6);
        if (word >= bits.size()) bits.resize(word + 1, 0);
        bits[word] |= std::uint64_t{1} << (c & 63);
    };

    // the columns of dense rows first
    std::vector<char> in_dense(static_cast<std::size_t>(n), 0);
    for (index i : dense)
        for (index q = p.row_start[i]; q < p.row_start[i + 1]; ++q) in_dense[p.row_column[q]] = 1;
    std::vector<index> order;
    order.reserve(static_cast<std::size_t>(n));
    for (index j = 0; j < n; ++j)
        if (in_dense[j]) order.push_back(j);
    for (index j = 0; j < n; ++j)
        if (!in_dense[j]) order.push_back(j);

    Coloring c;
    c.color.assign(static_cast<std::size_t>(n), -1);
    std::vector<index> forbidden;  // forbidden[colour] == v: a sparse neighbour of v has it
    std::vector<index> mine;       // v's dense rows
    for (index v : order) {
        mine.clear();
        std::int64_t work = 1;
        for (index r = p.column_start[v]; r < p.column_start[v + 1]; ++r) {
            const index i = p.column_row[r];
            if (slot[i] >= 0) {
                mine.push_back(slot[i]);
                continue;
            }
            for (index q = p.row_start[i]; q < p.row_start[i + 1]; ++q) {
                const index k = p.row_column[q];
                if (k != v && c.color[k] >= 0) forbidden[c.color[k]] = v;
            }
            work += p.row_start[i + 1] - p.row_start[i];
        }
        index colour = 0;
        for (index d : mine) {
            while (holds(d, lowest[d])) ++lowest[d];
            colour = std::max(colour, lowest[d]);
        }
        auto free_for_v = [&](index k) {
            if (k < c.count && forbidden[k] == v) return false;
            return std::none_of(mine.begin(), mine.end(), [&](index d) { return holds(d, k); });
        };
        while (!free_for_v(colour)) ++colour;
        if (colour >= c.count) {
            c.count = colour + 1;
            forbidden.resize(static_cast<std::size_t>(c.count), -1);
        }
        c.color[v] = colour;
        for (index d : mine) take(d, colour);
        p.progress(work + 2 * static_cast<std::int64_t>(mine.size()));
    }
    return c;
}

}  // namespace kelvarin::jacobian
