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
// When the build passes no definition, the string is empty, so build_info() still compiles and its
// keys are always present.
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
    // Clang defines __GNUC__ as well, so it has to be tested first; with the order reversed a
    // clang build would report itself as gcc.
    info["compiler"] = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    info["compiler"] = std::string("gcc ") + __VERSION__;
#else
    info["compiler"] = "unknown";
#endif
    // __cplusplus is a long constant that names the language standard, such as 202002 for C++20,
    // and is passed to Python as a plain integer.
    info["cxx_standard"] = static_cast<long>(__cplusplus);
    info["build_type"] = KELVARIN_BUILD_TYPE;
    info["flags"] = KELVARIN_CXX_FLAGS;
#ifdef __FAST_MATH__
    // The macro tells how this source file was compiled. GCC and clang define it under
    // -ffast-math, which lets the compiler reorder floating-point sums, and the reproducible
    // reductions depend on a fixed order.
    info["fast_math"] = true;
#else
    info["fast_math"] = false;
#endif
    info["isa"] = kelvarin::isa::name(kelvarin::isa::level());
    info["widest_isa"] = kelvarin::isa::name(kelvarin::isa::widest());
    info["processor_isa"] = kelvarin::isa::name(kelvarin::isa::processor());
    py::list carried;
    // Lists each level up to the highest one carried by comparing the enum values as integers, so
    // it relies on those values rising in this order. If carried() is avx2, the list is baseline
    // and avx2, without avx512.
    for (auto l : {kelvarin::isa::Level::baseline, kelvarin::isa::Level::avx2, kelvarin::isa::Level::avx512})
        if (static_cast<int>(l) <= static_cast<int>(kelvarin::isa::carried())) carried.append(kelvarin::isa::name(l));
    info["built_isas"] = carried;
    // getenv returns a null pointer for an unset variable, which becomes None. A variable set to
    // nothing gives an empty string instead, and the text is reported as it stands, whether or not
    // it names a known level.
    const char* asked = std::getenv("KELVARIN_ISA");
    info["isa_requested"] = asked ? py::object(py::str(asked)) : py::object(py::none());
    // _OPENMP is the year and month of the OpenMP specification the compiler follows, for example
    // 201511 for OpenMP 4.5. It is defined only when OpenMP is enabled, so this line does not
    // compile without it.
    info["openmp"] = static_cast<long>(_OPENMP);
    // the runtime library that provides OpenMP in this process
    Dl_info where{};
    // dladdr finds the loaded object that contains the address of omp_get_max_threads, which shows
    // which runtime was really bound when several are installed. It returns 0 on failure, the
    // reverse of many C calls, and the file name can be null, so both are tested before None is
    // chosen.
    if (dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &where) != 0 && where.dli_fname)
        info["openmp_library"] = where.dli_fname;
    else
        info["openmp_library"] = py::none();
    // This is the upper bound for the next parallel region, which OMP_NUM_THREADS can change,
    // while the next entry counts the processors available to the process. The two can differ.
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
    // N is deduced from the array type, so a table that gains an entry gives a longer tuple with
    // no change here. A pointer to a table would not match the parameter.
    py::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = py::str(table[i].name);
    return out;
}

// Looks up the name by value, scanning the table that the Python layer also sees as `sides`; the
// first match wins.
std::string side_name(kelvarin::Side side) {
    for (const auto& s : kelvarin::core::sides)
        if (s.value == side) return s.name;
    // Reached when an enum value has no row in the table. The module's set-up calls side_name for
    // each method, so such a mismatch already stops the import.
    throw std::logic_error("a side without a name");
}

