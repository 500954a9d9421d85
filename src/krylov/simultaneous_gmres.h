// Restarted GMRES on several right-hand sides at once, A·x_c = b_c for
// c < count: the systems advance together so that every round applies A to
// one vector of each system still running in a single block product, which
// reads a native matrix once for all of them.
//
// Each column is the solve of fgmres.h, step for step: the same cycles, the
// same adaptive inner tolerance, the same true-residual test on its own
// atol_c, the same exits, with the same kernels in the same order; only the
// products are batched, and a block product gives each column the bits of its
// own product. So a column's x, counts and exit are those of a single solve
// of its system. A column that has converged (or stopped for any other
// reason) leaves the block and costs nothing more.
//
// Exits, per column: those of fgmres_solve (converged, max_iterations,
// breakdown, singular, null_preconditioner, non_finite, estimated); stopped
// for every column still running when the poll asks the solve to stop.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "arnoldi.h"
#include "kernels.h"
#include "storage.h"
#include "true_residual.h"

namespace kelvarin {

namespace detail {

// One column's solve between rounds: where it is in its cycle and the
// quantities fgmres_solve keeps in locals.
template <class T>
struct GmresColumn {
    enum class Phase { residual, step, done };

    std::span<T> x;
    std::span<const T> b;
    double atol = 0.0;
    Phase phase = Phase::residual;
    SolveReport report{};

    LeastSquares<T> ls;
    Workspace<T> ws;
    Basis<T>* V = nullptr;
    Basis<T>* Z = nullptr;
    std::vector<T>* r = nullptr;
    std::vector<T>* w = nullptr;
    std::vector<T>* t = nullptr;

    double bnorm = 0.0, ptol = 0.0, m_scale = 1.0, rnorm = 0.0, factor = 1.0;
    double beta = 0.0, cycle_start = 0.0, est = 0.0;
    index_t total = 0, cycles = 0, j = 0, k = -1;
    index_t products = 0, psolves = 0;  // this column's applications of A and M
    StepKind kind = StepKind::estimate;
    bool inner_met = false;

    explicit GmresColumn(index_t m) : ls(m) {}

    void finish(Exit exit, double norm) {
        report = {exit, total, cycles, norm};
        phase = Phase::done;
    }
};

}  // namespace detail

// x[c] (n elements each, the initial guesses on entry) and b[c] for
// c < count; atol[c] each column's tolerance. `poll` is asked once a round
// whether to stop. Returns one report per column.
// A column's report and its products with A and M.
struct ColumnReport {
    SolveReport report;
    index_t matvecs = 0;
    index_t psolves = 0;
};

template <class T, class K, class Op, class Pre, class Poll>
std::vector<ColumnReport> simultaneous_gmres_solve(const K& kernels, Op& A, Pre& M, index_t n, int count,
                                                  T* const* x, const T* const* b, const double* atol,
                                                  index_t restart, Side side, const StopRule& rule, Poll&& poll) {
    using Column = detail::GmresColumn<T>;
    using Phase = typename Column::Phase;
    const index_t m = std::max<index_t>(1, std::min({restart, kernels.size(n), rule.max_steps}));
    const bool no_M = is_identity(M);
    const double eps = std::numeric_limits<double>::epsilon();

    std::vector<std::unique_ptr<Column>> columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        auto col = std::make_unique<Column>(m);
        col->x = std::span<T>(x[c], static_cast<std::size_t>(n));
        col->b = std::span<const T>(b[c], static_cast<std::size_t>(n));
        col->atol = atol[c];
        columns.push_back(std::move(col));
    }

    auto precondition = [&](Column& s, std::span<const T> u, std::span<T> out) {
        ++s.psolves;
        M.apply(u, out);
    };

    auto report = [&](Column& s, Exit exit, double rnorm) {
        if (exit == Exit::converged && !kernels.all_finite(std::span<const T>(s.x))) exit = Exit::non_finite;
        s.finish(exit, rnorm);
    };

