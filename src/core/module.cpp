// kelvarin._core: the native side of the kelvarin package. One interpreter
// only, like _kelvarin; everything here is called through the package.
#include <dlfcn.h>
#include <omp.h>
#include <pybind11/stl.h>

#include <cstdlib>

#include "../krylov/isa.h"
#include "../krylov/reproducible.h"
#include "coloring_entry.h"
#include "distributed_operator.h"
#include "entry_points.h"
#include "mpi_comm.h"
#include "operator.h"
#include "solve_settings.h"

namespace py = pybind11;
using namespace pybind11::literals;

#ifndef KELVARIN_CXX_FLAGS
#define KELVARIN_CXX_FLAGS ""
#endif
#ifndef KELVARIN_BUILD_TYPE
#define KELVARIN_BUILD_TYPE ""
#endif

namespace {

// How this module was built and what it runs on, for kelvarin.show_config().
py::dict build_info() {
    py::dict info;
#if defined(__clang__)
    info["compiler"] = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    info["compiler"] = std::string("gcc ") + __VERSION__;
#else
    info["compiler"] = "unknown";
#endif
    info["cxx_standard"] = static_cast<long>(__cplusplus);
    info["build_type"] = KELVARIN_BUILD_TYPE;
    info["flags"] = KELVARIN_CXX_FLAGS;
#ifdef __FAST_MATH__
    info["fast_math"] = true;
#else
    info["fast_math"] = false;
#endif
    info["isa"] = kelvarin::isa::name(kelvarin::isa::level());
    info["widest_isa"] = kelvarin::isa::name(kelvarin::isa::widest());
    const char* asked = std::getenv("KELVARIN_ISA");
    info["isa_requested"] = asked ? py::object(py::str(asked)) : py::object(py::none());
    info["openmp"] = static_cast<long>(_OPENMP);
    // the runtime library that provides OpenMP in this process
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &where) != 0 && where.dli_fname)
        info["openmp_library"] = where.dli_fname;
    else
        info["openmp_library"] = py::none();
    info["max_threads"] = omp_get_max_threads();
    info["processors"] = omp_get_num_procs();
    info["team_limit"] = kelvarin::default_team_limit();
    info["work_per_thread"] = static_cast<long long>(kelvarin::work_per_thread);
    info["idle_processors"] = kelvarin::idle_processors();
    info["forked_child"] = kelvarin::openmp_unusable();
    return info;
}

// The names of a table, in its order.
template <class Entry, std::size_t N>
py::tuple names(const Entry (&table)[N]) {
    py::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = py::str(table[i].name);
    return out;
}

std::string side_name(kelvarin::Side side) {
    for (const auto& s : kelvarin::core::sides)
        if (s.value == side) return s.name;
    throw std::logic_error("a side without a name");
}

}  // namespace

