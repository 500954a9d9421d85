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

// The adjoints and the second preconditioner of a BiCG or QMR solve, as
// make_adjoint takes them (None: the identity). M₂ is QMR's right factor.
struct AdjointOperators {
    py::object A_adjoint = py::none();   // Aᴴ
    py::object M_adjoint = py::none();   // M⁻ᴴ (QMR: M₁⁻ᴴ)
    py::object M2 = py::none();          // QMR: M₂⁻¹
    py::object M2_adjoint = py::none();  // QMR: M₂⁻ᴴ
};

// The operator described by `description` applied to one vector, by the same operator code a solve uses.
py::object apply(const py::tuple& description, const py::array& v, int threads);

py::dict solve(const SolveSettings& settings, const py::tuple& A, const py::tuple& M,
               const py::array& b, const py::array& x0, const py::object& outer_v,
               const Callbacks& callbacks, const py::object& distribution,
               const AdjointOperators& adjoints = {});

// Restarted GMRES on the rows of B (one right-hand side each), advanced together.
py::dict solve_many(const SolveSettings& settings, const py::tuple& A, const py::tuple& M, const py::array& B,
                    const py::array& X0, const py::array& atol);

// The preconditioner classes (preconditioner_entry.cpp).
void register_preconditioners(py::module_& m);
// kelvarin._core.DistributedMultigrid (distributed_multigrid_entry.cpp)
void register_distributed_multigrid(py::module_& m);

// The smoothed-aggregation set-up (amg_setup_entry.cpp).
void register_amg_setup(py::module_& m);

}  // namespace kelvarin::core
