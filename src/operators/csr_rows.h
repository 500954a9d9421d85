// The row loops of a CSR product, out[i] = Σ_{k in row i} data[k]·u[idx[k]]:
// each row summed in storage order from zero, whatever loop it takes, so that
// every loop gives the same bits (SciPy's own product's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "../krylov/parallel.h"
#include "../krylov/scalar.h"

namespace kelvarin::detail {

// Rows of this many stored elements or fewer can take an unrolled loop.
inline constexpr int max_unrolled_length = 16;

// The row length that at least half of the n rows of ptr have, if it is at
// most max_unrolled_length, else 0.
template <class P>
int usual_row_length(const P* ptr, index_t n) {
    std::int64_t count[max_unrolled_length + 1] = {};
    for (index_t i = 0; i < n; ++i) {
        const auto length = static_cast<std::int64_t>(ptr[i + 1] - ptr[i]);
        if (length >= 1 && length <= max_unrolled_length) ++count[length];
    }
    for (int length = 1; length <= max_unrolled_length; ++length)
        if (n > 0 && 2 * count[length] >= n) return length;
    return 0;
}

// The values and columns this far ahead of the row being summed are asked
// for early: the streams are long and the rows short. A prefetch never
// faults, so reaching past the end is harmless.
inline constexpr std::ptrdiff_t csr_prefetch_distance = 256;  // stored elements

template <class M>
inline void prefetch_ahead(const M* data, const index_t* idx) {
    const auto at = [](const auto* p) {
        return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + csr_prefetch_distance * sizeof(*p));
    };
    __builtin_prefetch(at(data));
    __builtin_prefetch(at(idx));
}

// Rows [begin, end): one running sum per row, in storage order. Four rows
// go side by side over their common length and then each finishes its own:
// four independent sums keep the loop from waiting on the latency of one,
// and every row still adds its terms in storage order from zero.
template <bool prefetch, class M, class P, class T>
void csr_rows(index_t begin, index_t end, const P* __restrict ptr, const index_t* __restrict idx,
              const M* __restrict data, const T* __restrict u, T* __restrict out) {
    index_t i = begin;
    for (; i + 4 <= end; i += 4) {
        const P k0 = ptr[i], k1 = ptr[i + 1], k2 = ptr[i + 2], k3 = ptr[i + 3], k4 = ptr[i + 4];
        if constexpr (prefetch) prefetch_ahead(data + k0, idx + k0);
        const P common = std::min(std::min(k1 - k0, k2 - k1), std::min(k3 - k2, k4 - k3));
        T s0{}, s1{}, s2{}, s3{};
        for (P q = 0; q < common; ++q) {
            s0 += mul(data[k0 + q], u[idx[k0 + q]]);
            s1 += mul(data[k1 + q], u[idx[k1 + q]]);
            s2 += mul(data[k2 + q], u[idx[k2 + q]]);
            s3 += mul(data[k3 + q], u[idx[k3 + q]]);
        }
        for (P k = k0 + common; k < k1; ++k) s0 += mul(data[k], u[idx[k]]);
        for (P k = k1 + common; k < k2; ++k) s1 += mul(data[k], u[idx[k]]);
        for (P k = k2 + common; k < k3; ++k) s2 += mul(data[k], u[idx[k]]);
        for (P k = k3 + common; k < k4; ++k) s3 += mul(data[k], u[idx[k]]);
        out[i] = s0;
        out[i + 1] = s1;
        out[i + 2] = s2;
        out[i + 3] = s3;
    }
    for (; i < end; ++i) {
        T s{};
        for (P k = ptr[i]; k < ptr[i + 1]; ++k) s += mul(data[k], u[idx[k]]);
        out[i] = s;
    }
}

// Rows [begin, end) when most rows have L elements: those rows are summed
// by straight-line code (L products, then L additions in storage order from
// zero, the same operations as the loop), the others by the loop. Short rows
// cost mostly loop control otherwise: about a third fewer instructions.
template <int L, bool prefetch, class M, class P, class T>
void csr_rows_of(index_t begin, index_t end, const P* __restrict ptr, const index_t* __restrict idx,
                 const M* __restrict data, const T* __restrict u, T* __restrict out) {
    P k = ptr[begin];
    for (index_t i = begin; i < end; ++i) {
        const P e = ptr[i + 1];
        if constexpr (prefetch) prefetch_ahead(data + k, idx + k);
        T s{};
        if (e - k == L) {
            T t[L];
            for (int q = 0; q < L; ++q) t[q] = mul(data[k + q], u[idx[k + q]]);
            for (int q = 0; q < L; ++q) s += t[q];
        } else {
            for (P q = k; q < e; ++q) s += mul(data[q], u[idx[q]]);
        }
        k = e;
        out[i] = s;
    }
}

template <class M, class P, class T>
using CsrRows = void (*)(index_t, index_t, const P*, const index_t*, const M*, const T*, T*);

template <class M, class P, class T, bool prefetch, int... L>
CsrRows<M, P, T> csr_kernel_of(int usual, std::integer_sequence<int, L...>) {
    CsrRows<M, P, T> kernel = &csr_rows<prefetch, M, P, T>;
    ((usual == L + 1 ? (kernel = &csr_rows_of<L + 1, prefetch, M, P, T>, 0) : 0), ...);
    return kernel;
}

// Matrices of more bytes than this stream from memory, and their products
// gain from prefetching; smaller ones stay in cache, where the prefetches
// only cost.
inline constexpr std::int64_t csr_streamed_bytes = std::int64_t{2} << 20;

// The kernel for a structure of `stored` elements whose usual row length is
// `usual` (0: none).
template <class M, class P, class T>
CsrRows<M, P, T> csr_kernel(int usual, std::int64_t stored) {
    constexpr auto lengths = std::make_integer_sequence<int, max_unrolled_length>{};
    if (stored * static_cast<std::int64_t>(sizeof(M) + sizeof(index_t)) > csr_streamed_bytes)
        return csr_kernel_of<M, P, T, true>(usual, lengths);
    return csr_kernel_of<M, P, T, false>(usual, lengths);
}

}  // namespace kelvarin::detail
