// A multigrid cycle across MPI ranks as a preconditioner: M⁻¹b is one V- or
// W-cycle for A·x = b from x = 0 over a hierarchy split by rows (hierarchy.h):
//
//   cycle(ℓ, x, b):  presmooth x;  r = b − A_ℓ·x;  b_c = R_ℓ·r;  x_c = 0;
//                    on the coarsest level x_c = A_c⁻¹·b_c, else
//                      V: cycle(ℓ+1, x_c, b_c);  W: the same twice;
//                    x ← x + P_ℓ·x_c;  postsmooth x.
//
// A_ℓ is a SplitCsr (its halo overlapped with the rows that need none), P_ℓ
// and R_ℓ = P_ℓᵀ are rows of their own ranks with their own halos
// (split_rows.h): R_ℓ is stored by the coarse rows' owners, so the
// restriction is a forward exchange of fine values and every coarse row is
// summed in ascending fine order, the same on any split (a reverse
// send-and-sum would add the ranks' parts in an order that depends on it).
// A rank that owns no rows of a level still walks the level: its exchanges
// are empty, and the coarsest solve is everyone's.
//
// The coarsest level is solved redundantly: its right-hand side gathered to
// every rank (one collective, which also carries every rank's failure), the
// whole system solved by a dense LU that every rank holds, and each rank's
// slice kept. Gathering to one rank and scattering back would take two
// messages in sequence for the same small system.
//
// Exchange is the transport of the halos (core/mpi_halo.h), Comm the
// collectives (core/mpi_comm.h). A halo failure is recorded, never thrown,
// so each rank finishes its messages and the coarsest gather raises on
// every rank. Applications take a mutex: one at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "../distributed/split_csr.h"
#include "../krylov/distributed.h"
#include "../preconditioners/dense_lu.h"
#include "smoothers.h"
#include "split_rows.h"

namespace kelvarin::multigrid {

enum class CycleKind { V, W };

using Smoother = std::variant<ChebyshevSmoother, JacobiSmoother, HybridGaussSeidel>;

namespace detail {

// a value in [−1, 1) from a global index alone (splitmix64), so the start
// vector of an estimate is the same on every split
inline double hashed(std::int64_t gid) {
    std::uint64_t z = static_cast<std::uint64_t>(gid) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return 2.0 * static_cast<double>(z >> 11) * 0x1.0p-53 - 1.0;
}

// the largest eigenvalue of the symmetric tridiagonal (a, b) by bisection
// on Sturm counts
inline double largest_tridiagonal(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t k = a.size();
    double radius = 0.0;
    for (std::size_t i = 0; i < k; ++i)
        radius = std::max(radius, std::abs(a[i]) + (i > 0 ? std::abs(b[i - 1]) : 0.0) + (i + 1 < k ? std::abs(b[i]) : 0.0));
    // eigenvalues below x: the negative pivots of T − xI
    auto below = [&](double x) {
        int count = 0;
        double q = 1.0;
        for (std::size_t i = 0; i < k; ++i) {
            q = a[i] - x - (i > 0 ? b[i - 1] * b[i - 1] / q : 0.0);
            if (q == 0.0) q = -std::numeric_limits<double>::min();
            if (q < 0.0) ++count;
        }
        return count;
    };
    double lo = -radius, hi = radius;
    for (int it = 0; it < 200 && hi - lo > 1e-15 * radius; ++it) {
        const double mid = 0.5 * (lo + hi);
        (below(mid) >= static_cast<int>(k) ? hi : lo) = mid;
    }
    return hi;
}

struct Columns {
    const std::vector<std::vector<double>>& v;
    const double* column(index_t i) const { return v[static_cast<std::size_t>(i)].data(); }
};

}  // namespace detail

template <class M, class Exchange>
struct DistributedLevel {
    distributed::SplitCsr<M> A;
    SplitRows<M> P, R;  // no rows or columns on the coarsest level
    std::unique_ptr<Exchange> a_halo, p_halo, r_halo;
    std::vector<std::int64_t> offsets;
    std::vector<M> inverse_scaling;  // 1/dᵢ of the smoother
    Smoother pre, post;
    Team team;
    mutable std::vector<double> ghosts, send;  // of the largest of the three halos, two doubles a scalar

