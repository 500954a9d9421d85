// Block conjugate gradients (O'Leary) for Hermitian positive definite A and
// M, on the columns of a block of right-hand sides A·x_c = b_c, c < count.
//
// The columns share one Krylov space: every step moves each running column
// along the whole block of search directions P, α = (PᴴAP)⁻¹·PᴴR, and the
// next block is M⁻¹R made A-conjugate to P, β = −(PᴴAP)⁻¹·(AP)ᴴM⁻¹R. P is
// orthonormalised each step by Cholesky-QR, twice when the first pass finds
// it ill-conditioned; a direction whose pivot falls below the drop tolerance
// is linearly dependent on the others (two equal right-hand sides, or a
// column converging in the span of the rest) and is dropped, so the block
// narrows instead of breaking down.
//
// A column whose recurred residual meets its atol has its true residual
// b_c − A·x_c formed; it leaves the block when that meets atol, else its
// residual is replaced by the true one and it goes on. Every column reports
// the true residual of the x it returns.
//
// Exits, per column: converged, max_iterations (the step budget),
// stagnated (a replaced residual did not fall below the one replaced
// before), indefinite (PᴴAP not positive definite), indefinite_preconditioner
// (RᴴM⁻¹R not positive definite), non_finite, stopped.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "block_products.h"
#include "exit.h"
#include "reproducible.h"
#include "simultaneous_gmres.h"

