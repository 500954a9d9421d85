// kelvarin.DistributedOperator's native side: one rank's rows of a split
// sparse matrix (distributed/split_csr.h) with its halo exchange over MPI
// (mpi_halo.h), and the operator kind a distributed solve applies it as.
//
// The matrix is shared by the Python object and every solve that uses it;
// its buffers are its own, so one application runs at a time (a mutex). Its
// MPI failures are kept in its RankFailure, which the solve's collectives
// watch (MpiComm::watch, or the Python layer on the fallback path).
// Without native MPI (exchange() false) the Python layer exchanges the
// ghost values with mpi4py and calls pack and multiply.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../bindings/arrays.h"
#include "../distributed/split_csr.h"
#include "../krylov/reproducible.h"
#include "mpi_halo.h"
#include "rank_failure.h"

namespace kelvarin::core {

namespace py = pybind11;

class DistributedMatrix {
public:
    template <class M>
    DistributedMatrix(distributed::SplitCsr<M> csr, std::optional<HaloHandles> mpi, const std::string& library)
        : csr_(std::move(csr)), failure_(std::make_shared<RankFailure>()) {
        if (mpi) halo_.emplace(library, *mpi, plan(), failure_);
        ghosts_.resize(2 * static_cast<std::size_t>(plan().ghosts()));
        send_.resize(2 * static_cast<std::size_t>(plan().sent()));
    }

    index_t rows() const { return std::visit([](const auto& c) { return c.rows(); }, csr_); }
    bool complex_matrix() const { return csr_.index() == 1; }
    bool exchanges() const { return halo_.has_value(); }
    const distributed::HaloPlan& plan() const {
        return std::visit([](const auto& c) -> const distributed::HaloPlan& { return c.plan(); }, csr_);
    }
    std::size_t halo_rows() const { return std::visit([](const auto& c) { return c.halo_rows().size(); }, csr_); }
    std::int64_t stored() const { return std::visit([](const auto& c) { return c.stored(); }, csr_); }
    const std::shared_ptr<RankFailure>& failure() const { return failure_; }
    MpiHalo* halo() { return halo_ ? &*halo_ : nullptr; }

    // out = A·u over MPI, with the interpreter lock released if held; a
    // failure is recorded, and out is then zero
    template <class T>
    void apply(const T* u, T* out, int threads) {
        if (!halo_) throw std::logic_error("this operator exchanges its halo through Python");
        std::optional<py::gil_scoped_release> release;
        if (PyGILState_Check()) release.emplace();
        const std::lock_guard<std::mutex> lock(mutex_);
        const Team team = team_for<T>(rows(), threads);
        visit_for<T>([&](const auto& c) {
            c.apply(u, out, reinterpret_cast<T*>(ghosts_.data()), reinterpret_cast<T*>(send_.data()), *halo_, team);
        });
        if (failure_->failed()) std::fill(out, out + rows(), T{});
    }

    // the values the neighbours need, and the product from given ghosts (the
    // Python exchange's halves)
    template <class T>
    void pack(const T* u, T* send) const {
        std::visit([&](const auto& c) { c.pack(u, send); }, csr_);
    }
    template <class T>
    void multiply(const T* u, const T* ghosts, T* out) const {
        visit_for<T>([&](const auto& c) { c.multiply(u, ghosts, out); });
    }

private:
    // f(csr) for vectors of T: a complex matrix needs complex vectors
    template <class T, class F>
    void visit_for(F&& f) const {
        if constexpr (!is_complex_v<T>) {
            if (complex_matrix()) throw std::invalid_argument("a complex matrix needs complex vectors");
            f(std::get<0>(csr_));
        } else {
            std::visit(f, csr_);
        }
    }

    std::variant<distributed::SplitCsr<double>, distributed::SplitCsr<complex128>> csr_;
    std::shared_ptr<RankFailure> failure_;
    std::optional<MpiHalo> halo_;
    std::vector<double> ghosts_, send_;  // two doubles per element: room for complex values
    std::mutex mutex_;
};

// A DistributedMatrix as an operator of a solve over vectors of T.
template <class T>
struct DistributedOperator {
    std::shared_ptr<DistributedMatrix> matrix;
    int threads;

    DistributedOperator(std::shared_ptr<DistributedMatrix> m, index_t n, int requested_threads, const char* name)
        : matrix(std::move(m)), threads(requested_threads) {
        if (!matrix) throw std::invalid_argument(std::string(name) + ": no operator");
        if (matrix->rows() != n)
            throw std::invalid_argument(std::string(name) + ": the operator has " + std::to_string(matrix->rows()) +
                                        " rows on this rank, the system's slice " + std::to_string(n));
        if (!is_complex_v<T> && matrix->complex_matrix())
            throw std::invalid_argument(std::string(name) + ": a complex matrix needs a complex system");
    }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        matrix->apply(std::ranges::data(u), std::ranges::data(out), threads);
    }
};

// kelvarin._core.DistributedMatrix
void register_distributed_operator(py::module_& m);

}  // namespace kelvarin::core
