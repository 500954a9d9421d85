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
// ILU(k) runs in two phases. The symbolic one (the pattern, from A's
// pattern alone; for k = 0 A's own pattern split into its strict parts) is
// kept with the factors, so that a matrix of the same pattern (a Jacobian at
// the next Newton step) is refactored by the numeric phase alone: A's values
// placed in the factors' storage, then the elimination in place, row by row
// in the same order and with the same operations as a fresh factorization.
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
#include <memory>
#include <queue>
#include <span>
#include <vector>

#include "triangular.h"

namespace kelvarin::preconditioners {

// What the symbolic phase of ILU(k) knows beyond the factors' own pattern:
// which positions are A's (the rest are fill-in), so that another matrix is
// recognised as having A's pattern.
struct IluPattern {
    int fill = 0;
    int threads = 1;                  // the team the level schedules were made for
    std::vector<char> has_diagonal;   // whether A stores a_ii
    std::vector<char> lower_from_a;   // per position of L's (U's) strict part: one of A's;
    std::vector<char> upper_from_a;   // empty when all are (ILU(0))
};

template <class M>
struct Ilu {
    TriangularFactor<M> lower, upper;
    index_t replaced_pivots = 0;
    std::shared_ptr<const IluPattern> pattern;  // ILU(k) only: none for ILUT

    index_t size() const { return lower.size(); }
    std::int64_t nnz() const { return lower.strict.nnz() + upper.strict.nnz() + size(); }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        auto* po = std::ranges::data(out);
        lower.solve(std::ranges::data(u), po);
        upper.solve(po, po);
    }

    // out[c] = M⁻¹u[c] for c < count, the factors read once a sweep; each
    // column's bits are those of apply.
    template <class T>
    void apply_block(int count, const T* const* u, T* const* out) const {
        lower.solve_block(count, u, out);
        upper.solve_block(count, const_cast<const T* const*>(out), out);
    }
};

