// The functions of kelvarin._core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../bindings/arrays.h"
#include "solve_settings.h"

namespace kelvarin::core {

namespace py = pybind11;

class MpiComm;

// The collectives and the layout of a distributed solve: every rank's first
// global index (and the global length last), this rank, and the Python
// functions of PythonComm, or MPI's own functions when mpi is set.
struct Distribution {
    std::vector<std::int64_t> offsets;
    int rank = 0;
    py::object sum, max, gather;
    std::shared_ptr<MpiComm> mpi = nullptr;
};

struct Callbacks {
    py::object value = py::none();     // f(relative estimate)
    py::object x = py::none();         // f(x)
    py::object progress = py::none();  // f(iteration, relative residual, true, x or None) → stop?
    py::object cycle = py::none();     // f(iteration, last estimate, true residual), lock taken for it
};

// The operator described by `description` applied to one vector, by the same operator code a solve uses.
py::object apply(const py::tuple& description, const py::array& v, int threads);

py::dict solve(const SolveSettings& settings, const py::tuple& A, const py::tuple& M,
               const py::array& b, const py::array& x0, const py::object& outer_v,
               const Callbacks& callbacks, const py::object& distribution);

// Restarted GMRES on the rows of B (one right-hand side each), advanced together.
py::dict solve_many(const SolveSettings& settings, const py::tuple& A, const py::tuple& M, const py::array& B,
                    const py::array& X0, const py::array& atol);

// The preconditioner classes (preconditioner_entry.cpp).
void register_preconditioners(py::module_& m);

}  // namespace kelvarin::core
