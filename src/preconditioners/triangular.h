// A triangular solve by rows, shared by ILU, ILUT and SSOR:
//
//     x_i = (s_i·rhs_i − Σ_{k in row i} a_ik·x_k) · d_i
//
// with the row's strictly lower (or strictly upper) elements a_ik, a scale s_i
// of the right-hand side and the inverse pivot d_i (each 1 when not given).
// The row is stored multiplied through by d_i, x_i = (d_i·s_i)·rhs_i −
// Σ (d_i·a_ik)·x_k, so that the chain of dependent rows waits on one product
// and one subtraction per row instead of two products. Rows run in level
// order (level_schedule.h); each row's sum is taken in storage order by one
// thread, so x has the same bits for every team. x may be rhs itself: row i
// reads only its own rhs_i and finished rows.
#pragma once

#include <algorithm>
#include <vector>

#include "level_schedule.h"

namespace kelvarin::preconditioners {

template <class M>
struct TriangularFactor {
    SparseMatrix<M> strict;    // d_i·a_ik, strictly lower or strictly upper
    std::vector<M> scale;      // d_i·s_i, or empty when every d_i·s_i = 1
    std::vector<M> inverse;    // d_i, or empty for d_i = 1 (a unit triangle)
    LevelSchedule schedule;

    TriangularFactor() = default;
    TriangularFactor(SparseMatrix<M> part, std::vector<M> s, std::vector<M> d, bool lower, Team team)
        : strict(std::move(part)), inverse(std::move(d)), schedule(strict, 1, lower, team) {
        if (inverse.empty()) {
            scale = std::move(s);
            return;
        }
        const bool given = !s.empty();
        scale = given ? std::move(s) : inverse;
        for (index_t i = 0; i < strict.rows; ++i) {
            if (given) scale[i] = mul(inverse[i], scale[i]);
            for (std::int64_t k = strict.indptr[i]; k < strict.indptr[i + 1]; ++k)
                strict.data[k] = mul(inverse[i], strict.data[k]);
        }
    }

    index_t size() const { return strict.rows; }

    // a_ik as given, for inspection: the stored d_i·a_ik divided by d_i
    M element(index_t i, std::int64_t k) const { return inverse.empty() ? strict.data[k] : strict.data[k] / inverse[i]; }

    template <class T>
    void solve(const T* rhs, T* x) const {
        const auto& p = strict.indptr;
        const auto& c = strict.indices;
        const auto& v = strict.data;
        const bool scaled = !scale.empty();
        schedule.run([&](index_t i) {
            T s = scaled ? mul(scale[i], rhs[i]) : rhs[i];
            for (std::int64_t k = p[i]; k < p[i + 1]; ++k) s -= mul(v[k], x[c[k]]);
            x[i] = s;
        });
    }

    // solve for the columns rhs[c] → x[c], c < count, in one sweep: each row
    // read once, its columns' chains of dependent rows interleaved; each
    // column's bits are those of solve. A lone column takes solve itself.
    template <class T>
    void solve_block(int count, const T* const* rhs, T* const* x) const {
        for (int c0 = 0; c0 < count; c0 += 8) {
            switch (std::min(8, count - c0)) {
                case 1: solve(rhs[c0], x[c0]); break;
                case 2: solve_columns<2>(rhs + c0, x + c0); break;
                case 3: solve_columns<3>(rhs + c0, x + c0); break;
                case 4: solve_columns<4>(rhs + c0, x + c0); break;
                case 5: solve_columns<5>(rhs + c0, x + c0); break;
                case 6: solve_columns<6>(rhs + c0, x + c0); break;
                case 7: solve_columns<7>(rhs + c0, x + c0); break;
                default: solve_columns<8>(rhs + c0, x + c0); break;
            }
        }
    }

private:
    // W columns at once, W a constant: the sums stay in registers
    template <int W, class T>
    void solve_columns(const T* const* rhs, T* const* x) const {
        const auto& p = strict.indptr;
        const auto& c = strict.indices;
        const auto& v = strict.data;
        const bool scaled = !scale.empty();
        schedule.run([&](index_t i) {
            T s[W];
            for (int q = 0; q < W; ++q) s[q] = scaled ? mul(scale[i], rhs[q][i]) : rhs[q][i];
            for (std::int64_t k = p[i]; k < p[i + 1]; ++k) {
                const M a = v[k];
                const auto j = c[k];
                for (int q = 0; q < W; ++q) s[q] -= mul(a, x[q][j]);
            }
            for (int q = 0; q < W; ++q) x[q][i] = s[q];
        });
    }
};

}  // namespace kelvarin::preconditioners
