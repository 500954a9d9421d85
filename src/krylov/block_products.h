// Products of blocks of vectors for block methods, in one pass each:
//   block_gram    — Vᴴ·W, each entry summed over the fixed reduction blocks
//                   and the block sums added pairwise, as the reproducible
//                   kernels form a dot product, so its bits do not depend on
//                   the team; each reduction block is read once for all of
//                   V and W while it is in cache;
//   block_combine — W ← W + V·C, each element of each column the bits of
//                   add_combination's, with V's rows read once for all of W.
#pragma once

#include <vector>

#include "reproducible.h"

namespace kelvarin {

// G[i·w + c] = V[i]ᴴ·W[c] for i < v, c < w.
template <class T>
void block_gram(const ReproducibleKernels<T>& kernels, index_t n, int v, const T* const* V, int w,
                const T* const* W, T* G) {
    if (v <= 0 || w <= 0) return;
    const index_t nb = detail::block_count(n);
    const auto entries = static_cast<std::size_t>(v) * static_cast<std::size_t>(w);
    auto& partial = detail::scratch<T>(entries * static_cast<std::size_t>(nb));
    const auto& K = isa::kernels<T>();
    kernels.team.run([&](int t, int nt, auto&&) {
        const Block mine = detail::blocks_of(nb, t, nt);
        for (index_t b = mine.begin; b < mine.end; ++b) {
            const index_t off = b * reduction_block, len = std::min(reduction_block, n - off);
            // entry (i, c) at partial[(i·w + c)·nb + b]
            for (int c = 0; c < w; ++c)
                K.dots(V, v, off, W[c] + off, len, partial.data() + static_cast<std::ptrdiff_t>(c) * nb + b,
                       static_cast<index_t>(w) * nb);
        }
    });
    for (std::size_t e = 0; e < entries; ++e) G[e] = detail::pairwise_sum(partial.data() + e * nb, nb);
}

// W[c] ← W[c] + Σ_{i<v} C[c·v + i]·V[i] for c < w.
template <class T>
void block_combine(const ReproducibleKernels<T>& kernels, index_t n, int v, const T* const* V, int w,
                   const T* C, T* const* W) {
    if (v <= 0 || w <= 0) return;
    const auto& K = isa::kernels<T>();
    kernels.team.for_each_block(n, [&](Block blk, int, int) {
        for (index_t e0 = blk.begin; e0 < blk.end; e0 += reduction_block) {
            const index_t len = std::min(reduction_block, blk.end - e0);
            for (int c = 0; c < w; ++c)
                K.update(V, C + static_cast<std::ptrdiff_t>(c) * v, v, e0, W[c] + e0, len);
        }
    });
}

}  // namespace kelvarin
