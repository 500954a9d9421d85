// The Arnoldi step shared by the GMRES family: orthogonalise the new vector
// against the basis, decide whether what is left is zero to working
// precision, and reduce the new Hessenberg column to triangular form with
// plane rotations, which also gives the residual estimate of the small
// least-squares problem min ‖β·e₁ − H̄·y‖.
//
// A step ends in one of three ways:
//   estimate  — a new basis vector; |g[j+1]| estimates the residual norm.
//   breakdown — the new vector is zero to working precision (‖w‖ ≤ δ·‖w₀‖):
//               the Krylov space is invariant and the least-squares
//               solution over columns 0..j is exact.
//   singular  — a breakdown whose rotated pivot is zero to working precision
//               too: the operator is singular on the Krylov space, and only
//               columns 0..j−1 can be solved for.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels.h"
#include "rotations.h"
#include "storage.h"

namespace kelvarin {

// Relative size below which an Arnoldi vector or pivot counts as zero.
inline constexpr double breakdown_delta = 1000.0 * std::numeric_limits<double>::epsilon();

// ‖w₀‖ of an Arnoldi step: the norm of the vector before orthogonalisation,
// √(Σ_{i≤j} |H(i, j)|² + E²), read off the new column without another pass
// over w. Redone with scaling when the plain sum of squares left the normal
// range.
template <class T>
double arnoldi_input_norm(const T* column, index_t j, double E) {
    double s2 = E * E;
    for (index_t i = 0; i <= j; ++i) s2 += abs2(column[i]);
    if (!needs_scaling(s2) || !std::isfinite(E)) return std::sqrt(s2);
    std::vector<T> entries(column, column + (j + 1));
    entries.push_back(T(E));
    return scaled_norm2(entries.data(), j + 2);
}

// Is E = ‖w‖ after Gram–Schmidt zero relative to ‖w₀‖? An exact zero always
// is; a non-finite ‖w₀‖ never makes a rounding-level E count.
inline bool negligible(double E, double w0) {
    return E == 0.0 || (std::isfinite(w0) && E <= breakdown_delta * w0);
}

// The least-squares problem of one cycle with room for `columns` steps: the
// Hessenberg matrix H (rows 0..j of column j hold the rotated, upper
// triangular column once step j is done), the rotations, and the rotated
// right-hand side g.
template <class T>
struct LeastSquares {
    Hessenberg<T> H;
    std::vector<Rotation<T>> rot;
    std::vector<T> g;
    index_t rotations = 0;  // rot[0..rotations) are this cycle's

    explicit LeastSquares(std::int64_t columns)
        : H(columns + 1, columns),
          rot(static_cast<std::size_t>(columns)),
          g(static_cast<std::size_t>(columns) + 1) {}

    // A new cycle from the residual norm β: H = 0, g = β·e₁.
    void reset(double beta) {
        std::fill(H.data.begin(), H.data.end(), T(0.0));
        std::fill(g.begin(), g.end(), T(0.0));
        g[0] = T(beta);
        rotations = 0;
    }

    T* column(index_t j) { return &H(0, j); }

    // |g[j+1]|: the norm of the least-squares residual after step j.
    double residual(index_t j) const { return modulus(g[static_cast<std::size_t>(j) + 1]); }

    // y solving the triangle over columns 0..k (nothing for k < 0).
    std::vector<T> solve(index_t k) const {
        if (k < 0) return {};
        return back_substitute(k, H.ld, H.ptr(), g.data());
    }

    // H̄·y, the k + 2 coordinates in V[0..k+1] of the image of the correction
    // Σ y[c]·W_c: the triangle times y, taken back through the rotations
    // (H̄ = Qᴴ·[R; 0]), so the operator need not be applied to it.
    std::vector<T> image(index_t k, const std::vector<T>& y) const {
        std::vector<T> u(static_cast<std::size_t>(k) + 2, T(0.0));
        for (index_t i = 0; i <= k; ++i)
            for (index_t c = i; c <= k; ++c)
                u[i] += mul(H.ptr()[static_cast<std::ptrdiff_t>(c) * H.ld + i], y[c]);
        // (x, y) ← (cs·x − sn·y, conj(sn)·x + cs·y) undoes apply_givens
        for (index_t i = std::min(k + 1, rotations) - 1; i >= 0; --i) {
            const Rotation<T>& q = rot[i];
            const T a = u[i], b = u[i + 1];
            u[i] = mul(q.cs, a) - mul(q.sn, b);
            u[i + 1] = mul(conj(q.sn), a) + mul(q.cs, b);
        }
        return u;
    }
};

enum class StepKind { estimate, breakdown, singular };

// The basis-independent half of a step: H(0..j, j) holds the Gram–Schmidt
// coefficients and E = ‖w‖ what is left. Classifies the step and, unless it
// broke down, forms the rotation that annihilates H(j+1, j) as the kernel set
// forms its rotations and applies it to g. The caller stores V[j+1] = w/E for
// an estimate step.
template <class K, class T>
StepKind reduce_column(const K& kernels, LeastSquares<T>& ls, index_t j, double E) {
    T* h = ls.column(j);
    const double w0 = arnoldi_input_norm(h, j, E);

    // apply the stored rotations to the new column
    for (index_t i = 0; i < j; ++i) apply_givens(ls.rot[i], h[i], h[i + 1]);

    if (negligible(E, w0)) {
        // the remainder is dropped: H(j+1, j) = 0, g is unchanged
        h[j + 1] = T(0.0);
        return modulus(h[j]) <= breakdown_delta * w0 ? StepKind::singular : StepKind::breakdown;
    }

    // annihilate H(j+1, j)
    h[j + 1] = T(E);
    ls.rot[j] = kernels.rotation(h[j], h[j + 1]);
    ls.rotations = j + 1;
    apply_givens(ls.rot[j], h[j], h[j + 1]);
    apply_givens(ls.rot[j], ls.g[j], ls.g[j + 1]);
    return StepKind::estimate;
}

// One Arnoldi step on column j with the kernel set K, w holding the new
// vector (M⁻¹A·W_j for a left preconditioner M): h = Vᴴw by Gram–Schmidt,
// E = ‖w‖ after it, then the column reduction above; V[j+1] = w/E unless the
// step broke down. K brings the Gram–Schmidt (orthogonalise), the plane
// rotation (rotation) and the scaling, so one step serves every kernel set.
template <class K, class T, class Basis, Vector W>
StepKind arnoldi_step(const K& kernels, LeastSquares<T>& ls, Basis& V, index_t j, W& w) {
    const double E = kernels.orthogonalise(V, j, w, ls.column(j));
    const StepKind kind = reduce_column(kernels, ls, j, E);
    if (kind == StepKind::estimate) kernels.scaled_copy(T(1.0 / E), w, V[j + 1]);
    return kind;
}

// The same step with the new vector made in V[j+1] itself (the package's
// drivers apply the operators straight into it), orthogonalised and scaled
// there: one pass over a vector fewer than a copy from w. The values are
// those of arnoldi_step.
template <class K, class T, class Basis>
StepKind arnoldi_step_in_place(const K& kernels, LeastSquares<T>& ls, Basis& V, index_t j) {
    auto w = V[j + 1];
    const double E = kernels.orthogonalise(V, j, w, ls.column(j));
    const StepKind kind = reduce_column(kernels, ls, j, E);
    if (kind == StepKind::estimate) kernels.scale(T(1.0 / E), w);
    return kind;
}

}  // namespace kelvarin
