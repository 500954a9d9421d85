// Plane (Givens) rotations that reduce the Hessenberg matrix to triangular
// form, one column at a time, in real and complex arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "scalar.h"

namespace kelvarin {

template <class T>
struct Rotation {
    T cs;  // real-valued, held as T (zero imaginary part in the complex form)
    T sn;
};

// The rotation that maps (a, b) to (ρ·a/|a|, 0), or to (b, 0) when a = 0.
// The zero tests are exact; a NaN modulus falls through to the general case.
template <class T>
Rotation<T> givens(T a, T b) {
    const double abs_a = modulus(a);
    const double abs_b = modulus(b);
    if (abs_b == 0.0) return {T(1.0), T(0.0)};
    if (abs_a == 0.0) return {T(0.0), T(1.0)};
    // Formed from the two squares directly, without scaling.
    const double rho = std::sqrt(abs_a * abs_a + abs_b * abs_b);
    const T phase = a / abs_a;
    return {T(abs_a / rho), phase * (abs_b / rho)};
}

// The same rotation with ρ = √(|a|² + |b|²) formed without overflow or
// underflow: the plain sum of squares wherever it is a normal number (so
// the same bits as givens there), else the moduli scaled by the larger one
// first. Hessenberg entries beyond ~1e154 or below ~1e-154 would otherwise
// give ρ = inf or 0 and a rotation of NaNs.
template <class T>
Rotation<T> scaled_givens(T a, T b) {
    const double abs_a = modulus(a);
    const double abs_b = modulus(b);
    if (abs_b == 0.0) return {T(1.0), T(0.0)};
    if (abs_a == 0.0) return {T(0.0), T(1.0)};
    const double s2 = abs_a * abs_a + abs_b * abs_b;
    double rho = std::sqrt(s2);
    const bool lost = s2 == std::numeric_limits<double>::infinity() || s2 < std::numeric_limits<double>::min();
    if (lost && std::isfinite(abs_a) && std::isfinite(abs_b)) {
        const double big = std::max(abs_a, abs_b);
        const double qa = abs_a / big, qb = abs_b / big;
        rho = big * std::sqrt(qa * qa + qb * qb);
    }
    const T phase = a / abs_a;
    return {T(abs_a / rho), phase * (abs_b / rho)};
}

// (x, y) ← (cs·x + sn·y, cs·y − conj(sn)·x), both from the old values.
template <class T>
void apply_givens(const Rotation<T>& rot, T& x, T& y) {
    const T x_old = x;
    const T y_old = y;
    x = mul(rot.cs, x_old) + mul(rot.sn, y_old);
    y = mul(rot.cs, y_old) - mul(conj(rot.sn), x_old);
}

}  // namespace kelvarin
