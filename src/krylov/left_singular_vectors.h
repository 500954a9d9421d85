// The left singular vectors of a small dense matrix D (p × q, column-major),
// by one-sided Jacobi (Hestenes) on the columns of Dᴴ: plane rotations make
// them mutually orthogonal, the same rotations accumulated in W give
// Dᴴ·W = U·Σ, so D = W·Σ·Uᴴ and W holds D's left singular vectors, sorted
// here by decreasing singular value. GCROT's truncation needs only them.
//
// The sweeps are in a fixed order and touch nothing but the p·q entries, so
// every rank of a distributed solve, holding the same D, gets the same W.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

#include "scalar.h"

namespace kelvarin {

// W (p × p, column-major) for D (p × q, column-major, leading dimension p).
template <class T>
std::vector<T> left_singular_vectors(const std::vector<T>& D, std::size_t p, std::size_t q) {
    // X = Dᴴ, q × p, its column i the conjugated row i of D
    std::vector<T> X(q * p), W(p * p, T(0.0));
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t r = 0; r < q; ++r) X[i * q + r] = conj(D[r * p + i]);
        W[i * p + i] = T(1.0);
    }
    const double eps = std::numeric_limits<double>::epsilon();
    auto column_dot = [&](std::size_t a, std::size_t b) {  // X_aᴴ·X_b
        T s(0.0);
        for (std::size_t r = 0; r < q; ++r) s += mul(conj(X[a * q + r]), X[b * q + r]);
        return s;
    };
    // [a_i, a_j] ← [a_i, a_j]·G with G = [[c, s], [−s·e, c·e]], e = conj(γ)/|γ|:
    // unitary, and it zeroes a_iᴴ·a_j
    auto rotate = [](std::vector<T>& Y, std::size_t len, std::size_t i, std::size_t j, double c, double s, T e) {
        for (std::size_t r = 0; r < len; ++r) {
            const T yi = Y[i * len + r], yj = mul(e, Y[j * len + r]);
            Y[i * len + r] = c * yi - s * yj;
            Y[j * len + r] = s * yi + c * yj;
        }
    };
    for (int sweep = 0; sweep < 60; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < p; ++i)
            for (std::size_t j = i + 1; j < p; ++j) {
                const double alpha = std::real(column_dot(i, i)), beta = std::real(column_dot(j, j));
                const T gamma = column_dot(i, j);
                const double g = modulus(gamma);
                if (g == 0.0 || g <= eps * std::sqrt(alpha * beta)) continue;
                rotated = true;
                const T e = conj(gamma) / g;
                const double zeta = (alpha - beta) / (2.0 * g);
                const double t = (zeta >= 0.0 ? -1.0 : 1.0) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
                rotate(X, q, i, j, c, s, e);
                rotate(W, p, i, j, c, s, e);
            }
        if (!rotated) break;
    }
    // order by decreasing σ_i = ‖X_i‖ (ties by index, for a fixed order)
    std::vector<double> sigma(p);
    for (std::size_t i = 0; i < p; ++i) sigma[i] = std::real(column_dot(i, i));
    std::vector<std::size_t> order(p);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sigma[a] > sigma[b]; });
    std::vector<T> sorted(p * p);
    for (std::size_t c = 0; c < p; ++c)
        std::copy_n(W.begin() + static_cast<std::ptrdiff_t>(order[c] * p), p, sorted.begin() + static_cast<std::ptrdiff_t>(c * p));
    return sorted;
}

}  // namespace kelvarin