// The block kernels of the variant in use and the reproducible reductions,
// applied to NumPy arrays, for the tests that hold them to a model of their
// summation order. V holds columns as rows; w is taken as a copy and
// returned updated where a kernel updates it.
template <class T>
py::tuple block_kernel(const std::string& op, const py::array_t<T, py::array::c_style>& V,
                       const py::array_t<T, py::array::c_style>& w_in, const py::array_t<T, py::array::c_style>& c,
                       kelvarin::index_t off, kelvarin::index_t len) {
    using kelvarin::index_t;
    // The dimension counts come first because shape(1) throws on a one-dimensional array. The
    // kernels get bare pointers, so the range off to off + len must lie within w here. c may be
    // longer than V has rows; the extra entries are not used.
    if (V.ndim() != 2 || w_in.ndim() != 1 || off < 0 || len < 0 || off + len > w_in.shape(0) ||
        V.shape(1) != w_in.shape(0) || c.size() < V.shape(0))
        throw std::invalid_argument("V (count, n), w (n,), c (count,) and off + len <= n");
    py::array_t<T> w(w_in.shape(0));
    // The conversion to array_t may hand over the caller's own buffer, so the kernels work on this
    // copy and the array passed in keeps its values.
    std::copy(w_in.data(), w_in.data() + w_in.shape(0), w.mutable_data());
    const auto count = static_cast<index_t>(V.shape(0));
    std::vector<const T*> cols(static_cast<std::size_t>(count));
    // The c_style flag makes V contiguous by rows, so the address of element (i, 0) starts n
    // consecutive scalars that can stand in for a solver's column i.
    for (index_t i = 0; i < count; ++i) cols[i] = V.data(i, 0);
    const auto& K = kelvarin::isa::kernels<T>();
    T* pw = w.mutable_data();
    // With off = 2 and len = 3 the kernel reads elements 2, 3 and 4 of both vectors. at(0) throws
    // when V has no rows, where indexing with [] would read past the end of an empty vector.
    if (op == "dot") return py::make_tuple(K.dot(cols.at(0) + off, pw + off, len), w);
    if (op == "squares") return py::make_tuple(K.squares(pw + off, len), w);
    if (op == "dots") {
        py::array_t<T> out(count);
        // The kernels over several columns take the unshifted column starts and off as a separate
        // argument, while w's pointer is already advanced. Shifting the columns here as well would
        // apply off twice.
        K.dots(cols.data(), count, off, pw + off, len, out.mutable_data(), 1);
        return py::make_tuple(out, w);
    }
    if (op == "update") {
        K.update(cols.data(), c.data(), count, off, pw + off, len);
        // There is no scalar to return, so the first item is None; the result is the w that was
        // changed in place through pw.
        return py::make_tuple(py::none(), w);
    }
    // Needs two rows in V: row 0 is the column used with c's first entry, and row 1 is the other
    // operand. With one row, at(1) throws. The tuple refers to w's array and does not copy its
    // values, so the update is seen whichever argument is evaluated first.
    if (op == "update_dot")
        return py::make_tuple(K.update_dot(cols.at(0) + off, c.at(0), cols.at(1) + off, pw + off, len), w);
    if (op == "update_squares") return py::make_tuple(K.update_squares(cols.at(0) + off, c.at(0), pw + off, len), w);
    throw std::invalid_argument("unknown block kernel " + op);
}

// V's rows as a solver's basis
template <class T>
struct RowBasis {
    // A reference, so the array must outlive the basis. Both uses build the basis as a temporary
    // inside the orthogonalise call, while the caller's V is still held.
    const py::array_t<T, py::array::c_style>& V;
    const T* column(kelvarin::index_t i) const { return V.data(i, 0); }
};

// Builds the reproducible kernels for n scalars and runs one operation, returning its result
// together with the thread count the kernels report. That lets a caller compare results across
// different team sizes.
template <class T>
py::tuple reproducible_reduction(const std::string& op, const py::array_t<T, py::array::c_style>& V,
                                 const py::array_t<T, py::array::c_style>& w_in, int threads,
                                 const std::string& gram_schmidt) {
    using kelvarin::index_t;
    // At least one row is required because dot reads row 0 and orthogonalise takes the row count
    // less one as its last index.
    if (V.ndim() != 2 || w_in.ndim() != 1 || V.shape(1) != w_in.shape(0) || V.shape(0) < 1 || threads < 1)
        throw std::invalid_argument("V (count >= 1, n), w (n,) and threads >= 1");
    const auto n = static_cast<index_t>(w_in.shape(0));
    // A private copy, since orthogonalise overwrites w in place.
    std::vector<T> w(w_in.data(), w_in.data() + n);
    // Names other than cgs and cgs_selective end in the modified variant, which is how the default
    // mgs is reached.
    const kelvarin::ReproducibleKernels<T> k(n, threads, gram_schmidt == "cgs"             ? kelvarin::GramSchmidt::classical
                                                         : gram_schmidt == "cgs_selective" ? kelvarin::GramSchmidt::selective
                                                                                           : kelvarin::GramSchmidt::modified);
    if (op == "dot") return py::make_tuple(k.dot(V.data(0, 0), w.data(), n), k.threads());
    if (op == "norm2") return py::make_tuple(k.norm2(w.data(), n), k.threads());
    if (op == "orthogonalise") {
        // j is the index of the last basis vector, so V holds vectors 0 to j and h needs j + 1
        // entries. Four rows give j = 3 and four coefficients; the norm of w is returned
        // separately.
        const auto j = static_cast<index_t>(V.shape(0) - 1);
        py::array_t<T> h(j + 1);
        const double norm = k.orthogonalise(RowBasis<T>{V}, j, w, h.mutable_data());
        py::array_t<T> out(n);
        std::copy(w.begin(), w.end(), out.mutable_data());
        return py::make_tuple(py::make_tuple(h, norm, out), k.threads());
    }
    throw std::invalid_argument("unknown reduction " + op);
}

