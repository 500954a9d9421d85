// kelvarin._core.solve: the GMRES family of the kelvarin package, from the
// operators, arrays and settings that the package's Python layer prepared.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "../krylov/bicg.h"
#include "../krylov/bicgstab.h"
#include "../krylov/cg.h"
#include "../krylov/cgs.h"
#include "../krylov/distributed.h"
#include "../krylov/fgmres.h"
#include "../krylov/gcrotmk.h"
#include "../krylov/lgmres_outer.h"
#include "../krylov/minres.h"
#include "../krylov/qmr.h"
#include "../krylov/reproducible.h"
#include "../krylov/tfqmr.h"
#include "adjoint_operator.h"
#include "comm.h"
#include "entry_points.h"
#include "interruptible.h"
#include "observer.h"
#include "operator.h"
#include "phase_times.h"
#include "timed_kernels.h"

namespace kelvarin::core {
namespace {

// Contiguous row-major storage lets the code read plain pointers and lengths from it. With
// forcecast, input of another dtype or layout is converted into a new array instead of being
// refused.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Checks the total number of elements, not the shape, so a column of shape (n, 1) passes as well
// as a vector of n. The result owns its numbers and no longer depends on the Python object, which
// lets a solve use it with the interpreter lock released.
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
    // None gives an empty store, as does an empty sequence. The order of the pairs is kept,
    // because each is appended at the back.
    std::deque<OuterVector<T>> store;
    if (outer_v.is_none()) return store;
    for (py::handle item : outer_v) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw std::invalid_argument("outer_v entries must be (v, Av) pairs");
        // The image starts empty, and empty stands for "A·v not known". It is filled when the pair
        // carries one, and outer_list turns an empty image back into None, so a pair survives the
        // round trip.
        OuterVector<T> ov{vector_of<T>(pair[0], n, "an outer_v vector"), {}};
        if (!pair[1].is_none()) ov.image = vector_of<T>(pair[1], n, "an outer_v image");
        store.push_back(std::move(ov));
    }
    return store;
}

// The inverse of outer_store, run after the solve has updated the store. Its arrays are made by
// array_copy because the store is a local of run and ends with it.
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
        // The pair arrives as (c, u) and u is required, so it is read first, from position 1. An
        // empty c marks a pair whose c was None, the same convention as an outer vector's missing
        // image.
        RecycledPair<T> p{{}, vector_of<T>(pair[1], n, "a CU vector u")};
        if (!pair[0].is_none()) p.c = vector_of<T>(pair[0], n, "a CU vector c");
        store.push_back(std::move(p));
    }
    return store;
}

// Writes the pairs back in the (c, u) order that recycled_store reads, so that the result of one
// solve can be handed to the next.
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
// A plain integer: on_main_thread writes it before it sets main_thread_known, and reads it after
// the flag has been seen or set.
unsigned long main_thread_ident = 0;
// The variable exists for its initializer, which registers the handler when the module is loaded.
// The handler runs in the child of a fork, where other threads no longer exist and calling Python
// would be unwise, so it clears the flag and leaves the new lookup to the next on_main_thread
// call.
[[maybe_unused]] const bool forget_main_thread_in_child =
    pthread_atfork(nullptr, nullptr, [] { main_thread_known.store(false); }) == 0;


// The operators a BiCG or QMR solve applies besides A and M.
template <class T>
struct Adjoints {
    // The last two hold the second preconditioner and its adjoint, which run_solve hands to QMR
    // and not to BiCG. Each is a complete operator with its own count of applications.
    AnyOperator<T> A, M, M2, M2_adjoint;

    // The threads and the size n are those of A and M, so that all the operators of a solve act on
    // vectors of one length.
    Adjoints(const AdjointOperators& d, index_t n, int threads)
        : A(of(d.A_adjoint, n, threads, "A")), M(of(d.M_adjoint, n, threads, "M")), M2(of(d.M2, n, threads, "M2")),
          M2_adjoint(of(d.M2_adjoint, n, threads, "M2")) {}

