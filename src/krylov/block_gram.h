// Products of two blocks of vectors, Vᴴ·W, as the reproducible kernels form
// a dot product: each entry summed over the fixed reduction blocks and the
// block sums added pairwise, so its bits do not depend on the team. Each
// reduction block of W is read once for all of V while it is in cache.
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

}  // namespace kelvarin
