// kelvarin._core.DistributedMultigrid: a multigrid cycle across MPI ranks
// (multigrid/distributed_cycle.h) from a hierarchy of global-column rows
// (multigrid/hierarchy.h) and the halo plans the package's set-up computed
// (python/kelvarin/preconditioners/_distributed_amg.py), applied by a solve
// as a preconditioner of kind "native" (operator.h).
//
// The halos and the coarsest gather run over MPI from native code; their
// failures are kept in one RankFailure, which the cycle's own collective
// and the solve's collectives carry to every rank.
#include <pybind11/stl.h>

#include <array>
#include <optional>

#include "../multigrid/distributed_cycle.h"
#include "../multigrid/hierarchy_check.h"
#include "../preconditioners/preconditioner.h"
#include "entry_points.h"
#include "interruptible.h"
#include "mpi_comm.h"
#include "mpi_halo.h"

namespace kelvarin::core {
namespace {

namespace mg = kelvarin::multigrid;
using namespace pybind11::literals;
using Cycle = mg::DistributedMultigrid<double, MpiHalo, MpiComm>;

// Turns the Python description of a hierarchy into native levels and runs them as a
// preconditioner. Set-up goes in passes: with the interpreter lock held, the offsets, A, P and the
// halo plans are copied into plain vectors and checked; without it, global columns become local
// ones and each A and P gets its halo; the lock is retaken briefly to read R; last, every level
// but the coarsest gets its smoother. The finished levels then move into the cycle. Each later
// application polls for signals, runs the cycle and blanks the result if a failure is on record.
template <class E>
std::vector<E> vector_of(const py::handle& a, const char* what) {
    // The conversion yields a contiguous array of E whatever the input's type or strides, so the
    // plain pointer range returned below is valid even for a slice such as a[::2]. An input that
    // cannot be converted gives a null array, which the next line turns into an error naming the
    // argument.
    auto array = py::array_t<E, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!array || array.ndim() != 1) throw std::invalid_argument(std::string(what) + " is not a 1-D array");
    return {array.data(), array.data() + array.size()};
}

// (indptr, indices, data) with global columns: this rank's rows of a
// rows × cols matrix whose rows the offsets split
mg::RowBlock<double> rows_of(const py::handle& t, std::int64_t rows, std::int64_t cols,
                             const std::vector<std::int64_t>& offsets, const char* what) {
    auto d = t.cast<py::tuple>();
    if (d.size() != 3) throw std::invalid_argument(std::string(what) + " is (indptr, indices, data)");
    mg::RowBlock<double> r;
    // The row count is the global one, while indptr, indices and data hold this rank's rows alone;
    // offsets ties the two together. Apart from the tuple's length and each array being 1-D,
    // nothing is validated here: A and P go through check_hierarchy and R through check_rows.
    r.rows = rows;
    r.cols = cols;
    r.offsets = offsets;
    r.indptr = vector_of<std::int64_t>(d[0], what);
    r.indices = vector_of<std::int64_t>(d[1], what);
    r.data = vector_of<double>(d[2], what);
    return r;
}

// (ghosts, send_ranks, send_offsets, send_indices, receive_ranks, receive_offsets)
struct Plan {
    std::vector<std::int64_t> ghosts;  // global, increasing
    distributed::HaloPlan halo;
};

Plan plan_of(const py::handle& t) {
    auto d = t.cast<py::tuple>();
    if (d.size() != 6) throw std::invalid_argument("a halo plan has six arrays");
    // Python hands over 64-bit integers and the plan stores index_t, so each value is
    // range-checked before the cast. A negative entry such as −1 throws instead of becoming a
    // wrong index.
    auto narrow = [](const std::vector<std::int64_t>& v) {
        std::vector<index_t> out(v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (v[k] < 0 || v[k] > std::numeric_limits<index_t>::max()) throw std::invalid_argument("halo plan out of range");
            out[k] = static_cast<index_t>(v[k]);
        }
        return out;
    };
    auto ranks = [&](const py::handle& a) {
        const auto v = narrow(vector_of<std::int64_t>(a, "ranks"));
        return std::vector<int>(v.begin(), v.end());
    };
    Plan p;
    p.ghosts = vector_of<std::int64_t>(d[0], "ghosts");
    // The fields are filled by position, in the order of the Python tuple without its first array,
    // so a change in either order has to be made in both.
    p.halo = {ranks(d[1]), narrow(vector_of<std::int64_t>(d[2], "send_offsets")),
              narrow(vector_of<std::int64_t>(d[3], "send_indices")), ranks(d[4]),
              narrow(vector_of<std::int64_t>(d[5], "receive_offsets"))};
    // A ghost's place in this list becomes its local column number in renumbered, so the list must
    // be exactly as long as the number of values the plan receives.
    if (static_cast<index_t>(p.ghosts.size()) != p.halo.ghosts())
        throw std::invalid_argument("the ghosts do not match the halo plan");
    return p;
}

// columns renumbered: [first, last) → own, a ghost → own count + its place
std::vector<index_t> renumbered(const mg::RowBlock<double>& r, std::int64_t first, std::int64_t last,
                                const std::vector<std::int64_t>& ghosts) {
    std::vector<index_t> out(r.indices.size());
    // With own columns [10, 14) and ghosts {3, 20}, column 12 becomes 2, column 3 becomes 4 and
    // column 20 becomes 5. Own columns thus fill 0 to 3 and ghosts follow, which lets later code
    // recognise a ghost by comparing its number with the own count.
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t c = r.indices[k];
        if (c >= first && c < last) {
            out[k] = static_cast<index_t>(c - first);
            continue;
        }
        // The binary search relies on the ghosts being in increasing order. A column it does not
        // find has no value arriving from another rank, so set-up stops here.
        const auto at = std::lower_bound(ghosts.begin(), ghosts.end(), c);
        if (at == ghosts.end() || *at != c) throw std::invalid_argument("a column is neither own nor a ghost");
        out[k] = static_cast<index_t>(last - first + (at - ghosts.begin()));
    }
    return out;
}