    // One Python callable among the four is enough to keep the interpreter lock held for the whole
    // solve; run_solve asks this when it sets native.
    bool any_callable() const {
        return A.is_callable() || M.is_callable() || M2.is_callable() || M2_adjoint.is_callable();
    }
    // Added by run to A's own count: 10 products with A and 10 with its adjoint are reported as 20
    // matvecs.
    index_t products() const { return A.applications; }
    index_t psolves() const { return M.applications + M2.applications + M2_adjoint.applications; }

private:
    // None stands for the identity, so a solver can apply all four operators without asking which
    // of them were given.
    static AnyOperator<T> of(const py::object& description, index_t n, int threads, const char* name) {
        if (description.is_none()) return {IdentityPreconditioner{}};
        return make_adjoint<T>(description.cast<py::tuple>(), n, threads, name);
    }
};

// The solve itself, once the operators are made: the kernel set, then the
// driver, with the lock released when no Python runs inside.
template <class T>
SolveReport run_solve(const SolveSettings& s, AnyOperator<T>& A, AnyOperator<T>& M, std::span<T> x,
                      std::span<const T> rhs, std::deque<OuterVector<T>>& outer,
                      std::deque<RecycledPair<T>>& recycled, const Callbacks& callbacks,
                      const py::object& distribution, SolveObserver<T>& observer, bool& native, int& threads_used,
                      double& b_norm, WorkspaceHome<T>* home, Adjoints<T>* adjoints, PhaseTimes& times) {
    // The names in the settings are turned into enums here, before the workspace is leased and
    // before the lock may be released, so that the solve itself compares no strings.
    const Orthogonalization orthogonalization = orthogonalization_named(s.orthogonalization);
    if (!callbacks.value.is_none()) observer.value_callback = callbacks.value;
    if (!callbacks.x.is_none()) observer.x_callback = callbacks.x;
    if (!callbacks.progress.is_none()) observer.progress_callback = callbacks.progress;
    if (!callbacks.cycle.is_none()) observer.cycle_callback = callbacks.cycle;
    const bool has_callbacks = !callbacks.value.is_none() || !callbacks.x.is_none() || !callbacks.progress.is_none();
    const StopRule rule{s.atol, s.max_steps, s.max_cycles, s.verify};
    const Side side = side_named(s.side);
    const Driver driver = method_named(s.method).driver;
    const bool lgmres = driver == Driver::lgmres_outer;
    const bool gcrot = driver == Driver::gcrotmk;
    const auto n = static_cast<index_t>(rhs.size());

    // Declared ahead of the lock's release at the end, so it is destroyed after it: the workspace
    // goes back with the interpreter lock held again, also when the solve throws.
    WorkspaceLease<T> workspace(home);
    // A generic lambda, compiled once for each kernel set it is called with, so that the choice of
    // the driver is written once for one process, for CGS2 and for a distribution.
    auto solve_with = [&](const auto& untimed) {
        // The wrapper charges the kernels' work to times. It is built here, around whichever
        // kernels were chosen, so the drivers need no timing code of their own.
        const TimedKernels<std::decay_t<decltype(untimed)>> kernels(untimed, times);
        threads_used = kernels.threads();
        b_norm = kernels.norm2(rhs);  // ‖b‖ as the solver takes it, so that Python divides by the same one
        // These five drivers accept any of the kernel sets. The others leave the switch by default
        // and are sorted out below it.
        switch (driver) {
            case Driver::cg: return cg_solve<T>(kernels, A, M, x, rhs, rule, observer, *workspace);
            case Driver::minres: return minres_solve<T>(kernels, A, M, x, rhs, s.shift, rule, observer, *workspace);
            case Driver::bicgstab: return bicgstab_solve<T>(kernels, A, M, x, rhs, side, rule, observer, *workspace);
            case Driver::cgs: return cgs_solve<T>(kernels, A, M, x, rhs, side, rule, observer, *workspace);
            case Driver::tfqmr: return tfqmr_solve<T>(kernels, A, M, x, rhs, side, rule, observer, *workspace);
            default: break;
        }
        // BiCG and QMR are compiled for the one-process kernels alone, hence a compile-time test
        // and not a plain if. The adjoints pointer is set here because run makes the adjoints for
        // exactly these two drivers.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(untimed)>, ReproducibleKernels<T>>) {
            if (driver == Driver::bicg)
                return bicg_solve<T>(kernels, A, adjoints->A, M, adjoints->M, x, rhs, rule, observer, *workspace);
            if (driver == Driver::qmr)
                return qmr_solve<T>(kernels, A, adjoints->A, M, adjoints->M, adjoints->M2, adjoints->M2_adjoint, x,
                                    rhs, rule, observer, *workspace);
        }
        // Adjoints that are still present at this point mean BiCG or QMR with another kernel set,
        // from a distribution or from CGS2. Without this line such a solve would fall through to
        // FGMRES below and return the result of a different method.
        if (adjoints) throw std::invalid_argument(std::string(s.method) + " runs in one process only");
        if (lgmres)
            return lgmres_outer_solve<T>(kernels, A, M, x, rhs,
                                         LgmresShape{s.inner_m, s.outer_k, s.store_outer_Av, s.prepend_outer_v, s.skip_zero_guess},
                                         side, rule, outer, observer, *workspace);
        // A recycle_k of zero or less means "as many as restart": restart 20 with recycle_k 0
        // gives the shape 20 and 20, while recycle_k 5 gives 20 and 5. The recycled deque is
        // updated in place and read again by run.
        if (gcrot)
            return gcrotmk_solve<T>(kernels, A, M, x, rhs,
                                    GcrotShape{s.restart, s.recycle_k > 0 ? s.recycle_k : s.restart,
                                               s.truncate_smallest, s.discard_C},
                                    rule, recycled, observer, *workspace);
        // Reached by every driver not matched above. Left, right and flexible preconditioning
        // share this one call and differ in side.
        return fgmres_solve<T>(kernels, A, M, x, rhs, s.restart, side, rule, observer, *workspace);
    };
    // the fused Gram–Schmidt of one process, unless CGS2 or a distribution
    // asks for the collective kernels
    const GramSchmidt gram_schmidt = orthogonalization == Orthogonalization::cgs ? GramSchmidt::classical
                                     : orthogonalization == Orthogonalization::cgs_selective ? GramSchmidt::selective
                                                                                             : GramSchmidt::modified;
    // A borrowed pointer into the Python object, which the caller's reference keeps alive through
    // the solve. Null means one process.
    const Distribution* d = distribution.is_none() ? nullptr : &distribution.cast<const Distribution&>();
    auto solve = [&]() -> SolveReport {
        // Tested before CGS2, because the distributed kernels take the orthogonalization
        // themselves and cover that case too.
        if (d) {
            return with_distributed_kernels<T>(*d, n, s.reproducible, orthogonalization, s.threads, solve_with);
        }
        // CGS2 in one process uses the distributed kernels with a communicator of its own, and
        // this rank's rows are the full range {0, n}. comm stays on this frame until the solve has
        // returned.
        if (orthogonalization == Orthogonalization::cgs2) {
            SelfComm comm;
            const DistributedKernels<T, SelfComm> kernels(n, {0, n}, 0, comm, false, orthogonalization,
                                                          s.threads);
            return solve_with(kernels);
        }
        return solve_with(ReproducibleKernels<T>(n, s.threads, gram_schmidt));
    };

    // Without Python in the loop the whole solve runs with the lock released
    // (a distributed solve's collectives are Python calls unless MPI's own).
    native = !A.is_callable() && !M.is_callable() && !has_callbacks && (!d || d->mpi) &&
             !(adjoints && adjoints->any_callable());
    // With Python in the loop the lock stays held. Otherwise the scoped release below takes it
    // back on the way out, on a return as on an exception, so the caller always continues with the
    // lock.
    if (!native) return solve();
    py::gil_scoped_release release;
    return solve();
}