    index_t rows() const { return A.rows(); }

    void size_buffers() {
        std::size_t g = static_cast<std::size_t>(A.plan().ghosts()), s = static_cast<std::size_t>(A.plan().sent());
        g = std::max({g, static_cast<std::size_t>(P.plan().ghosts()), static_cast<std::size_t>(R.plan().ghosts())});
        s = std::max({s, static_cast<std::size_t>(P.plan().sent()), static_cast<std::size_t>(R.plan().sent())});
        ghosts.assign(2 * g + 2, 0.0);
        send.assign(2 * s + 2, 0.0);
    }

    template <class T>
    T* ghost_buffer() const { return reinterpret_cast<T*>(ghosts.data()); }
    template <class T>
    T* send_buffer() const { return reinterpret_cast<T*>(send.data()); }

    // out = A·u
    template <class T>
    void product(const T* u, T* out) const {
        A.apply(u, out, ghost_buffer<T>(), send_buffer<T>(), *a_halo, team);
    }
    // the other ranks' values of x that these rows need
    template <class T>
    const T* ghosts_of(const T* x) const {
        constexpr int parts = is_complex_v<T> ? 2 : 1;
        A.pack(x, send_buffer<T>());
        a_halo->begin(reinterpret_cast<const double*>(send_buffer<T>()), ghosts.data(), parts);
        a_halo->end();
        return ghost_buffer<T>();
    }
    // r = b − A·x
    template <class T>
    void residual(const T* b, const T* x, T* r) const {
        product(x, r);
        team.for_each_block(rows(), [&](Block blk, int, int) {
            for (index_t i = blk.begin; i < blk.end; ++i) r[i] = b[i] - r[i];
        });
    }
    template <class T>
    void restrict_to(const T* r, T* bc) const {
        R.apply(r, bc, ghost_buffer<T>(), send_buffer<T>(), *r_halo, team);
    }
    template <class T>
    void prolong(const T* xc, T* out) const {
        P.apply(xc, out, ghost_buffer<T>(), send_buffer<T>(), *p_halo, team);
    }
};

// λ̂, the largest eigenvalue of D⁻¹A (D the level's diagonal), from `steps`
// Lanczos steps on the symmetric D^{-½}AD^{-½} (an Arnoldi process with
// two passes of Gram–Schmidt, its reductions reproducible: the estimate is
// the same on every split and team), started from a vector hashed from the
// global row indices.
template <class M, class Exchange, class Comm>
double estimate_largest(const DistributedLevel<M, Exchange>& L, const std::vector<M>& diagonal, int rank, Comm& comm,
                        int steps) {
    const index_t n = L.rows();
    const DistributedKernels<double, Comm> K(n, L.offsets, rank, comm, true, Orthogonalization::cgs2, L.team.threads);
    std::vector<double> root(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) root[i] = diagonal[i] != 0.0 ? 1.0 / std::sqrt(std::abs(diagonal[i])) : 0.0;
    std::vector<std::vector<double>> V(1, std::vector<double>(static_cast<std::size_t>(n)));
    for (index_t i = 0; i < n; ++i) V[0][i] = detail::hashed(L.offsets[rank] + i);
    const double beta = K.norm2(V[0]);
    if (!(beta > 0.0)) return 0.0;
    K.scale(1.0 / beta, V[0]);
    std::vector<double> a, b, t(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
    std::vector<double> h(static_cast<std::size_t>(steps) + 1);
    for (int j = 0; j < steps; ++j) {
        // w = D^{-½}A D^{-½}v_j
        for (index_t i = 0; i < n; ++i) t[i] = root[i] * V[j][i];
        L.product(t.data(), w.data());
        for (index_t i = 0; i < n; ++i) w[i] *= root[i];
        const double norm = K.orthogonalise(detail::Columns{V}, j, w, h.data());
        a.push_back(h[j]);
        if (!(norm > 1e-12 * std::abs(h[j])) || j + 1 == steps) break;  // an invariant subspace, or done
        b.push_back(norm);
        V.emplace_back(w);
        K.scale(1.0 / norm, V.back());
    }
    b.resize(a.size() > 0 ? a.size() - 1 : 0);
    return detail::largest_tridiagonal(a, b);
}

template <class M, class Exchange, class Comm>
class DistributedMultigrid {
public:
    using Level = DistributedLevel<M, Exchange>;

    // levels: the finest first, the coarsest with its rows only; coarse:
    // the whole coarsest matrix, row-major, on every rank
    DistributedMultigrid(std::vector<Level> levels, std::vector<M> coarse, CycleKind cycle, int rank,
                         std::shared_ptr<Comm> comm)
        : levels_(std::move(levels)), cycle_(cycle), rank_(rank), comm_(std::move(comm)) {
        if (levels_.empty()) throw std::invalid_argument("multigrid: a hierarchy has at least one level");
        const auto& last = levels_.back().offsets;
        const auto N = static_cast<index_t>(last.back());
        if (coarse.size() != static_cast<std::size_t>(N) * N)
            throw std::invalid_argument("multigrid: the coarsest matrix is not of the coarsest level's order");
        if (!lu_.factor(N, std::move(coarse))) throw std::invalid_argument("multigrid: the coarsest operator is singular");
        for (std::size_t r = 0; r + 1 < last.size(); ++r) counts_.push_back(static_cast<int>(last[r + 1] - last[r]));
        for (auto& L : levels_) {
            const auto n = static_cast<std::size_t>(L.rows());
            work_.push_back({std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                             std::vector<double>(n), std::vector<double>(n)});
        }
        whole_.resize(2 * static_cast<std::size_t>(N));
    }

    index_t size() const { return levels_.front().rows(); }
    std::size_t depth() const { return levels_.size(); }
    const std::vector<Level>& levels() const { return levels_; }

    // out ← M⁻¹u (real vectors)
    void apply(const double* u, double* out) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::fill(out, out + size(), 0.0);
        run(0, out, u, cycle_, true);
    }

private:
    struct Work {
        std::vector<double> x, b, r, d, t;
    };

    void coarse_solve(const double* b, double* x) const {
        const std::size_t N = static_cast<std::size_t>(levels_.back().offsets.back());
        const std::int64_t first = levels_.back().offsets[rank_];
        comm_->gather(b, counts_[rank_], whole_.data(), counts_);
        lu_.solve(whole_.data(), whole_.data() + N);
        std::copy_n(whole_.data() + N + first, counts_[rank_], x);
    }

    void run(std::size_t l, double* x, const double* b, CycleKind kind, bool zero_x) const {
        const Level& L = levels_[l];
        if (l + 1 == levels_.size()) {
            coarse_solve(b, x);
            return;
        }
        Work& w = work_[l];
        Work& next = work_[l + 1];
        std::visit([&](const auto& s) { s.apply(L, x, b, w.r.data(), w.d.data(), zero_x); }, L.pre);
        L.residual(b, x, w.r.data());
        L.restrict_to(w.r.data(), next.b.data());
        std::fill(next.x.begin(), next.x.end(), 0.0);
        run(l + 1, next.x.data(), next.b.data(), kind, true);
        if (kind == CycleKind::W && l + 2 < levels_.size()) run(l + 1, next.x.data(), next.b.data(), kind, false);
        L.prolong(next.x.data(), w.t.data());
        L.team.for_each_block(L.rows(), [&](Block blk, int, int) {
            for (index_t i = blk.begin; i < blk.end; ++i) x[i] += w.t[i];
        });
        std::visit([&](const auto& s) { s.apply(L, x, b, w.r.data(), w.d.data(), false); }, L.post);
    }

    std::vector<Level> levels_;
    CycleKind cycle_;
    int rank_;
    std::shared_ptr<Comm> comm_;
    preconditioners::DenseLu<M> lu_;
    std::vector<int> counts_;
    mutable std::vector<Work> work_;
    mutable std::vector<double> whole_;  // the coarsest right-hand side and solution
    mutable std::mutex mutex_;
};

}  // namespace kelvarin::multigrid