// Which numbers matter depends on the smoother: degree, steps, lower and upper serve "chebyshev",
// sweeps serves the other three, and omega serves "jacobi" alone. The bounds lower and upper are
// factors of the estimated largest eigenvalue, not eigenvalues themselves.
struct Settings {
    std::string smoother;  // "chebyshev", "jacobi", "l1_jacobi", "hybrid_gauss_seidel"
    int degree, sweeps, steps;
    double omega, lower, upper;
};

// What take_failure() says of a Ctrl-C, for the package to raise KeyboardInterrupt.
constexpr const char* interrupted = "KeyboardInterrupt";

// Has a signal handler raised? Its exception is dropped: the package
// raises KeyboardInterrupt once every rank has stopped.
bool signals_raised(void*) {
    // A solve may call this with the lock released, and Python's signal check needs it. The raised
    // exception is cleared so that none stays pending in the interpreter while the native cycle
    // carries on.
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Clear();
    return true;
}

// The failure object exists from construction because the communicator and every halo receive it
// during set-up. The cycle is null until the last step of build, so size and apply are valid only
// on an object that build has returned.
struct DistributedAmg : preconditioners::Preconditioner {
    std::shared_ptr<RankFailure> failure = std::make_shared<RankFailure>();
    std::unique_ptr<Cycle> cycle;
    std::vector<double> bounds;  // λ̂ of each smoothed level (Chebyshev)
    bool main_thread = on_main_thread();  // asked with the lock held, at set-up
    // Compared on every application together with main_thread: signals are polled only if the
    // object was built on Python's main thread and is now applied from that same thread.
    unsigned long main_ident = PyThread_get_thread_ident();
    mutable std::optional<InterruptCheck> signals;  // a fresh one after each interrupt

    index_t size() const override { return cycle->size(); }
    bool complex_matrix() const override { return false; }
    // after a failure out is zero, as a distributed operator's product.
    // Ctrl-C: a rank that stopped alone would leave the others waiting in
    // its halos, so the interrupt is recorded as this rank's failure and the
    // cycle's gather stops every rank at once (distributed solves poll no
    // signals of their own for the same reason).
    void apply(const double* u, double* out) const override {
        if (main_thread && PyThread_get_thread_ident() == main_ident) {
            if (!signals) signals.emplace(&signals_raised, nullptr, signal_interval);
            if (signals->poll()) {
                // The cycle below still runs after this, so the rank keeps taking part in the
                // exchanges its neighbours are waiting for. Dropping the used check makes the next
                // application start with a new one.
                failure->record(interrupted);
                signals.reset();
            }
        }
        cycle->apply(u, out);
        if (failure->failed()) std::fill(out, out + size(), 0.0);
    }
    // The base class has an overload for complex vectors, but the cycle is instantiated for
    // double, so this one refuses them.
    void apply(const complex128*, complex128*) const override {
        throw std::invalid_argument("the distributed multigrid cycle takes real vectors");
    }
};

