// GCROT(m, k) with a true-residual stopping test: de Sturler's method in the
// simplified, flexible form of Hicken and Zingg (SIAM J. Sci. Comput. 32,
// 2010), with SciPy's meaning of every parameter.
//
// The solve keeps a recycled space of pairs (c, u) with A·u = c and the c
// orthonormal. Each outer iteration runs one flexible Arnoldi cycle of
// m + max(k − |CU|, 0) steps on (1 − C·Cᴴ)·A·M⁻¹ from r/‖r‖, takes the
// least-squares correction over [U, Z], and adds its normalised image and
// itself to the space; at k pairs the oldest is dropped ('oldest'), or the
// space is compressed to its k − 1 directions that matter most for the
// cycle's residual (the left singular vectors of B·R⁻¹, 'smallest').
//
// The pairs are the caller's: on entry those without c get c = A·u, and the
// whole set is orthonormalised by a pivoted QR of C (U transformed with it,
// so that A·U = C still holds), dropping the directions C cannot tell apart;
// x is projected onto the space first. On exit the solution is appended as
// a pair without c, as SciPy does, so that the next solve of a related
// system starts from everything this one learnt.
//
// The recursive residual r decides only when to look: when ‖r‖ meets atol,
// r is recomputed from x (SciPy does so too) and only that residual ends the
// solve.
//
// Exits (SolveReport::exit):
//   converged      — ‖b − A·x‖ ≤ atol, recomputed, x finite.
//   max_iterations — max_cycles outer iterations (or max_steps steps) done.
//   breakdown, singular
//                  — a cycle's correction was lost in the rounding of r (with
//                    a zero pivot: singular): no pair can be made of it.
//   non_finite     — an inf or NaN in a residual or in a cycle's solution.
//   stopped        — the observer asked to stop.
// ‖b‖ = 0 returns x = 0 at once, as SciPy does.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "arnoldi.h"
#include "kernels.h"
#include "left_singular_vectors.h"
#include "storage.h"
#include "true_residual.h"