PYBIND11_MODULE(_core, m, py::multiple_interpreters::not_supported()) {
    namespace c = kelvarin::core;
    m.doc() = "Native solvers of the kelvarin package; use the package, not this module.";
    py::class_<c::Distribution>(m, "Distribution")
        .def(py::init([](std::vector<std::int64_t> offsets, int rank, py::object sum, py::object max,
                         py::object gather) {
                 return c::Distribution{std::move(offsets), rank, std::move(sum), std::move(max), std::move(gather)};
             }),
             "offsets"_a, "rank"_a, "sum"_a, "max"_a, "gather"_a)
        .def_static(
            "over_mpi",
            [](std::vector<std::int64_t> offsets, int rank, std::shared_ptr<c::MpiComm> mpi) {
                return c::Distribution{std::move(offsets), rank, py::none(), py::none(), py::none(), std::move(mpi)};
            },
            "offsets"_a, "rank"_a, "mpi"_a);
    py::class_<c::MpiComm, std::shared_ptr<c::MpiComm>>(m, "MpiComm")
        .def(py::init([](const std::string& library, std::uint64_t comm, std::uint64_t double_type, std::uint64_t sum,
                         std::uint64_t max, int handle_size, py::object state, py::object failure) {
                 return std::make_shared<c::MpiComm>(library, c::MpiHandles{comm, double_type, sum, max, handle_size},
                                                     std::move(state), std::move(failure));
             }),
             "library"_a, "comm"_a, "double"_a, "sum"_a, "max"_a, "handle_size"_a, "state"_a, "failure"_a)
        .def("watch", [](c::MpiComm& comm, const c::DistributedMatrix& A) { comm.watch(A.failure()); }, "operator"_a)
        .def_property_readonly("library_version", &c::MpiComm::library_version)
        .def_property_readonly("calls", &c::MpiComm::calls)
        .def_property_readonly("seconds", &c::MpiComm::seconds);
    c::register_preconditioners(m);
    c::register_distributed_operator(m);
    m.def("apply", &c::apply, "operator"_a, "v"_a, "threads"_a = 0);
    // a CSR description ("csr", data, indices, indptr) checked and copied once
    py::class_<c::PreparedCsr>(m, "PreparedCsr")
        .def(py::init([](const py::tuple& description, std::int64_t n) {
                 if (n < 0 || n > std::numeric_limits<kelvarin::index_t>::max())
                     throw std::invalid_argument("arrays of more than 2147483647 elements are not supported");
                 return c::PreparedCsr(description, static_cast<kelvarin::index_t>(n));
             }),
             "description"_a, "n"_a)
        .def_property_readonly("wide", [](const c::PreparedCsr& p) { return p.wide; });
    // the instruction set of the block kernels (for tests and benchmarks)
    m.def("_isa", [] { return std::string(kelvarin::isa::name(kelvarin::isa::level())); });
    m.def("_widest_isa", [] { return std::string(kelvarin::isa::name(kelvarin::isa::widest())); });
    m.def("_select_isa", [](const std::string& name) {
        for (auto l : {kelvarin::isa::Level::baseline, kelvarin::isa::Level::avx2, kelvarin::isa::Level::avx512})
            if (name == kelvarin::isa::name(l)) return kelvarin::isa::select(l);
        throw std::invalid_argument("unknown instruction set " + name);
    }, "name"_a);
    m.def("build_info", &build_info);
    // the team a solve's vector kernels take for n scalars by default (threads=0) or asked
    m.def("team_for", [](std::int64_t n, bool complex, int threads) {
        n = std::clamp<std::int64_t>(n, 0, std::numeric_limits<kelvarin::index_t>::max());
        const auto nn = static_cast<kelvarin::index_t>(n);
        const kelvarin::Team team = complex ? kelvarin::team_for<kelvarin::complex128>(nn, threads)
                                            : kelvarin::team_for<double>(nn, threads);
        return team.serial() ? 1 : team.threads;
    }, "n"_a, "complex"_a = false, "threads"_a = 0);
    // the names and defaults of a solve (solve_settings.h), for the Python layer
    const c::SolveSettings defaults;
    py::dict method_sides;
    for (const c::Method& method : c::methods) method_sides[method.name] = side_name(method.side);
    m.attr("methods") = method_sides;
    m.attr("sides") = names(c::sides);
    m.attr("orthogonalizations") = names(c::orthogonalizations);
    m.attr("defaults") = py::dict("method"_a = defaults.method, "restart"_a = defaults.restart,
                                  "inner_m"_a = defaults.inner_m, "outer_k"_a = defaults.outer_k,
                                  "orthogonalization"_a = defaults.orthogonalization);
    m.def(
        "solve",
        [](const std::string& method, const py::tuple& A, const py::tuple& M, const py::array& b,
           const py::array& x0, const py::object& side, int restart, int inner_m, int outer_k,
           bool store_outer_Av, bool prepend_outer_v, bool skip_zero_guess, const py::object& outer_v, double atol,
           int max_steps, int max_cycles, int threads, bool record_history,
           const py::object& value_callback, const py::object& x_callback,
           const py::object& progress_callback, const py::object& cycle_callback,
           const std::string& orthogonalization, bool reproducible, bool verify, const py::object& distribution) {
            // no side: the method's own
            const std::string chosen = side.is_none() ? side_name(c::method_named(method).side) : side.cast<std::string>();
            c::SolveSettings s{method, chosen, restart, inner_m, outer_k, store_outer_Av, prepend_outer_v,
                               skip_zero_guess, atol, max_steps, max_cycles, threads, record_history,
                               orthogonalization, reproducible, verify};
            return c::solve(s, A, M, b, x0, outer_v, c::Callbacks{value_callback, x_callback, progress_callback, cycle_callback},
                            distribution);
        },
        "method"_a, "A"_a, "M"_a, "b"_a, "x0"_a, py::kw_only(), "side"_a = py::none(), "restart"_a = defaults.restart,
        "inner_m"_a = defaults.inner_m, "outer_k"_a = defaults.outer_k, "store_outer_Av"_a = defaults.store_outer_Av,
        "prepend_outer_v"_a = defaults.prepend_outer_v, "skip_zero_guess"_a = defaults.skip_zero_guess,
        "outer_v"_a = py::none(), "atol"_a, "max_steps"_a, "max_cycles"_a, "threads"_a = defaults.threads,
        "record_history"_a = defaults.record_history, "value_callback"_a = py::none(), "x_callback"_a = py::none(),
        "progress_callback"_a = py::none(), "cycle_callback"_a = py::none(),
        "orthogonalization"_a = defaults.orthogonalization, "reproducible"_a = defaults.reproducible,
        "verify"_a = defaults.verify, "distribution"_a = py::none());
    m.def("color_columns", &c::color_columns, "m"_a, "n"_a, "indptr"_a, "indices"_a, "order"_a);
    m.def("first_conflicting_row", &c::first_conflicting_row, "m"_a, "n"_a, "indptr"_a, "indices"_a, "colors"_a);
}
