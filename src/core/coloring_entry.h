// kelvarin._core's column colouring of sparsity patterns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kelvarin::core {

namespace py = pybind11;

using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// {"colors", "count", "lower_bound", "method", "backtracks"} of the
// m × n pattern given by compressed rows (columns increasing in each row).
py::dict color_columns(std::int64_t m, std::int64_t n, const IndexArray& indptr, const IndexArray& indices,
                       const std::string& order);

// The first row of the pattern holding two columns of one colour, or −1.
std::int64_t first_conflicting_row(std::int64_t m, std::int64_t n, const IndexArray& indptr,
                                   const IndexArray& indices, const IndexArray& colors);

}  // namespace kelvarin::core
