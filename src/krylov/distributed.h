// Kernels over vectors split between processes (MPI ranks): each process
// holds a contiguous slice, and every reduction is the local part plus one
// collective of a communicator type Comm, which offers
//   sum(values, count)  — add values[0..count) over all ranks, in place;
//   max(values, count)  — the same with the maximum;
//   gather(mine, count, all, counts) — every rank's doubles, in rank order.
//
// Reduction blocks are aligned to global multiples of the block size, so a
// slice may begin or end inside a block. In the fast mode each rank adds its
// block sums by the fixed pairwise tree and the ranks' totals are summed by
// the communicator: the result depends on the number of ranks. In the
// reproducible mode the whole vector's block sums are combined by one fixed
// pairwise tree: each rank contributes the nodes of the tree that lie among
// its own blocks and the raw terms of the blocks it shares with a neighbour,
// and every rank evaluates the same tree from them (shared blocks rebuilt by
// the same eight-lane loop, terms in index order), so the bits do not depend
// on how the vector is split.
//
// Orthogonalisation is classical Gram–Schmidt with one reorthogonalisation
// (CGS2: two collectives per Arnoldi step, the second also giving ‖w‖² by
// Pythagoras), classical Gram–Schmidt repeated only when w lost most of its
// norm (CGS: the same two collectives, the second pass's dots formed
// anyway in the first update's sweep, and the last sweep only when the
// one-process test asks for it, on the reduced norms, so every rank takes
// the same branch) or modified Gram–Schmidt (j + 2 collectives at column
// j). In the fast mode a CGS2 update shares its sweep over the basis with
// the dots that follow it (three sweeps per step instead of four; the
// columns read a second time come from cache), and the dots read a segment
// of w once for several columns; the sums are the same. The local loops are
// the block kernels of the instruction set in use (isa.h), which give the
// same bits on every one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <span>
#include <stdexcept>
#include <vector>

#include "isa.h"
#include "reproducible.h"
#include "true_residual.h"