// A key of the result, made and interned once: a one-step solve spends a
// share of its time making strings otherwise. Never freed: the module lives
// as long as its interpreter.
py::handle key(const char* name) {
    // Interning returns a new reference, and a py::handle does not release it, which is what keeps
    // the key alive in the static handles that store it.
    PyObject* k = PyUnicode_InternFromString(name);
    if (!k) throw py::error_already_set();
    return k;
}

// exit_name(e), interned when first met (one slot for every value of Exit's
// underlying type, so that an exit added later has its slot too); called
// with the interpreter lock held
py::handle exit_key(Exit e) {
    // The slots start as null handles, which test false, and the cast to eight bits keeps the
    // index within 0 to 255. Each name is therefore made at most once per slot.
    static std::array<py::handle, 256> keys{};
    py::handle& k = keys[static_cast<std::uint8_t>(e)];
    if (!k) k = key(exit_name(e));
    return k;
}

template <class T>
py::dict run(const SolveSettings& s, const py::tuple& A_description, const py::tuple& M_description,
             const py::array& b_in, const py::array& x0_in, const py::object& outer_v,
             const Callbacks& callbacks, const py::object& distribution, const AdjointOperators& adjoint_descriptions) {
    Array<T> b = Array<T>::ensure(b_in);
    Array<T> x0 = Array<T>::ensure(x0_in);
    if (!b || !x0) throw py::error_already_set();
    if (b.ndim() != 1 || x0.ndim() != 1 || x0.size() != b.size())
        throw std::invalid_argument("b and x0 must be 1-D arrays of one length");
    // Must come before the cast to index_t below, which would otherwise cut a larger size down to
    // a wrong n.
    if (b.size() > std::numeric_limits<index_t>::max())
        throw std::invalid_argument("arrays of more than 2147483647 elements are not supported");
    const auto n = static_cast<index_t>(b.size());

    // Signals are polled from the set-up on (only the main thread handles
    // them); a distributed solve never stops on one rank alone.
    SolveObserver<T> observer;
    observer.record = s.record_history;
    observer.poll_signals = distribution.is_none() && on_main_thread();
    // Holds a pointer into observer, so it is declared after it and ends before it. A null pointer
    // leaves polling off, for worker threads and distributed solves.
    const ScopedInterruptCheck polling(observer.poll_signals ? &observer.interrupts : nullptr);

    // The solver starts from the guess and overwrites it in place, so it works on a copy and the
    // caller's x0 stays as it was. The spans below point into x_out and b, which both outlive the
    // solve.
    py::object x_out = array_copy(x0.data(), n);
    std::span<T> x(array_data<T>(x_out), static_cast<std::size_t>(n));
    std::span<const T> rhs(b.data(), static_cast<std::size_t>(n));
    const bool gcrot = method_named(s.method).driver == Driver::gcrotmk;
    // GCROT's recycled pairs come where LGMRES's outer vectors do
    std::deque<OuterVector<T>> outer = gcrot ? std::deque<OuterVector<T>>{} : outer_store<T>(outer_v, n);
    std::deque<RecycledPair<T>> recycled = gcrot ? recycled_store<T>(outer_v, n) : std::deque<RecycledPair<T>>{};
    // Optional, because they are made inside the try block, where an interrupt during set-up is
    // caught, and are still needed after it for their counts and seconds.
    std::optional<AnyOperator<T>> A, M;
    std::optional<Adjoints<T>> adjoints;
    const Driver driver = method_named(s.method).driver;
    SolveReport report{};
    bool native = false;
    int threads_used = 1;
    double b_norm = 0.0;
    PhaseTimes times;
    try {
        // The total covers set-up and solve. The inner braces end the set-up's clock before the
        // solve starts, so the two phases do not overlap.
        const PhaseClock total(times.total);
        {
            const PhaseClock setup(times.setup);
            A.emplace(make_operator<T>(A_description, n, s.threads, "A"));
            M.emplace(make_operator<T>(M_description, n, s.threads, "M"));
            if (driver == Driver::bicg || driver == Driver::qmr) adjoints.emplace(adjoint_descriptions, n, s.threads);
        }
        report = run_solve<T>(s, *A, *M, x, rhs, outer, recycled, callbacks, distribution, observer, native, threads_used,
                              b_norm, workspace_home<T>(A_description), adjoints ? &*adjoints : nullptr, times);
    } catch (const Interrupted&) {
        // raised below: the interrupt is pending
    }
    // Has to stay ahead of everything that builds the result: after an interrupt during set-up, A
    // or M may be empty, and the counts below dereference both.
    observer.raise_pending();
    if (A) times.products = A->seconds;
    if (M) times.preconditioner = M->seconds;
    times.callbacks = observer.callback_seconds;

    // Made on the first call and kept. Since run is a template, the real and the complex version
    // each have their own statics, but interning gives both the same string objects.
    static const py::handle k_x = key("x"), k_exit = key("exit"), k_iterations = key("iterations"),
                            k_cycles = key("cycles"), k_residual_norm = key("residual_norm"), k_b_norm = key("b_norm"),
                            k_matvecs = key("matvecs"), k_psolves = key("psolves"), k_threads = key("threads"),
                            k_lock_released = key("lock_released"), k_history = key("history");
    py::dict out;
    out[k_x] = x_out;
    out[k_exit] = exit_key(report.exit);
    out[k_iterations] = report.iterations;
    out[k_cycles] = report.cycles;
    out[k_residual_norm] = report.residual_norm;
    out[k_b_norm] = b_norm;
    out[k_matvecs] = A->applications + (adjoints ? adjoints->products() : 0);
    out[k_psolves] = M->applications + (adjoints ? adjoints->psolves() : 0);
    out[k_threads] = threads_used;
    out[k_lock_released] = native;
    static const py::handle k_timings = key("timings"), k_setup = key("setup"), k_products = key("products"),
                            k_preconditioner = key("preconditioner"), k_orthogonalization = key("orthogonalization"),
                            k_reductions = key("reductions"), k_callbacks = key("callbacks"), k_total = key("total");
    py::dict timings;
    timings[k_setup] = times.setup;
    timings[k_products] = times.products;
    timings[k_preconditioner] = times.preconditioner;
    timings[k_orthogonalization] = times.orthogonalization;
    timings[k_reductions] = times.reductions;
    timings[k_callbacks] = times.callbacks;
    timings[k_total] = times.total;
    out[k_timings] = timings;
    if (!distribution.is_none())
        out["collectives"] = distribution.cast<const Distribution&>().mpi ? "native" : "python";
    // Three parallel arrays: entry i of each belongs to the same record. They are copies, since no
    // owner is passed with the pointers and the observer's vectors end with this call.
    if (s.record_history) {
        out[k_history] = py::make_tuple(py::array_t<index_t>(observer.iterations.size(), observer.iterations.data()),
                                        py::array_t<double>(observer.residuals.size(), observer.residuals.data()),
                                        py::array_t<bool>(observer.is_true.size(), reinterpret_cast<const bool*>(observer.is_true.data())));
    }
    if (method_named(s.method).driver == Driver::lgmres_outer) out["outer_v"] = outer_list(outer);
    if (gcrot) out["CU"] = recycled_list(recycled);
    return out;
}

