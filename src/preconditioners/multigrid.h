// An algebraic multigrid cycle as a preconditioner: M⁻¹b is one cycle for
// A·x = b from x = 0 over a hierarchy made elsewhere (the Python side sets it
// up with pyamg): on each level ℓ its operator A_ℓ, prolongation P_ℓ,
// restriction R_ℓ and pre- and post-smoothers (smoother.h), and a dense LU
// of the coarsest operator.
//
//   cycle(ℓ, x, b):  presmooth x;  r = b − A_ℓ·x;  b_c = R_ℓ·r;  x_c = 0;
//                    on the next-to-coarsest level x_c = A_c⁻¹·b_c, else
//                      V: cycle(ℓ+1, x_c, b_c, V)
//                      W: cycle(ℓ+1, x_c, b_c, W) twice
//                      F: cycle(ℓ+1, x_c, b_c, F), then cycle(ℓ+1, x_c, b_c, V);
//                    x ← x + P_ℓ·x_c;  postsmooth x.
//
// Every step is linear in b, so the cycle is a fixed linear operator. The
// products and sweeps run on the teams of their levels (coarse levels on the
// calling thread), each with bits independent of the team.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "dense_lu.h"
#include "smoother.h"
#include "workspace.h"

namespace kelvarin::preconditioners {

enum class Cycle { V, W, F };

template <class M>
struct MultigridLevel {
    SparseMatrix<M> A, P, R;  // P and R are empty on the coarsest level
    Smoother<M> pre, post;
};

namespace detail {

template <class T>
struct LevelWork {
    std::vector<T> x, b, r, s1, s2;
};

template <class T>
using CycleWork = std::vector<LevelWork<T>>;

}  // namespace detail

template <class M>
struct Multigrid {
    std::vector<MultigridLevel<M>> levels;
    DenseLu<M> coarse;
    Cycle cycle = Cycle::V;
    Workspaces<detail::CycleWork> work;

    Multigrid(std::vector<MultigridLevel<M>> lv, Cycle c) : levels(std::move(lv)), cycle(c) {
        if (levels.empty()) throw std::invalid_argument("amg: a hierarchy has at least one level");
        for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
            const auto& L = levels[l];
            const index_t nf = L.A.rows, nc = levels[l + 1].A.rows;
            if (L.A.cols != nf || L.P.rows != nf || L.P.cols != nc || L.R.rows != nc || L.R.cols != nf)
                throw std::invalid_argument("amg: the shapes of level " + std::to_string(l) + " do not fit");
        }
        const SparseMatrix<M>& Ac = levels.back().A;
        std::vector<M> dense(static_cast<std::size_t>(Ac.rows) * Ac.rows, M(0.0));
        for (index_t i = 0; i < Ac.rows; ++i)
            for (std::int64_t k = Ac.indptr[i]; k < Ac.indptr[i + 1]; ++k)
                dense[static_cast<std::size_t>(i) * Ac.rows + Ac.indices[k]] = Ac.data[k];
        if (!coarse.factor(Ac.rows, std::move(dense)))
            throw std::invalid_argument("amg: the coarsest operator is singular");
    }
    Multigrid(Multigrid&& other) noexcept
        : levels(std::move(other.levels)), coarse(std::move(other.coarse)), cycle(other.cycle) {}

    index_t size() const { return levels.front().A.rows; }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        using T = scalar_of<O>;
        auto lease = work.template of<T>().take([&] {
            detail::CycleWork<T> w(levels.size());
            for (std::size_t l = 0; l < levels.size(); ++l) {
                const auto n = static_cast<std::size_t>(levels[l].A.rows);
                if (l > 0) w[l].x.resize(n), w[l].b.resize(n);
                w[l].r.resize(n), w[l].s1.resize(n), w[l].s2.resize(n);
            }
            return w;
        });
        T* x = std::ranges::data(out);
        const T* b = std::ranges::data(u);
        std::fill(x, x + size(), T(0.0));
        if (levels.size() == 1) {
            coarse.solve(b, x);
            return;
        }
        run(0, x, b, cycle, *lease);
    }

private:
    template <class T>
    void run(std::size_t l, T* x, const T* b, Cycle kind, detail::CycleWork<T>& w) const {
        const MultigridLevel<M>& L = levels[l];
        detail::LevelWork<T>& mine = w[l];
        detail::LevelWork<T>& next = w[l + 1];
        L.pre.smooth(L.A, x, b, mine.r.data(), mine.s1.data(), mine.s2.data());
        L.A.residual(b, x, mine.r.data());
        L.R.apply(mine.r.data(), next.b.data());
        T* xc = next.x.data();
        const T* bc = next.b.data();
        if (l + 2 == levels.size()) {
            coarse.solve(bc, xc);
        } else {
            std::fill(next.x.begin(), next.x.end(), T(0.0));
            switch (kind) {
                case Cycle::V: run(l + 1, xc, bc, Cycle::V, w); break;
                case Cycle::W:
                    run(l + 1, xc, bc, Cycle::W, w);
                    run(l + 1, xc, bc, Cycle::W, w);
                    break;
                case Cycle::F:
                    run(l + 1, xc, bc, Cycle::F, w);
                    run(l + 1, xc, bc, Cycle::V, w);
                    break;
            }
        }
        L.P.add_product(xc, x);
        L.post.smooth(L.A, x, b, mine.r.data(), mine.s1.data(), mine.s2.data());
    }
};

}  // namespace kelvarin::preconditioners
