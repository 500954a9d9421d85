// Working storage of one solve: sizes formed in 64-bit arithmetic, and a
// request the machine cannot hold reported as std::bad_alloc (MemoryError in
// Python), never as a wrapped-around 32-bit product.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "parallel.h"

namespace kelvarin {

// rows·cols elements of T, or bad_alloc if that many bytes cannot exist.
template <class T>
std::size_t checked_count(std::int64_t rows, std::int64_t cols) {
    const auto limit = static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() /
                                                 static_cast<std::ptrdiff_t>(sizeof(T)));
    if (rows < 0 || cols < 0 || (cols != 0 && rows > limit / cols)) throw std::bad_alloc();
    return static_cast<std::size_t>(rows * cols);
}

// A dimension of working storage that must also be a 32-bit index.
inline index_t checked_dimension(std::int64_t d) {
    if (d < 0 || d > std::numeric_limits<index_t>::max()) throw std::bad_alloc();
    return static_cast<index_t>(d);
}

// A zero-filled, column-major small dense matrix with leading dimension ld.
// The dimensions are 64-bit so that m + 1 rows for m = 2^31 − 1 is a request
// that fails, not a wrapped-around size.
template <class T>
struct Hessenberg {
    index_t ld;
    std::vector<T> data;

    Hessenberg(std::int64_t rows, std::int64_t cols)
        : ld(checked_dimension(rows)), data(checked_count<T>(rows, cols)) {}
    T& operator()(index_t i, index_t j) { return data[static_cast<std::size_t>(j) * ld + i]; }
    const T* ptr() const { return data.data(); }
};

namespace detail {

inline constexpr std::size_t huge_page = std::size_t{2} << 20;

struct FreeBlock {
    void operator()(void* p) const noexcept { std::free(p); }
};

// From this size on a block is not advised to use huge pages. On a virtual
// machine whose host takes back the guest's free memory, the 2 MiB blocks a
// huge page needs are the ones not yet backed again, and faulting them in
// runs at a fraction of a GB/s (seconds for a basis of several GB) where
// small pages, taken from memory freed just before, fault in several times
// faster; at such sizes a GMRES step gains little from the larger pages.
inline constexpr std::size_t huge_pages_up_to = std::size_t{1} << 30;

// `count` uninitialised elements of T, never value-initialised: the pages
// are first touched by whoever writes them first (the solver's team). A
// block of several huge pages is aligned to them and, below
// huge_pages_up_to, advised to use them: a Krylov basis is many long
// columns streamed side by side, which with small pages costs a TLB miss
// every few KiB of every column.
template <class T>
std::unique_ptr<T[], FreeBlock> allocate_block(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    void* p = nullptr;
    if (bytes >= 4 * huge_page) {
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        p = std::aligned_alloc(huge_page, rounded);
        if (p && bytes < huge_pages_up_to) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    } else {
        p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T[], FreeBlock>(static_cast<T*>(p));
}

}  // namespace detail

// cols vectors of n scalars in one block. The columns are not initialised:
// the solvers write each one before they read it.
template <class T>
class Basis {
public:
    Basis(index_t n, std::int64_t cols)
        : n_(n), block_(detail::allocate_block<T>(checked_count<T>(n, cols))) {}

    std::span<T> operator[](index_t i) { return {column(i), static_cast<std::size_t>(n_)}; }
    std::span<const T> operator[](index_t i) const {
        return {column(i), static_cast<std::size_t>(n_)};
    }
    T* column(index_t i) const { return block_.get() + static_cast<std::ptrdiff_t>(i) * n_; }

private:
    index_t n_;
    std::unique_ptr<T[], detail::FreeBlock> block_;
};

}  // namespace kelvarin

namespace kelvarin {

// The working storage of the kelvarin package's solvers: bases and vectors
// by slot, kept from one solve to the next so that repeated solves of one
// size allocate (and fault in) nothing. A solve takes its thread's workspace
// with a WorkspaceLease; a solve nested in another (a callable that solves)
// finds it taken and gets a fresh one, so no two solves ever share one.
template <class T>
class Workspace {
public:
    // Basis `slot` with room for n × cols (new contents unspecified).
    Basis<T>& basis(int slot, index_t n, std::int64_t cols) {
        Kept& k = bases_[slot];
        if (!k.basis || k.n != n || k.cols < cols) {
            k.basis.reset();  // the old block goes before the new one is made
            k.basis = std::make_unique<Basis<T>>(n, cols);
            k.n = n;
            k.cols = cols;
        }
        return *k.basis;
    }

    // Vector `slot` of n elements (contents unspecified).
    std::vector<T>& vector(int slot, index_t n) {
        std::vector<T>& v = vectors_[slot];
        if (v.size() != static_cast<std::size_t>(n)) {
            v.clear();
            v.shrink_to_fit();
            v.resize(static_cast<std::size_t>(n));
        }
        return v;
    }

    std::size_t bytes() const {
        std::size_t total = 0;
        for (const Kept& k : bases_)
            if (k.basis) total += static_cast<std::size_t>(k.n) * static_cast<std::size_t>(k.cols) * sizeof(T);
        for (const auto& v : vectors_) total += v.capacity() * sizeof(T);
        return total;
    }

private:
    struct Kept {
        std::unique_ptr<Basis<T>> basis;
        index_t n = 0;
        std::int64_t cols = 0;
    };
    Kept bases_[2];
    std::vector<T> vectors_[4];
};

// A workspace of at most this size stays with its thread after a solve: at
// larger sizes a thread should not hold that much memory between solves,
// unless a matrix that outlives the solve offers it a home.
inline constexpr std::size_t kept_workspace_bytes = std::size_t{64} << 20;

// Where a workspace too large to stay with its thread waits for the next
// solve with the same matrix (kelvarin.NativeOperator): faulting in a basis
// of a few hundred MB costs tens of milliseconds, several per cent of a short
// solve, and the memory goes when the matrix does. One solve at a time takes
// it; a concurrent one gets its own.
template <class T>
class WorkspaceHome {
public:
    std::unique_ptr<Workspace<T>> take() {
        const std::lock_guard<std::mutex> hold(lock_);
        return std::move(kept_);
    }
    void keep(std::unique_ptr<Workspace<T>> ws) {
        std::unique_ptr<Workspace<T>> old;
        const std::lock_guard<std::mutex> hold(lock_);
        old = std::move(kept_);  // freed after the lock is let go
        kept_ = std::move(ws);
    }

private:
    std::mutex lock_;
    std::unique_ptr<Workspace<T>> kept_;
};

template <class T>
class WorkspaceLease {
public:
    explicit WorkspaceLease(WorkspaceHome<T>* home = nullptr) : home_(home) {
        if (home_) ws_ = home_->take();
        if (!ws_) ws_ = std::move(kept());
        if (!ws_) ws_ = std::make_unique<Workspace<T>>();
    }
    ~WorkspaceLease() {
        if (ws_->bytes() <= kept_workspace_bytes) {
            if (!kept()) kept() = std::move(ws_);
        } else if (home_) {
            home_->keep(std::move(ws_));
        }
    }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    Workspace<T>& operator*() const { return *ws_; }

private:
    static std::unique_ptr<Workspace<T>>& kept() {
        thread_local std::unique_ptr<Workspace<T>> workspace;
        return workspace;
    }
    WorkspaceHome<T>* home_;
    std::unique_ptr<Workspace<T>> ws_;
};

}  // namespace kelvarin