namespace kelvarin {

enum class Orthogonalization : std::uint8_t { mgs, cgs2, cgs };

// The communicator of a solve in one process.
struct SelfComm {
    void sum(double*, int) const {}
    void max(double*, int) const {}
    void gather(const double* mine, int count, double* all, const std::vector<int>&) const {
        std::copy(mine, mine + count, all);
    }
};

namespace detail {

// Σ over one block of terms, eight lanes as block_dot takes them.
inline double lane_sum(const double* t, index_t len) {
    double acc[8] = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += t[k + l];
    for (int l = 0; k < len; ++k, ++l) acc[l] += t[k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Σ over one block of complex terms (re, im interleaved), four lanes as the
// complex block_dot takes them.
inline void lane_sum_complex(const double* t, index_t len, double* out) {
    double re[4] = {}, im[4] = {};
    index_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (int l = 0; l < 4; ++l) {
            re[l] += t[2 * (k + l)];
            im[l] += t[2 * (k + l) + 1];
        }
    for (int l = 0; k < len; ++k, ++l) {
        re[l] += t[2 * k];
        im[l] += t[2 * k + 1];
    }
    out[0] = (re[0] + re[1]) + (re[2] + re[3]);
    out[1] = (im[0] + im[1]) + (im[2] + im[3]);
}

}  // namespace detail

// The reduction blocks of a slice [offset, offset + n) of a vector of
// global_n elements: segment s is the part of global block first + s held
// here.
struct Segments {
    index_t n;
    std::int64_t offset;
    std::int64_t global_n;
    std::int64_t first;  // global index of the first block touched
    index_t count;

    Segments(index_t local, std::int64_t start, std::int64_t total)
        : n(local), offset(start), global_n(total), first(start / reduction_block), count(0) {
        if (n > 0) count = static_cast<index_t>((start + n - 1) / reduction_block - first + 1);
    }
    index_t begin(index_t s) const {
        return static_cast<index_t>(std::max<std::int64_t>(0, (first + s) * reduction_block - offset));
    }
    index_t end(index_t s) const {
        return static_cast<index_t>(std::min<std::int64_t>(n, (first + s + 1) * reduction_block - offset));
    }
    // does this slice hold all of the segment's global block?
    bool whole(index_t s) const {
        const std::int64_t block_begin = (first + s) * reduction_block;
        const std::int64_t block_end = std::min<std::int64_t>(global_n, block_begin + reduction_block);
        return offset + begin(s) == block_begin && offset + end(s) == block_end;
    }
};

template <class T, class Comm>
class DistributedKernels {
public:
    static constexpr int parts = is_complex_v<T> ? 2 : 1;  // doubles per scalar

    // offsets[r] is the global index of rank r's first element; offsets has
    // one entry per rank and a last one, the global length.
    DistributedKernels(index_t n, std::vector<std::int64_t> offsets, int rank, Comm& comm,
                       bool reproducible, Orthogonalization orthogonalization, int threads)
        : local_(n, threads),
          comm_(comm),
          offsets_(std::move(offsets)),
          rank_(rank),
          reproducible_(reproducible),
          orthogonalization_(orthogonalization),
          mine_(n, offsets_[rank], offsets_.back()) {
        if (offsets_.back() > std::numeric_limits<index_t>::max())
            throw std::invalid_argument("vectors of more than 2147483647 elements are not supported");
    }

    int threads() const { return local_.threads(); }
    index_t size(index_t) const { return static_cast<index_t>(offsets_.back()); }

    bool all_zero(std::span<const T> v) const { return !any(!kelvarin::all_zero<T>(v)); }
    bool all_finite(std::span<const T> v) const {
        return !any(!kelvarin::all_finite(v.data(), length(v)));
    }

    double norm2(const T* x, index_t n) const {
        const Quantity q{true, x, x};
        double total = 0.0;
        reduce(std::span<const Quantity>(&q, 1), &total);
        if (!needs_scaling(total)) return std::sqrt(total);
        return scaled_norm(x, n);
    }
    template <Vector X>
    double norm2(const X& x) const {
        return norm2(std::ranges::data(x), length(x));
    }

    // Σ conj(x[k])·y[k] over every rank.
    T dot(const T* x, const T* y, index_t) const {
        const Quantity q{false, x, y};
        double value[2];
        reduce(std::span<const Quantity>(&q, 1), value);
        return scalar(value);
    }

    // rotations safe over the whole floating-point range (rotations.h)
    Rotation<T> rotation(T a, T b) const { return scaled_givens(a, b); }

    // h[0..j] = V[0..j]ᴴw by CGS2 or MGS, w orthogonalised; returns ‖w‖.
    template <class Basis, Vector W>
    double orthogonalise(const Basis& V, index_t j, W& w, T* h) const {
        T* pw = std::ranges::data(w);
        const index_t n = length(w);
        if (orthogonalization_ == Orthogonalization::mgs) {
            if (!reproducible_) return sweeping_mgs(V, j, pw, n, h);
            for (index_t i = 0; i <= j; ++i) {
                const Quantity q{false, V.column(i), pw};
                double value[2];
                reduce(std::span<const Quantity>(&q, 1), value);
                h[i] = scalar(value);
                local_.axpy(-h[i], std::span<const T>(V.column(i), n), w);
            }
            return norm2(pw, n);
        }
        // first pass: c = Vᴴw (CGS: with ‖w₀‖² for the test), w ← w − V·c
        const bool selective = orthogonalization_ == Orthogonalization::cgs;
        std::vector<Quantity> qs(static_cast<std::size_t>(j) + 2);
        for (index_t i = 0; i <= j; ++i) qs[i] = {false, V.column(i), pw};
        qs[j + 1] = {true, pw, pw};
        std::vector<double> values(static_cast<std::size_t>(parts) * (j + 1) + 1);
        const std::size_t first_width = values.size() - (selective ? 0 : 1);
        if (reproducible_) reduce(std::span<const Quantity>(qs.data(), j + (selective ? 2 : 1)), values.data());
        else combine(segment_dots(V, j, pw, selective), first_width, values.data());
        const double w02 = values[parts * (j + 1)];
        std::vector<T> c(static_cast<std::size_t>(j) + 1);
        for (index_t i = 0; i <= j; ++i) c[i] = -scalar(&values[parts * i]);
        // second pass: d = Vᴴw with ‖w‖², w ← w − V·d; in the fast mode the
        // first update and these dots share one sweep over the basis
        if (reproducible_) {
            subtract_combination(V, j, c, pw, n);
            reduce(std::span<const Quantity>(qs.data(), j + 2), values.data());
        } else {
            combine(segment_dots(V, j, pw, true, c.data()), values.size(), values.data());
        }
        const double s2 = values[parts * (j + 1)];
        // CGS: the first pass was enough unless w lost most of its norm (out
        // of the normal range the test says nothing: the second pass runs);
        // its dots, formed in the update's sweep, are then left unused
        if (selective && !needs_scaling(s2) && !needs_scaling(w02) && s2 >= reorthogonalise_below * w02) {
            for (index_t i = 0; i <= j; ++i) h[i] = -c[i];
            return std::sqrt(s2);
        }
        double d2 = 0.0;
        for (index_t i = 0; i <= j; ++i) {
            const T d = scalar(&values[parts * i]);
            h[i] = -c[i] + d;
            c[i] = -d;
            d2 += abs2(d);
        }
        subtract_combination(V, j, c, pw, n);
        // ‖w‖² = s2 − ‖d‖², unless that cancels: then one more collective
        const double e2 = s2 - d2;
        if (!needs_scaling(s2) && e2 >= 1e-2 * s2) return std::sqrt(e2);
        return norm2(pw, n);
    }

    template <Vector S, Vector D>
    void scaled_copy(T alpha, const S& src, D&& dst) const {
        local_.scaled_copy(alpha, src, dst);
    }
    template <Vector X>
    void scale(T alpha, X&& x) const {
        local_.scale(alpha, x);
    }
    template <Vector X, Vector Y>
    void axpy(T alpha, const X& x, Y&& y) const {
        local_.axpy(alpha, x, y);
    }
    template <Vector X, Vector Y, Vector O>
    void difference(const X& x, const Y& y, O&& out) const {
        local_.difference(x, y, out);
    }
    template <Vector S, Vector D>
    void copy(const S& src, D&& dst) const {
        local_.copy(src, dst);
    }
    void add_combination(index_t n, index_t k, const T* const* W, const T* y, T* x,
                         T* dx = nullptr) const {
        local_.add_combination(n, k, W, y, x, dx);
    }

private:
    // One reduced quantity: Σ|a|² (square) or Σ conj(a)·b.
    struct Quantity {
        bool square;
        const T* a;
        const T* b;
    };

    static T scalar(const double* v) {
        if constexpr (is_complex_v<T>) return {v[0], v[1]};
        else return v[0];
    }
    // doubles of a reduced value, and of the terms of one element (a
    // complex |x|² has two terms, re² and im², where its sum is one double)
    static int width(const Quantity& q) { return q.square ? 1 : parts; }
    static constexpr int term_width = parts;

    bool any(bool mine) const {
        double flag = mine ? 1.0 : 0.0;
        comm_.max(&flag, 1);
        return flag > 0.0;
    }

    // w ← w + Σ coef[i]·V[i], segment by segment (each element's terms in
    // increasing i, as add_combination adds them)
    template <class Basis>
    void subtract_combination(const Basis& V, index_t j, const std::vector<T>& coef, T* w,
                              index_t) const {
        basis_of(V, j);
        const auto& K = isa::kernels<T>();
        local_.team.for_each_block(mine_.count, [&](Block blk, int, int) {
            for (index_t s = blk.begin; s < blk.end; ++s) {
                const index_t b = mine_.begin(s);
                K.update(basis_.data(), coef.data(), j + 1, b, w + b, mine_.end(s) - b);
            }
        });
    }

    // basis_ ← the columns V[0..j]
    template <class Basis>
    void basis_of(const Basis& V, index_t j) const {
        basis_.resize(static_cast<std::size_t>(j) + 1);
        for (index_t i = 0; i <= j; ++i) basis_[i] = V.column(i);
    }

    // --- the fast mode's sweeps ---------------------------------------------------
    //
    // The same block sums as reduce() forms, segment by segment, but fused
    // with the updates that precede them: a segment of w is updated and then
    // dotted while it is in cache.

    // the segment sums of `width` doubles each, segment-major, reused from
    // call to call
    std::vector<double>& segment_buffer(std::size_t width) const {
        sums_.resize(static_cast<std::size_t>(mine_.count) * width);
        return sums_;
    }

    // out[0..width): the pairwise sum of each column of sums over the
    // segments, then over the ranks
    void combine(const std::vector<double>& sums, std::size_t width, double* out) const {
        const index_t count = mine_.count;
        column_.resize(static_cast<std::size_t>(count));
        for (std::size_t v = 0; v < width; ++v) {
            for (index_t s = 0; s < count; ++s) column_[s] = sums[s * width + v];
            out[v] = detail::pairwise_sum(column_.data(), count);
        }
        comm_.sum(out, static_cast<int>(width));
    }

    // the segment sums of V[i]ᴴw for i ≤ j and, when square, of ‖w‖²; with
    // coef, w ← w + V·coef first, in the same sweep
    template <class Basis>
    const std::vector<double>& segment_dots(const Basis& V, index_t j, T* w, bool square,
                                            const T* coef = nullptr) const {
        const std::size_t width = static_cast<std::size_t>(parts) * (j + 1) + (square ? 1 : 0);
        std::vector<double>& sums = segment_buffer(width);
        basis_of(V, j);
        const auto& K = isa::kernels<T>();
        local_.team.for_each_block(mine_.count, [&](Block blk, int, int) {
            for (index_t s = blk.begin; s < blk.end; ++s) {
                const index_t b = mine_.begin(s), len = mine_.end(s) - b;
                double* out = &sums[static_cast<std::size_t>(s) * width];
                if (coef) K.update(basis_.data(), coef, j + 1, b, w + b, len);
                K.dots(basis_.data(), j + 1, b, w + b, len, reinterpret_cast<T*>(out), 1);
                if (square) out[width - 1] = K.squares(w + b, len);
            }
        });
        return sums;
    }

    // Modified Gram–Schmidt in the fast mode: for each column a sweep for
    // its dot with w, then one for the update, the last also giving ‖w‖²
    // (j + 2 collectives). A column is read twice in a row, the second time
    // largely from cache; fusing the update by V[i] with the dot by V[i + 1]
    // streams two columns per sweep, which was slower at several ranks and no
    // faster on one.
    template <class Basis>
    double sweeping_mgs(const Basis& V, index_t j, T* w, index_t n, T* h) const {
        std::vector<double>& sums = segment_buffer(parts);
        std::vector<double> squares(static_cast<std::size_t>(mine_.count));
        const auto& K = isa::kernels<T>();
        for (index_t i = 0; i <= j; ++i) {
            const T* vi[1] = {V.column(i)};
            local_.team.for_each_block(mine_.count, [&](Block blk, int, int) {
                for (index_t s = blk.begin; s < blk.end; ++s)
                    segment_sum(Quantity{false, vi[0], w}, s, &sums[static_cast<std::size_t>(s) * parts]);
            });
            double value[2];
            combine(sums, parts, value);
            h[i] = scalar(value);
            const T alpha = -h[i];
            local_.team.for_each_block(mine_.count, [&](Block blk, int, int) {
                for (index_t s = blk.begin; s < blk.end; ++s) {
                    const index_t b = mine_.begin(s), e = mine_.end(s);
                    K.update(vi, &alpha, 1, b, w + b, e - b);
                    if (i == j) squares[s] = K.squares(w + b, e - b);
                }
            });
        }
        double total = 0.0;
        combine(squares, 1, &total);
        if (!needs_scaling(total)) return std::sqrt(total);
        return scaled_norm(w, n);
    }

    // the sum of a quantity over segment s (width(q) doubles)
    void segment_sum(const Quantity& q, index_t s, double* out) const {
        const index_t b = mine_.begin(s);
        sum_of(q, b, mine_.end(s) - b, out);
    }

    // the sum of a quantity over elements [b, b + len), by the block kernels
    // of the instruction set in use (the same bits on every one)
    static void sum_of(const Quantity& q, index_t b, index_t len, double* out) {
        const auto& K = isa::kernels<T>();
        if (q.square) {
            out[0] = K.squares(q.a + b, len);
        } else if constexpr (is_complex_v<T>) {
            const complex128 v = K.dot(q.a + b, q.b + b, len);
            out[0] = v.real();
            out[1] = v.imag();
        } else {
            out[0] = K.dot(q.a + b, q.b + b, len);
        }
    }

    // the terms of a quantity at element k, as the block loops add them
    static void terms(const Quantity& q, index_t k, double* out) {
        if (q.square) {
            const auto* d = reinterpret_cast<const double*>(q.a + k);
            for (int p = 0; p < parts; ++p) out[p] = d[p] * d[p];
        } else if constexpr (is_complex_v<T>) {
            const complex128 a = q.a[k], b = q.b[k];
            out[0] = a.real() * b.real() + a.imag() * b.imag();
            out[1] = a.real() * b.imag() - a.imag() * b.real();
        } else {
            out[0] = q.a[k] * q.b[k];
        }
    }

    // out: the reduced values of the quantities, width(q) doubles each
    void reduce(std::span<const Quantity> qs, double* out) const {
        std::size_t total_width = 0;
        for (const Quantity& q : qs) total_width += static_cast<std::size_t>(width(q));
        if (reproducible_) {
            reduce_reproducible(qs, total_width, out);
            return;
        }
        // fast: the local block sums by the pairwise tree, then one sum over
        // ranks. The quantities go in groups of update_columns, each group
        // one pass over the segments: fewer vectors streamed side by side.
        const index_t count = mine_.count;
        std::vector<double> sums(static_cast<std::size_t>(count) * total_width);
        std::vector<std::size_t> offset(qs.size());
        for (std::size_t q = 0, o = 0; q < qs.size(); o += static_cast<std::size_t>(width(qs[q])), ++q)
            offset[q] = o;
        for (std::size_t g = 0; g < qs.size(); g += update_columns) {
            const std::size_t last = std::min(qs.size(), g + update_columns);
            local_.team.for_each_block(count, [&](Block blk, int, int) {
                for (index_t s = blk.begin; s < blk.end; ++s)
                    for (std::size_t q = g; q < last; ++q)
                        segment_sum(qs[q], s, &sums[static_cast<std::size_t>(s) * total_width + offset[q]]);
            });
        }
        std::vector<double> column(static_cast<std::size_t>(count));
        for (std::size_t v = 0; v < total_width; ++v) {
            for (index_t s = 0; s < count; ++s) column[s] = sums[s * total_width + v];
            out[v] = detail::pairwise_sum(column.data(), count);
        }
        comm_.sum(out, static_cast<int>(total_width));
    }

    // --- the reproducible mode ------------------------------------------------
    //
    // Blocks of tree_block elements, aligned globally, and the sum of the
    // global block sums by the fixed pairwise tree of detail::pairwise_sum.
    // A rank sends the tree nodes that lie wholly among its own blocks (the
    // largest such nodes: O(log n) of them), single block sums where a leaf of
    // the tree crosses into a neighbour, and the raw terms of the blocks it
    // shares with a neighbour. Every rank replays every rank's part of the
    // tree to read the payloads, and evaluates the same tree.

    static constexpr index_t tree_block = 64;

    // rank r's slice in tree blocks: [whole_begin, whole_end) held whole
    struct TreeSlice {
        std::int64_t begin, end;              // the slice
        std::int64_t whole_begin, whole_end;  // blocks held whole
    };
    TreeSlice tree_slice(int r) const {
        const std::int64_t begin = offsets_[r], end = offsets_[r + 1], total = offsets_.back();
        std::int64_t wb = (begin + tree_block - 1) / tree_block;
        std::int64_t we = end == total ? (end + tree_block - 1) / tree_block : end / tree_block;
        if (we < wb) we = wb;
        return {begin, end, wb, we};
    }
    std::int64_t tree_blocks() const { return (offsets_.back() + tree_block - 1) / tree_block; }

    // f(lo, hi, node) for the items rank r sends for its whole blocks, in
    // order: a node [lo, hi) of the tree wholly among them, or (node false) a
    // single block lo of a tree leaf that crosses out of them
    template <class F>
    static void tree_items(std::int64_t lo, std::int64_t hi, std::int64_t wb, std::int64_t we, F&& f) {
        if (hi <= wb || lo >= we) return;
        if (wb <= lo && hi <= we) {
            f(lo, hi, true);
            return;
        }
        if (hi - lo <= 8) {
            for (std::int64_t b = std::max(lo, wb); b < std::min(hi, we); ++b) f(b, b + 1, false);
            return;
        }
        const std::int64_t mid = lo + (hi - lo) / 2;
        tree_items(lo, mid, wb, we, f);
        tree_items(mid, hi, wb, we, f);
    }

    // the sums over local block b (global index) of every quantity
    void block_sums(std::span<const Quantity> qs, std::int64_t b, double* out) const {
        const auto first = static_cast<index_t>(b * tree_block - mine_.offset);
        const auto len = static_cast<index_t>(std::min<std::int64_t>(tree_block, mine_.global_n - b * tree_block));
        for (const Quantity& q : qs) {
            sum_of(q, first, len, out);
            out += width(q);
        }
    }

    // the node [lo, hi) of local whole blocks, by the pairwise tree
    void local_node(std::span<const Quantity> qs, std::size_t w, std::int64_t lo, std::int64_t hi, double* out) const {
        if (hi - lo <= 8) {
            std::fill(out, out + w, 0.0);
            std::vector<double> one(w);
            for (std::int64_t b = lo; b < hi; ++b) {
                block_sums(qs, b, one.data());
                for (std::size_t v = 0; v < w; ++v) out[v] += one[v];
            }
            return;
        }
        const std::int64_t mid = lo + (hi - lo) / 2;
        std::vector<double> right(w);
        local_node(qs, w, lo, mid, out);
        local_node(qs, w, mid, hi, right.data());
        for (std::size_t v = 0; v < w; ++v) out[v] += right[v];
    }

    // the shared blocks of a slice: its part of each block it does not hold whole
    template <class F>
    void shared_parts(const TreeSlice& t, F&& f) const {
        if (t.end <= t.begin) return;
        const std::int64_t first = t.begin / tree_block, last = (t.end - 1) / tree_block;
        for (std::int64_t b = first; b <= last; ++b) {
            if (b >= t.whole_begin && b < t.whole_end) continue;
            const std::int64_t lo = std::max(t.begin, b * tree_block), hi = std::min(t.end, (b + 1) * tree_block);
            f(b, lo, hi);
        }
    }

    std::size_t tree_payload(int r, std::size_t w, std::size_t quantities) const {
        const TreeSlice t = tree_slice(r);
        std::size_t doubles = 0;
        tree_items(0, tree_blocks(), t.whole_begin, t.whole_end, [&](auto, auto, bool) { doubles += w; });
        shared_parts(t, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
            doubles += quantities * term_width * static_cast<std::size_t>(hi - lo);
        });
        return doubles;
    }

    void reduce_reproducible(std::span<const Quantity> qs, std::size_t w, double* out) const {
        const int ranks = static_cast<int>(offsets_.size()) - 1;
        const std::int64_t nb = tree_blocks();
        std::vector<int> counts(static_cast<std::size_t>(ranks));
        for (int r = 0; r < ranks; ++r) counts[r] = static_cast<int>(tree_payload(r, w, qs.size()));

        // this rank's payload: its tree items, then its shared parts' terms,
        // quantity by quantity
        std::vector<double> mine(static_cast<std::size_t>(counts[rank_]));
        double* p = mine.data();
        const TreeSlice own = tree_slice(rank_);
        tree_items(0, nb, own.whole_begin, own.whole_end, [&](std::int64_t lo, std::int64_t hi, bool node) {
            if (node) local_node(qs, w, lo, hi, p);
            else block_sums(qs, lo, p);
            p += w;
        });
        shared_parts(own, [&](std::int64_t, std::int64_t lo, std::int64_t hi) {
            for (const Quantity& q : qs)
                for (std::int64_t g = lo; g < hi; ++g) {
                    terms(q, static_cast<index_t>(g - own.begin), p);
                    p += term_width;
                }
        });

        std::size_t all_size = 0;
        for (int c : counts) all_size += static_cast<std::size_t>(c);
        std::vector<double> all(all_size);
        comm_.gather(mine.data(), counts[rank_], all.data(), counts);

        // read every rank's payload: node values, block values, and the
        // terms of shared blocks in index order
        std::map<std::pair<std::int64_t, std::int64_t>, const double*> nodes;
        std::map<std::int64_t, std::vector<double>> shared;  // block → block sums rebuilt below
        std::map<std::int64_t, std::vector<std::vector<double>>> terms_of;  // block → terms per quantity
        const double* in = all.data();
        for (int r = 0; r < ranks; ++r) {
            const TreeSlice t = tree_slice(r);
            tree_items(0, nb, t.whole_begin, t.whole_end, [&](std::int64_t lo, std::int64_t hi, bool) {
                nodes[{lo, hi}] = in;
                in += w;
            });
            shared_parts(t, [&](std::int64_t b, std::int64_t lo, std::int64_t hi) {
                auto& per_quantity = terms_of[b];
                per_quantity.resize(qs.size());
                for (std::size_t q = 0; q < qs.size(); ++q) {
                    const std::size_t run = static_cast<std::size_t>(hi - lo) * term_width;
                    per_quantity[q].insert(per_quantity[q].end(), in, in + run);
                    in += run;
                }
            });
        }
        for (auto& [b, per_quantity] : terms_of) {
            std::vector<double>& sums = shared[b];
            sums.resize(w);
            double* o = sums.data();
            for (std::size_t q = 0; q < qs.size(); ++q) {
                const std::vector<double>& t = per_quantity[q];
                if (!qs[q].square && is_complex_v<T>)
                    detail::lane_sum_complex(t.data(), static_cast<index_t>(t.size() / 2), o);
                else
                    o[0] = detail::lane_sum(t.data(), static_cast<index_t>(t.size()));
                o += width(qs[q]);
            }
        }
        // the same tree, from what every rank sent
        auto block_value = [&](std::int64_t b) -> const double* {
            const auto node = nodes.find({b, b + 1});
            if (node != nodes.end()) return node->second;
            return shared.at(b).data();
        };
        auto evaluate = [&](auto&& self, std::int64_t lo, std::int64_t hi, double* result) -> void {
            const auto node = nodes.find({lo, hi});
            if (node != nodes.end()) {
                std::copy(node->second, node->second + w, result);
                return;
            }
            if (hi - lo <= 8) {
                std::fill(result, result + w, 0.0);
                for (std::int64_t b = lo; b < hi; ++b) {
                    const double* v = block_value(b);
                    for (std::size_t k = 0; k < w; ++k) result[k] += v[k];
                }
                return;
            }
            const std::int64_t mid = lo + (hi - lo) / 2;
            std::vector<double> right(w);
            self(self, lo, mid, result);
            self(self, mid, hi, right.data());
            for (std::size_t k = 0; k < w; ++k) result[k] += right[k];
        };
        evaluate(evaluate, 0, nb, out);
    }

    // ‖x‖ when the sum of squares left the normal range: scaled by the
    // largest modulus over all ranks
    double scaled_norm(const T* x, index_t n) const {
        double big = largest_part(x, n);
        comm_.max(&big, 1);
        if (big == 0.0 || !std::isfinite(big)) return big;
        std::vector<T> scaled(x, x + n);
        for (T& e : scaled) e = e / big;
        const Quantity q{true, scaled.data(), scaled.data()};
        double total = 0.0;
        reduce(std::span<const Quantity>(&q, 1), &total);
        return big * std::sqrt(total);
    }

    ReproducibleKernels<T> local_;
    mutable std::vector<double> sums_, column_;  // the fast mode's segment sums
    mutable std::vector<const T*> basis_;        // the columns of the step's basis
    Comm& comm_;
    std::vector<std::int64_t> offsets_;
    int rank_;
    bool reproducible_;
    Orthogonalization orthogonalization_;
    Segments mine_;
};

}  // namespace kelvarin
