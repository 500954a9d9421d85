// kelvarin._core.solve: the GMRES family of the kelvarin package, from the
// operators, arrays and settings that the package's Python layer prepared.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "../krylov/distributed.h"
#include "../krylov/fgmres.h"
#include "../krylov/gcrotmk.h"
#include "../krylov/lgmres_outer.h"
#include "../krylov/reproducible.h"
#include "comm.h"
#include "entry_points.h"
#include "interruptible.h"
#include "observer.h"
#include "operator.h"

namespace kelvarin::core {
namespace {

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

// CU as SciPy gives it: (c or None, u) pairs.
template <class T>
std::deque<RecycledPair<T>> recycled_store(const py::object& CU, index_t n) {
    std::deque<RecycledPair<T>> store;
    if (CU.is_none()) return store;
    for (py::handle item : CU) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw std::invalid_argument("CU entries must be (c, u) pairs");
        RecycledPair<T> p{{}, vector_of<T>(pair[1], n, "a CU vector u")};
        if (!pair[0].is_none()) p.c = vector_of<T>(pair[0], n, "a CU vector c");
        store.push_back(std::move(p));
    }
    return store;
}

template <class T>
py::list recycled_list(const std::deque<RecycledPair<T>>& store) {
    py::list out;
    for (const RecycledPair<T>& p : store) {
        py::object c = p.c.empty() ? py::object(py::none()) : array_copy(p.c.data(), length(p.c));
        out.append(py::make_tuple(c, array_copy(p.u.data(), length(p.u))));
    }
    return out;
}

// The main thread's identity, asked of the threading module once (and again
// in a forked child, whose main thread is the one that forked).
std::atomic<bool> main_thread_known{false};
unsigned long main_thread_ident = 0;
[[maybe_unused]] const bool forget_main_thread_in_child =
    pthread_atfork(nullptr, nullptr, [] { main_thread_known.store(false); }) == 0;


// The solve itself, once the operators are made: the kernel set, then the
// driver, with the lock released when no Python runs inside.
template <class T>
SolveReport run_solve(const SolveSettings& s, AnyOperator<T>& A, AnyOperator<T>& M, std::span<T> x,
                      std::span<const T> rhs, std::deque<OuterVector<T>>& outer,
                      std::deque<RecycledPair<T>>& recycled, const Callbacks& callbacks,
                      const py::object& distribution, SolveObserver<T>& observer, bool& native, int& threads_used,
                      double& b_norm, WorkspaceHome<T>* home) {
    const Orthogonalization orthogonalization = orthogonalization_named(s.orthogonalization);
    if (!callbacks.value.is_none()) observer.value_callback = callbacks.value;
    if (!callbacks.x.is_none()) observer.x_callback = callbacks.x;
    if (!callbacks.progress.is_none()) observer.progress_callback = callbacks.progress;
    if (!callbacks.cycle.is_none()) observer.cycle_callback = callbacks.cycle;
    const bool has_callbacks = !callbacks.value.is_none() || !callbacks.x.is_none() || !callbacks.progress.is_none();
    const StopRule rule{s.atol, s.max_steps, s.max_cycles, s.verify};
    const Side side = side_named(s.side);
    const bool lgmres = method_named(s.method).driver == Driver::lgmres_outer;
    const bool gcrot = method_named(s.method).driver == Driver::gcrotmk;
    const auto n = static_cast<index_t>(rhs.size());

    WorkspaceLease<T> workspace(home);
    auto solve_with = [&](const auto& kernels) {
        threads_used = kernels.threads();
        b_norm = kernels.norm2(rhs);  // ‖b‖ as the solver takes it, so that Python divides by the same one
        if (lgmres)
            return lgmres_outer_solve<T>(kernels, A, M, x, rhs,
                                         LgmresShape{s.inner_m, s.outer_k, s.store_outer_Av, s.prepend_outer_v, s.skip_zero_guess},
                                         side, rule, outer, observer, *workspace);
        if (gcrot)
            return gcrotmk_solve<T>(kernels, A, M, x, rhs,
                                    GcrotShape{s.restart, s.recycle_k > 0 ? s.recycle_k : s.restart,
                                               s.truncate_smallest, s.discard_C},
                                    rule, recycled, observer, *workspace);
        return fgmres_solve<T>(kernels, A, M, x, rhs, s.restart, side, rule, observer, *workspace);
    };
    // the fused Gram–Schmidt of one process, unless CGS2 or a distribution
    // asks for the collective kernels
    const bool classical = orthogonalization == Orthogonalization::cgs;
    const Distribution* d = distribution.is_none() ? nullptr : &distribution.cast<const Distribution&>();
    auto solve = [&]() -> SolveReport {
        if (d) {
            return with_distributed_kernels<T>(*d, n, s.reproducible, orthogonalization, s.threads, solve_with);
        }
        if (orthogonalization == Orthogonalization::cgs2) {
            SelfComm comm;
            const DistributedKernels<T, SelfComm> kernels(n, {0, n}, 0, comm, false, orthogonalization,
                                                          s.threads);
            return solve_with(kernels);
        }
        return solve_with(ReproducibleKernels<T>(n, s.threads, classical ? GramSchmidt::classical : GramSchmidt::modified));
    };

    // Without Python in the loop the whole solve runs with the lock released
    // (a distributed solve's collectives are Python calls unless MPI's own).
    native = !A.is_callable() && !M.is_callable() && !has_callbacks && (!d || d->mpi);
    if (!native) return solve();
    py::gil_scoped_release release;
    return solve();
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

    // Signals are polled from the set-up on (only the main thread handles
    // them); a distributed solve never stops on one rank alone.
    SolveObserver<T> observer;
    observer.record = s.record_history;
    observer.poll_signals = distribution.is_none() && on_main_thread();
    const ScopedInterruptCheck polling(observer.poll_signals ? &observer.interrupts : nullptr);

    py::object x_out = array_copy(x0.data(), n);
    std::span<T> x(array_data<T>(x_out), static_cast<std::size_t>(n));
    std::span<const T> rhs(b.data(), static_cast<std::size_t>(n));
    const bool gcrot = method_named(s.method).driver == Driver::gcrotmk;
    // GCROT's recycled pairs come where LGMRES's outer vectors do
    std::deque<OuterVector<T>> outer = gcrot ? std::deque<OuterVector<T>>{} : outer_store<T>(outer_v, n);
    std::deque<RecycledPair<T>> recycled = gcrot ? recycled_store<T>(outer_v, n) : std::deque<RecycledPair<T>>{};
    std::optional<AnyOperator<T>> A, M;
    SolveReport report{};
    bool native = false;
    int threads_used = 1;
    double b_norm = 0.0;
    try {
        A.emplace(make_operator<T>(A_description, n, s.threads, "A"));
        M.emplace(make_operator<T>(M_description, n, s.threads, "M"));
        report = run_solve<T>(s, *A, *M, x, rhs, outer, recycled, callbacks, distribution, observer, native, threads_used,
                              b_norm, workspace_home<T>(A_description));
    } catch (const Interrupted&) {
        // raised below: the interrupt is pending
    }
    observer.raise_pending();

    py::dict out;
    out["x"] = x_out;
    out["exit"] = exit_name(report.exit);
    out["iterations"] = report.iterations;
    out["cycles"] = report.cycles;
    out["residual_norm"] = report.residual_norm;
    out["b_norm"] = b_norm;
    out["matvecs"] = A->applications;
    out["psolves"] = M->applications;
    out["threads"] = threads_used;
    out["lock_released"] = native;
    if (!distribution.is_none())
        out["collectives"] = distribution.cast<const Distribution&>().mpi ? "native" : "python";
    if (s.record_history) {
        out["history"] = py::make_tuple(py::array_t<index_t>(observer.iterations.size(), observer.iterations.data()),
                                        py::array_t<double>(observer.residuals.size(), observer.residuals.data()),
                                        py::array_t<bool>(observer.is_true.size(), reinterpret_cast<const bool*>(observer.is_true.data())));
    }
    if (method_named(s.method).driver == Driver::lgmres_outer) out["outer_v"] = outer_list(outer);
    if (gcrot) out["CU"] = recycled_list(recycled);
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

bool on_main_thread() {
    if (!main_thread_known.load()) {
        main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        main_thread_known.store(true);
    }
    return PyThread_get_thread_ident() == main_thread_ident;
}

py::object apply(const py::tuple& description, const py::array& v, int threads) {
    threads = std::clamp(threads, 0, omp_get_num_procs());  // never more than the processors
    if (v.dtype().kind() == 'c') return apply_one<complex128>(description, v, threads);
    return apply_one<double>(description, v, threads);
}

py::dict solve(const SolveSettings& settings, const py::tuple& A, const py::tuple& M,
               const py::array& b, const py::array& x0, const py::object& outer_v,
               const Callbacks& callbacks, const py::object& distribution) {
    SolveSettings s = settings;
    s.threads = std::clamp(s.threads, 0, omp_get_num_procs());  // never more than the processors
    if (b.dtype().kind() == 'c') return run<complex128>(s, A, M, b, x0, outer_v, callbacks, distribution);
    return run<double>(s, A, M, b, x0, outer_v, callbacks, distribution);
}

}  // namespace kelvarin::core
