// LU factorization with partial pivoting of a small dense matrix, factored
// once: the blocks of block Jacobi and the coarsest level of a multigrid
// cycle. A pivot no larger than n·ε·max|a_ij| (an exact zero included) makes
// the matrix singular to working precision: factor() reports it, and the
// set-up raises, rather than a solve dividing by it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/kernels.h"

namespace kelvarin::preconditioners {

template <class M>
struct DenseLu {
    index_t n = 0;
    std::vector<M> lu;            // row-major, L (unit) below the diagonal and U on and above it
    std::vector<index_t> pivot;   // row i of P·A is row pivot[i] of A
    std::vector<M> inverse_diagonal;

    DenseLu() = default;

    // Factors the row-major n×n matrix a; false when it is singular.
    bool factor(index_t size, std::vector<M> a) {
        lu = std::move(a);
        return factor_in_place(size);
    }
    // The same from a[0 .. size²), reusing this object's storage.
    bool factor(index_t size, const M* a) {
        lu.assign(a, a + static_cast<std::ptrdiff_t>(size) * size);
        return factor_in_place(size);
    }

private:
    bool factor_in_place(index_t size) {
        n = size;
        pivot.resize(static_cast<std::size_t>(n));
        inverse_diagonal.resize(static_cast<std::size_t>(n));
        double big = 0.0;
        for (const M& v : lu) big = std::max(big, modulus(v));
        const double tiny = n * std::numeric_limits<double>::epsilon() * big;
        auto at = [&](index_t i, index_t j) -> M& { return lu[static_cast<std::size_t>(i) * n + j]; };
        for (index_t i = 0; i < n; ++i) pivot[i] = i;
        InterruptionMeter meter;
        for (index_t k = 0; k < n; ++k) {
            meter(std::int64_t{n - k} * (n - k));
            index_t p = k;
            for (index_t i = k + 1; i < n; ++i)
                if (modulus(at(i, k)) > modulus(at(p, k))) p = i;
            if (!(modulus(at(p, k)) > tiny)) return false;  // NaN too
            if (p != k) {
                for (index_t j = 0; j < n; ++j) std::swap(at(p, j), at(k, j));
                std::swap(pivot[p], pivot[k]);
            }
            inverse_diagonal[k] = M(1.0) / at(k, k);
            for (index_t i = k + 1; i < n; ++i) {
                const M l = mul(at(i, k), inverse_diagonal[k]);
                at(i, k) = l;
                for (index_t j = k + 1; j < n; ++j) at(i, j) -= mul(l, at(k, j));
            }
        }
        return true;
    }

public:
    // x ← A⁻¹·b (x and b distinct)
    template <class T>
    void solve(const T* b, T* x) const {
        auto at = [&](index_t i, index_t j) { return lu[static_cast<std::size_t>(i) * n + j]; };
        for (index_t i = 0; i < n; ++i) {
            T s = b[pivot[i]];
            for (index_t j = 0; j < i; ++j) s -= mul(at(i, j), x[j]);
            x[i] = s;
        }
        for (index_t i = n - 1; i >= 0; --i) {
            T s = x[i];
            for (index_t j = i + 1; j < n; ++j) s -= mul(at(i, j), x[j]);
            x[i] = mul(inverse_diagonal[i], s);
        }
    }
};

}  // namespace kelvarin::preconditioners
