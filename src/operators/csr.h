// A sparse matrix in compressed sparse row form applied natively:
// out[i] = Σ_{k in row i} data[k]·u[indices[k]].
//
// The index structure is the operator's own: it is checked and copied from
// the caller's arrays in one pass when the operator is made (an index outside
// [0, n) or a decreasing row pointer is an error), so nothing the caller
// writes afterwards can make a read go out of bounds. The copy has 32-bit
// column indices, and 32-bit row pointers unless more than 2^31 − 1 elements
// are stored; it costs 4 bytes per stored element and 4 (or 8) per row, and
// reading the caller's arrays once. The values are read in place: changing
// them changes the products, never memory safety.
//
// Each row is summed by one thread in storage order from zero, as SciPy's own
// product does, so the result does not depend on the number of threads and
// equals SciPy's bit for bit. The rows are split between threads by their
// number of stored elements.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../krylov/interrupt.h"
#include "../krylov/kernels.h"
#include "../krylov/reproducible.h"
#include "../krylov/storage.h"
#include "csr_block_rows.h"
#include "csr_rows.h"

namespace kelvarin {

// The checked, owned index structure of an n-row CSR matrix; P is the type
// of the row pointers.
template <class P>
class CsrStructure {
public:
    // From the caller's row pointers ptr[0..n] and column indices, with
    // `stored` values: row i's elements are at ptr[i] − ptr[0] .. of the copy
    // and at ptr[i] of the caller's values.
    template <class I>
    CsrStructure(const I* ptr, const I* idx, index_t rows, std::int64_t stored)
        : n_(rows), first_(static_cast<std::int64_t>(ptr[0])) {
        // every element of the caller's arrays is read once, into the copy or
        // a local, and checked there: another thread may be writing them
        if (first_ < 0) throw std::invalid_argument("CSR row pointer must start at 0 or above");
        indptr_ = detail::allocate_block<P>(checked_count<P>(std::int64_t{n_} + 1, 1));
        indptr_[0] = 0;
        std::int64_t previous = first_;
        for (index_t i = 1; i <= n_; ++i) {
            const auto p = static_cast<std::int64_t>(ptr[i]);
            if (p < previous) throw std::invalid_argument("CSR row pointers must not decrease");
            if (p > stored) throw std::invalid_argument("CSR row pointers reach past the stored elements");
            if (p - first_ > std::numeric_limits<P>::max())
                throw std::invalid_argument("CSR matrix has more stored elements than its row pointers hold");
            indptr_[i] = static_cast<P>(p - first_);
            previous = p;
            if (i % interrupt_grain == 0) interruption_point();
        }
        nnz_ = previous - first_;
        usual_length_ = detail::usual_row_length(indptr_.get(), n_);
        indices_ = detail::allocate_block<index_t>(checked_count<index_t>(nnz_, 1));
        const I* from = idx + first_;
        for (std::int64_t k0 = 0; k0 < nnz_; k0 += interrupt_grain) {
            const std::int64_t k1 = std::min(nnz_, k0 + interrupt_grain);
            for (std::int64_t k = k0; k < k1; ++k) {
                const I c = from[k];
                // read once: the check and the copy see the same value
                if (c < 0 || static_cast<std::int64_t>(c) >= n_)
                    throw std::invalid_argument("CSR column index out of range");
                indices_[k] = static_cast<index_t>(c);
            }
            interruption_point();
        }
    }

    index_t rows() const noexcept { return n_; }
    std::int64_t stored() const noexcept { return nnz_; }
    // where row 0 starts in the caller's values
    std::int64_t first() const noexcept { return first_; }
    const P* indptr() const noexcept { return indptr_.get(); }
    const index_t* indices() const noexcept { return indices_.get(); }
    // the row length of at least half of the rows, if unrolled (csr_rows.h)
    int usual_length() const noexcept { return usual_length_; }

