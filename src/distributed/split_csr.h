// One rank's rows of a sparse matrix whose rows, and the vectors it acts on,
// are split between processes: y = A·x, where this rank holds m rows and the
// same slice of x and y.
//
// The matrix comes renumbered by the set-up: a column in [0, m) is an element
// of this rank's own slice of x, a column m + g its ghost g — an element of
// another rank that these rows need. Ghosts are numbered in increasing global
// order, so those of one neighbour are one contiguous run of the receive
// buffer. The halo plan says which own elements go to which neighbour.
//
// apply (the scheme of PETSc's MPIAIJ product): pack and post the exchange
// of ghost values, compute the rows that need no ghost while the messages
// travel, wait, then compute the rows that do. Each row is summed alone, from
// zero, in its stored order — ascending global column, as SciPy sums the
// whole matrix in canonical form — so y does not depend on how the rows are
// split between ranks or threads, bit for bit. (PETSc adds the off-process
// part of a row after the local part, whose extent depends on the split.)
//
// The structure is copied and checked when the matrix is made; the values
// are copied too. Exchange is the transport: begin(send, receive, parts)
// posts the messages (parts doubles per scalar), end() waits for them; both
// record a failure instead of throwing, so that every rank reaches the
// solve's next collective.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../krylov/parallel.h"
#include "../krylov/scalar.h"
#include "../operators/csr_rows.h"

namespace kelvarin::distributed {

// Which own elements each neighbour receives, and where each neighbour's
// ghost values go: neighbour s gets own elements send_indices[send_offsets[s]
// .. send_offsets[s + 1]); ghosts receive_offsets[r] .. receive_offsets[r +
// 1] come from receive_ranks[r].
struct HaloPlan {
    std::vector<int> send_ranks;
    std::vector<index_t> send_offsets{0};
    std::vector<index_t> send_indices;
    std::vector<int> receive_ranks;
    std::vector<index_t> receive_offsets{0};

    index_t ghosts() const { return receive_offsets.back(); }
    index_t sent() const { return send_offsets.back(); }

    // every index in range, offsets that never decrease and end where the
    // lists end, neighbours other than `rank` among `ranks`
    void check(index_t own, int rank, int ranks) const {
        auto fail = [](const char* what) { throw std::invalid_argument(std::string("halo plan: ") + what); };
        auto neighbours = [&](const std::vector<int>& r, const std::vector<index_t>& offsets, std::size_t total) {
            if (offsets.size() != r.size() + 1 || offsets.front() != 0 ||
                static_cast<std::size_t>(offsets.back()) != total)
                fail("offsets do not match the lists");
            for (std::size_t s = 0; s < r.size(); ++s) {
                if (r[s] < 0 || r[s] >= ranks || r[s] == rank) fail("a neighbour is not another rank");
                if (offsets[s + 1] < offsets[s]) fail("offsets decrease");
                // the messages count doubles: two per complex element
                if (offsets[s + 1] - offsets[s] > std::numeric_limits<int>::max() / 2) fail("a message is too long");
            }
        };
        neighbours(send_ranks, send_offsets, send_indices.size());
        neighbours(receive_ranks, receive_offsets, static_cast<std::size_t>(receive_offsets.back()));
        for (index_t i : send_indices)
            if (i < 0 || i >= own) fail("an element sent is not this rank's");
    }
};

namespace detail {

// row i, whose columns may be ghosts
template <class M, class P, class T>
void halo_row(index_t i, index_t m, const P* __restrict ptr, const index_t* __restrict idx,
              const M* __restrict data, const T* __restrict u, const T* __restrict ghosts, T* __restrict out) {
    T s{};
    for (P k = ptr[i]; k < ptr[i + 1]; ++k) {
        const index_t c = idx[k];
        s += mul(data[k], c < m ? u[c] : ghosts[c - m]);
    }
    out[i] = s;
}

}  // namespace detail

// M is the matrix's scalar (double or complex128).
template <class M>
class SplitCsr {
public:
    // From row pointers ptr[0..m] (ptr[0] = 0) and renumbered columns into
    // [0, m + plan.ghosts()), with ptr[m] values; every element read once.
    template <class I>
    SplitCsr(index_t m, const I* ptr, const I* idx, const M* values, std::int64_t stored, HaloPlan plan, int rank,
             int ranks)
        : m_(m), plan_(std::move(plan)) {
        plan_.check(m_, rank, ranks);
        const index_t columns = m_ + plan_.ghosts();
        if (ptr[0] != 0) throw std::invalid_argument("row pointers must start at 0");
        wide_ = stored > std::numeric_limits<std::int32_t>::max();
        if (wide_) ptr64_.resize(static_cast<std::size_t>(m_) + 1);
        else ptr32_.resize(static_cast<std::size_t>(m_) + 1);
        std::int64_t previous = 0;
        for (index_t i = 1; i <= m_; ++i) {
            const auto p = static_cast<std::int64_t>(ptr[i]);
            if (p < previous || p > stored) throw std::invalid_argument("row pointers decrease or reach past the values");
            if (wide_) ptr64_[i] = p;
            else ptr32_[i] = static_cast<std::int32_t>(p);
            previous = p;
        }
        nnz_ = previous;
        with_indptr([&](const auto* p) { usual_length_ = kelvarin::detail::usual_row_length(p, m_); });
        indices_.resize(static_cast<std::size_t>(nnz_));
        data_.assign(values, values + nnz_);
        // the rows that need a ghost, found while the columns are checked
        std::int64_t k = 0;
        for (index_t i = 0; i < m_; ++i) {
            bool ghost = false;
            for (const std::int64_t stop = row_end(i); k < stop; ++k) {
                const I c = idx[k];
                if (c < 0 || static_cast<std::int64_t>(c) >= columns) throw std::invalid_argument("column index out of range");
                indices_[k] = static_cast<index_t>(c);
                ghost = ghost || c >= m_;
            }
            if (ghost) halo_rows_.push_back(i);
        }
    }