    // the start of a cycle from r: its first basis vector M⁻¹r (left) or r
    auto begin_cycle = [&](Column& s) {
        if (s.cycles >= rule.max_cycles || s.total >= rule.max_steps)
            return report(s, Exit::max_iterations, s.rnorm);
        Basis<T>& V = *s.V;
        s.beta = s.rnorm;
        const T* start = s.r->data();
        if (side == Side::left && !no_M) {
            precondition(s, *s.r, *s.w);
            s.beta = kernels.norm2(*s.w);
            start = s.w->data();
        }
        if (!std::isfinite(s.beta)) return report(s, Exit::non_finite, s.rnorm);
        if (s.beta == 0.0 || s.beta <= breakdown_delta * s.m_scale * s.rnorm)
            return report(s, Exit::null_preconditioner, s.rnorm);
        kernels.scaled_copy(T(1.0 / s.beta), std::span<const T>(start, n), V[0]);
        s.ls.reset(s.beta);
        ++s.cycles;
        s.cycle_start = s.rnorm;
        s.k = -1;
        s.j = 0;
        s.kind = StepKind::estimate;
        s.est = s.beta;
        s.inner_met = false;
        s.phase = Phase::step;
    };

    // r = b − A·x done (t held A·x, or r = b for a zero x): test it, then the
    // next cycle
    auto after_residual = [&](Column& s, bool initial) {
        if (s.rnorm <= s.atol) return report(s, Exit::converged, s.rnorm);
        if (!std::isfinite(s.rnorm)) return report(s, Exit::non_finite, s.rnorm);
        if (!initial) {
            // an invariant space that did not help will not help next time
            if (s.kind != StepKind::estimate && !(s.rnorm < s.cycle_start))
                return report(s, s.kind == StepKind::singular ? Exit::singular : Exit::breakdown, s.rnorm);
            s.factor = s.inner_met ? std::max(eps, 0.25 * s.factor) : std::min(1.0, 1.5 * s.factor);
            s.ptol = s.est * std::min(s.factor, s.atol / s.rnorm);
        }
        begin_cycle(s);
    };

    // x ← x + Σ y_c·W_c at the end of a cycle, then its residual is asked for
    auto end_cycle = [&](Column& s) {
        Basis<T>& V = *s.V;
        const std::vector<T> y = s.ls.solve(s.k);
        if (!all_finite(y.data(), s.k + 1)) return report(s, Exit::non_finite, s.rnorm);
        if (s.k >= 0) {
            std::vector<const T*> basis(static_cast<std::size_t>(s.k) + 1);
            for (index_t c = 0; c <= s.k; ++c) basis[c] = s.Z ? s.Z->column(c) : V.column(c);
            if (side == Side::right && !no_M) {
                std::fill(s.t->begin(), s.t->end(), T(0.0));
                kernels.add_combination(n, s.k, basis.data(), y.data(), s.t->data());
                precondition(s, *s.t, *s.w);
                kernels.axpy(T(1.0), *s.w, s.x);
            } else {
                kernels.add_combination(n, s.k, basis.data(), y.data(), s.x.data());
            }
        }
        if (!rule.verify && (s.inner_met || s.cycles >= rule.max_cycles || s.total >= rule.max_steps))
            return report(s, s.inner_met ? Exit::estimated : Exit::max_iterations, s.est);
        s.phase = Phase::residual;
    };