// w orthogonalised against V's rows by the collective kernels of one process
// (for tests): (h, ‖w‖, w)
template <class T>
py::tuple collective_orthogonalise(const py::array_t<T, py::array::c_style>& V,
                                   const py::array_t<T, py::array::c_style>& w_in, int threads,
                                   const std::string& orthogonalization, bool reproducible) {
    using kelvarin::index_t;
    // The same conditions as in reproducible_reduction: j below is the row count less one and must
    // not become negative.
    if (V.ndim() != 2 || w_in.ndim() != 1 || V.shape(1) != w_in.shape(0) || V.shape(0) < 1 || threads < 1)
        throw std::invalid_argument("V (count >= 1, n), w (n,) and threads >= 1");
    const auto n = static_cast<index_t>(w_in.shape(0));
    kelvarin::SelfComm comm;
    // The offsets {0, n} with rank 0 describe a single process that owns all n rows. comm is
    // declared before the kernels and so is destroyed after them, which matters if they keep a
    // reference to it.
    const kelvarin::DistributedKernels<T, kelvarin::SelfComm> k(
        n, {0, n}, 0, comm, reproducible, kelvarin::core::orthogonalization_named(orthogonalization), threads);
    const auto j = static_cast<index_t>(V.shape(0) - 1);
    py::array_t<T> h(j + 1);
    py::array_t<T> w(n);
    std::copy(w_in.data(), w_in.data() + n, w.mutable_data());
    // The span covers the buffer of the array that is returned, so orthogonalise writes its result
    // straight into it and no copy back is needed.
    std::span<T> ws(w.mutable_data(), static_cast<std::size_t>(n));
    const double norm = k.orthogonalise(RowBasis<T>{V}, j, ws, h.mutable_data());
    return py::make_tuple(h, norm, w);
}

}  // namespace

