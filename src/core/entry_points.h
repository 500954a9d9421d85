// The functions of kelvarin._core.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../bindings/arrays.h"

namespace kelvarin::core {

namespace py = pybind11;

// How a solve runs; the Python layer has checked and normalised every value.
struct SolveSettings {
    std::string method = "gmres";  // "gmres" (any side) or "lgmres"
    std::string side = "left";
    index_t restart = 20;
    index_t inner_m = 30;
    index_t outer_k = 3;
    bool store_outer_Av = true;
    bool prepend_outer_v = false;
    bool skip_zero_guess = false;  // LGMRES: r = b for x0 = 0 without applying A
    double atol = 0.0;       // stop when ‖b − A·x‖ ≤ atol
    index_t max_steps = 0;   // Arnoldi steps over all cycles
    index_t max_cycles = 0;  // cycles (LGMRES: outer iterations)
    int threads = 0;         // 0: sized from the work
    bool record_history = true;
    std::string orthogonalization = "mgs";  // or "cgs2"
    bool reproducible = false;  // across rank counts (distributed solves)
    bool verify = true;         // false: end on an estimate without verifying x
};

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

// The preconditioner classes (preconditioner_entry.cpp).
void register_preconditioners(py::module_& m);

}  // namespace kelvarin::core
