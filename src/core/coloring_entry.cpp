// kelvarin._core.color_columns and first_conflicting_row: the colouring of
// src/jacobian on patterns that the package's Python layer put in canonical
// compressed-row form. The pattern is copied before the interpreter lock is
// released, so nothing else can change what the colouring reads; Ctrl-C
// stops the copy and the colouring (interruptible.h).
#include "coloring_entry.h"

#include <stdexcept>

#include "../jacobian/coloring.h"
#include "interruptible.h"

namespace kelvarin::core {
namespace {

// Checks the shape and the lengths of the arrays, not their contents: that each row's columns lie
// in range and increase is a precondition on the caller. The lock must still be held here, since
// Python arrays are read.
jacobian::Pattern pattern_of(std::int64_t m, std::int64_t n, const IndexArray& indptr, const IndexArray& indices) {
    if (m < 0 || n < 0) throw std::invalid_argument("the pattern's shape must not be negative");
    // This test has to come before the next one, which reads entry m of the row pointer: with m =
    // 3, indptr must hold 4 entries for indptr.at(3) to exist.
    if (indptr.ndim() != 1 || indptr.shape(0) != m + 1 || indices.ndim() != 1)
        throw std::invalid_argument("inconsistent compressed-row arrays of the pattern");
    if (indptr.at(m) != indices.shape(0))
        throw std::invalid_argument("the pattern's row pointer does not end at its number of entries");
    return jacobian::Pattern(m, n, indptr.data(), indices.data());
}

}  // namespace

py::dict color_columns(std::int64_t m, std::int64_t n, const IndexArray& indptr, const IndexArray& indices,
                       const std::string& order) {
    jacobian::ColumnColoring c = interruptible([&] {
        const jacobian::Pattern p = pattern_of(m, n, indptr, indices);
        py::gil_scoped_release unlocked;
        return jacobian::color_columns(p, order);
    });
    IndexArray colors(static_cast<py::ssize_t>(n));
    std::copy(c.coloring.color.begin(), c.coloring.color.end(), colors.mutable_data());
    py::dict out;
    out["colors"] = colors;
    out["count"] = c.coloring.count;
    out["lower_bound"] = c.lower_bound;
    out["method"] = c.method;
    out["backtracks"] = c.backtracks;
    return out;
}

std::int64_t first_conflicting_row(std::int64_t m, std::int64_t n, const IndexArray& indptr,
                                   const IndexArray& indices, const IndexArray& colors) {
    const jacobian::Pattern p = pattern_of(m, n, indptr, indices);
    if (colors.ndim() != 1 || colors.shape(0) != n) throw std::invalid_argument("one colour per column is needed");
    std::vector<jacobian::index> color(colors.data(), colors.data() + n);
    jacobian::index count = 0;
    for (jacobian::index c : color) {
        if (c < 0 || c >= n) throw std::invalid_argument("colours must lie in [0, n)");
        count = std::max(count, c + 1);
    }
    return interruptible([&] {
        py::gil_scoped_release unlocked;
        return jacobian::first_conflicting_row(p, color, count);
    });
}

}  // namespace kelvarin::core
