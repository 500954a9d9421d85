// kelvarin._core.solve_many: restarted GMRES on the columns of a block of
// right-hand sides, advanced together (simultaneous_gmres.h), or block CG on
// them in one shared space (block_cg.h).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../krylov/block_cg.h"
#include "../krylov/reproducible.h"
#include "../krylov/simultaneous_gmres.h"
#include "entry_points.h"
#include "interruptible.h"
#include "observer.h"
#include "operator.h"

namespace kelvarin::core {
namespace {

// Row-major order is what makes each row, that is each system, one contiguous vector that can be
// passed as a plain pointer.
template <class T>
using Block = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Bytes of the columns' workspaces that may be swept together in one round:
// beyond the last-level cache, columns advanced together evict each other's
// bases between rounds, which costs more than a shared product saves.
inline constexpr std::size_t many_rhs_workspace_bytes = std::size_t{64} << 20;

// How many columns run together: all of them when their workspaces fit the
// budget above, else as many as fit (at least one).
template <class T>
int columns_together(index_t n, index_t restart, Side side, int count) {
    // Per column, restart basis vectors, twice as many for flexible preconditioning, and four
    // more. With restart 20, not flexible, n = 10000 and doubles: 24 vectors, 1920000 bytes a
    // column, so 67108864 / 1920000 gives 34 columns together.
    const std::size_t vectors = static_cast<std::size_t>(restart) * (side == Side::flexible ? 2 : 1) + 4;
    const std::size_t per_column = vectors * static_cast<std::size_t>(n) * sizeof(T);
    // The max keeps n = 0 from dividing by zero.
    const std::size_t fit = many_rhs_workspace_bytes / std::max<std::size_t>(1, per_column);
    // The lower bound of 1 keeps a column larger than the budget running alone, and keeps the
    // group loop's step above zero. The upper bound is count, itself raised to 1 for an empty
    // block so that the clamp's bounds stay in order.
    return static_cast<int>(std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(std::max(count, 1))));
}

template <class T>
py::dict run_many(const SolveSettings& s, const py::tuple& A_description, const py::tuple& M_description,
                  const py::array& B_in, const py::array& X0_in, const py::array& atol_in) {
    Block<T> B = Block<T>::ensure(B_in);
    Block<T> X0 = Block<T>::ensure(X0_in);
    py::array_t<double, py::array::c_style | py::array::forcecast> atol =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(atol_in);
    if (!B || !X0 || !atol) throw py::error_already_set();
    // one system a row: (count, n), each column of the caller's (n, count) contiguous
    if (B.ndim() != 2 || X0.ndim() != 2 || X0.shape(0) != B.shape(0) || X0.shape(1) != B.shape(1))
        throw std::invalid_argument("B and X0 must be 2-D arrays of one shape");
    if (atol.ndim() != 1 || atol.shape(0) != B.shape(0))
        throw std::invalid_argument("atol must hold one tolerance per right-hand side");
    // Checked before the casts below, which would otherwise shorten the sizes silently.
    if (B.shape(1) > std::numeric_limits<index_t>::max() || B.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument("arrays of more than 2147483647 elements are not supported");
    const int count = static_cast<int>(B.shape(0));
    const auto n = static_cast<index_t>(B.shape(1));
    const Method& method = method_named(s.method);
    const bool block_cg = method.driver == Driver::cg;
    if (method.driver != Driver::fgmres && !block_cg)
        throw std::invalid_argument("several right-hand sides need gmres, fgmres or cg");

    SolveObserver<T> observer;
    observer.record = false;
    observer.poll_signals = on_main_thread();
    const ScopedInterruptCheck polling(observer.poll_signals ? &observer.interrupts : nullptr);

    py::array_t<T> X_out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(n)});
    // Each system starts from its guess and is overwritten in place, so the copy protects the
    // caller's X0. The offset is computed in ptrdiff_t since count times n can pass the range of
    // int: 3000 systems of 1000000 unknowns are 3000000000 elements.
    std::copy(X0.data(), X0.data() + static_cast<std::ptrdiff_t>(count) * n, X_out.mutable_data());
    // One pointer per system, so that a group of neighbouring columns is passed on by moving the
    // start of these tables, without copying any vector.
    std::vector<T*> x(static_cast<std::size_t>(count));
    std::vector<const T*> b(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        x[c] = X_out.mutable_data() + static_cast<std::ptrdiff_t>(c) * n;
        b[c] = B.data() + static_cast<std::ptrdiff_t>(c) * n;
    }
    std::optional<AnyOperator<T>> Aop, Mop;
    std::vector<ColumnReport> reports;
    std::vector<double> b_norms(static_cast<std::size_t>(count));
    bool native = false;
    int threads_used = 1;
    index_t rounds = 0;  // block products of A
    try {
        Aop.emplace(make_operator<T>(A_description, n, s.threads, "A"));
        Mop.emplace(make_operator<T>(M_description, n, s.threads, "M"));
        const StopRule rule{s.atol, s.max_steps, s.max_cycles, s.verify};
        const Side side = side_named(s.side);
        const GramSchmidt gs =
            orthogonalization_named(s.orthogonalization) == Orthogonalization::cgs ? GramSchmidt::classical
                                                                                    : GramSchmidt::modified;
        // Thrown inside the try, but the handler there takes Interrupted alone, so this error
        // reaches the caller.
        if (orthogonalization_named(s.orthogonalization) == Orthogonalization::cgs2)
            throw std::invalid_argument("several right-hand sides take orthogonalization 'mgs' or 'cgs'");
        auto solve = [&] {
            const ReproducibleKernels<T> kernels(n, s.threads, gs);
            threads_used = kernels.threads();
            // Taken for all the columns before any is solved, so a column that is never begun
            // still reports its norm.
            for (int c = 0; c < count; ++c) b_norms[c] = kernels.norm2(std::span<const T>(b[c], n));
            // Block CG takes all the columns in one call, without groups, because they share one
            // search space. Its callback, like the one for GMRES below, counts a round and asks
            // the observer whether to stop.
            if (block_cg) {
                reports = block_cg_solve<T>(kernels, *Aop, *Mop, n, count, x.data(), b.data(), atol.data(), rule,
                                            [&] {
                                                ++rounds;
                                                return observer.stop();
                                            });
                return;
            }
            // columns in groups whose workspaces stay in cache together
            const int group = columns_together<T>(n, s.restart, side, count);
            bool stopped = false;
            // With 50 columns and a group of 34, the first pass takes columns 0 to 33 and the
            // second the remaining 16. The operators and kernels are shared by the groups.
            for (int c0 = 0; c0 < count; c0 += group) {
                const int width = std::min(group, count - c0);
                auto part = simultaneous_gmres_solve<T>(kernels, *Aop, *Mop, n, width, x.data() + c0, b.data() + c0,
                                                        atol.data() + c0, s.restart, side, rule, [&] {
                                                            ++rounds;
                                                            // Assigns and returns at once: the solver ends its
                                                            // group on true, and the loop outside learns from
                                                            // the same value that no further group may start.
                                                            return stopped = observer.stop();
                                                        });
                // The result loop below reads one report for each column, so the missing ones are
                // filled in with zero counts. In the example of 50, a stop in the first group adds
                // 16, and their x keeps the initial guess.
                if (stopped)  // the columns not begun stop too, unchanged
                    for (int c = c0 + width; c < count; ++c) part.push_back({{Exit::stopped, 0, 0, 0.0}, 0, 0});
                reports.insert(reports.end(), part.begin(), part.end());
                if (stopped) break;
            }
        };
        native = !Aop->is_callable() && !Mop->is_callable();
        // The release sits in its own block, so the lock is held again before the results are
        // built, and also before a handler runs if the solve throws.
        if (native) {
            py::gil_scoped_release release;
            solve();
        } else {
            solve();
        }
    } catch (const Interrupted&) {
        // raised below: the interrupt is pending
    }
    // Comes before the reports are read, because an interrupted solve may have left fewer of them
    // than there are columns.
    observer.raise_pending();