namespace kelvarin {

// One recycled pair; c empty when it is to be recomputed as A·u.
template <class T>
struct RecycledPair {
    std::vector<T> c;
    std::vector<T> u;
};

struct GcrotShape {
    index_t m;        // inner steps per outer iteration (with k − |CU| more while the space fills)
    index_t k;        // pairs kept
    bool smallest;    // truncation: compress by singular vectors, not drop the oldest
    bool discard_C;   // keep only the u of the pairs, before and after
};

namespace detail {

// C := Q of the pivoted QR C·P = Q·R, U := U·P·R⁻¹, dropping the columns
// whose pivot falls below 1e-12 of the first; returns the pairs newest last
// (the order SciPy leaves them in: reversed).
template <class T, class K>
std::deque<RecycledPair<T>> orthonormalise_pairs(const K& kernels, std::deque<RecycledPair<T>>& pairs, index_t n) {
    std::vector<RecycledPair<T>> work(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    pairs.clear();
    const std::size_t p = work.size();
    std::vector<RecycledPair<T>> done;
    double first = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        // pivot: the remaining c of the largest norm
        std::size_t best = j;
        double best_norm = -1.0;
        for (std::size_t l = j; l < p; ++l) {
            const double v = kernels.norm2(work[l].c);
            if (v > best_norm) {
                best_norm = v;
                best = l;
            }
        }
        std::swap(work[j], work[best]);
        if (j == 0) first = best_norm;
        if (!(best_norm >= 1e-12 * first) || best_norm == 0.0) break;  // C is rank deficient from here
        const T inv = T(1.0 / best_norm);
        kernels.scale(inv, work[j].c);
        kernels.scale(inv, work[j].u);
        // R(j, l) = q_jᴴ·c_l removed from the later pairs, from their u alike
        for (std::size_t l = j + 1; l < p; ++l) {
            const T h = kernels.dot(work[j].c.data(), work[l].c.data(), n);
            kernels.axpy(-h, work[j].c, work[l].c);
            kernels.axpy(-h, work[j].u, work[l].u);
        }
        done.push_back(std::move(work[j]));
    }
    std::deque<RecycledPair<T>> out;
    for (auto it = done.rbegin(); it != done.rend(); ++it) out.push_back(std::move(*it));
    return out;
}

}  // namespace detail

template <class T, class K, class Op, class Pre, class Observer>
SolveReport gcrotmk_solve(const K& kernels, Op& A, Pre& M, std::span<T> x, std::span<const T> b,
                          const GcrotShape& shape, const StopRule& rule, std::deque<RecycledPair<T>>& CU,
                          Observer& observer, Workspace<T>& ws) {
    const index_t n = length(b);
    const double bnorm = kernels.norm2(b);
    if (bnorm == 0.0) {
        std::fill(x.begin(), x.end(), T(0.0));
        observer.true_residual(0, 0.0, std::span<const T>(x));
        return {Exit::converged, 0, 0, 0.0};
    }
    if (shape.discard_C)
        for (RecycledPair<T>& pair : CU) pair.c.clear();
    const bool no_M = is_identity(M);
    const index_t k = std::max<index_t>(1, shape.k);
    const index_t most = std::max<index_t>(1, std::min<index_t>(shape.m + k, kernels.size(n)));
    LeastSquares<T> ls(most);
    Basis<T>& V = ws.basis(0, n, std::int64_t{most} + 1);
    // the directions M⁻¹v_j (V's own columns with no preconditioner)
    Basis<T>* Z = no_M ? nullptr : &ws.basis(1, n, most);
    auto z = [&](index_t j) { return Z ? Z->column(j) : V.column(j); };
    std::vector<T>& r = ws.vector(0, n);
    std::vector<T>& t = ws.vector(1, n);
    index_t total = 0, cycles = 0;

    auto residual = [&] {
        A.apply(x, t);
        kernels.difference(b, t, r);
        return kernels.norm2(r);
    };
    // the solution joins the space, as a pair without c
    auto report = [&](Exit exit, double rnorm) -> SolveReport {
        if (exit == Exit::converged && !kernels.all_finite(std::span<const T>(x))) exit = Exit::non_finite;
        CU.push_back({{}, std::vector<T>(x.begin(), x.end())});
        if (shape.discard_C)
            for (RecycledPair<T>& pair : CU) pair.c.clear();
        return {exit, total, cycles, rnorm};
    };

    double rnorm;
    if (kernels.all_zero(std::span<const T>(x))) {
        kernels.copy(b, r);
        rnorm = bnorm;
    } else {
        rnorm = residual();
    }
    if (!std::isfinite(rnorm)) return report(Exit::non_finite, rnorm);

    // the caller's pairs: c = A·u where missing, then orthonormal C
    if (!CU.empty()) {
        std::stable_partition(CU.begin(), CU.end(), [](const RecycledPair<T>& p) { return p.c.empty(); });
        for (RecycledPair<T>& pair : CU)
            if (pair.c.empty()) {
                pair.c.resize(static_cast<std::size_t>(n));
                A.apply(pair.u, pair.c);
            }
        CU = detail::orthonormalise_pairs(kernels, CU, n);
        // x ← x + U·Cᴴr, r ← r − C·Cᴴr: the best x over the space
        for (RecycledPair<T>& pair : CU) {
            const T y = kernels.dot(pair.c.data(), r.data(), n);
            kernels.axpy(y, pair.u, x);
            kernels.axpy(-y, pair.c, r);
        }
    }
    bool recursive = !CU.empty();  // r no longer recomputed from x
    std::vector<T> Bcol;           // B(i, j) = c_iᴴ·A·z_j, column-major, |CU| rows

    // ‖b − A·x‖ itself, for a solve that ends on a recursive residual
    auto verified = [&](Exit exit) {
        if (recursive) {
            rnorm = residual();
            recursive = false;
            observer.true_residual(total, rnorm / bnorm, std::span<const T>(x));
        }
        if (!std::isfinite(rnorm)) exit = Exit::non_finite;
        return report(exit, rnorm);
    };

    for (;;) {
        // x at the start of every outer iteration, as SciPy's callback sees
        // it: not once more when the budget is spent
        if (cycles < rule.max_cycles && total < rule.max_steps) observer.iterate(std::span<const T>(x));
        rnorm = kernels.norm2(r);
        if (recursive) {
            observer.estimate(total, rnorm / bnorm);
            // a recursive residual that meets the tolerance is checked on x itself
            if (rnorm <= rule.atol) {
                rnorm = residual();
                recursive = false;
                observer.true_residual(total, rnorm / bnorm, std::span<const T>(x));
            }
        } else {
            observer.true_residual(total, rnorm / bnorm, std::span<const T>(x));
        }
        if (rnorm <= rule.atol && !recursive) return report(Exit::converged, rnorm);
        if (!std::isfinite(rnorm)) return verified(Exit::non_finite);
        if (observer.stop()) return verified(Exit::stopped);
        if (cycles >= rule.max_cycles || total >= rule.max_steps) return verified(Exit::max_iterations);

        const index_t p = static_cast<index_t>(CU.size());
        const index_t ml = std::min<index_t>(most, shape.m + std::max<index_t>(k - p, 0));
        Bcol.assign(static_cast<std::size_t>(p) * ml, T(0.0));
        kernels.scaled_copy(T(1.0 / rnorm), r, V[0]);
        ls.reset(rnorm);
        ++cycles;

        // the flexible Arnoldi cycle on (1 − C·Cᴴ)·A·M⁻¹
        index_t last = -1;
        StepKind kind_seen = StepKind::estimate;
        for (index_t j = 0; j < ml && total < rule.max_steps; ++j) {
            const auto next = V[j + 1];
            const std::span<T> zj(z(j), static_cast<std::size_t>(n));
            if (!no_M) M.apply(V[j], zj);
            A.apply(zj, next);
            // w ← w − c_i·(c_iᴴw), in order, before the basis sees it
            for (index_t i = 0; i < p; ++i) {
                const T h = kernels.dot(CU[i].c.data(), next.data(), n);
                Bcol[static_cast<std::size_t>(j) * p + i] = h;
                kernels.axpy(-h, CU[i].c, next);
            }
            const StepKind kind = arnoldi_step_in_place(kernels, ls, V, j);
            kind_seen = kind;
            ++total;
            if (kind == StepKind::singular) break;
            last = j;
            const double est = ls.residual(j);
            observer.estimate(total, est / bnorm);
            if (kind == StepKind::breakdown || !std::isfinite(est) || est <= rule.atol) break;
        }
        // nothing solvable this cycle: the space cannot grow
        if (last < 0) return verified(Exit::breakdown);
        const std::vector<T> y = ls.solve(last);
        if (!all_finite(y.data(), last + 1)) return verified(Exit::non_finite);

        // ux = (Z − U·B)·y, cx = V·(H̄·y) = A·ux up to the projection onto C
        std::vector<T> ux(static_cast<std::size_t>(n), T(0.0)), cx(static_cast<std::size_t>(n), T(0.0));
        {
            std::vector<const T*> cols(static_cast<std::size_t>(last) + 2);
            for (index_t c = 0; c <= last; ++c) cols[c] = z(c);
            kernels.add_combination(n, last, cols.data(), y.data(), ux.data());
            for (index_t i = 0; i < p; ++i) {
                T by(0.0);
                for (index_t c = 0; c <= last; ++c) by += mul(Bcol[static_cast<std::size_t>(c) * p + i], y[c]);
                kernels.axpy(-by, CU[i].u, ux);
            }
            const std::vector<T> hy = ls.image(last, y);
            for (index_t c = 0; c <= last + 1; ++c) cols[c] = V.column(c);
            kernels.add_combination(n, last + 1, cols.data(), hy.data(), cx.data());
        }
        const double cnorm = kernels.norm2(cx);
        // a correction whose image is lost in the rounding of r cannot be
        // normalised into a pair (A·u = c would not hold): nothing left to find
        if (!(cnorm > breakdown_delta * rnorm))
            return verified(kind_seen == StepKind::singular ? Exit::singular : Exit::breakdown);
        if (!std::isfinite(1.0 / cnorm)) return verified(Exit::non_finite);
        kernels.scale(T(1.0 / cnorm), cx);
        kernels.scale(T(1.0 / cnorm), ux);
        // r ← r − γ·cx, x ← x + γ·ux
        const T gamma = kernels.dot(cx.data(), r.data(), n);
        kernels.axpy(-gamma, cx, r);
        kernels.axpy(gamma, ux, x);
        recursive = true;

        if (!shape.smallest) {
            while (static_cast<index_t>(CU.size()) >= k && !CU.empty()) CU.pop_front();
        } else if (p >= k) {
            // D = B·R⁻¹ (p × (last+1)): its leading left singular vectors W
            // span the part of C the cycle leant on most
            const std::size_t q = static_cast<std::size_t>(last) + 1;
            std::vector<T> D(static_cast<std::size_t>(p) * q);
            for (index_t i = 0; i < p; ++i)
                for (std::size_t c = 0; c < q; ++c) {
                    // row i of D: solve d·R = B(i, :) by forward substitution
                    T s = Bcol[c * p + i];
                    for (std::size_t l = 0; l < c; ++l) s -= mul(D[l * p + i], ls.H(static_cast<index_t>(l), static_cast<index_t>(c)));
                    D[c * p + i] = s / ls.H(static_cast<index_t>(c), static_cast<index_t>(c));
                }
            const std::vector<T> W = left_singular_vectors(D, static_cast<std::size_t>(p), q);
            std::deque<RecycledPair<T>> kept;
            for (index_t j = 0; j + 1 < k; ++j) {
                RecycledPair<T> pair{std::vector<T>(static_cast<std::size_t>(n), T(0.0)),
                                     std::vector<T>(static_cast<std::size_t>(n), T(0.0))};
                for (index_t i = 0; i < p; ++i) {
                    const T w = W[static_cast<std::size_t>(j) * p + i];
                    kernels.axpy(w, CU[i].c, pair.c);
                    kernels.axpy(w, CU[i].u, pair.u);
                }
                // re-orthogonalised: rounding accumulates here
                for (const RecycledPair<T>& q2 : kept) {
                    const T a = kernels.dot(q2.c.data(), pair.c.data(), n);
                    kernels.axpy(-a, q2.c, pair.c);
                    kernels.axpy(-a, q2.u, pair.u);
                }
                const double nc = kernels.norm2(pair.c);
                kernels.scale(T(1.0 / nc), pair.c);
                kernels.scale(T(1.0 / nc), pair.u);
                kept.push_back(std::move(pair));
            }
            CU = std::move(kept);
        }
        CU.push_back({std::move(cx), std::move(ux)});
    }
}

}  // namespace kelvarin
