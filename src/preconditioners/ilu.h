// Incomplete LU factorizations, A ≈ L·U with L unit lower triangular:
//
//   ILU(k), by levels of fill: a symbolic phase gives each position of the
//     factors a level, 0 for the elements of A (and the diagonal), and
//     lev(i,j) = min over the eliminations k of lev(i,k) + lev(k,j) + 1 for a
//     fill-in; positions of level ≤ k are kept. The numeric phase is Gaussian
//     elimination by rows (the IKJ order) restricted to that pattern.
//   ILUT(τ, p): the same elimination with the pattern chosen by value: a
//     multiplier l_ik with |l_ik·u_kk| < τ·‖a_i‖₂ is dropped before it is
//     used, and of the rest each of the L and U parts of row i keeps its
//     ⌈p·nnz(A)/(2n)⌉ largest elements, measured so (|l_ik·u_kk| and |u_ij|),
//     that are not below τ·‖a_i‖₂. The budget is the same for every row, as
//     Saad's: with one proportional to nnz(a_i), the short rows of a
//     higher-order element (the 9 of a Q2 centre node against 25 of a
//     vertex) lose the fill that the band gives them as much as the others,
//     and the factors of such an SPD matrix lose much of their quality. Saad's ILUT measures a multiplier by
//     |l_ik| alone: against a tolerance in the units of A that is not
//     invariant under scaling A (it keeps all of L of a matrix scaled down
//     and drops all of it scaled up), and for a symmetric matrix it drops
//     other entries from L than from U, where u_ki = u_kk·l_ik; |l_ik·u_kk| is
//     the entry l_ik is made from, before its division by the pivot.
//
// Pivots: a pivot u_ii with |u_ii| < tiny·r_i, where r_i = max_j |a_ij| (1 for
// a zero row), is replaced by tiny·r_i·u_ii/|u_ii| (tiny·r_i when u_ii = 0)
// and counted, so that no solve divides by zero or by a pivot that rounding
// has left meaningless; an ILU of a nonsingular M-matrix never needs it.
//
// M⁻¹u = U⁻¹(L⁻¹u), two triangular solves (triangular.h).
//
// Both phases offer interruption points (interrupt.h) by the work of their
// rows, so that a pending Ctrl-C ends a long factorisation early.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <vector>

#include "triangular.h"

namespace kelvarin::preconditioners {

template <class M>
struct Ilu {
    TriangularFactor<M> lower, upper;
    index_t replaced_pivots = 0;

    index_t size() const { return lower.size(); }
    std::int64_t nnz() const { return lower.strict.nnz() + upper.strict.nnz() + size(); }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        auto* po = std::ranges::data(out);
        lower.solve(std::ranges::data(u), po);
        upper.solve(po, po);
    }
};

namespace detail {

// The rows of the factors as they are made, turned into an Ilu at the end,
// and the dense work row w (with its positions marked in in_row) that each
// row is eliminated in.
template <class M>
struct FactorRows {
    index_t n;
    double tiny;
    SparseMatrix<M> l, u;  // strict parts
    std::vector<M> inverse;
    index_t replaced = 0;
    std::vector<M> w;
    std::vector<char> in_row;

    FactorRows(index_t size, double tiny_pivot)
        : n(size), tiny(tiny_pivot), inverse(static_cast<std::size_t>(size)), w(static_cast<std::size_t>(size), M(0.0)),
          in_row(static_cast<std::size_t>(size), 0) {
        l.rows = l.cols = u.rows = u.cols = n;
        l.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
        u.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    }

    // The pivot rule of the file's head comment.
    M pivot(M p, double row_scale) {
        const double r = row_scale > 0.0 ? row_scale : 1.0;
        const double floor = tiny * r;
        const double size = modulus(p);
        if (size >= floor) return p;
        ++replaced;
        return size > 0.0 ? mul(p, M(floor / size)) : M(floor);
    }

    // Ends row i, whose strict parts are stored: its pivot from w[i], and w
    // cleared at the row's positions `cols` for the next row.
    void end_row(index_t i, std::span<const index_t> cols, double row_scale) {
        inverse[i] = M(1.0) / pivot(w[i], row_scale);
        l.indptr[i + 1] = static_cast<std::int64_t>(l.indices.size());
        u.indptr[i + 1] = static_cast<std::int64_t>(u.indices.size());
        for (index_t j : cols) {
            w[j] = M(0.0);
            in_row[j] = 0;
        }
    }

    Ilu<M> finish(Team team) {
        l.set_team(team.threads);
        u.set_team(team.threads);
        Ilu<M> f;
        f.lower = TriangularFactor<M>(std::move(l), {}, {}, true, team);
        f.upper = TriangularFactor<M>(std::move(u), {}, std::move(inverse), false, team);
        f.replaced_pivots = replaced;
        return f;
    }
};

}  // namespace detail

