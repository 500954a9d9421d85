// Work vectors of a preconditioner shared by concurrent solves: each
// application takes a set of its own from a pool (made on first need) and
// gives it back, so a preconditioner applied by two threads at once never
// shares a work vector and a solve does not fault fresh pages in on every
// application.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "../krylov/scalar.h"

namespace kelvarin::preconditioners {

template <class W>
class WorkspacePool {
public:
    // A lease: the workspace goes back to the pool when it ends.
    class Lease {
    public:
        Lease(WorkspacePool& pool, std::unique_ptr<W> w) : pool_(pool), w_(std::move(w)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(w_)); }
        W& operator*() const { return *w_; }
        W* operator->() const { return w_.get(); }

    private:
        WorkspacePool& pool_;
        std::unique_ptr<W> w_;
    };

    template <class Make>
    Lease take(Make&& make) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!free_.empty()) {
                auto w = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(w));
            }
        }
        return Lease(*this, std::make_unique<W>(make()));
    }

private:
    void give_back(std::unique_ptr<W> w) {
        std::lock_guard<std::mutex> hold(mutex_);
        free_.push_back(std::move(w));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<W>> free_;
};

// One pool for real and one for complex work vectors: a real preconditioner
// may be applied to both.
template <template <class> class W>
struct Workspaces {
    mutable WorkspacePool<W<double>> real;
    mutable WorkspacePool<W<complex128>> complex;

    template <class T>
    WorkspacePool<W<T>>& of() const {
        if constexpr (is_complex_v<T>) return complex;
        else return real;
    }
};

}  // namespace kelvarin::preconditioners
