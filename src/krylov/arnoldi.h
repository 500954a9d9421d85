// The Arnoldi step shared by GMRES and LGMRES: one pass of modified
// Gram–Schmidt, and the test that decides when the new vector is zero to
// working precision.
#pragma once

#include <cmath>
#include <limits>

#include "kernels.h"

namespace kelvarin {

// h[i] = V[i]ᴴ w, then w ← w − h[i]·V[i], for i = 0..j in turn, each
// coefficient taken against the w already updated for the earlier columns.
template <class Basis, Vector W>
void orthogonalise(const Basis& V, index_t j, W& w, scalar_of<W>* h) {
    for (index_t i = 0; i <= j; ++i) {
        h[i] = dot(V[i], w);
        axpy(-h[i], V[i], w);
    }
}

// Relative size below which an Arnoldi vector or pivot counts as zero.
inline constexpr double breakdown_delta = 1000.0 * std::numeric_limits<double>::epsilon();

// ‖w₀‖ of an Arnoldi step: the norm of M⁻¹A·v before orthogonalisation,
// √(Σ_{i≤j} |H(i, j)|² + E²), read off the new column without another pass.
// Redone with hypot when the plain sum of squares overflows or underflows.
template <class T>
double arnoldi_input_norm(const T* column, index_t j, double E) {
    double s2 = E * E;
    for (index_t i = 0; i <= j; ++i) s2 += abs2(column[i]);
    if (std::isfinite(s2) && s2 > std::numeric_limits<double>::min()) return std::sqrt(s2);
    double s = E;
    for (index_t i = 0; i <= j; ++i) s = std::hypot(s, modulus(column[i]));
    return s;
}

// Is E = ‖w‖ after Gram–Schmidt zero relative to ‖w₀‖? An exact zero always
// is; a non-finite ‖w₀‖ never makes a rounding-level E count.
inline bool negligible(double E, double w0) {
    return E == 0.0 || (std::isfinite(w0) && E <= breakdown_delta * w0);
}

}  // namespace kelvarin