// ILU(fill) of the square matrix a.
template <class M>
Ilu<M> ilu_k(const SparseMatrix<M>& a, int fill, double tiny, Team team) {
    const index_t n = a.rows;
    constexpr int absent = -1;
    // symbolic phase: the pattern of each row with its levels, the rows one
    // after the other in flat arrays (a vector per row costs its own
    // allocation, and its own release when Ctrl-C unwinds)
    std::vector<index_t> pattern;
    std::vector<int> levels;
    std::vector<std::size_t> start(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int> level(static_cast<std::size_t>(n), absent);
    std::vector<std::size_t> upper_start(static_cast<std::size_t>(n));  // first column > i in row i
    std::vector<index_t> cols;
    InterruptionMeter meter;
    for (index_t i = 0; i < n; ++i) {
        cols.clear();
        std::priority_queue<index_t, std::vector<index_t>, std::greater<>> lower;
        auto add = [&](index_t j, int lev) {
            if (level[j] == absent) {
                cols.push_back(j);
                if (j < i) lower.push(j);
            }
            if (level[j] == absent || lev < level[j]) level[j] = lev;
        };
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) add(a.indices[k], 0);
        add(i, 0);
        while (!lower.empty()) {
            const index_t k = lower.top();
            lower.pop();
            const int lik = level[k];
            for (std::size_t q = upper_start[k]; q < start[k + 1]; ++q) {
                const int lev = lik + levels[q] + 1;
                if (lev <= fill) add(pattern[q], lev);
            }
            meter(static_cast<std::int64_t>(start[k + 1] - upper_start[k]));
        }
        meter(static_cast<std::int64_t>(cols.size()) + 1);
        std::sort(cols.begin(), cols.end());
        upper_start[i] = start[i] + static_cast<std::size_t>(std::upper_bound(cols.begin(), cols.end(), i) - cols.begin());
        for (index_t j : cols) {
            pattern.push_back(j);
            levels.push_back(level[j]);
            level[j] = absent;
        }
        start[i + 1] = pattern.size();
    }
    levels = {};

    // numeric phase: row i of A scattered into w, then eliminated by the
    // earlier rows of U in increasing column order
    detail::FactorRows<M> rows(n, tiny);
    auto& w = rows.w;
    auto& in_row = rows.in_row;
    for (index_t i = 0; i < n; ++i) {
        const std::span<const index_t> cols(pattern.data() + start[i], start[i + 1] - start[i]);
        for (index_t j : cols) in_row[j] = 1;
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) w[a.indices[k]] = a.data[k];
        for (index_t j : cols) {
            if (j >= i) break;
            const M lij = mul(w[j], rows.inverse[j]);
            w[j] = lij;
            for (std::int64_t q = rows.u.indptr[j]; q < rows.u.indptr[j + 1]; ++q) {
                const index_t c = rows.u.indices[q];
                if (in_row[c]) w[c] -= mul(lij, rows.u.data[q]);
            }
            meter(rows.u.indptr[j + 1] - rows.u.indptr[j]);
        }
        meter(static_cast<std::int64_t>(cols.size()) + 1);
        for (index_t j : cols) {
            if (j < i) {
                rows.l.indices.push_back(j);
                rows.l.data.push_back(w[j]);
            } else if (j > i) {
                rows.u.indices.push_back(j);
                rows.u.data.push_back(w[j]);
            }
        }
        rows.end_row(i, cols, row_max(a, i));
    }
    return rows.finish(team);
}

// ILUT(drop_tol, fill_factor) of the square matrix a.
template <class M>
Ilu<M> ilut(const SparseMatrix<M>& a, double drop_tol, double fill_factor, double tiny, Team team) {
    const index_t n = a.rows;
    detail::FactorRows<M> rows(n, tiny);
    auto& w = rows.w;
    auto& in_row = rows.in_row;
    std::vector<index_t> cols;
    std::vector<std::pair<double, index_t>> keep;
    InterruptionMeter meter;
    // the same budget for every row: a row's fill grows with the bandwidth,
    // not with the row's own length
    const double budget = n > 0 ? std::ceil(0.5 * fill_factor * static_cast<double>(a.nnz()) / n) : 0.0;
    const auto most = budget < static_cast<double>(n) ? static_cast<std::size_t>(budget) : static_cast<std::size_t>(n);
    for (index_t i = 0; i < n; ++i) {
        cols.clear();
        std::priority_queue<index_t, std::vector<index_t>, std::greater<>> lower;
        double norm = 0.0;
        auto touch = [&](index_t j) {
            if (!in_row[j]) {
                in_row[j] = 1;
                cols.push_back(j);
                if (j < i) lower.push(j);
            }
        };
        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) {
            const index_t j = a.indices[k];
            touch(j);
            w[j] = a.data[k];
            norm += abs2(a.data[k]);
        }
        touch(i);
        const double tau = drop_tol * std::sqrt(norm);
        while (!lower.empty()) {
            const index_t j = lower.top();
            lower.pop();
            if (modulus(w[j]) < tau) {  // l_ij·u_jj, before the division
                w[j] = M(0.0);
                continue;
            }
            const M lij = mul(w[j], rows.inverse[j]);
            w[j] = lij;
            for (std::int64_t q = rows.u.indptr[j]; q < rows.u.indptr[j + 1]; ++q) {
                const index_t c = rows.u.indices[q];
                touch(c);
                w[c] -= mul(lij, rows.u.data[q]);
            }
            meter(rows.u.indptr[j + 1] - rows.u.indptr[j]);
        }
        meter(static_cast<std::int64_t>(cols.size()) + 1);
        // the largest elements of each part, then in column order
        auto store = [&](bool lower_part, SparseMatrix<M>& part) {
            keep.clear();
            for (index_t j : cols) {
                if (lower_part ? j >= i : j <= i) continue;
                const double size = lower_part ? modulus(w[j]) / modulus(rows.inverse[j]) : modulus(w[j]);
                if (size >= tau && w[j] != M(0.0)) keep.emplace_back(size, j);
            }
            if (keep.size() > most) {
                // ties broken by column, so that the choice does not depend on the order of fill
                std::nth_element(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(most), keep.end(),
                                 [](const auto& x, const auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
                keep.resize(most);
            }
            std::sort(keep.begin(), keep.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
            for (const auto& [size, j] : keep) {
                part.indices.push_back(j);
                part.data.push_back(w[j]);
            }
        };
        store(true, rows.l);
        store(false, rows.u);
        rows.end_row(i, cols, row_max(a, i));
    }
    return rows.finish(team);
}

}  // namespace kelvarin::preconditioners
