// The _kelvarin module: multi-phase initialisation, one interpreter only,
// and the registration table, in registration order.
#include "docstrings.h"
#include "entry_points.h"

namespace py = pybind11;
using namespace pybind11::literals;

// Builds the Python module by binding each solver to its name, help text, argument names and
// defaults. pybind11 pairs the names with the C++ parameters by position, so reordering two ints
// such as restart and max_iter on one side only would compile and silently swap them.
PYBIND11_MODULE(_kelvarin, m, py::multiple_interpreters::not_supported()) {
    namespace k = kelvarin;
    namespace d = kelvarin::docs;
    m.doc() = d::module_doc;

    m.def("gmres", &k::gmres, d::gmres_doc, "matvec"_a, "x0"_a, "b"_a, "restart"_a = 20,
          "max_iter"_a = 200, "tol"_a = 1e-8, "precon"_a = py::none());
    m.def("gmres_z", &k::gmres_z, d::gmres_z_doc, "matvec"_a, "x0"_a, "b"_a, "restart"_a = 20,
          "max_iter"_a = 200, "tol"_a = 1e-8, "precon"_a = py::none());
    m.def("lgmres", &k::lgmres, d::lgmres_doc, "matvec"_a, "x0"_a, "b"_a, "inner"_a = 20,
          "k_aug"_a = 2, "max_iter"_a = 200, "tol"_a = 1e-8, "precon"_a = py::none());
    m.def("lgmres_z", &k::lgmres_z, d::lgmres_z_doc, "matvec"_a, "x0"_a, "b"_a, "inner"_a = 20,
          "k_aug"_a = 2, "max_iter"_a = 200, "tol"_a = 1e-8, "precon"_a = py::none());
    // pybind11 tries all overloads without conversion first, then again with it. A Python float x0
    // therefore skips this form and reaches the scalar one, while a list matches neither at first
    // and is converted to an array here.
    m.def("kelvarin", &k::kelvarin_vector, d::kelvarin_vector_doc, "F"_a, "x0"_a,
          "max_newton"_a = 50, "tol"_a = 1e-10, "h_cs"_a = 1e-20, "gmres_restart"_a = 20,
          "gmres_max_iter"_a = 200, "gmres_tol"_a = 1e-6, "precon"_a = py::none(),
          "use_lgmres"_a = false, "lgmres_augment"_a = 2);
    // a second overload of the same function object, tried after the vector form
    m.def("kelvarin", &k::kelvarin_scalar, d::kelvarin_scalar_doc, "f"_a, "x0"_a,
          "max_newton"_a = 50, "tol"_a = 1e-10, "h_cs"_a = 1e-20, "gmres_restart"_a = 20,
          "gmres_max_iter"_a = 200, "gmres_tol"_a = 1e-6);
}
