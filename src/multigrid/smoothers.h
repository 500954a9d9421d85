// Smoothers of a distributed multigrid level, x ← x + (a correction from the
// residual b − A·x) in place, each a small value type with one apply over a
// level L that offers rows(), team, residual(b, x, r) (r = b − A·x, a halo
// exchange) and the scaling diagonal d (inverse_scaling[i] = 1/dᵢ):
//
//   Chebyshev   first kind, of a given degree, on D⁻¹A over [lower, upper]
//               (Saad, Iterative Methods, Alg. 12.1; PETSc's KSPCHEBYSHEV
//               with Jacobi): θ = (upper + lower)/2, δ = (upper − lower)/2,
//               σ = θ/δ; d = D⁻¹r/θ, then dₖ = ρₖρₖ₋₁dₖ₋₁ + (2ρₖ/δ)D⁻¹rₖ
//               with ρ₀ = 1/σ, ρₖ = 1/(2σ − ρₖ₋₁); x ← x + dₖ each step;
//   Jacobi      x ← x + D⁻¹(b − A·x), `sweeps` times: the level's D is a_ii/ω
//               (damped Jacobi) or Σⱼ|a_ij| (ℓ1-Jacobi, Baker, Falgout,
//               Kolev and Yang: convergent for any SPD A, with no weight);
//   hybrid Gauss–Seidel (ℓ1)  a Gauss–Seidel sweep over this rank's rows,
//               forward or backward, the other ranks' values those of the
//               sweep's start (Jacobi between ranks); row i divided by
//               a_ii + Σ_{j of another rank}|a_ij|, the ℓ1 term that keeps
//               the sweep convergent however the rows are split.
//
// Chebyshev and Jacobi read only products with A and a diagonal of global
// rows, so the smoothed x is the same on every split of the rows, bit for
// bit; hybrid Gauss–Seidel depends on the split (on one rank it is
// Gauss–Seidel), not on the team: its sweep runs on the calling thread.
// From a zero x the first residual is b: that product is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../krylov/parallel.h"
#include "../krylov/scalar.h"

namespace kelvarin::multigrid {

struct ChebyshevSmoother {
    int degree = 2;
    double lower = 0.0, upper = 0.0;

    // r and d are work vectors of the level's rows
    template <class Level, class T>
    void apply(const Level& L, T* x, const T* b, T* r, T* d, bool zero_x) const {
        const index_t n = L.rows();
        const double theta = 0.5 * (upper + lower), delta = 0.5 * (upper - lower), sigma = theta / delta;
        double rho = 1.0 / sigma;
        const auto& s = L.inverse_scaling;
        for (int k = 0; k < degree; ++k) {
            if (k == 0 && zero_x) {
                L.team.for_each_block(n, [&](Block blk, int, int) {
                    for (index_t i = blk.begin; i < blk.end; ++i) {
                        d[i] = mul(s[i], b[i]) / theta;
                        x[i] = d[i];
                    }
                });
                continue;
            }
            L.residual(b, x, r);
            if (k == 0) {
                L.team.for_each_block(n, [&](Block blk, int, int) {
                    for (index_t i = blk.begin; i < blk.end; ++i) {
                        d[i] = mul(s[i], r[i]) / theta;
                        x[i] += d[i];
                    }
                });
                continue;
            }
            const double next = 1.0 / (2.0 * sigma - rho);
            const double keep = next * rho, step = 2.0 * next / delta;
            L.team.for_each_block(n, [&](Block blk, int, int) {
                for (index_t i = blk.begin; i < blk.end; ++i) {
                    d[i] = keep * d[i] + step * mul(s[i], r[i]);
                    x[i] += d[i];
                }
            });
            rho = next;
        }
    }
};

struct JacobiSmoother {
    int sweeps = 1;

    template <class Level, class T>
    void apply(const Level& L, T* x, const T* b, T* r, T*, bool zero_x) const {
        const index_t n = L.rows();
        const auto& s = L.inverse_scaling;
        for (int k = 0; k < sweeps; ++k) {
            if (k == 0 && zero_x) {
                L.team.for_each_block(n, [&](Block blk, int, int) {
                    for (index_t i = blk.begin; i < blk.end; ++i) x[i] = mul(s[i], b[i]);
                });
                continue;
            }
            L.residual(b, x, r);
            L.team.for_each_block(n, [&](Block blk, int, int) {
                for (index_t i = blk.begin; i < blk.end; ++i) x[i] += mul(s[i], r[i]);
            });
        }
    }
};

// This rank's rows of A with renumbered columns (own, then ghosts) and the
// ℓ1-augmented inverse diagonal, shared by a level's two sweeps.
struct SweepRows {
    index_t m = 0;
    std::vector<std::int64_t> ptr;
    std::vector<index_t> idx;
    std::vector<double> data, inverse;
};

struct HybridGaussSeidel {
    std::shared_ptr<const SweepRows> rows;
    bool forward = true;
    int sweeps = 1;

    template <class Level, class T>
    void apply(const Level& L, T* x, const T* b, T*, T*, bool zero_x) const {
        const SweepRows& S = *rows;
        for (int k = 0; k < sweeps; ++k) {
            if (k == 0 && zero_x) std::fill(x, x + S.m, T{});
            const T* g = L.ghosts_of(x);
            auto relax = [&](index_t i) {
                T s = b[i];
                for (std::int64_t q = S.ptr[i]; q < S.ptr[i + 1]; ++q) {
                    const index_t c = S.idx[q];
                    s -= mul(S.data[q], c < S.m ? x[c] : g[c - S.m]);
                }
                x[i] += mul(S.inverse[i], s);
            };
            if (forward)
                for (index_t i = 0; i < S.m; ++i) relax(i);
            else
                for (index_t i = S.m - 1; i >= 0; --i) relax(i);
        }
    }
};

}  // namespace kelvarin::multigrid
