// λ̂ ≈ λmax(D⁻¹A) by Lanczos on the Hermitian D^{-1/2}·A·D^{-1/2} (similar to
// D⁻¹A), from a start vector hashed on the global ids, so that the estimate
// does not depend on the partition; the largest Ritz value, found by
// bisection on the tridiagonal's Sturm sequence. Dot products add fixed
// blocks in order, so the estimate does not depend on the thread count
// either.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../krylov/parallel.h"
#include "aggregation.h"
#include "sparse_products.h"

namespace kelvarin::multigrid {

// Eigenvalues of the tridiagonal (alpha, beta) below x.
inline int below(const std::vector<double>& alpha, const std::vector<double>& beta, double x) {
    int count = 0;
    double d = 1.0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const double b2 = i ? beta[i - 1] * beta[i - 1] : 0.0;
        d = alpha[i] - x - (i ? b2 / d : 0.0);
        if (d == 0.0) d = -1e-300;  // step past an exact zero of the sequence
        count += d < 0.0;
    }
    return count;
}

// Σ conj(x_i)·y_i in blocks of a fixed length, added in block order: the
// same bits on any team.
template <class M>
M ordered_dot(const std::vector<M>& x, const std::vector<M>& y, const Team& team) {
    constexpr std::int64_t length = 4096;
    const std::int64_t n = static_cast<std::int64_t>(x.size()), blocks = (n + length - 1) / length;
    std::vector<M> partial(static_cast<std::size_t>(blocks), M(0.0));
    team.for_each_block(static_cast<index_t>(blocks), [&](Block blk, int, int) {
        for (std::int64_t b = blk.begin; b < blk.end; ++b) {
            M sum(0.0);
            for (std::int64_t i = b * length; i < std::min(n, (b + 1) * length); ++i) sum += conjugate(x[i]) * y[i];
            partial[b] = sum;
        }
    });
    M sum(0.0);
    for (const M& p : partial) sum += p;
    return sum;
}

template <class M>
double spectral_radius(const RowBlock<M>& A, const std::vector<M>& inverse_diagonal, const Team& team,
                       int steps = 10) {
    const std::int64_t n = A.local_rows();
    if (n == 0) return 0.0;
    // S·A·S with S = |D|^{-1/2}, the signs (phases) of D kept on the rows, as in D⁻¹A
    std::vector<M> scaled(A.data.size());
    std::vector<double> s(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) s[i] = std::sqrt(std::abs(inverse_diagonal[i]));
    team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
        for (std::int64_t i = blk.begin; i < blk.end; ++i) {
            const M row = inverse_diagonal[i] / std::abs(inverse_diagonal[i]) * s[i];
            for (std::int64_t q = A.indptr[i]; q < A.indptr[i + 1]; ++q) scaled[q] = row * A.data[q] * s[A.indices[q]];
        }
    });
    std::vector<M> v(static_cast<std::size_t>(n)), w(v.size()), previous(v.size(), M(0.0));
    for (std::int64_t i = 0; i < n; ++i)
        v[i] = M(2.0 * (static_cast<double>(hash_id(static_cast<std::uint64_t>(i)) >> 11) * 0x1.0p-53) - 1.0);
    const double norm = std::sqrt(std::real(ordered_dot(v, v, team)));
    for (auto& x : v) x /= norm;
    std::vector<double> alpha, beta;
    double b = 0.0;
    for (int k = 0; k < steps && k < n; ++k) {
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) {
                M sum(0.0);
                for (std::int64_t q = A.indptr[i]; q < A.indptr[i + 1]; ++q) sum += scaled[q] * v[A.indices[q]];
                w[i] = sum;
            }
        });
        const double a = std::real(ordered_dot(v, w, team));
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) w[i] -= a * v[i] + b * previous[i];
        });
        alpha.push_back(a);
        b = std::sqrt(std::real(ordered_dot(w, w, team)));
        if (!(b > 1e-12 * std::abs(a))) break;  // an invariant subspace: the Ritz values are exact
        beta.push_back(b);
        previous.swap(v);
        team.for_each_block(static_cast<index_t>(n), [&](Block blk, int, int) {
            for (std::int64_t i = blk.begin; i < blk.end; ++i) v[i] = w[i] / b;
        });
    }
    beta.resize(alpha.size() > 0 ? alpha.size() - 1 : 0);
    // Gershgorin brackets the tridiagonal's spectrum
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const double r = (i ? std::abs(beta[i - 1]) : 0.0) + (i < beta.size() ? std::abs(beta[i]) : 0.0);
        lo = std::min(lo, alpha[i] - r);
        hi = std::max(hi, alpha[i] + r);
    }
    const int m = static_cast<int>(alpha.size());
    for (int it = 0; it < 200 && hi - lo > 1e-14 * std::max(1.0, std::abs(hi)); ++it) {
        const double mid = 0.5 * (lo + hi);
        (below(alpha, beta, mid) < m ? lo : hi) = mid;
    }
    return hi;
}

}  // namespace kelvarin::multigrid
