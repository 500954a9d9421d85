// Polynomial preconditioners: M⁻¹ = p(A) for a polynomial p with p(z) ≈ 1/z
// on the spectrum of A. They need only products with A, so A may be any
// operator with apply(const T*, T*): a matrix, or a Python callable (which
// then holds the interpreter lock).
//
//   Chebyshev: on the interval [λmin, λmax] (0 < λmin < λmax) the residual
//     polynomial 1 − z·p(z) is the scaled Chebyshev polynomial of the first
//     kind of degree d + 1, the smallest on that interval; z = p(A)·r by the
//     three-term Chebyshev iteration for A·z = r from z = 0: d = `degree`
//     products with A.
//   Residual (GMRES) polynomial: 1 − z·p(z) = Π_i (1 − z/θ_i) for the
//     harmonic Ritz values θ_i of a few Arnoldi steps (chosen at set-up); its
//     roots are taken one at a time, y ← y + v/θ_i, v ← v − A·v/θ_i, a pair
//     of complex conjugate roots of a real operator in real arithmetic:
//     y ← y + a·v − b·A·v, v ← v − a·A·v + b·A²·v with a = 2 Re θ/|θ|² and
//     b = 1/|θ|². The last root needs no new v: degree − 1 products.
#pragma once

#include <stdexcept>
#include <vector>

#include "../krylov/kernels.h"
#include "workspace.h"

namespace kelvarin::preconditioners {

namespace detail {

template <class T>
struct PolynomialWork {
    std::vector<T> v, t, s;
};

// The vector loops of the recurrences, on the preconditioner's team.
template <class T, class Body>
void elementwise(const Team& team, index_t n, Body&& body) {
    team.for_each_block(n, [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) body(k);
    });
}

}  // namespace detail

template <class Op>
struct Chebyshev {
    Op A;
    index_t n;
    int degree;
    double lower, upper;
    Team team;
    Workspaces<detail::PolynomialWork> work;

    Chebyshev(Op op, index_t size, int deg, double lo, double hi, Team t)
        : A(std::move(op)), n(size), degree(deg), lower(lo), upper(hi), team(t) {
        if (degree < 1) throw std::invalid_argument("chebyshev: degree must be positive");
        if (!(lower > 0.0 && lower < upper && std::isfinite(upper)))
            throw std::invalid_argument("chebyshev: the bounds must satisfy 0 < lower < upper");
    }
    Chebyshev(Chebyshev&& other) noexcept
        : A(std::move(other.A)), n(other.n), degree(other.degree), lower(other.lower), upper(other.upper),
          team(other.team) {}

    index_t size() const { return n; }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        using T = scalar_of<O>;
        const T* r = std::ranges::data(u);
        T* z = std::ranges::data(out);
        auto lease = work.template of<T>().take([&] {
            return detail::PolynomialWork<T>{std::vector<T>(n), std::vector<T>(n), std::vector<T>(n)};
        });
        T* d = lease->v.data();    // the step
        T* res = lease->t.data();  // the residual r − A·z
        T* ad = lease->s.data();   // A·d
        const double theta = 0.5 * (upper + lower), delta = 0.5 * (upper - lower), sigma = theta / delta;
        double rho = 1.0 / sigma;
        detail::elementwise<T>(team, n, [&](index_t k) {
            d[k] = r[k] * (1.0 / theta);
            z[k] = T(0.0);
            res[k] = r[k];
        });
        for (int k = 0;; ++k) {
            // z ← z + d
            detail::elementwise<T>(team, n, [&](index_t e) { z[e] += d[e]; });
            if (k == degree) break;
            // res ← res − A·d; d ← ρ'ρ·d + (2ρ'/δ)·res
            A.apply(d, ad);
            const double next = 1.0 / (2.0 * sigma - rho);
            const double keep = next * rho, take = 2.0 * next / delta;
            detail::elementwise<T>(team, n, [&](index_t e) {
                res[e] -= ad[e];
                d[e] = d[e] * keep + res[e] * take;
            });
            rho = next;
        }
    }
};

// One root of the residual polynomial, or a conjugate pair of them.
struct PolynomialRoot {
    complex128 theta;
    bool pair;  // θ and conj(θ), in real arithmetic
};

template <class Op>
struct ResidualPolynomial {
    Op A;
    index_t n;
    std::vector<PolynomialRoot> roots;
    bool complex_roots = false;  // some root is complex and unpaired: complex vectors only
    Team team;
    Workspaces<detail::PolynomialWork> work;

    ResidualPolynomial(Op op, index_t size, std::vector<PolynomialRoot> r, Team t)
        : A(std::move(op)), n(size), roots(std::move(r)), team(t) {
        if (roots.empty()) throw std::invalid_argument("gmres_polynomial: no roots");
        for (const PolynomialRoot& q : roots) {
            if (!(modulus(q.theta) > 0.0) || !std::isfinite(modulus(q.theta)))
                throw std::invalid_argument("gmres_polynomial: a root is zero or not finite");
            if (!q.pair && q.theta.imag() != 0.0) complex_roots = true;
        }
    }
    ResidualPolynomial(ResidualPolynomial&& other) noexcept
        : A(std::move(other.A)), n(other.n), roots(std::move(other.roots)), complex_roots(other.complex_roots),
          team(other.team) {}

    index_t size() const { return n; }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        using T = scalar_of<O>;
        if constexpr (!is_complex_v<T>) {
            if (complex_roots) throw std::invalid_argument("gmres_polynomial: complex roots need complex vectors");
        }
        const T* r = std::ranges::data(u);
        T* y = std::ranges::data(out);
        auto lease = work.template of<T>().take([&] {
            return detail::PolynomialWork<T>{std::vector<T>(n), std::vector<T>(n), std::vector<T>(n)};
        });
        T *v = lease->v.data(), *t = lease->t.data(), *s = lease->s.data();
        detail::elementwise<T>(team, n, [&](index_t k) {
            y[k] = T(0.0);
            v[k] = r[k];
        });
        const std::size_t last = roots.size() - 1;
        for (std::size_t i = 0; i <= last; ++i) {
            const PolynomialRoot& q = roots[i];
            if (!q.pair) {
                T c;
                if constexpr (is_complex_v<T>) c = 1.0 / q.theta;
                else c = 1.0 / q.theta.real();
                detail::elementwise<T>(team, n, [&](index_t k) { y[k] += mul(c, v[k]); });
                if (i == last) break;
                A.apply(v, t);
                detail::elementwise<T>(team, n, [&](index_t k) { v[k] -= mul(c, t[k]); });
                continue;
            }
            const double size2 = abs2(q.theta), a = 2.0 * q.theta.real() / size2, b = 1.0 / size2;
            A.apply(v, t);
            detail::elementwise<T>(team, n, [&](index_t k) { y[k] += v[k] * a - t[k] * b; });
            if (i == last) break;
            A.apply(t, s);
            detail::elementwise<T>(team, n, [&](index_t k) { v[k] += s[k] * b - t[k] * a; });
        }
    }
};

}  // namespace kelvarin::preconditioners