// One application outside any solve, with the lock held throughout, so a Python callable works
// here as well. The length of v sets the size of the operator.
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

// Needs the interpreter lock, both for the import and because the lock orders access to the cached
// identity. After the first call it costs one load and one comparison, until a fork clears the
// flag.
bool on_main_thread() {
    if (!main_thread_known.load()) {
        main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        main_thread_known.store(true);
    }
    return PyThread_get_thread_ident() == main_thread_ident;
}

// With 8 processors, 64 threads become 8 and a negative number becomes 0.
py::object apply(const py::tuple& description, const py::array& v, int threads) {
    threads = std::clamp(threads, 0, omp_get_num_procs());  // never more than the processors
    if (v.dtype().kind() == 'c') return apply_one<complex128>(description, v, threads);
    return apply_one<double>(description, v, threads);
}

py::dict solve(const SolveSettings& settings, const py::tuple& A, const py::tuple& M,
               const py::array& b, const py::array& x0, const py::object& outer_v,
               const Callbacks& callbacks, const py::object& distribution, const AdjointOperators& adjoints) {
    // A copy, because the settings are const and the thread count is limited here for everything
    // below.
    SolveSettings s = settings;
    // never more than the processors (0, sized from the work, is so already)
    if (s.threads != 0) s.threads = std::clamp(s.threads, 0, omp_get_num_procs());
    // The dtype of b alone picks the scalar type: complex input of any width runs as complex128,
    // all else as double, and x0 is converted to the same type.
    if (b.dtype().kind() == 'c') return run<complex128>(s, A, M, b, x0, outer_v, callbacks, distribution, adjoints);
    return run<double>(s, A, M, b, x0, outer_v, callbacks, distribution, adjoints);
}

}  // namespace kelvarin::core