namespace kelvarin {

namespace detail {

template <class T>
T conj_of(T a) {
    if constexpr (std::is_same_v<T, double>) return a;
    else return std::conj(a);
}

// A relative pivot below this marks a direction dependent on the earlier ones:
// the pivot of an exactly dependent one is rounding, about √ε, not 0.
inline constexpr double block_drop_tolerance = 1e-6;
// Below this relative pivot the first Cholesky-QR pass leaves P short of
// orthonormal, and a second pass follows.
inline constexpr double block_second_pass_below = 1e-3;

// The Cholesky factor L (row-major, s×s, lower) of the Hermitian G, skipping
// the rows whose pivot is below tol relative to their diagonal: keep[j] says
// which were kept. Returns the smallest relative pivot of the kept rows.
template <class T>
double cholesky_dropping(int s, const T* G, std::vector<T>& L, std::vector<char>& keep, double tol) {
    L.assign(static_cast<std::size_t>(s) * s, T(0.0));
    keep.assign(static_cast<std::size_t>(s), 0);
    double smallest = 1.0;
    for (int j = 0; j < s; ++j) {
        const double gjj = std::real(G[j * s + j]);
        double d = gjj;
        for (int k = 0; k < j; ++k)
            if (keep[k]) d -= std::norm(L[j * s + k]);
        if (!(gjj > 0.0) || !(d > tol * tol * gjj)) continue;
        const double ljj = std::sqrt(d);
        smallest = std::min(smallest, ljj / std::sqrt(gjj));
        L[j * s + j] = T(ljj);
        keep[j] = 1;
        for (int i = j + 1; i < s; ++i) {
            T sum = G[i * s + j];
            for (int k = 0; k < j; ++k)
                if (keep[k]) sum -= L[i * s + k] * conj_of(L[j * s + k]);
            L[i * s + j] = sum / ljj;
        }
    }
    return smallest;
}

// Solves (L·Lᴴ)·Y = C in place for the kept rows of L (C: s×w, row-major).
template <class T>
void cholesky_solve(int s, const std::vector<T>& L, int w, T* C) {
    for (int c = 0; c < w; ++c) {
        for (int i = 0; i < s; ++i) {
            T sum = C[i * w + c];
            for (int k = 0; k < i; ++k) sum -= L[i * s + k] * C[k * w + c];
            C[i * w + c] = sum / L[i * s + i];
        }
        for (int i = s - 1; i >= 0; --i) {
            T sum = C[i * w + c];
            for (int k = i + 1; k < s; ++k) sum -= conj_of(L[k * s + i]) * C[k * w + c];
            C[i * w + c] = sum / L[i * s + i];
        }
    }
}

}  // namespace detail

template <class T, class K, class Op, class Pre, class Poll>
std::vector<ColumnReport> block_cg_solve(const K& kernels, Op& A, Pre& M, index_t n, int count, T* const* x,
                                         const T* const* b, const double* atol, const StopRule& rule,
                                         Poll&& poll) {
    const bool no_M = is_identity(M);
    const auto N = static_cast<std::size_t>(n);
    std::vector<ColumnReport> reports(static_cast<std::size_t>(count));
    std::vector<std::vector<T>> R(count), Z(no_M ? 0 : count), P, Pn, Q;
    std::vector<double> last_replaced(count, std::numeric_limits<double>::infinity());
    std::vector<int> active;  // the running columns, in increasing order
    std::vector<const T*> in;
    std::vector<T*> out;

    auto finish = [&](int c, Exit exit, double rnorm) {
        if (exit == Exit::converged && !kernels.all_finite(std::span<const T>(x[c], N))) exit = Exit::non_finite;
        reports[c].report.exit = exit;
        reports[c].report.residual_norm = rnorm;
    };
    // r_c = b_c − A·x_c for the columns listed, into R; returns their norms
    auto true_residuals = [&](const std::vector<int>& cols) {
        std::vector<double> norms;
        if (cols.empty()) return norms;
        in.clear();
        out.clear();
        for (int c : cols) {
            ++reports[c].matvecs;
            in.push_back(x[c]);
            out.push_back(R[c].data());
        }
        A.apply_block(n, static_cast<int>(in.size()), in.data(), out.data());
        for (int c : cols) {
            kernels.difference(std::span<const T>(b[c], N), std::span<const T>(R[c]), R[c]);
            norms.push_back(kernels.norm2(R[c]));
        }
        return norms;
    };
    // every running column ends with exit, on its true residual
    auto finish_active = [&](Exit exit) {
        const std::vector<double> norms = true_residuals(active);
        for (std::size_t a = 0; a < active.size(); ++a) {
            const int c = active[a];
            finish(c, std::isfinite(norms[a]) ? (norms[a] <= atol[c] ? Exit::converged : exit) : Exit::non_finite,
                   norms[a]);
        }
        active.clear();
    };

    std::vector<int> nonzero;
    for (int c = 0; c < count; ++c) {
        if (kernels.norm2(std::span<const T>(b[c], N)) == 0.0) {
            std::fill(x[c], x[c] + n, T(0.0));
            finish(c, Exit::converged, 0.0);
            continue;
        }
        R[c].assign(N, T(0.0));
        if (!no_M) Z[c].assign(N, T(0.0));
        if (kernels.all_zero(std::span<const T>(x[c], N))) {
            kernels.copy(std::span<const T>(b[c], N), R[c]);
            const double rn = kernels.norm2(R[c]);
            if (rn <= atol[c]) finish(c, Exit::converged, rn);
            else active.push_back(c);
        } else {
            nonzero.push_back(c);
        }
    }
    {
        const std::vector<double> norms = true_residuals(nonzero);
        for (std::size_t a = 0; a < nonzero.size(); ++a) {
            const int c = nonzero[a];
            if (!std::isfinite(norms[a])) finish(c, Exit::non_finite, norms[a]);
            else if (norms[a] <= atol[c]) finish(c, Exit::converged, norms[a]);
            else active.push_back(c);
        }
        std::sort(active.begin(), active.end());
    }

    const int width = count;
    P.assign(static_cast<std::size_t>(width), std::vector<T>());
    Pn.assign(static_cast<std::size_t>(width), std::vector<T>());
    Q.assign(static_cast<std::size_t>(width), std::vector<T>());
    int s = 0;  // directions in P
    std::vector<T> PQ, G, L, C, Rinv;
    std::vector<char> keep;
    std::vector<const T*> Pp, Qp, Zp, Rp, Np;
    index_t steps = 0;

    auto pointers = [](std::vector<std::vector<T>>& vs, int k, std::vector<const T*>& p) {
        p.resize(static_cast<std::size_t>(k));
        for (int i = 0; i < k; ++i) p[i] = vs[i].data();
    };
    // Pn[0..w) orthonormalised in place by Cholesky-QR with dropping; returns
    // how many directions are kept (packed to the front)
    auto orthonormalise = [&](int w) {
        for (int pass = 0; pass < 2 && w > 0; ++pass) {
            pointers(Pn, w, Np);
            G.resize(static_cast<std::size_t>(w) * w);
            block_gram(kernels, n, w, Np.data(), w, Np.data(), G.data());
            const double smallest = detail::cholesky_dropping(w, G.data(), L, keep, detail::block_drop_tolerance);
            // the kept rows' factor U = Lᴴ, and Pn ← Pn·U⁻¹ column by column
            std::vector<int> kept;
            for (int j = 0; j < w; ++j)
                if (keep[j]) kept.push_back(j);
            const int k = static_cast<int>(kept.size());
            Rinv.assign(static_cast<std::size_t>(w) * k, T(0.0));
            for (int jj = 0; jj < k; ++jj) {
                // column jj of U⁻¹ over the kept rows: solve U·y = e_jj
                std::vector<T> y(static_cast<std::size_t>(k), T(0.0));
                y[jj] = T(1.0);
                for (int ii = jj; ii >= 0; --ii) {
                    T sum = y[ii];
                    for (int m = ii + 1; m <= jj; ++m) sum -= detail::conj_of(L[kept[m] * w + kept[ii]]) * y[m];
                    y[ii] = sum / L[kept[ii] * w + kept[ii]];
                }
                for (int ii = 0; ii <= jj; ++ii) Rinv[kept[ii] * k + jj] = y[ii];
            }
            // Q serves as the scratch of the new directions
            std::vector<T> coef(static_cast<std::size_t>(w) * k);
            std::vector<T*> to(static_cast<std::size_t>(k));
            for (int jj = 0; jj < k; ++jj) {
                for (int i = 0; i < w; ++i) coef[jj * w + i] = Rinv[i * k + jj];
                std::fill(Q[jj].begin(), Q[jj].end(), T(0.0));
                to[jj] = Q[jj].data();
            }
            block_combine(kernels, n, w, Np.data(), k, coef.data(), to.data());
            for (int jj = 0; jj < k; ++jj) std::swap(Pn[jj], Q[jj]);
            w = k;
            if (smallest >= detail::block_second_pass_below) break;
        }
        return w;
    };

    for (auto& v : P) v.assign(N, T(0.0));
    for (auto& v : Pn) v.assign(N, T(0.0));
    for (auto& v : Q) v.assign(N, T(0.0));
    bool first = true;
    while (!active.empty()) {
        const int w = static_cast<int>(active.size());
        if (steps >= rule.max_steps) {
            finish_active(Exit::max_iterations);
            break;
        }
        // Z = M⁻¹R of the running columns
        Rp.clear();
        Zp.clear();
        for (int c : active) Rp.push_back(R[c].data());
        if (!no_M) {
            out.clear();
            for (int c : active) {
                ++reports[c].psolves;
                out.push_back(Z[c].data());
            }
            M.apply_block(n, w, Rp.data(), out.data());
            for (int c : active) Zp.push_back(Z[c].data());
            // RᴴM⁻¹R must be positive for each column
            bool bad = false;
            for (int c : active) {
                const double rho = std::real(kernels.dot(R[c].data(), Z[c].data(), n));
                if (!(rho > 0.0)) bad = true;
            }
            if (bad) {
                finish_active(Exit::indefinite_preconditioner);
                break;
            }
        } else {
            Zp = Rp;
        }
        // Pn = Z + P·β, β = −(PᴴQ)⁻¹·QᴴZ (A-conjugate to the last block)
        for (int a = 0; a < w; ++a) kernels.copy(std::span<const T>(Zp[a], N), Pn[a]);
        if (!first && s > 0) {
            pointers(Q, s, Qp);
            pointers(P, s, Pp);
            C.resize(static_cast<std::size_t>(s) * w);
            block_gram(kernels, n, s, Qp.data(), w, Zp.data(), C.data());
            detail::cholesky_solve(s, L, w, C.data());  // L: PᴴQ's factor, from the last step
            std::vector<T> coef(static_cast<std::size_t>(s) * w);
            std::vector<T*> to(static_cast<std::size_t>(w));
            for (int a = 0; a < w; ++a) {
                to[a] = Pn[a].data();
                for (int i = 0; i < s; ++i) coef[a * s + i] = -C[i * w + a];
            }
            block_combine(kernels, n, s, Pp.data(), w, coef.data(), to.data());
        }
        first = false;
        s = orthonormalise(w);
        if (s == 0) {
            finish_active(Exit::breakdown);
            break;
        }
        for (int i = 0; i < s; ++i) std::swap(P[i], Pn[i]);
        // Q = A·P
        pointers(P, s, Pp);
        out.clear();
        for (int i = 0; i < s; ++i) out.push_back(Q[i].data());
        A.apply_block(n, s, Pp.data(), out.data());
        for (int c : active) ++reports[c].matvecs, ++reports[c].report.iterations;
        ++steps;
        // α = (PᴴQ)⁻¹·PᴴR
        pointers(Q, s, Qp);
        PQ.resize(static_cast<std::size_t>(s) * s);
        block_gram(kernels, n, s, Pp.data(), s, Qp.data(), PQ.data());
        for (int i = 0; i < s; ++i)  // Hermitian: the lower half from the upper
            for (int j = 0; j < i; ++j) PQ[i * s + j] = detail::conj_of(PQ[j * s + i]);
        std::vector<char> pq_keep;
        detail::cholesky_dropping(s, PQ.data(), L, pq_keep, 0.0);
        if (std::count(pq_keep.begin(), pq_keep.end(), 1) != s) {
            finish_active(Exit::indefinite);
            break;
        }
        C.resize(static_cast<std::size_t>(s) * w);
        block_gram(kernels, n, s, Pp.data(), w, Rp.data(), C.data());
        detail::cholesky_solve(s, L, w, C.data());
        // X += P·α, R −= Q·α, and the recurred residuals
        std::vector<T> coef(static_cast<std::size_t>(s) * w), minus(coef.size());
        std::vector<T*> xs(static_cast<std::size_t>(w)), rs(static_cast<std::size_t>(w));
        for (int a = 0; a < w; ++a) {
            xs[a] = x[active[a]];
            rs[a] = R[active[a]].data();
            for (int i = 0; i < s; ++i) coef[a * s + i] = C[i * w + a], minus[a * s + i] = -C[i * w + a];
        }
        block_combine(kernels, n, s, Pp.data(), w, coef.data(), xs.data());
        block_combine(kernels, n, s, Qp.data(), w, minus.data(), rs.data());
        std::vector<int> check;
        bool non_finite = false;
        for (int a = 0; a < w; ++a) {
            const int c = active[a];
            const double est = kernels.norm2(R[c]);
            if (!std::isfinite(est)) non_finite = true;
            else if (est <= atol[c]) check.push_back(c);
        }
        if (non_finite) {
            finish_active(Exit::non_finite);
            break;
        }
        // the columns whose estimate met atol: leave on their true residual,
        // else go on from it
        if (!check.empty()) {
            const std::vector<double> norms = true_residuals(check);
            std::vector<int> leaving;
            for (std::size_t a = 0; a < check.size(); ++a) {
                const int c = check[a];
                if (!std::isfinite(norms[a])) finish(c, Exit::non_finite, norms[a]), leaving.push_back(c);
                else if (norms[a] <= atol[c]) finish(c, Exit::converged, norms[a]), leaving.push_back(c);
                else if (!(norms[a] < last_replaced[c])) finish(c, Exit::stagnated, norms[a]), leaving.push_back(c);
                else last_replaced[c] = norms[a];
            }
            std::erase_if(active, [&](int c) { return std::find(leaving.begin(), leaving.end(), c) != leaving.end(); });
        }
        if (poll()) {
            const std::vector<double> norms = true_residuals(active);
            for (std::size_t a = 0; a < active.size(); ++a) finish(active[a], Exit::stopped, norms[a]);
            active.clear();
        }
    }
    for (auto& r : reports) r.report.cycles = r.report.iterations > 0 ? 1 : 0;
    return reports;
}

}  // namespace kelvarin
