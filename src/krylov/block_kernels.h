// The innermost loops of the reproducible kernels, over one reduction block:
// compiled once per instruction set (see isa.h), each variant with the same
// operations in the same order, so that every variant gives the same bits.
//
// A dot product has eight lanes (four for complex, each with a real and an
// imaginary sum), lane l taking the elements k ≡ l (mod 8) in increasing k,
// the lanes then added pairwise: the loop the compiler widens to the vector
// registers of the target, without reordering any addition (no fast-math, no
// contraction). Several columns' dot products are formed side by side, which
// gives the processor independent chains of additions; each column's sums
// are still its own, in the same order. An update adds its columns' terms to
// each element in increasing column order, as modified Gram–Schmidt does.
//
// No include guard: an instruction-set file includes this once, inside its
// target region, with KELVARIN_BLOCK_NAMESPACE naming its variant and
// KELVARIN_BLOCK_REGISTER_DOUBLES the doubles of its vector registers.
#if !defined(KELVARIN_BLOCK_NAMESPACE) || !defined(KELVARIN_BLOCK_REGISTER_DOUBLES)
#error "block_kernels.h is included by the instruction-set files only"
#endif

namespace kelvarin::isa::KELVARIN_BLOCK_NAMESPACE {

// Four lanes of doubles, held in registers (two SSE2 registers, or one AVX
// register): the lanes' operations are those of four scalars, in order.
typedef double lanes4 __attribute__((vector_size(32)));

static inline lanes4 load4(const double* p) {
    lanes4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

static inline void store4(double* p, lanes4 v) { __builtin_memcpy(p, &v, sizeof v); }

// the eight lanes (lo: 0..3, hi: 4..7) of a block dot after its whole groups
// of eight, finished with the tail and added pairwise
static inline double finish8(lanes4 lo, lanes4 hi, const double* x, const double* y, index_t k, index_t len) {
    double acc[8] = {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
    for (int l = 0; k < len; ++k, ++l) acc[l] += x[k] * y[k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Σ conj(x[k])·y[k] over one block.
static double dot(const double* x, const double* y, index_t len) {
    lanes4 lo = {}, hi = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8) {
        lo += load4(x + k) * load4(y + k);
        hi += load4(x + k + 4) * load4(y + k + 4);
    }
    return finish8(lo, hi, x, y, k, len);
}

// The complex kernels are written in whole-vector operations on the lanes'
// real and imaginary parts, tails included (zero-padded: a lane's sum never
// holds −0, so adding 0·0 leaves it unchanged). Scalar statements forming
// a·b − c·d and a·b + c·d side by side are what a vectoriser turns into one
// fused multiply-add-subtract where the target has FMA (AVX-512F does), even
// with contraction off (GCC 12 does); fused, an element's bits would depend on
// whether it fell in the vector loop or its tail.

// the real and imaginary parts of four complex numbers, from their eight
// interleaved doubles (element loads: the baseline has no cheap shuffle of
// its pairs of registers)
static inline void split4(const double* p, lanes4& re, lanes4& im) {
    re = lanes4{p[0], p[2], p[4], p[6]};
    im = lanes4{p[1], p[3], p[5], p[7]};
}

// the last len − k (< 4) elements, zero-padded
static inline void split4_tail(const double* p, index_t k, index_t len, lanes4& re, lanes4& im) {
    double d[8] = {};
    for (index_t e = 0; e < 2 * (len - k); ++e) d[e] = p[2 * k + e];
    split4(d, re, im);
}

// lane l: re += Re(conj(a)·b) = ar·br + ai·bi, im += Im(conj(a)·b) = ar·bi − ai·br
static inline void add_conj_product(lanes4 ar, lanes4 ai, lanes4 br, lanes4 bi, lanes4& re, lanes4& im) {
    re += ar * br + ai * bi;
    im += ar * bi - ai * br;
}

static inline complex128 finish4(lanes4 re, lanes4 im) {
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

static complex128 dot(const complex128* x, const complex128* y, index_t len) {
    const double* a = reinterpret_cast<const double*>(x);
    const double* b = reinterpret_cast<const double*>(y);
    lanes4 re = {}, im = {}, ar, ai, br, bi;
    index_t k = 0;
    for (; k + 4 <= len; k += 4) {
        split4(a + 2 * k, ar, ai);
        split4(b + 2 * k, br, bi);
        add_conj_product(ar, ai, br, bi, re, im);
    }
    if (k < len) {
        split4_tail(a, k, len, ar, ai);
        split4_tail(b, k, len, br, bi);
        add_conj_product(ar, ai, br, bi, re, im);
    }
    return finish4(re, im);
}

// Σ |x[k]|² over one block: the real dot of the doubles with themselves.
template <class T>
static double squares(const T* x, index_t len) {
    const double* d = reinterpret_cast<const double*>(x);
    return dot(d, d, len * static_cast<index_t>(sizeof(T) / sizeof(double)));
}

// out[c·stride] = dot(v_c, w) for four columns side by side.
static void dot4(const double* const* v, const double* w, index_t len, double* out, index_t stride) {
    const double *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
    lanes4 lo0 = {}, hi0 = {}, lo1 = {}, hi1 = {}, lo2 = {}, hi2 = {}, lo3 = {}, hi3 = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8) {
        const lanes4 wl = load4(w + k), wh = load4(w + k + 4);
        lo0 += load4(v0 + k) * wl;
        hi0 += load4(v0 + k + 4) * wh;
        lo1 += load4(v1 + k) * wl;
        hi1 += load4(v1 + k + 4) * wh;
        lo2 += load4(v2 + k) * wl;
        hi2 += load4(v2 + k + 4) * wh;
        lo3 += load4(v3 + k) * wl;
        hi3 += load4(v3 + k + 4) * wh;
    }
    out[0] = finish8(lo0, hi0, v0, w, k, len);
    out[stride] = finish8(lo1, hi1, v1, w, k, len);
    out[2 * stride] = finish8(lo2, hi2, v2, w, k, len);
    out[3 * stride] = finish8(lo3, hi3, v3, w, k, len);
}

static void dot4(const complex128* const* v, const complex128* w, index_t len, complex128* out, index_t stride) {
    const double* b = reinterpret_cast<const double*>(w);
    const double* a[4];
    for (int c = 0; c < 4; ++c) a[c] = reinterpret_cast<const double*>(v[c]);
    lanes4 re[4] = {}, im[4] = {}, ar, ai, br, bi;
    index_t k = 0;
    for (; k + 4 <= len; k += 4) {
        split4(b + 2 * k, br, bi);
        for (int c = 0; c < 4; ++c) {
            split4(a[c] + 2 * k, ar, ai);
            add_conj_product(ar, ai, br, bi, re[c], im[c]);
        }
    }
    if (k < len) {
        split4_tail(b, k, len, br, bi);
        for (int c = 0; c < 4; ++c) {
            split4_tail(a[c], k, len, ar, ai);
            add_conj_product(ar, ai, br, bi, re[c], im[c]);
        }
    }
    for (int c = 0; c < 4; ++c) out[c * stride] = finish4(re[c], im[c]);
}

// out[i·stride] = dot(V[i] + off, w) for i < count.
template <class T>
static void dots(const T* const* V, index_t count, index_t off, const T* w, index_t len, T* out,
                 index_t stride) {
    index_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const T* v[4] = {V[i] + off, V[i + 1] + off, V[i + 2] + off, V[i + 3] + off};
        dot4(v, w, len, out + static_cast<std::ptrdiff_t>(i) * stride, stride);
    }
    for (; i < count; ++i) out[static_cast<std::ptrdiff_t>(i) * stride] = dot(V[i] + off, w, len);
}

// w ← w + v0·c0 + v1·c1 + v2·c2 + v3·c3, added in that order; w is never a
// column (restrict lets the loop be widened without a run-time overlap test).
static void update4(const double* __restrict v0, const double* __restrict v1, const double* __restrict v2,
                    const double* __restrict v3, const double* c, double* __restrict w, index_t len) {
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    index_t e = 0;
    for (; e + 4 <= len; e += 4)
        store4(w + e, load4(v3 + e) * c3 + (load4(v2 + e) * c2 + (load4(v1 + e) * c1 + (load4(v0 + e) * c0 + load4(w + e)))));
    for (; e < len; ++e) w[e] = v3[e] * c3 + (v2[e] * c2 + (v1[e] * c1 + (v0[e] * c0 + w[e])));
}

static void update1(const double* __restrict v, double c, double* __restrict w, index_t len) {
    index_t e = 0;
    for (; e + 4 <= len; e += 4) store4(w + e, load4(v + e) * c + load4(w + e));
    for (; e < len; ++e) w[e] = v[e] * c + w[e];
}

// complex w ← w + v·c on the interleaved doubles, each element as a vector
// of its two parts: (vr·cr + vi·(−ci), vi·cr + vr·ci) are the bits of
// (vr·cr − vi·ci, vr·ci + vi·cr). Two elements a vector where the target has
// four-double registers, one where it has two (the baseline's shuffles of
// register pairs cost more than they save); the same bits either way.
#if KELVARIN_BLOCK_REGISTER_DOUBLES >= 4
static inline void add_product(const double* v, lanes4 cr, lanes4 ci, double* w) {
    const lanes4 swapped = {v[1], v[0], v[3], v[2]};
    store4(w, (load4(v) * cr + swapped * ci) + load4(w));
}

static void update1(const double* __restrict v, double cr, double ci, double* __restrict w, index_t len) {
    const lanes4 r = {cr, cr, cr, cr}, i = {-ci, ci, -ci, ci};
    index_t e = 0;
    for (; e + 2 <= len; e += 2) add_product(v + 2 * e, r, i, w + 2 * e);
    if (e < len) {
        double ve[4] = {v[2 * e], v[2 * e + 1]}, we[4] = {w[2 * e], w[2 * e + 1]};
        add_product(ve, r, i, we);
        w[2 * e] = we[0], w[2 * e + 1] = we[1];
    }
}
#else
typedef double lanes2 __attribute__((vector_size(16)));

static void update1(const double* __restrict v, double cr, double ci, double* __restrict w, index_t len) {
    const lanes2 r = {cr, cr}, i = {-ci, ci};
    for (index_t e = 0; e < len; ++e) {
        lanes2 ve, we;
        __builtin_memcpy(&ve, v + 2 * e, sizeof ve);
        __builtin_memcpy(&we, w + 2 * e, sizeof we);
        const lanes2 swapped = {ve[1], ve[0]};
        we = (ve * r + swapped * i) + we;
        __builtin_memcpy(w + 2 * e, &we, sizeof we);
    }
}
#endif

// w ← w + Σ_{i<count} (V[i] + off)·c[i], each element adding its terms in
// increasing i (four columns per pass over w's block).
static void update(const double* const* V, const double* c, index_t count, index_t off, double* w,
                   index_t len) {
    index_t i = 0;
    for (; i + 4 <= count; i += 4) update4(V[i] + off, V[i + 1] + off, V[i + 2] + off, V[i + 3] + off, c + i, w, len);
    for (; i < count; ++i) update1(V[i] + off, c[i], w, len);
}

static void update(const complex128* const* V, const complex128* c, index_t count, index_t off,
                   complex128* w, index_t len) {
    for (index_t i = 0; i < count; ++i)
        update1(reinterpret_cast<const double*>(V[i] + off), c[i].real(), c[i].imag(),
                reinterpret_cast<double*>(w), len);
}

// w ← w + v·c, then a sum over the new w in the same pass: with `next`,
// Σ next[k]·w[k] (modified Gram–Schmidt's update by one column and its dot
// product with the next), without, Σ w[k]² (the last column and ‖w‖²). The
// same operations in the same order as update1 then dot or squares. Reading
// w once and giving the processor the update's independent work beside the
// chains of additions makes a sweep markedly faster.
template <bool with_next>
static double update_and_sum(const double* __restrict v, double c, const double* __restrict next,
                             double* __restrict w, index_t len) {
    lanes4 lo = {}, hi = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8) {
        const lanes4 a = load4(v + k) * c + load4(w + k);
        const lanes4 b = load4(v + k + 4) * c + load4(w + k + 4);
        store4(w + k, a);
        store4(w + k + 4, b);
        lo += (with_next ? load4(next + k) : a) * a;
        hi += (with_next ? load4(next + k + 4) : b) * b;
    }
    for (index_t e = k; e < len; ++e) w[e] = v[e] * c + w[e];
    return finish8(lo, hi, with_next ? next : w, w, k, len);
}

static double update_dot(const double* v, double c, const double* next, double* w, index_t len) {
    return update_and_sum<true>(v, c, next, w, len);
}

static double update_squares(const double* v, double c, double* w, index_t len) {
    return update_and_sum<false>(v, c, nullptr, w, len);
}

static complex128 update_dot(const complex128* v, complex128 c, const complex128* next, complex128* w,
                             index_t len) {
    update1(reinterpret_cast<const double*>(v), c.real(), c.imag(), reinterpret_cast<double*>(w), len);
    return dot(next, w, len);
}

static double update_squares(const complex128* v, complex128 c, complex128* w, index_t len) {
    update1(reinterpret_cast<const double*>(v), c.real(), c.imag(), reinterpret_cast<double*>(w), len);
    return squares(w, len);
}

}  // namespace kelvarin::isa::KELVARIN_BLOCK_NAMESPACE
