// kelvarin._core.solve: the GMRES family of the kelvarin package, from the
// operators, arrays and settings that the package's Python layer prepared.
#include <deque>
#include <string>

#include "../krylov/distributed.h"
#include "../krylov/fgmres.h"
#include "../krylov/lgmres_outer.h"
#include "../krylov/reproducible.h"
#include "comm.h"
#include "entry_points.h"
#include "observer.h"
#include "operator.h"

namespace kelvarin::core {
namespace {

const char* exit_name(Exit e) {
    switch (e) {
        case Exit::converged: return "converged";
        case Exit::max_iterations: return "max_iterations";
        case Exit::breakdown: return "breakdown";
        case Exit::singular: return "singular";
        case Exit::stagnated: return "stagnated";
        case Exit::non_finite: return "non_finite";
        case Exit::stopped: return "stopped";
        case Exit::null_preconditioner: return "null_preconditioner";
        case Exit::estimated: return "estimated";
    }
    return "unknown";
}

Side side_of(const std::string& s) {
    if (s == "left") return Side::left;
    if (s == "right") return Side::right;
    if (s == "flexible") return Side::flexible;
    throw std::invalid_argument("side must be 'left', 'right' or 'flexible', not '" + s + "'");
}

template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
std::vector<T> vector_of(py::handle v, index_t n, const char* what) {
    Array<T> a = Array<T>::ensure(v);
    if (!a) throw py::error_already_set();
    if (a.size() != n) throw std::invalid_argument(std::string(what) + " has the wrong length");
    return std::vector<T>(a.data(), a.data() + n);
}

// outer_v as SciPy gives it: (v, A·v or None) pairs, oldest first.
template <class T>
std::deque<OuterVector<T>> outer_store(const py::object& outer_v, index_t n) {
    std::deque<OuterVector<T>> store;
    if (outer_v.is_none()) return store;
    for (py::handle item : outer_v) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw std::invalid_argument("outer_v entries must be (v, Av) pairs");
        OuterVector<T> ov{vector_of<T>(pair[0], n, "an outer_v vector"), {}};
        if (!pair[1].is_none()) ov.image = vector_of<T>(pair[1], n, "an outer_v image");
        store.push_back(std::move(ov));
    }
    return store;
}

template <class T>
py::list outer_list(const std::deque<OuterVector<T>>& store) {
    py::list out;
    for (const OuterVector<T>& ov : store) {
        py::object image = ov.image.empty() ? py::object(py::none()) : array_copy(ov.image.data(), length(ov.image));
        out.append(py::make_tuple(array_copy(ov.v.data(), length(ov.v)), image));
    }
    return out;
}

bool on_main_thread() {
    const auto main_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

Orthogonalization orthogonalization_of(const std::string& s) {
    if (s == "mgs") return Orthogonalization::mgs;
    if (s == "cgs2") return Orthogonalization::cgs2;
    throw std::invalid_argument("orthogonalization must be 'mgs' or 'cgs2', not '" + s + "'");
}

template <class T>
py::dict run(const SolveSettings& s, const py::tuple& A_description, const py::tuple& M_description,
             const py::array& b_in, const py::array& x0_in, const py::object& outer_v,
             const Callbacks& callbacks, const py::object& distribution) {
    Array<T> b = Array<T>::ensure(b_in);
    Array<T> x0 = Array<T>::ensure(x0_in);
    if (!b || !x0) throw py::error_already_set();
    if (b.ndim() != 1 || x0.ndim() != 1 || x0.size() != b.size())
        throw std::invalid_argument("b and x0 must be 1-D arrays of one length");
    if (b.size() > std::numeric_limits<index_t>::max())
        throw std::invalid_argument("arrays of more than 2147483647 elements are not supported");
    const auto n = static_cast<index_t>(b.size());

    AnyOperator<T> A = make_operator<T>(A_description, n, s.threads, "A");
    AnyOperator<T> M = make_operator<T>(M_description, n, s.threads, "M");
    const Orthogonalization orthogonalization = orthogonalization_of(s.orthogonalization);
    SolveObserver<T> observer;
    observer.record = s.record_history;
    if (!callbacks.value.is_none()) observer.value_callback = callbacks.value;
    if (!callbacks.x.is_none()) observer.x_callback = callbacks.x;
    if (!callbacks.progress.is_none()) observer.progress_callback = callbacks.progress;
    const bool has_callbacks = !callbacks.value.is_none() || !callbacks.x.is_none() || !callbacks.progress.is_none();

    py::object x_out = array_copy(x0.data(), n);
    std::span<T> x(array_data<T>(x_out), static_cast<std::size_t>(n));
    std::span<const T> rhs(b.data(), static_cast<std::size_t>(n));
    std::deque<OuterVector<T>> outer = outer_store<T>(outer_v, n);
    const StopRule rule{s.atol, s.max_steps, s.max_cycles, s.verify};
    const Side side = side_of(s.side);
    const bool lgmres = s.method == "lgmres";
    if (!lgmres && s.method != "gmres") throw std::invalid_argument("unknown method " + s.method);

    int threads_used = 1;
    auto solve_with = [&](const auto& kernels) {
        threads_used = kernels.threads();
        if (lgmres)
            return lgmres_outer_solve<T>(kernels, A, M, x, rhs,
                                         LgmresShape{s.inner_m, s.outer_k, s.store_outer_Av, s.prepend_outer_v, s.skip_zero_guess},
                                         side, rule, outer, observer);
        return fgmres_solve<T>(kernels, A, M, x, rhs, s.restart, side, rule, observer);
    };
    // the fused modified Gram–Schmidt of one process, unless CGS2 or a
    // distribution asks for the collective kernels
    auto solve = [&]() -> SolveReport {
        if (!distribution.is_none()) {
            const auto& d = distribution.cast<const Distribution&>();
            PythonComm comm{d.sum, d.max, d.gather};
            const DistributedKernels<T, PythonComm> kernels(n, d.offsets, d.rank, comm, s.reproducible,
                                                            orthogonalization, s.threads);
            return solve_with(kernels);
        }
        if (orthogonalization == Orthogonalization::cgs2) {
            SelfComm comm;
            const DistributedKernels<T, SelfComm> kernels(n, {0, n}, 0, comm, false, orthogonalization,
                                                          s.threads);
            return solve_with(kernels);
        }
        return solve_with(ReproducibleKernels<T>(n, s.threads));
    };

    SolveReport report;
    // Without Python in the loop the whole solve runs with the lock released
    // (a distributed solve's collectives are Python calls).
    const bool native = !A.is_callable() && !M.is_callable() && !has_callbacks && distribution.is_none();
    if (native) {
        observer.poll_signals = on_main_thread();
        {
            py::gil_scoped_release release;
            report = solve();
        }
        observer.raise_pending();
    } else {
        report = solve();
    }

    py::dict out;
    out["x"] = x_out;
    out["exit"] = exit_name(report.exit);
    out["iterations"] = report.iterations;
    out["cycles"] = report.cycles;
    out["residual_norm"] = report.residual_norm;
    out["matvecs"] = A.applications;
    out["psolves"] = M.applications;
    out["threads"] = threads_used;
    out["lock_released"] = native;
    if (s.record_history) {
        out["history"] = py::make_tuple(py::array_t<index_t>(observer.iterations.size(), observer.iterations.data()),
                                        py::array_t<double>(observer.residuals.size(), observer.residuals.data()),
                                        py::array_t<bool>(observer.is_true.size(), reinterpret_cast<const bool*>(observer.is_true.data())));
    }
    if (lgmres) out["outer_v"] = outer_list(outer);
    return out;
}

template <class T>
py::object apply_one(const py::tuple& description, const py::array& v_in, int threads) {
    Array<T> v = Array<T>::ensure(v_in);
    if (!v) throw py::error_already_set();
    const auto n = static_cast<index_t>(v.size());
    AnyOperator<T> op = make_operator<T>(description, n, threads, "operator");
    py::object out = new_array<T>(1, n);
    op.apply(std::span<const T>(v.data(), static_cast<std::size_t>(n)),
             std::span<T>(array_data<T>(out), static_cast<std::size_t>(n)));
    return out;
}

}  // namespace

py::object apply(const py::tuple& description, const py::array& v, int threads) {
    if (v.dtype().kind() == 'c') return apply_one<complex128>(description, v, threads);
    return apply_one<double>(description, v, threads);
}

py::dict solve(const SolveSettings& settings, const py::tuple& A, const py::tuple& M,
               const py::array& b, const py::array& x0, const py::object& outer_v,
               const Callbacks& callbacks, const py::object& distribution) {
    if (b.dtype().kind() == 'c') return run<complex128>(settings, A, M, b, x0, outer_v, callbacks, distribution);
    return run<double>(settings, A, M, b, x0, outer_v, callbacks, distribution);
}

}  // namespace kelvarin::core
