// One rank's rows of a rectangular matrix between two differently split
// spaces: y = B·x, this rank holding m rows of B (its slice of y) and n
// elements of x (its slice of x, whose split is not y's). A prolongation
// (fine rows, coarse columns) and a restriction (coarse rows, fine columns)
// of a distributed multigrid cycle are such matrices.
//
// Columns come renumbered as in SplitCsr (distributed/split_csr.h): [0, n)
// this rank's own elements of x, n + g ghost g, in increasing global order;
// the halo plan sends own elements of x to the ranks whose rows need them,
// and the rows that need no ghost are summed while the messages travel.
// Each row is summed alone, from zero, in ascending global column order, so
// y does not depend on either split or on the team, bit for bit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "../distributed/split_csr.h"

namespace kelvarin::multigrid {

template <class M>
class SplitRows {
public:
    SplitRows() = default;
    // ptr[0..m], columns renumbered into [0, n + plan.ghosts())
    SplitRows(index_t m, index_t n, std::vector<std::int64_t> ptr, std::vector<index_t> idx, std::vector<M> values,
              distributed::HaloPlan plan, int rank, int ranks)
        : m_(m), n_(n), ptr_(std::move(ptr)), idx_(std::move(idx)), data_(std::move(values)), plan_(std::move(plan)) {
        plan_.check(n_, rank, ranks);
        if (static_cast<index_t>(ptr_.size()) != m_ + 1 || ptr_.front() != 0 ||
            ptr_.back() != static_cast<std::int64_t>(idx_.size()) || idx_.size() != data_.size())
            throw std::invalid_argument("split rows: row pointers do not fit the stored elements");
        const index_t columns = n_ + plan_.ghosts();
        for (index_t i = 0; i < m_; ++i) {
            bool ghost = false;
            for (std::int64_t k = ptr_[i]; k < ptr_[i + 1]; ++k) {
                const index_t c = idx_[k];
                if (c < 0 || c >= columns) throw std::invalid_argument("split rows: column index out of range");
                ghost = ghost || c >= n_;
            }
            (ghost ? halo_rows_ : own_rows_).push_back(i);
        }
    }

    index_t rows() const { return m_; }
    index_t own_columns() const { return n_; }
    const distributed::HaloPlan& plan() const { return plan_; }

    // out = B·u (u: the n own elements of x), exchanging through `exchange`
    // with buffers of plan().ghosts() and plan().sent() scalars
    template <class T, class Exchange>
    void apply(const T* u, T* out, T* ghosts, T* send, Exchange& exchange, Team team) const {
        constexpr int parts = is_complex_v<T> ? 2 : 1;
        const index_t* s = plan_.send_indices.data();
        for (index_t k = 0, count = plan_.sent(); k < count; ++k) send[k] = u[s[k]];
        exchange.begin(reinterpret_cast<const double*>(send), reinterpret_cast<double*>(ghosts), parts);
        // the rows that need no ghost while the messages travel
        auto rows_of = [&](const std::vector<index_t>& list) {
            team.for_each_block(static_cast<index_t>(list.size()), [&](Block blk, int, int) {
                for (index_t q = blk.begin; q < blk.end; ++q) {
                    const index_t i = list[q];
                    T sum{};
                    for (std::int64_t k = ptr_[i]; k < ptr_[i + 1]; ++k) {
                        const index_t c = idx_[k];
                        sum += mul(data_[k], c < n_ ? u[c] : ghosts[c - n_]);
                    }
                    out[i] = sum;
                }
            });
        };
        rows_of(own_rows_);
        exchange.end();
        rows_of(halo_rows_);
    }

private:
    index_t m_ = 0, n_ = 0;
    std::vector<std::int64_t> ptr_{0};
    std::vector<index_t> idx_;
    std::vector<M> data_;
    distributed::HaloPlan plan_;
    std::vector<index_t> own_rows_, halo_rows_;  // ascending: the rows without and with a ghost
};

}  // namespace kelvarin::multigrid
