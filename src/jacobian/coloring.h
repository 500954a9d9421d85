// The colouring of a pattern's columns that a sparse Jacobian is built from:
// one of the greedy orderings, or the best of several.
//
// "best" colours by largest-first, then, while the count is above the widest
// row (a lower bound: the row's columns conflict pairwise), in saturation
// order with one colour fewer, by smallest-last, and by a search in
// saturation order, with backtracking, at the bound; it keeps the fewest
// colours. Each saturation pass stops after a budget of assignments. The result says which method gave it and
// the lower bound: a count equal to it is optimal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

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

// Saturation order without backtracking: with one colour more than any
// column has conflicts, there is no dead end.
inline Coloring saturation_greedy(const Pattern& p) {
    const auto degree = p.conflict_degrees();
    const index k = degree.empty() ? 1 : *std::max_element(degree.begin(), degree.end()) + 1;
    return saturation_coloring(p, k, std::numeric_limits<std::int64_t>::max()).coloring;
}

inline ColumnColoring color_columns(const Pattern& p, const std::string& order) {
    ColumnColoring out;
    out.lower_bound = p.widest_row();
    if (order == "natural") {
        out.coloring = greedy_coloring(p, natural_order(p));
    } else if (order == "largest-first") {
        out.coloring = greedy_coloring(p, largest_first_order(p));
    } else if (order == "smallest-last") {
        out.coloring = greedy_coloring(p, smallest_last_order(p));
    } else if (order == "saturation") {
        out.coloring = saturation_greedy(p);
    } else if (order == "best") {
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
        if (out.coloring.count > out.lower_bound)
            keep_if_fewer(saturation_coloring(p, out.coloring.count - 1, search_budget(p)), "saturation");
        if (out.coloring.count > out.lower_bound) {
            Coloring c = greedy_coloring(p, smallest_last_order(p));
            if (c.count < out.coloring.count) {
                out.coloring = std::move(c);
                out.method = "smallest-last";
            }
        }
        if (out.coloring.count > out.lower_bound)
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
