// The colouring of a pattern's columns that a sparse Jacobian is built from:
// one of the greedy orderings, or the best of several.
//
// "best" colours by largest-first, then, while the count is above the widest
// row (a lower bound: the row's columns conflict pairwise), in saturation
// order with one colour fewer, by smallest-last, and by a search in
// saturation order, with backtracking, at the bound; it keeps the fewest
// colours. Each saturation pass stops after a budget of assignments. The result says which method gave it and
// the lower bound: a count equal to it is optimal.
//
// The cost is estimated first, from the rows' lengths (Pattern::conflict_work).
// Above dense_work_limit "best" sets the longest rows apart (dense_rows.h),
// which keeps it near O(nnz) however long the rows; the orderings asked for
// by name refuse a pattern whose walk exceeds 16 times that limit, naming its
// longest rows. A saturation pass holds a count per column and colour, so
// "best" skips those whose table would exceed table_limit, and "saturation"
// refuses one beyond 16 times it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dense_rows.h"
#include "greedy_coloring.h"
#include "pattern.h"
#include "saturation_coloring.h"

namespace kelvarin::jacobian {

struct ColumnColoring {
    Coloring coloring;
    index lower_bound = 0;
    std::string method;  // the ordering or search that gave the colouring
    std::int64_t backtracks = 0;  // assignments taken back by the saturation passes
};

// The assignments a saturation pass may take back before it gives up. The
// 7-point stencils of 3-D grids need a few hundred to two thousand; a pass
// that cannot succeed costs about one greedy pass more than that.
inline std::int64_t search_budget(const Pattern& p) { return 20000 + p.n / 64; }

// The counts a saturation pass may hold: 8 per entry, and 2²⁶ more.
inline std::int64_t table_limit(const Pattern& p) { return 8 * p.nnz() + (std::int64_t{1} << 26); }

inline bool table_fits(const Pattern& p, index k, std::int64_t limit) {
    return k <= 0 || p.n <= limit / k;
}

// The error of an ordering asked for on a pattern too dense for it.
inline std::invalid_argument too_dense(const Pattern& p, const std::string& order) {
    std::vector<index> rows(static_cast<std::size_t>(p.m));
    for (index i = 0; i < p.m; ++i) rows[i] = i;
    auto length = [&](index i) { return p.row_start[i + 1] - p.row_start[i]; };
    const auto shown = std::min<std::size_t>(rows.size(), 5);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                      [&](index a, index b) { return length(a) > length(b) || (length(a) == length(b) && a < b); });
    std::string named;
    for (std::size_t r = 0; r < shown; ++r)
        named += (r ? ", " : "") + std::to_string(rows[r]) + " (" + std::to_string(length(rows[r])) + " entries)";
    return std::invalid_argument("order='" + order + "' would take about " + std::to_string(p.conflict_work()) +
                                 " steps on this pattern, whose longest rows are " + named +
                                 "; order='best' colours dense rows apart in about O(nnz)");
}

// Saturation order without backtracking: with one colour more than any
// column has conflicts, there is no dead end.
inline Coloring saturation_greedy(const Pattern& p) {
    const auto degree = p.conflict_degrees();
    const index k = degree.empty() ? 1 : *std::max_element(degree.begin(), degree.end()) + 1;
    if (!table_fits(p, k, 16 * table_limit(p)))
        throw std::invalid_argument("order='saturation' would hold " + std::to_string(p.n) + " × " +
                                    std::to_string(k) + " counts for this pattern, whose column " +
                                    std::to_string(std::max_element(degree.begin(), degree.end()) - degree.begin()) +
                                    " conflicts with " + std::to_string(k - 1) + " others; order='best' does not");
    return saturation_coloring(p, k, std::numeric_limits<std::int64_t>::max()).coloring;
}

inline ColumnColoring color_columns(const Pattern& p, const std::string& order) {
    ColumnColoring out;
    out.lower_bound = p.widest_row();
    if (order != "best" && p.conflict_work() > 16 * dense_work_limit(p)) {
        const bool known = order == "natural" || order == "largest-first" || order == "smallest-last" ||
                           order == "saturation";
        if (known) throw too_dense(p, order);
    }
    if (order == "natural") {
        out.coloring = greedy_coloring(p, natural_order(p));
    } else if (order == "largest-first") {
        out.coloring = greedy_coloring(p, largest_first_order(p));
    } else if (order == "smallest-last") {
        out.coloring = greedy_coloring(p, smallest_last_order(p));
    } else if (order == "saturation") {
        out.coloring = saturation_greedy(p);
    } else if (order == "best") {
        if (const std::vector<index> dense = dense_rows(p); !dense.empty()) {
            out.coloring = dense_row_coloring(p, dense);
            out.method = "dense rows";
            return out;
        }
        out.coloring = greedy_coloring(p, largest_first_order(p));
        out.method = "largest-first";
        auto keep_if_fewer = [&](SearchResult s, const char* method) {
            out.backtracks += s.undone;
            if (s.exit == SearchExit::found && s.coloring.count < out.coloring.count) {
                out.coloring = std::move(s.coloring);
                out.method = method;
            }
        };
        // saturation order with one colour fewer (which also bounds its
        // table of counts): on 2-D grids it meets the bound at once
        if (out.coloring.count > out.lower_bound && table_fits(p, out.coloring.count - 1, table_limit(p)))
            keep_if_fewer(saturation_coloring(p, out.coloring.count - 1, search_budget(p)), "saturation");
        if (out.coloring.count > out.lower_bound) {
            Coloring c = greedy_coloring(p, smallest_last_order(p));
            if (c.count < out.coloring.count) {
                out.coloring = std::move(c);
                out.method = "smallest-last";
            }
        }
        if (out.coloring.count > out.lower_bound && table_fits(p, out.lower_bound, table_limit(p)))
            keep_if_fewer(saturation_coloring(p, out.lower_bound, search_budget(p)), "saturation search");
        return out;
    } else {
        throw std::invalid_argument("order must be 'best', 'smallest-last', 'largest-first', 'saturation' or "
                                    "'natural', not '" + order + "'");
    }
    out.method = order;
    return out;
}

}  // namespace kelvarin::jacobian