    index_t rows() const { return m_; }
    std::int64_t stored() const { return nnz_; }
    const HaloPlan& plan() const { return plan_; }
    const std::vector<index_t>& halo_rows() const { return halo_rows_; }

    // send[k] = u[send_indices[k]]: the values the neighbours need
    template <class T>
    void pack(const T* u, T* send) const {
        const index_t* idx = plan_.send_indices.data();
        for (index_t k = 0, n = plan_.sent(); k < n; ++k) send[k] = u[idx[k]];
    }

    // out = A·u, exchanging ghost values through `exchange` (ghosts and send
    // are buffers of plan().ghosts() and plan().sent() scalars)
    template <class T, class Exchange>
    void apply(const T* u, T* out, T* ghosts, T* send, Exchange& exchange, Team team) const {
        constexpr int parts = is_complex_v<T> ? 2 : 1;
        pack(u, send);
        exchange.begin(reinterpret_cast<const double*>(send), reinterpret_cast<double*>(ghosts), parts);
        with_indptr([&](const auto* ptr) {
            const int nt = team.serial() ? 1 : team.threads;
            if (nt == 1) {
                own_rows_of(0, m_, ptr, u, out);
                exchange.end();
                halo_rows_of(0, m_, ptr, u, ghosts, out);
                return;
            }
            const std::vector<index_t> splits = row_splits(ptr, nt);
#pragma omp parallel num_threads(nt)
            {
                // the runtime may grant fewer threads than asked: each takes
                // every got-th range
                const int got = omp_get_num_threads(), me = omp_get_thread_num();
                for (int s = me; s < nt; s += got) own_rows_of(splits[s], splits[s + 1], ptr, u, out);
#pragma omp barrier
                if (me == 0) exchange.end();
#pragma omp barrier
                for (int s = me; s < nt; s += got) halo_rows_of(splits[s], splits[s + 1], ptr, u, ghosts, out);
            }
        });
    }

    // out = A·u with the ghost values given (no exchange)
    template <class T>
    void multiply(const T* u, const T* ghosts, T* out) const {
        with_indptr([&](const auto* ptr) {
            own_rows_of(0, m_, ptr, u, out);
            halo_rows_of(0, m_, ptr, u, ghosts, out);
        });
    }

private:
    std::int64_t row_end(index_t i) const { return wide_ ? ptr64_[i + 1] : ptr32_[i + 1]; }

    template <class F>
    void with_indptr(F&& f) const {
        if (wide_) f(ptr64_.data());
        else f(ptr32_.data());
    }

    // rows [begin, end) that need no ghost
    template <class P, class T>
    void own_rows_of(index_t begin, index_t end, const P* ptr, const T* u, T* out) const {
        const auto rows = kelvarin::detail::csr_kernel<M, P, T>(usual_length_, nnz_);
        auto h = std::lower_bound(halo_rows_.begin(), halo_rows_.end(), begin);
        for (index_t i = begin; i < end; ++h) {
            const index_t stop = h != halo_rows_.end() && *h < end ? *h : end;
            if (i < stop) rows(i, stop, ptr, indices_.data(), data_.data(), u, out);
            if (stop == end) break;
            i = stop + 1;
        }
    }

    // rows [begin, end) that need a ghost
    template <class P, class T>
    void halo_rows_of(index_t begin, index_t end, const P* ptr, const T* u, const T* ghosts, T* out) const {
        for (auto h = std::lower_bound(halo_rows_.begin(), halo_rows_.end(), begin);
             h != halo_rows_.end() && *h < end; ++h)
            detail::halo_row(*h, m_, ptr, indices_.data(), data_.data(), u, ghosts, out);
    }

    // rows of nt threads with about equal numbers of stored elements
    template <class P>
    std::vector<index_t> row_splits(const P* ptr, int nt) const {
        std::vector<index_t> s(static_cast<std::size_t>(nt) + 1, m_);
        s[0] = 0;
        for (int t = 1; t < nt; ++t) {
            const auto target = static_cast<P>(nnz_ * t / nt);
            s[t] = static_cast<index_t>(std::lower_bound(ptr, ptr + m_ + 1, target) - ptr);
            s[t] = std::min(std::max(s[t], s[t - 1]), m_);
        }
        return s;
    }

    index_t m_;
    std::int64_t nnz_ = 0;
    int usual_length_ = 0;  // csr_rows.h
    bool wide_ = false;
    std::vector<std::int32_t> ptr32_;
    std::vector<std::int64_t> ptr64_;
    std::vector<index_t> indices_;
    std::vector<M> data_;
    std::vector<index_t> halo_rows_;  // ascending
    HaloPlan plan_;
};

}  // namespace kelvarin::distributed