std::shared_ptr<DistributedAmg> build(const py::list& levels, const py::array& coarse, const std::string& cycle,
                                      const Settings& s, int rank, int ranks, std::shared_ptr<MpiComm> comm,
                                      const py::tuple& mpi, int threads) {
    auto amg = std::make_shared<DistributedAmg>();
    if (!comm) throw std::invalid_argument("multigrid: no communicator");
    // The communicator is told of the failure object before any halo is built with it, so
    // collectives that set-up itself runs can already carry an error from a halo.
    comm->watch(amg->failure);
    // Everything in the mpi tuple is read here, while the lock is held, because the halos that use
    // it are built after the lock is released.
    const HaloHandles handles{mpi[1].cast<std::uint64_t>(), mpi[2].cast<std::uint64_t>(), mpi[3].cast<int>(),
                              mpi[4].cast<int>(), mpi[5].cast<int>(), ranks};
    const auto library = mpi[0].cast<std::string>();
    // the hierarchy as plain data, checked, with the plans of every level
    const std::size_t depth = levels.size();
    // The offsets of all levels are read before any matrix, since the P of level l takes its
    // column count from the offsets of level l + 1. Refusing an empty list keeps the later calls
    // to back() valid.
    std::vector<std::vector<std::int64_t>> offsets(depth);
    for (std::size_t l = 0; l < depth; ++l) {
        auto t = levels[l].cast<py::tuple>();
        if (t.size() != 5) throw std::invalid_argument("a level is (offsets, A, P, R, plans)");
        offsets[l] = vector_of<std::int64_t>(t[0], "offsets");
        if (offsets[l].empty()) throw std::invalid_argument("multigrid: a level without offsets");
    }
    mg::Hierarchy<double> hierarchy;
    hierarchy.levels.resize(depth);
    auto& h = hierarchy.levels;
    std::vector<std::array<Plan, 3>> plans(depth);
    for (std::size_t l = 0; l < depth; ++l) {
        auto t = levels[l].cast<py::tuple>();
        const std::int64_t N = offsets[l].back();
        h[l].A = rows_of(t[1], N, N, offsets[l], "A");
        if (l + 1 < depth) {
            h[l].P = rows_of(t[2], N, offsets[l + 1].back(), offsets[l], "P");
            auto p = t[4].cast<py::tuple>();
            // Plan 0 serves A, plan 1 serves P and plan 2 serves R. The coarsest level has no
            // transfer to a coarser one, so it brings just the plan of A.
            for (int k = 0; k < 3; ++k) plans[l][k] = plan_of(p[k]);
        } else {
            plans[l][0] = plan_of(t[4].cast<py::tuple>()[0]);
        }
    }
    // This has to come before the passes below, which index offsets by rank + 1 and walk the rows
    // through indptr.
    mg::check_hierarchy(hierarchy, rank, ranks);
    const std::int64_t Nc = offsets.back().back();
    if (coarse.ndim() != 2 || coarse.shape(0) != Nc || coarse.shape(1) != Nc)
        throw std::invalid_argument("multigrid: the coarsest matrix is not of the coarsest level's order");
    // Flattening gives the 1-D array that vector_of requires, row by row even if the matrix is
    // stored by columns: [[1, 2], [3, 4]] becomes 1, 2, 3, 4.
    std::vector<double> dense = vector_of<double>(coarse.attr("ravel")(), "the coarsest matrix");
    std::vector<mg::DistributedLevel<double, MpiHalo>> built;
    std::vector<std::vector<index_t>> locals(depth);
    // The lock stays released until build returns or throws, so from here on Python objects may be
    // touched only inside the block that takes it back.
    py::gil_scoped_release unlocked;
    for (std::size_t l = 0; l < depth; ++l) {
        const auto& H = h[l];
        const std::int64_t first = offsets[l][rank], last = offsets[l][rank + 1];
        const auto m = static_cast<index_t>(last - first);
        locals[l] = renumbered(H.A, first, last, plans[l][0].ghosts);
        // Widened again because the split matrix is given 64-bit columns; the numbering is already
        // local, own columns first and ghosts from m upwards. The index_t copy in locals is kept
        // for the Gauss-Seidel sweep.
        const std::vector<std::int64_t> columns(locals[l].begin(), locals[l].end());
        // The initialisers are positional. The empty ones and the null pointers are filled in
        // later: the halo of A just below, P and R with their halos on all but the coarsest level,
        // then the scaling and the smoothers.
        mg::DistributedLevel<double, MpiHalo> L{
            distributed::SplitCsr<double>(m, H.A.indptr.data(), columns.data(),
                                          H.A.data.data(), static_cast<std::int64_t>(H.A.data.size()),
                                          plans[l][0].halo, rank, ranks),
            {}, {}, nullptr, nullptr, nullptr, offsets[l], {}, {}, {}, team_for<double>(m, threads), {}, {}};
        L.a_halo = std::make_unique<MpiHalo>(library, handles, plans[l][0].halo, amg->failure);
        const bool coarsest = l + 1 == depth;
        if (!coarsest) {
            const auto& next = offsets[l + 1];
            // The rows of P belong to this level but its columns to the next, so "own" is judged
            // by this rank's range of coarse unknowns. R is the mirror image: coarse rows, with
            // columns judged by this level's range.
            const std::int64_t cf = next[rank], cl = next[rank + 1];
            L.P = mg::SplitRows<double>(m, static_cast<index_t>(cl - cf), H.P.indptr,
                                        renumbered(H.P, cf, cl, plans[l][1].ghosts), H.P.data, plans[l][1].halo, rank,
                                        ranks);
            L.p_halo = std::make_unique<MpiHalo>(library, handles, plans[l][1].halo, amg->failure);
            // R's rows were given with the plan; kept in the Python tuple
        }
        built.push_back(std::move(L));
    }
    {
        // R is still in the Python tuples, so this pass needs the lock. It gets its own row check
        // here because it was never put into the hierarchy that check_hierarchy saw.
        py::gil_scoped_acquire lock;
        for (std::size_t l = 0; l + 1 < depth; ++l) {
            auto t = levels[l].cast<py::tuple>();
            const auto& next = offsets[l + 1];
            const mg::RowBlock<double> R = rows_of(t[3], next.back(), offsets[l].back(), next, "R");
            mg::check_rows(R, "multigrid level " + std::to_string(l) + " R");
            if (R.local_rows() != next[rank + 1] - next[rank])
                throw std::invalid_argument("multigrid: R's rows are not this rank's coarse rows");
            const std::int64_t first = offsets[l][rank], last = offsets[l][rank + 1];
            auto& L = built[l];
            L.R = mg::SplitRows<double>(static_cast<index_t>(R.local_rows()), static_cast<index_t>(last - first), R.indptr,
                                        renumbered(R, first, last, plans[l][2].ghosts), R.data, plans[l][2].halo, rank,
                                        ranks);
            L.r_halo = std::make_unique<MpiHalo>(library, handles, plans[l][2].halo, amg->failure);
        }
    }
    // The coarsest level is left out, as it has no smoother: its matrix goes to the cycle as the
    // dense array.
    for (std::size_t l = 0; l + 1 < built.size(); ++l) {
        auto& L = built[l];
        L.size_buffers();
        const auto& A = h[l].A;
        const std::int64_t first = offsets[l][rank];
        std::vector<double> diagonal(static_cast<std::size_t>(L.rows()), 0.0), l1(diagonal.size(), 0.0);
        for (index_t i = 0; i < L.rows(); ++i)
            for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
                // The hierarchy still has global columns, so the diagonal of local row i is at
                // first + i: on a rank whose rows start at 10, row 3 has it in column 13. The l1
                // sum takes in every stored entry of the row, ghosts included.
                if (A.indices[k] == first + i) diagonal[i] = A.data[k];
                l1[i] += std::abs(A.data[k]);
            }
        const bool by_l1 = s.smoother == "l1_jacobi";
        L.inverse_scaling.resize(diagonal.size());
        // a zero diagonal was refused by the package, on every rank, before any exchange
        for (std::size_t i = 0; i < diagonal.size(); ++i) {
            // Dividing by omega here puts the damping into the inverse: a diagonal of 4 with omega
            // 0.8 gives 5, hence a scaling of 0.2, which is 0.8 / 4. For "l1_jacobi" the row's
            // absolute sum takes the diagonal's place and omega plays no part.
            const double d = by_l1 ? l1[i] : diagonal[i] / (s.smoother == "jacobi" ? s.omega : 1.0);
            L.inverse_scaling[i] = d != 0.0 ? 1.0 / d : 0.0;
        }
        if (s.smoother == "hybrid_gauss_seidel") {
            auto rows = std::make_shared<mg::SweepRows>();
            rows->m = L.rows();
            rows->ptr = A.indptr;
            // The local columns are moved, not copied, since this is their last use; the loop
            // below must therefore read them through rows->idx.
            rows->idx = std::move(locals[l]);
            rows->data = A.data;
            rows->inverse.resize(diagonal.size());
            for (index_t i = 0; i < L.rows(); ++i) {
                // Entries that couple to other ranks are added to the diagonal by absolute value.
                // A diagonal of 4 with ghost entries −1 and −1 gives 6, so the row is scaled by
                // 1/6 instead of 1/4, a smaller step that makes up for ghost values the sweep does
                // not update.
                double d = diagonal[i];
                for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k)
                    if (rows->idx[k] >= L.rows()) d += std::abs(A.data[k]);
                rows->inverse[i] = d != 0.0 ? 1.0 / d : 0.0;
            }
            // forward down, backward up: the cycle stays symmetric
            L.pre = mg::HybridGaussSeidel{rows, true, s.sweeps};
            // Both smoothers point to the same SweepRows, so the level's rows are stored once for
            // the two directions.
            L.post = mg::HybridGaussSeidel{rows, false, s.sweeps};
        } else if (s.smoother == "chebyshev") {
            // The estimate uses the communicator, so all ranks have to reach it for the same
            // levels in the same order. An estimate of 2 with lower 0.1 and upper 1.1 makes the
            // smoother work on [0.2, 2.2]. A hierarchy of three levels leaves two entries in
            // bounds.
            const double lambda = mg::estimate_largest(L, diagonal, rank, *comm, s.steps);
            amg->bounds.push_back(lambda);
            L.pre = L.post = mg::ChebyshevSmoother{s.degree, s.lower * lambda, s.upper * lambda};
        } else {
            L.pre = L.post = mg::JacobiSmoother{s.sweeps};
        }
    }
    // The loop above skipped the coarsest level, so its buffers are sized here, before the levels
    // are moved away.
    built.back().size_buffers();
    amg->cycle = std::make_unique<Cycle>(std::move(built), std::move(dense),
                                         cycle == "W" ? mg::CycleKind::W : mg::CycleKind::V, rank, comm);
    return amg;
}

}  // namespace

