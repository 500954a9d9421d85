// The instruction set of the block kernels, chosen when the library loads.
//
// The package is built for the baseline x86-64 (SSE2), so that one wheel
// runs everywhere; the block kernels (block_kernels.h) are compiled once more
// for AVX2 and for AVX-512, and the widest variant the processor runs is
// used. Every variant performs the same operations in the same order, so the
// choice changes speed only, never a bit of a result. The environment
// variable KELVARIN_ISA (baseline, avx2 or avx512) asks for a narrower one.
#pragma once

#include "parallel.h"
#include "scalar.h"

namespace kelvarin::isa {

enum class Level : int { baseline = 0, avx2 = 1, avx512 = 2 };

// The kernels over one block of a reduction, for vectors of T.
template <class T>
struct Kernels {
    // Σ conj(x[k])·y[k]
    T (*dot)(const T* x, const T* y, index_t len);
    // Σ |x[k]|²
    double (*squares)(const T* x, index_t len);
    // out[i·stride] = dot(V[i] + off, w) for i < count
    void (*dots)(const T* const* V, index_t count, index_t off, const T* w, index_t len, T* out,
                 index_t stride);
    // w ← w + Σ_{i<count} (V[i] + off)·c[i], terms in increasing i
    void (*update)(const T* const* V, const T* c, index_t count, index_t off, T* w, index_t len);
    // w ← w + v·c, then Σ conj(next[k])·w[k]: update then dot, in one pass
    T (*update_dot)(const T* v, T c, const T* next, T* w, index_t len);
    // w ← w + v·c, then Σ |w[k]|²: update then squares, in one pass
    double (*update_squares)(const T* v, T c, T* w, index_t len);
};

struct Table {
    Kernels<double> real;
    Kernels<complex128> complex;
};

// The variant in use.
const Table& table() noexcept;

template <class T>
const Kernels<T>& kernels() noexcept {
    if constexpr (is_complex_v<T>) return table().complex;
    else return table().real;
}

// The variant in use, the widest that can be used (carried by this build
// and run by this processor), and their names.
Level level() noexcept;
Level widest() noexcept;
const char* name(Level level) noexcept;

// The two sides of widest(): the widest instruction set this processor runs,
// whatever the build carries, and the widest variant this build carries (the
// baseline only in a portable wheel), whatever the processor runs.
Level processor() noexcept;
Level carried() noexcept;

// Uses `level` from now on; false (and no change) if the processor cannot
// run it. For tests and benchmarks: no solve may be running.
bool select(Level level) noexcept;

}  // namespace kelvarin::isa