namespace detail {

// The pivot rule of the file's head comment.
template <class M>
M checked_pivot(M p, double tiny, double row_scale, index_t& replaced) {
    const double r = row_scale > 0.0 ? row_scale : 1.0;
    const double floor = tiny * r;
    const double size = modulus(p);
    if (size >= floor) return p;
    ++replaced;
    return size > 0.0 ? mul(p, M(floor / size)) : M(floor);
}

// The factors' storage before the numeric phase: A's values at their
// positions of the strict parts of L and U (zero at a fill-in) and of the
// diagonal, and max_j |a_ij| of each row for the pivot rule.
template <class M>
struct Placed {
    SparseMatrix<M> l, u;
    std::vector<M> diagonal;
    std::vector<double> row_scale;
};

// The numeric phase in place: row i of L and U eliminated by the earlier
// rows of U in increasing column order (the IKJ order), each position of row
// i found through `slot`, its diagonal turned into its inverse pivot.
template <class M>
Ilu<M> eliminate(Placed<M>&& f, double tiny, Team team, std::shared_ptr<const IluPattern> pattern,
                 const Ilu<M>* schedules) {
    const index_t n = f.l.rows;
    auto& l = f.l;
    auto& u = f.u;
    auto& d = f.diagonal;
    std::vector<M*> slot(static_cast<std::size_t>(n), nullptr);
    index_t replaced = 0;
    InterruptionMeter meter;
    for (index_t i = 0; i < n; ++i) {
        const std::int64_t l0 = l.indptr[i], l1 = l.indptr[i + 1], u0 = u.indptr[i], u1 = u.indptr[i + 1];
        for (std::int64_t p = l0; p < l1; ++p) slot[l.indices[p]] = &l.data[p];
        slot[i] = &d[i];
        for (std::int64_t p = u0; p < u1; ++p) slot[u.indices[p]] = &u.data[p];
        for (std::int64_t p = l0; p < l1; ++p) {
            const index_t j = l.indices[p];
            const M lij = mul(l.data[p], d[j]);
            l.data[p] = lij;
            for (std::int64_t q = u.indptr[j]; q < u.indptr[j + 1]; ++q)
                if (M* s = slot[u.indices[q]]) *s -= mul(lij, u.data[q]);
            meter(u.indptr[j + 1] - u.indptr[j]);
        }
        meter(l1 - l0 + u1 - u0 + 1);
        d[i] = M(1.0) / checked_pivot(d[i], tiny, f.row_scale[i], replaced);
        for (std::int64_t p = l0; p < l1; ++p) slot[l.indices[p]] = nullptr;
        slot[i] = nullptr;
        for (std::int64_t p = u0; p < u1; ++p) slot[u.indices[p]] = nullptr;
    }
    slot = {};
    f.row_scale = {};
    l.set_team(team.threads);
    u.set_team(team.threads);
    // a refactorization takes the level schedules of the factors it repeats
    const Team build = schedules ? Team{} : team;
    Ilu<M> out;
    out.lower = TriangularFactor<M>(std::move(l), {}, {}, true, build);
    out.upper = TriangularFactor<M>(std::move(u), {}, std::move(d), false, build);
    if (schedules) {
        out.lower.schedule = schedules->lower.schedule;
        out.upper.schedule = schedules->upper.schedule;
    }
    out.replaced_pivots = replaced;
    out.pattern = std::move(pattern);
    return out;
}

// A's values (CSR arrays ptr, idx, val of n rows, `stored` elements) placed
// in the pattern of the strict parts `lower` and `upper`, or false when A's pattern is not the
// one `pattern` was made from. Every index is compared with the kept pattern
// before it is used, so a different or malformed A is only a mismatch.
template <class M, class P, class I, class V>
bool place(const IluPattern& pattern, const SparseMatrix<M>& lower, const SparseMatrix<M>& upper, index_t n,
           const P* ptr, const I* idx, const V* val, std::int64_t stored, Placed<M>& out) {
    if (lower.rows != n || ptr[0] != 0 || std::int64_t{ptr[n]} > stored || ptr[n] < 0) return false;
    const std::int64_t last = ptr[n];
    out.l.rows = out.l.cols = out.u.rows = out.u.cols = n;
    out.l.indptr = lower.indptr;
    out.l.indices = lower.indices;
    out.u.indptr = upper.indptr;
    out.u.indices = upper.indices;
    out.l.data.reserve(lower.indices.size());
    out.u.data.reserve(upper.indices.size());
    out.diagonal.reserve(static_cast<std::size_t>(n));
    out.row_scale.reserve(static_cast<std::size_t>(n));
    const bool all_lower = pattern.lower_from_a.empty(), all_upper = pattern.upper_from_a.empty();
    InterruptionMeter meter;
    std::int64_t k = 0;
    for (index_t i = 0; i < n; ++i) {
        const std::int64_t end = ptr[i + 1];
        if (end < k || end > last) return false;
        double big = 0.0;
        // the next of A's elements of row i, if it is (i, j)
        auto take = [&](index_t j, M& to) {
            if (k == end || idx[k] != j) return false;
            to = M(val[k++]);
            big = std::max(big, modulus(to));
            return true;
        };
        for (std::int64_t p = lower.indptr[i]; p < lower.indptr[i + 1]; ++p) {
            M v(0.0);
            if ((all_lower || pattern.lower_from_a[p]) && !take(lower.indices[p], v)) return false;
            out.l.data.push_back(v);
        }
        M v(0.0);
        if (pattern.has_diagonal[i] && !take(i, v)) return false;
        out.diagonal.push_back(v);
        for (std::int64_t p = upper.indptr[i]; p < upper.indptr[i + 1]; ++p) {
            M w(0.0);
            if ((all_upper || pattern.upper_from_a[p]) && !take(upper.indices[p], w)) return false;
            out.u.data.push_back(w);
        }
        if (k != end) return false;
        out.row_scale.push_back(big);
        meter(lower.indptr[i + 1] - lower.indptr[i] + upper.indptr[i + 1] - upper.indptr[i] + 1);
    }
    return true;
}

}  // namespace detail