void register_distributed_multigrid(py::module_& m) {
    // The base class named here must already be registered with pybind11 when this runs, or the
    // registration fails. The shared_ptr holder matches what build returns.
    py::class_<DistributedAmg, preconditioners::Preconditioner, std::shared_ptr<DistributedAmg>>(m, "DistributedMultigrid")
        .def(py::init([](const py::list& levels, const py::array& coarse, const std::string& cycle,
                         const std::string& smoother, int degree, double lower, double upper, int steps, int sweeps,
                         double omega, int rank, int ranks, std::shared_ptr<MpiComm> comm, const py::tuple& mpi,
                         int threads) {
                 // Both names are checked before any work because build does not: it takes every
                 // cycle other than "W" as V, and every smoother it does not single out as Jacobi.
                 if (cycle != "V" && cycle != "W") throw std::invalid_argument("multigrid: cycle must be 'V' or 'W'");
                 if (smoother != "chebyshev" && smoother != "jacobi" && smoother != "l1_jacobi" &&
                     smoother != "hybrid_gauss_seidel")
                     throw std::invalid_argument("multigrid: unknown smoother " + smoother);
                 return interruptible([&] {
                     // Settings is filled by position, and its order (degree, sweeps, steps,
                     // omega, lower, upper) differs from that of the Python arguments.
                     return build(levels, coarse, cycle, Settings{smoother, degree, sweeps, steps, omega, lower, upper},
                                  rank, ranks, std::move(comm), mpi, threads);
                 });
             }),
             "levels"_a, "coarse"_a, "cycle"_a, "smoother"_a, "degree"_a, "lower"_a, "upper"_a, "steps"_a, "sweeps"_a,
             "omega"_a, "rank"_a, "ranks"_a, "comm"_a, "mpi"_a, "threads"_a = 0)
        .def_property_readonly("levels", [](const DistributedAmg& a) { return a.cycle->depth(); })
        .def_property_readonly("bounds", [](const DistributedAmg& a) { return a.bounds; })
        .def_property_readonly("failed", [](const DistributedAmg& a) { return a.failure->failed(); })
        .def("take_failure", [](const DistributedAmg& a) { return a.failure->take(); })
        // a solve's collectives carry this cycle's failures too
        .def("watched_by", [](const DistributedAmg& a, MpiComm& comm) { comm.watch(a.failure); }, "comm"_a)
        .def("_fail_send_at", [](DistributedAmg& a, long at) {
            // The count is relative to the exchanges that the finest level's A halo has already
            // made: after 7 of them, an argument of 2 passes 9.
            auto* halo = a.cycle->levels().front().a_halo.get();
            halo->fail_send_at(halo->exchanges() + at);
        }, "at"_a);
}

}  // namespace kelvarin::core