// Runs once at import. Default values written after an _a name are converted to Python objects at
// that moment, whereas argument types are looked up at call time, so a function may take a class
// that is registered further down, as over_mpi does with MpiComm.
PYBIND11_MODULE(_core, m, py::multiple_interpreters::not_supported()) {
    namespace c = kelvarin::core;
    m.doc() = "Native solvers of the kelvarin package; use the package, not this module.";
    py::class_<c::Distribution>(m, "Distribution")
        .def(py::init([](std::vector<std::int64_t> offsets, int rank, py::object sum, py::object max,
                         py::object gather) {
                 // This form carries the three collectives as Python objects and leaves the
                 // trailing mpi member at its default. over_mpi does the reverse, with None for
                 // the three and a native communicator.
                 return c::Distribution{std::move(offsets), rank, std::move(sum), std::move(max), std::move(gather)};
             }),
             "offsets"_a, "rank"_a, "sum"_a, "max"_a, "gather"_a)
        .def_static(
            "over_mpi",
            [](std::vector<std::int64_t> offsets, int rank, std::shared_ptr<c::MpiComm> mpi) {
                return c::Distribution{std::move(offsets), rank, py::none(), py::none(), py::none(), std::move(mpi)};
            },
            "offsets"_a, "rank"_a, "mpi"_a);
    // The shared_ptr holder is needed because over_mpi stores a shared_ptr to the communicator: it
    // then stays alive as long as the Distribution does, even after Python drops its own
    // reference.
    py::class_<c::MpiComm, std::shared_ptr<c::MpiComm>>(m, "MpiComm")
        .def(py::init([](const std::string& library, std::uint64_t comm, std::uint64_t double_type, std::uint64_t sum,
                         std::uint64_t max, int handle_size, py::object state, py::object failure) {
                 // MpiHandles is filled by position and its first four fields have the same type,
                 // so swapping two of them would still compile and would send the wrong handle to
                 // MPI.
                 return std::make_shared<c::MpiComm>(library, c::MpiHandles{comm, double_type, sum, max, handle_size},
                                                     std::move(state), std::move(failure));
             }),
             "library"_a, "comm"_a, "double"_a, "sum"_a, "max"_a, "handle_size"_a, "state"_a, "failure"_a)
        .def("watch", [](c::MpiComm& comm, const c::DistributedMatrix& A) { comm.watch(A.failure()); }, "operator"_a)
        .def_property_readonly("library_version", &c::MpiComm::library_version)
        .def_property_readonly("calls", &c::MpiComm::calls)
        .def_property_readonly("seconds", &c::MpiComm::seconds);
    c::register_preconditioners(m);
    c::register_amg_setup(m);
    c::register_distributed_operator(m);
    c::register_distributed_multigrid(m);
    m.def("apply", &c::apply, "operator"_a, "v"_a, "threads"_a = 0);
    // a CSR description ("csr", data, indices, indptr) checked and copied once
    py::class_<c::PreparedCsr>(m, "PreparedCsr")
        .def(py::init([](const py::tuple& description, std::int64_t n) {
                 // n arrives as 64 bits so that the limit is tested before narrowing. A value such
                 // as 2147483648 raises ValueError here, where the cast alone would turn it into a
                 // different number.
                 if (n < 0 || n > std::numeric_limits<kelvarin::index_t>::max())
                     throw std::invalid_argument("arrays of more than 2147483647 elements are not supported");
                 return c::PreparedCsr(description, static_cast<kelvarin::index_t>(n));
             }),
             "description"_a, "n"_a)
        .def_property_readonly("wide", [](const c::PreparedCsr& p) { return p.wide; });
    // the instruction set of the block kernels (for tests and benchmarks)
    m.def("_isa", [] { return std::string(kelvarin::isa::name(kelvarin::isa::level())); });
    m.def("_widest_isa", [] { return std::string(kelvarin::isa::name(kelvarin::isa::widest())); });
    // Turns a name back into a level by comparing it with isa::name, so it takes the same
    // spellings that build_info() reports. Whether a known level can be used is left to select,
    // whose result is returned.
    m.def("_select_isa", [](const std::string& name) {
        for (auto l : {kelvarin::isa::Level::baseline, kelvarin::isa::Level::avx2, kelvarin::isa::Level::avx512})
            if (name == kelvarin::isa::name(l)) return kelvarin::isa::select(l);
        throw std::invalid_argument("unknown instruction set " + name);
    }, "name"_a);
    m.def("_block_kernel", &block_kernel<double>, "op"_a, "V"_a, "w"_a, "c"_a, "off"_a, "len"_a);
    // pybind11 tries overloads in the order they are defined. The array types omit forcecast, so a
    // complex array does not convert to double and the call falls through to this version. The two
    // pairs below work the same way.
    m.def("_block_kernel", &block_kernel<kelvarin::complex128>, "op"_a, "V"_a, "w"_a, "c"_a, "off"_a, "len"_a);
    m.def("_reproducible_reduction", &reproducible_reduction<double>, "op"_a, "V"_a, "w"_a, "threads"_a,
          "gram_schmidt"_a = "mgs");
    m.def("_reproducible_reduction", &reproducible_reduction<kelvarin::complex128>, "op"_a, "V"_a, "w"_a,
          "threads"_a, "gram_schmidt"_a = "mgs");
    m.def("_collective_orthogonalise", &collective_orthogonalise<double>, "V"_a, "w"_a, "threads"_a,
          "orthogonalization"_a, "reproducible"_a);
    m.def("_collective_orthogonalise", &collective_orthogonalise<kelvarin::complex128>, "V"_a, "w"_a,
          "threads"_a, "orthogonalization"_a, "reproducible"_a);
    m.def("build_info", &build_info);
    // the team a solve's vector kernels take for n scalars by default (threads=0) or asked
    m.def("team_for", [](std::int64_t n, bool complex, int threads) {
        // This is a question about size and not about real arrays, so an out-of-range n is clamped
        // instead of refused: -5 counts as 0, and a value above the index range counts as its
        // maximum.
        n = std::clamp<std::int64_t>(n, 0, std::numeric_limits<kelvarin::index_t>::max());
        const auto nn = static_cast<kelvarin::index_t>(n);
        const kelvarin::Team team = complex ? kelvarin::team_for<kelvarin::complex128>(nn, threads)
                                            : kelvarin::team_for<double>(nn, threads);
        // A serial team is reported as 1 whatever its threads field holds.
        return team.serial() ? 1 : team.threads;
    }, "n"_a, "complex"_a = false, "threads"_a = 0);
    // the names and defaults of a solve (solve_settings.h), for the Python layer
    const c::SolveSettings defaults;
    py::dict method_sides;
    // Gives Python the side each method uses when none is passed, from the same table that the
    // entries below consult.
    for (const c::Method& method : c::methods) method_sides[method.name] = side_name(method.side);
    m.attr("methods") = method_sides;
    m.attr("sides") = names(c::sides);
    m.attr("orthogonalizations") = names(c::orthogonalizations);
    // Read from the same object that supplies the keyword defaults below, so the Python layer and
    // the bindings cannot disagree on these values.
    m.attr("defaults") = py::dict("method"_a = defaults.method, "restart"_a = defaults.restart,
                                  "inner_m"_a = defaults.inner_m, "outer_k"_a = defaults.outer_k,
                                  "orthogonalization"_a = defaults.orthogonalization);
    // pybind11 pairs the _a names with the lambda's parameters by position alone. A new parameter
    // must go into both lists at the same place, or two keywords of the same type silently trade
    // values. After kw_only, atol, max_steps and max_cycles have no default and must be given.
    m.def(
        "solve",
        [](const std::string& method, const py::tuple& A, const py::tuple& M, const py::array& b,
           const py::array& x0, const py::object& side, int restart, int inner_m, int outer_k,
           bool store_outer_Av, bool prepend_outer_v, bool skip_zero_guess, const py::object& outer_v, double atol,
           int max_steps, int max_cycles, int threads, bool record_history,
           const py::object& value_callback, const py::object& x_callback,
           const py::object& progress_callback, const py::object& cycle_callback,
           const std::string& orthogonalization, bool reproducible, bool verify, const py::object& distribution,
           double shift, const py::object& A_adjoint, const py::object& M_adjoint, const py::object& M2,
           const py::object& M2_adjoint, int recycle_k, const std::string& truncate, bool discard_C) {
            // no side: the method's own
            const std::string chosen = side.is_none() ? side_name(c::method_named(method).side) : side.cast<std::string>();
            // Filled by position, with runs of ints and bools side by side, so a reordered field
            // in SolveSettings can shift values without a compile error. The Settings constructor
            // below depends on the same order.
            c::SolveSettings s{method, chosen, restart, inner_m, outer_k, store_outer_Av, prepend_outer_v,
                               skip_zero_guess, atol, max_steps, max_cycles, threads, record_history,
                               orthogonalization, reproducible, verify};
            s.shift = shift;
            // Checked here because the settings keep a bool alone: a misspelt name would otherwise
            // be treated as oldest.
            if (truncate != "oldest" && truncate != "smallest")
                throw std::invalid_argument("Invalid value for 'truncate': '" + truncate + "'");
            s.recycle_k = recycle_k;
            s.truncate_smallest = truncate == "smallest";
            s.discard_C = discard_C;
            return c::solve(s, A, M, b, x0, outer_v, c::Callbacks{value_callback, x_callback, progress_callback, cycle_callback},
                            distribution, c::AdjointOperators{A_adjoint, M_adjoint, M2, M2_adjoint});
        },
        "method"_a, "A"_a, "M"_a, "b"_a, "x0"_a, py::kw_only(), "side"_a = py::none(), "restart"_a = defaults.restart,
        "inner_m"_a = defaults.inner_m, "outer_k"_a = defaults.outer_k, "store_outer_Av"_a = defaults.store_outer_Av,
        "prepend_outer_v"_a = defaults.prepend_outer_v, "skip_zero_guess"_a = defaults.skip_zero_guess,
        "outer_v"_a = py::none(), "atol"_a, "max_steps"_a, "max_cycles"_a, "threads"_a = defaults.threads,
        "record_history"_a = defaults.record_history, "value_callback"_a = py::none(), "x_callback"_a = py::none(),
        "progress_callback"_a = py::none(), "cycle_callback"_a = py::none(),
        "orthogonalization"_a = defaults.orthogonalization, "reproducible"_a = defaults.reproducible,
        "verify"_a = defaults.verify, "distribution"_a = py::none(), "shift"_a = defaults.shift, "A_adjoint"_a = py::none(),
        "M_adjoint"_a = py::none(), "M2"_a = py::none(), "M2_adjoint"_a = py::none(),
        "recycle_k"_a = defaults.recycle_k, "truncate"_a = "oldest", "discard_C"_a = defaults.discard_C);
    // A solve's settings made once and reused, and the entry that takes them
    // with only what changes from call to call, by position: the keywords
    // above cost a lookup each on every call.
    py::class_<c::SolveSettings>(m, "Settings")
        .def(py::init([](const std::string& method, const py::object& side, int restart, int inner_m, int outer_k,
                         bool store_outer_Av, bool prepend_outer_v, bool skip_zero_guess, int max_cycles,
                         int threads, bool record_history, const std::string& orthogonalization,
                         bool reproducible, bool verify) {
                 const std::string chosen = side.is_none() ? side_name(c::method_named(method).side)
                                                           : side.cast<std::string>();
                 // The results of these three calls are dropped; they look the names up while the
                 // settings are being made, not at the first solve. The method needs its own call
                 // because the line above skips it when a side is given.
                 c::method_named(method);
                 c::side_named(chosen);
                 c::orthogonalization_named(orthogonalization);
                 // The 0.0 and 0 hold the places of atol and max_steps, which solve_with sets on
                 // each call. The fields not listed, such as shift and recycle_k, keep their
                 // defaults.
                 return c::SolveSettings{method, chosen, restart, inner_m, outer_k, store_outer_Av,
                                         prepend_outer_v, skip_zero_guess, 0.0, 0, max_cycles, threads,
                                         record_history, orthogonalization, reproducible, verify};
             }),
             "method"_a, py::kw_only(), "side"_a = py::none(), "restart"_a = defaults.restart,
             "inner_m"_a = defaults.inner_m, "outer_k"_a = defaults.outer_k,
             "store_outer_Av"_a = defaults.store_outer_Av, "prepend_outer_v"_a = defaults.prepend_outer_v,
             "skip_zero_guess"_a = defaults.skip_zero_guess, "max_cycles"_a, "threads"_a = defaults.threads,
             "record_history"_a = defaults.record_history, "orthogonalization"_a = defaults.orthogonalization,
             "reproducible"_a = defaults.reproducible, "verify"_a = defaults.verify);
    m.def(
        "solve_with",
        [](const c::SolveSettings& settings, const py::tuple& A, const py::tuple& M, const py::array& b,
           const py::array& x0, double atol, int max_steps, const py::object& outer_v) {
            // Works on a copy, because the Settings object is shared between calls and must not
            // keep one call's tolerance or step limit.
            c::SolveSettings s = settings;
            s.atol = atol;
            s.max_steps = max_steps;
            // This short path has no callbacks and no distribution, and leaves the adjoint
            // operators out; a solve that needs them goes through solve.
            return c::solve(s, A, M, b, x0, outer_v, c::Callbacks{}, py::none());
        },
        "settings"_a, "A"_a, "M"_a, "b"_a, "x0"_a, "atol"_a, "max_steps"_a, "outer_v"_a = py::none());
    m.def(
        "solve_many",
        [](const std::string& method, const py::tuple& A, const py::tuple& M, const py::array& B, const py::array& X0,
           const py::array& atol, const py::object& side, int restart, int max_steps, int max_cycles, int threads,
           const std::string& orthogonalization, bool verify) {
            const std::string chosen = side.is_none() ? side_name(c::method_named(method).side) : side.cast<std::string>();
            // Starts from the defaults and sets by name just what this entry offers, so the
            // remaining fields keep their default values. The tolerances come as an array and are
            // passed beside the settings, so s.atol is left alone.
            c::SolveSettings s;
            s.method = method;
            s.side = chosen;
            s.restart = restart;
            s.max_steps = max_steps;
            s.max_cycles = max_cycles;
            s.threads = threads;
            s.orthogonalization = orthogonalization;
            s.verify = verify;
            return c::solve_many(s, A, M, B, X0, atol);
        },
        "method"_a, "A"_a, "M"_a, "B"_a, "X0"_a, "atol"_a, py::kw_only(), "side"_a = py::none(),
        "restart"_a = defaults.restart, "max_steps"_a, "max_cycles"_a, "threads"_a = defaults.threads,
        "orthogonalization"_a = defaults.orthogonalization, "verify"_a = defaults.verify);
    // This and the next entry take the same m, n, indptr and indices, one with an order and the
    // other with colors, so a change to how the pattern is passed concerns both.
    m.def("color_columns", &c::color_columns, "m"_a, "n"_a, "indptr"_a, "indices"_a, "order"_a);
    m.def("first_conflicting_row", &c::first_conflicting_row, "m"_a, "n"_a, "indptr"_a, "indices"_a, "colors"_a);
}