    // Row splits for nt threads with about equal numbers of stored elements:
    // thread t takes rows [splits[t], splits[t+1]).
    std::vector<index_t> splits(int nt) const {
        std::vector<index_t> s(static_cast<std::size_t>(nt) + 1, n_);
        s[0] = 0;
        for (int t = 1; t < nt; ++t) {
            const auto target = static_cast<P>(nnz_ * t / nt);
            const P* at = std::lower_bound(indptr(), indptr() + n_ + 1, target);
            s[t] = std::min(static_cast<index_t>(at - indptr()), n_);
        }
        return s;
    }

private:
    index_t n_;
    std::int64_t first_;
    std::int64_t nnz_ = 0;
    int usual_length_ = 0;
    std::unique_ptr<P[], detail::FreeBlock> indptr_;
    std::unique_ptr<index_t[], detail::FreeBlock> indices_;
};

// M is the matrix's scalar, P its row-pointer type, T the vectors' scalar.
template <class M, class P, class T>
struct CsrOperator {
    std::shared_ptr<const CsrStructure<P>> structure;
    const M* data;  // the caller's values, row 0 first; the caller keeps them alive
    index_t n;
    Team team;
    std::vector<index_t> splits;  // thread t takes rows [splits[t], splits[t+1])
    detail::CsrRows<M, P, T> kernel;

    CsrOperator(std::shared_ptr<const CsrStructure<P>> s, const M* values, int requested_threads)
        : structure(std::move(s)), data(values + structure->first()), n(structure->rows()),
          team(team_for<M>(n, requested_threads)), splits(structure->splits(team.serial() ? 1 : team.threads)),
          kernel(detail::csr_kernel<M, P, T>(structure->usual_length(), structure->stored())) {}

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const T* pu = std::ranges::data(u);
        T* po = std::ranges::data(out);
        const P* ptr = structure->indptr();
        const index_t* idx = structure->indices();
        // rows in pieces of about interrupt_grain stored elements
        const std::int64_t per_row = std::max<std::int64_t>(1, structure->stored() / std::max<index_t>(1, n));
        const std::int64_t piece = std::max<std::int64_t>(1, interrupt_grain / per_row);
        InterruptCheck* check = interrupt_check();
        auto rows = [&](std::int64_t b, std::int64_t e) {
            kernel(static_cast<index_t>(b), static_cast<index_t>(e), ptr, idx, data, pu, po);
        };
        const int nt = static_cast<int>(splits.size()) - 1;
        if (nt == 1 || openmp_unusable()) {
            in_pieces(0, n, piece, check, true, rows);
        } else {
            // the runtime may grant fewer threads than asked: each takes
            // every got-th range
#pragma omp parallel num_threads(nt)
            {
                const int got = omp_get_num_threads();
                const int me = omp_get_thread_num();
                for (int s = me; s < nt; s += got) in_pieces(splits[s], splits[s + 1], piece, check, me == 0, rows);
            }
        }
        throw_if_interrupted(check);
    }

    // out[c] = A·u[c] for c < count, the structure and values read once for
    // every csr_block_width columns; each column's bits are those of apply.
    void apply_block(int count, const T* const* u, T* const* out) const {
        const P* ptr = structure->indptr();
        const index_t* idx = structure->indices();
        const std::int64_t per_row = std::max<std::int64_t>(1, structure->stored() / std::max<index_t>(1, n));
        const std::int64_t piece = std::max<std::int64_t>(1, interrupt_grain / per_row);
        InterruptCheck* check = interrupt_check();
        for (int c0 = 0; c0 < count; c0 += detail::csr_block_width) {
            const int width = std::min(detail::csr_block_width, count - c0);
            if (width == 1) {  // the single product's own loops
                apply(std::span<const T>(u[c0], static_cast<std::size_t>(n)), std::span<T>(out[c0], static_cast<std::size_t>(n)));
                continue;
            }
            auto rows = [&](std::int64_t b, std::int64_t e) {
                detail::csr_block_rows(static_cast<index_t>(b), static_cast<index_t>(e), ptr, idx, data, width,
                                       u + c0, out + c0);
            };
            const int nt = static_cast<int>(splits.size()) - 1;
            if (nt == 1 || openmp_unusable()) {
                in_pieces(0, n, piece, check, true, rows);
            } else {
#pragma omp parallel num_threads(nt)
                {
                    const int got = omp_get_num_threads();
                    const int me = omp_get_thread_num();
                    for (int s = me; s < nt; s += got)
                        in_pieces(splits[s], splits[s + 1], piece, check, me == 0, rows);
                }
            }
            throw_if_interrupted(check);
        }
    }
};

}  // namespace kelvarin
