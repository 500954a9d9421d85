// kelvarin._core: the native side of the kelvarin package. One interpreter
// only, like _kelvarin; everything here is called through the package.
#include <pybind11/stl.h>

#include "entry_points.h"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(_core, m, py::multiple_interpreters::not_supported()) {
    namespace c = kelvarin::core;
    m.doc() = "Native solvers of the kelvarin package; use the package, not this module.";
    py::class_<c::Distribution>(m, "Distribution")
        .def(py::init([](std::vector<std::int64_t> offsets, int rank, py::object sum, py::object max,
                         py::object gather) {
                 return c::Distribution{std::move(offsets), rank, std::move(sum), std::move(max), std::move(gather)};
             }),
             "offsets"_a, "rank"_a, "sum"_a, "max"_a, "gather"_a);
    m.def("apply", &c::apply, "operator"_a, "v"_a, "threads"_a = 0);
    m.def(
        "solve",
        [](const std::string& method, const py::tuple& A, const py::tuple& M, const py::array& b,
           const py::array& x0, const std::string& side, int restart, int inner_m, int outer_k,
           bool store_outer_Av, bool prepend_outer_v, bool skip_zero_guess, const py::object& outer_v, double atol,
           int max_steps, int max_cycles, int threads, bool record_history,
           const py::object& value_callback, const py::object& x_callback,
           const py::object& progress_callback, const std::string& orthogonalization,
           bool reproducible, bool verify, const py::object& distribution) {
            c::SolveSettings s{method, side, restart, inner_m, outer_k, store_outer_Av, prepend_outer_v,
                               skip_zero_guess, atol, max_steps, max_cycles, threads, record_history,
                               orthogonalization, reproducible, verify};
            return c::solve(s, A, M, b, x0, outer_v, c::Callbacks{value_callback, x_callback, progress_callback},
                            distribution);
        },
        "method"_a, "A"_a, "M"_a, "b"_a, "x0"_a, py::kw_only(), "side"_a = "left", "restart"_a = 20,
        "inner_m"_a = 30, "outer_k"_a = 3, "store_outer_Av"_a = true, "prepend_outer_v"_a = false,
        "skip_zero_guess"_a = false, "outer_v"_a = py::none(), "atol"_a, "max_steps"_a, "max_cycles"_a, "threads"_a = 0,
        "record_history"_a = true, "value_callback"_a = py::none(), "x_callback"_a = py::none(),
        "progress_callback"_a = py::none(), "orthogonalization"_a = "mgs", "reproducible"_a = false,
        "verify"_a = true, "distribution"_a = py::none());
}
