// The kernels of the _kelvarin module's solvers: the kernel set its GMRES and
// LGMRES run the Arnoldi step with, their solution updates, their product
// with the preconditioned operator, and the Newton update. The module's
// results are fixed by these loops, so they stay as they are while the
// package's kernels (reproducible.h) move on.
#pragma once

#include <type_traits>
#include <vector>

#include "../../krylov/identity_preconditioner.h"
#include "../../krylov/kernels.h"
#include "../../krylov/rotations.h"

namespace kelvarin {

// Back-substitution with the upper triangle of H over columns 0..k, then
// x ← x + Σ_{i=0..k} y[i]·V[i]. k < 0 leaves x unchanged.
template <class T, class Basis, Vector X>
void solve_and_update(index_t k, index_t ld, const T* H, const T* g, const Basis& V, X&& x) {
    if (k < 0) return;
    const std::vector<T> y = back_substitute(k, ld, H, g);
    std::vector<const T*> columns(static_cast<std::size_t>(k) + 1);
    for (index_t i = 0; i <= k; ++i) columns[i] = V.column(i);
    add_combination<T>(length(x), k, columns.data(), y.data(), std::ranges::data(x), nullptr);
}

// The LGMRES update: with W_j = V[j] for j < inner and Z[j − inner] after,
// x ← x + Σ_{j=0..k} y[j]·W_j and dx ← dx + the same sum (dx zero on entry),
// each element summed in column order by one thread.
template <class T, class Basis, class Store, Vector X, Vector D>
void augmented_update(index_t k, index_t inner, const std::vector<T>& y, const Basis& V,
                      const Store& Z, X&& x, D&& dx) {
    if (k < 0) return;
    std::vector<const T*> columns(static_cast<std::size_t>(k) + 1);
    for (index_t j = 0; j <= k; ++j)
        columns[j] = j < inner ? V.column(j) : std::ranges::data(Z[j - inner]);
    add_combination<T>(length(x), k, columns.data(), y.data(), std::ranges::data(x),
                       std::ranges::data(dx));
}

// x ← x − y, the Newton update (real only).
inline void subtract_in_place(RealVector& x, const RealVector& y) {
    double* px = x.data();
    const double* py = y.data();
    for_each_block(length(x), [&](Block blk, int, int) {
        for (index_t k = blk.begin; k < blk.end; ++k) px[k] = px[k] - py[k];
    });
}

// out = M⁻¹·(A·u), through the work vector tmp. With the identity, A writes
// straight into out: the same values without the copy.
template <class Op, class Pre, Vector U, Vector W, Vector O>
void apply_preconditioned(Op& A, Pre& M, const U& u, W& tmp, O&& out) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Pre>, IdentityPreconditioner>) {
        A.apply(u, out);
    } else {
        A.apply(u, tmp);
        M.apply(tmp, out);
    }
}

// The kernel set of the solvers of the _kelvarin module: one running sum per
// dot product, in index order, and one forked OpenMP team per vector kernel.
// Modified Gram–Schmidt takes each coefficient against the w already updated
// for the earlier columns; orthogonalise returns ‖w‖ afterwards.
struct BasicKernels {
    template <class Basis, Vector W>
    double orthogonalise(const Basis& V, index_t j, W& w, scalar_of<W>* h) const {
        for (index_t i = 0; i <= j; ++i) {
            h[i] = dot(V[i], w);
            axpy(-h[i], V[i], w);
        }
        return kelvarin::norm2(w);
    }
    // the plane rotation formed from the two squares without scaling
    template <class T>
    Rotation<T> rotation(T a, T b) const {
        return givens(a, b);
    }
    template <Vector X>
    double norm2(const X& x) const {
        return kelvarin::norm2(x);
    }
    template <Vector S, Vector D>
    void scaled_copy(scalar_of<S> alpha, const S& src, D&& dst) const {
        kelvarin::scaled_copy(alpha, src, dst);
    }
};

}  // namespace kelvarin
