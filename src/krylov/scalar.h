// Scalar arithmetic shared by the real and complex forms of every solver.
//
// Complex products are written out as (ar·br − ai·bi, ar·bi + ai·br) rather
// than with std::complex's operator*, whose C99 infinity recovery calls a
// library routine per element and keeps the vector loops from vectorising.
// Divisions keep std::complex's robust quotient.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <type_traits>

namespace kelvarin {

using complex128 = std::complex<double>;

template <class T>
inline constexpr bool is_complex_v = std::is_same_v<T, complex128>;

inline double conj(double a) noexcept { return a; }
inline complex128 conj(complex128 a) noexcept { return {a.real(), -a.imag()}; }

inline double mul(double a, double b) noexcept { return a * b; }
inline complex128 mul(complex128 a, complex128 b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(),
            a.real() * b.imag() + a.imag() * b.real()};
}

// A real matrix element times a complex vector element, without the
// products with a zero imaginary part.
inline complex128 mul(double a, complex128 b) noexcept { return {a * b.real(), a * b.imag()}; }

// |a|: the absolute value, or the modulus by an overflow-safe hypot.
inline double modulus(double a) noexcept { return std::fabs(a); }
inline double modulus(complex128 a) noexcept { return std::hypot(a.real(), a.imag()); }

// The real and imaginary parts of a scalar (one part for a real one).
inline std::array<double, 1> parts(double a) noexcept { return {a}; }
inline std::array<double, 2> parts(complex128 a) noexcept { return {a.real(), a.imag()}; }

// |a|², the term of a Euclidean norm.
inline double abs2(double a) noexcept { return a * a; }
inline double abs2(complex128 a) noexcept {
    return a.real() * a.real() + a.imag() * a.imag();
}

}  // namespace kelvarin