// ILU(0) straight from CSR arrays (n rows, `stored` elements), checked as
// SparseMatrix's constructor checks them: the symbolic phase of level 0 is
// the split of each row at its diagonal, done in the one pass that places
// the values, and the numeric phase follows.
template <class M, class P, class I, class V>
detail::Placed<M> place_level_zero(index_t n, const P* ptr, const I* idx, const V* val, std::int64_t stored,
                                   IluPattern& pattern) {
    if (ptr[0] != 0) throw std::invalid_argument("CSR row pointers must start at 0");
    for (index_t i = 0; i < n; ++i)
        if (ptr[i + 1] < ptr[i]) throw std::invalid_argument("CSR row pointers must not decrease");
    if (std::int64_t{ptr[n]} > stored) throw std::invalid_argument("CSR row pointers reach past the stored elements");
    // the columns checked, and the elements of L counted: each part is
    // allocated at its size, small enough for the allocator to reuse the
    // memory of the factors a refresh replaces rather than map (and fault
    // in) fresh pages
    std::int64_t below = 0, diagonals = 0;
    InterruptionMeter meter;
    for (index_t i = 0; i < n; ++i) {
        for (auto k = std::int64_t{ptr[i]}; k < std::int64_t{ptr[i + 1]}; ++k) {
            const auto j = idx[k];
            if (j < 0 || j >= n) throw std::invalid_argument("CSR column index out of range");
            if (k > ptr[i] && j <= idx[k - 1]) throw std::invalid_argument("CSR columns must be sorted and unique within a row");
            below += j < i;
            diagonals += j == i;
        }
        meter(ptr[i + 1] - ptr[i] + 1);
    }
    detail::Placed<M> f;
    auto& l = f.l;
    auto& u = f.u;
    l.rows = l.cols = u.rows = u.cols = n;
    l.indptr.resize(static_cast<std::size_t>(n) + 1);
    u.indptr.resize(static_cast<std::size_t>(n) + 1);
    l.indptr[0] = u.indptr[0] = 0;
    const auto above = static_cast<std::size_t>(std::int64_t{ptr[n]} - below - diagonals);
    l.indices.reserve(static_cast<std::size_t>(below));
    l.data.reserve(static_cast<std::size_t>(below));
    u.indices.reserve(above);
    u.data.reserve(above);
    f.diagonal.resize(static_cast<std::size_t>(n));
    f.row_scale.resize(static_cast<std::size_t>(n));
    pattern.has_diagonal.assign(static_cast<std::size_t>(n), 0);
    for (index_t i = 0; i < n; ++i) {
        double big = 0.0;
        M d(0.0);
        for (auto k = std::int64_t{ptr[i]}; k < std::int64_t{ptr[i + 1]}; ++k) {
            const auto j = idx[k];
            const M v(val[k]);
            big = std::max(big, modulus(v));
            if (j < i) {
                l.indices.push_back(static_cast<index_t>(j));
                l.data.push_back(v);
            } else if (j > i) {
                u.indices.push_back(static_cast<index_t>(j));
                u.data.push_back(v);
            } else {
                d = v;
                pattern.has_diagonal[i] = 1;
            }
        }
        f.diagonal[i] = d;
        f.row_scale[i] = big;
        l.indptr[i + 1] = static_cast<std::int64_t>(l.indices.size());
        u.indptr[i + 1] = static_cast<std::int64_t>(u.indices.size());
        meter(ptr[i + 1] - ptr[i] + 1);
    }
    return f;
}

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

    M pivot(M p, double row_scale) { return checked_pivot(p, tiny, row_scale, replaced); }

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

// A's values placed in the pattern of the factors `like` (of ILU(k) of a
// matrix of that pattern), or false when A's pattern differs.
template <class M, class P, class I, class V>
bool place_like(const Ilu<M>& like, index_t n, const P* ptr, const I* idx, const V* val, std::int64_t stored,
                detail::Placed<M>& out) {
    return like.pattern && detail::place(*like.pattern, like.lower.strict, like.upper.strict, n, ptr, idx, val, stored, out);
}

// The numeric phase of ILU(k) on placed values; with `like`, the level
// schedules of its factors (of the same pattern and team) are taken, not
// made again.
template <class M>
Ilu<M> factor_placed(detail::Placed<M>&& placed, double tiny, Team team, std::shared_ptr<const IluPattern> pattern,
                     const Ilu<M>* like = nullptr) {
    return detail::eliminate(std::move(placed), tiny, team, std::move(pattern), like);
}

// ILU(fill) of the square matrix a.
template <class M>
Ilu<M> ilu_k(const SparseMatrix<M>& a, int fill, double tiny, Team team) {
    const index_t n = a.rows;
    auto kept = std::make_shared<IluPattern>();
    kept->fill = fill;
    kept->threads = team.threads;
    if (fill == 0) {
        auto placed = place_level_zero<M>(n, a.indptr.data(), a.indices.data(), a.data.data(), a.nnz(), *kept);
        return factor_placed(std::move(placed), tiny, team, std::move(kept));
    }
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
    std::priority_queue<index_t, std::vector<index_t>, std::greater<>> lower;
    InterruptionMeter meter;
    for (index_t i = 0; i < n; ++i) {
        cols.clear();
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
    level = {};
    cols = {};
    // the strict parts of the pattern, each position marked as A's (level 0
    // off the diagonal) or a fill-in
    SparseMatrix<M> l, u;
    l.rows = l.cols = u.rows = u.cols = n;
    l.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    u.indptr.assign(static_cast<std::size_t>(n) + 1, 0);
    kept->has_diagonal.assign(static_cast<std::size_t>(n), 0);
    for (index_t i = 0; i < n; ++i) {
        for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
            const index_t j = pattern[q];
            auto& part = j < i ? l : u;
            auto& from_a = j < i ? kept->lower_from_a : kept->upper_from_a;
            if (j == i) continue;
            part.indices.push_back(j);
            from_a.push_back(levels[q] == 0 ? 1 : 0);
        }
        l.indptr[i + 1] = static_cast<std::int64_t>(l.indices.size());
        u.indptr[i + 1] = static_cast<std::int64_t>(u.indices.size());
    }
    for (index_t i = 0; i < n; ++i) kept->has_diagonal[i] = a.find(i, i) >= 0 ? 1 : 0;
    pattern = {};
    levels = {};
    // numeric phase: A's values in the pattern, then the elimination
    detail::Placed<M> placed;
    detail::place(*kept, l, u, n, a.indptr.data(), a.indices.data(), a.data.data(), a.nnz(), placed);
    return factor_placed(std::move(placed), tiny, team, std::move(kept));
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