    py::list exits;
    py::array_t<index_t> iterations(count), cycles(count), matvecs(count), psolves(count);
    py::array_t<double> residual_norms(count);
    for (int c = 0; c < count; ++c) {
        const ColumnReport& r = reports[c];
        exits.append(exit_name(r.report.exit));
        iterations.mutable_at(c) = r.report.iterations;
        cycles.mutable_at(c) = r.report.cycles;
        residual_norms.mutable_at(c) = r.report.residual_norm;
        matvecs.mutable_at(c) = r.matvecs;
        psolves.mutable_at(c) = r.psolves;
    }
    py::dict out;
    out["x"] = X_out;
    out["exit"] = exits;
    out["iterations"] = iterations;
    out["cycles"] = cycles;
    out["residual_norm"] = residual_norms;
    out["b_norm"] = py::array_t<double>(count, b_norms.data());
    out["matvecs"] = matvecs;
    out["psolves"] = psolves;
    // Summed over the groups: 12 rounds in one group and 9 in the next give 21, whatever the
    // number of columns in each.
    out["block_products"] = rounds;
    out["threads"] = threads_used;
    out["lock_released"] = native;
    return out;
}

}  // namespace

py::dict solve_many(const SolveSettings& settings, const py::tuple& A, const py::tuple& M, const py::array& B,
                    const py::array& X0, const py::array& atol) {
    SolveSettings s = settings;
    s.threads = std::clamp(s.threads, 0, omp_get_num_procs());  // never more than the processors
    // B alone decides between complex and real arithmetic, and X0 is converted to match. The
    // tolerances are doubles in both cases.
    if (B.dtype().kind() == 'c') return run_many<complex128>(s, A, M, B, X0, atol);
    return run_many<double>(s, A, M, B, X0, atol);
}

}  // namespace kelvarin::core