    // the set-up of each column, as fgmres_solve's
    for (auto& col : columns) {
        Column& s = *col;
        s.bnorm = kernels.norm2(s.b);
        if (s.bnorm == 0.0) {
            std::fill(s.x.begin(), s.x.end(), T(0.0));
            s.finish(Exit::converged, 0.0);
            continue;
        }
        s.V = &s.ws.basis(0, n, std::int64_t{m} + 1);
        if (side == Side::flexible && !no_M) s.Z = &s.ws.basis(1, n, m);
        s.r = &s.ws.vector(0, n);
        s.w = &s.ws.vector(1, n);
        s.t = &s.ws.vector(2, n);
        s.ptol = s.atol;
        if (side == Side::left) {
            if (!no_M) precondition(s, s.b, *s.t);
            const double Mb = no_M ? s.bnorm : kernels.norm2(*s.t);
            s.ptol = Mb * std::min(1.0, s.atol / s.bnorm);
            s.m_scale = Mb / s.bnorm;
        }
        if (kernels.all_zero(std::span<const T>(s.x))) {
            kernels.copy(s.b, *s.r);  // r = b without applying A to zero
            s.rnorm = s.bnorm;
            after_residual(s, true);
        } else {
            s.phase = Phase::residual;
        }
    }
    std::vector<const T*> in, m_in;
    std::vector<T*> out, m_out;
    std::vector<Column*> running;
    // M applied to the vectors gathered in m_in, m_out at once, as A is
    auto precondition_gathered = [&] {
        M.apply_block(n, static_cast<int>(m_in.size()), m_in.data(), m_out.data());
        m_in.clear();
        m_out.clear();
    };
    for (;;) {
        // what each running column needs A applied to, and where the product
        // goes; M⁻¹ first for the right and flexible sides
        in.clear();
        out.clear();
        running.clear();
        for (auto& col : columns) {
            Column& s = *col;
            if (s.phase == Phase::done) continue;
            running.push_back(&s);
            ++s.products;
            if (s.phase == Phase::residual) {
                in.push_back(s.x.data());
                out.push_back(s.t->data());
                continue;
            }
            Basis<T>& V = *s.V;
            T* next = V.column(s.j + 1);
            if (no_M) {
                in.push_back(V.column(s.j));
                out.push_back(next);
            } else switch (side) {
                case Side::left: in.push_back(V.column(s.j)); out.push_back(s.t->data()); break;
                case Side::right:
                    ++s.psolves;
                    m_in.push_back(V.column(s.j));
                    m_out.push_back(s.t->data());
                    in.push_back(s.t->data());
                    out.push_back(next);
                    break;
                case Side::flexible:
                    ++s.psolves;
                    m_in.push_back(V.column(s.j));
                    m_out.push_back(s.Z->column(s.j));
                    in.push_back(s.Z->column(s.j));
                    out.push_back(next);
                    break;
            }
        }
        if (running.empty()) break;
        if (!m_in.empty()) precondition_gathered();
        A.apply_block(n, static_cast<int>(in.size()), in.data(), out.data());
        if (side == Side::left && !no_M) {
            // M⁻¹A·v_j of every column in a step, into its V[j+1]
            for (Column* sp : running)
                if (sp->phase == Phase::step) {
                    ++sp->psolves;
                    m_in.push_back(sp->t->data());
                    m_out.push_back(sp->V->column(sp->j + 1));
                }
            if (!m_in.empty()) precondition_gathered();
        }

        for (Column* sp : running) {
            Column& s = *sp;
            if (s.phase == Phase::residual) {
                kernels.difference(s.b, *s.t, *s.r);
                s.rnorm = kernels.norm2(*s.r);
                after_residual(s, s.cycles == 0);  // the initial residual: no cycle begun
                continue;
            }
            Basis<T>& V = *s.V;
            s.kind = arnoldi_step_in_place(kernels, s.ls, V, s.j);
            ++s.total;
            if (s.kind == StepKind::singular) {
                end_cycle(s);  // column j cannot be solved for
                continue;
            }
            s.k = s.j;
            s.est = s.ls.residual(s.j);
            if (s.kind == StepKind::breakdown || !std::isfinite(s.est)) {
                end_cycle(s);
                continue;
            }
            if (s.est <= s.ptol) {
                s.inner_met = true;
                end_cycle(s);
                continue;
            }
            ++s.j;
            if (s.j >= m || s.total >= rule.max_steps) end_cycle(s);
        }
        if (poll()) {
            for (auto& col : columns)
                if (col->phase != Phase::done) col->finish(Exit::stopped, col->rnorm);
            break;
        }
    }

    std::vector<ColumnReport> reports;
    reports.reserve(columns.size());
    for (const auto& col : columns) reports.push_back({col->report, col->products, col->psolves});
    return reports;
}

}  // namespace kelvarin
