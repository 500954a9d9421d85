// The communicator of a distributed solve with its collectives called from
// C++: MPI_Allreduce and MPI_Allgatherv on the MPI_Comm that an mpi4py
// communicator wraps, in the MPI library that mpi4py itself loaded
// (mpi_library.h), so the package builds and imports without MPI.
//
// Every collective also carries this rank's error state, as PythonComm's do:
// one more double (sum and max) or one after each rank's payload (gather).
// The state is the Python layer's (a failed callable) and the native
// failures watched (a native operator's MPI error). When any rank has failed,
// every rank raises the package's rank-failure exception from the same
// collective. A solve that holds the interpreter lock releases it during the
// MPI call only; a solve without Python in the loop calls it without the
// lock, and then only the native failures can change (no Python runs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../bindings/arrays.h"
#include "mpi_library.h"
#include "rank_failure.h"

namespace kelvarin::core {

namespace py = pybind11;

// The integer values of the handles a solve needs, and their size in bytes.
struct MpiHandles {
    std::uint64_t comm = 0, double_type = 0, sum = 0, max = 0;
    int size = 0;
};

class MpiComm {
public:
    // library: the file of mpi4py's extension module (already loaded);
    // state: an object whose attribute `error` is None while this rank is
    // well; failure: the exception type raised when some rank has failed.
    MpiComm(const std::string& library, const MpiHandles& handles, py::object state, py::object failure);
    MpiComm(const MpiComm&) = delete;
    MpiComm& operator=(const MpiComm&) = delete;

    void sum(double* values, int count) { allreduce(values, count, handles_.sum); }
    void max(double* values, int count) { allreduce(values, count, handles_.max); }
    void gather(const double* mine, int count, double* all, const std::vector<int>& counts);

    // a native failure that this rank's collectives carry as well
    void watch(std::shared_ptr<RankFailure> failure) { watched_.push_back(std::move(failure)); }

    // the MPI library's own description of itself
    std::string library_version() const;
    // collectives called, and the wall time spent inside MPI in them
    long calls() const { return calls_; }
    double seconds() const { return seconds_; }

private:
    void allreduce(double* values, int count, std::uint64_t op);
    double my_state() const;
    [[noreturn]] void raise_failure() const;
    void check(int code, const char* what) const;

    MpiLibrary library_;
    void* allreduce_ = nullptr;
    void* allgatherv_ = nullptr;
    void* get_library_version_ = nullptr;
    MpiHandles handles_;
    py::object state_, failure_;
    std::vector<std::shared_ptr<RankFailure>> watched_;
    std::vector<double> send_, receive_;       // reused by every collective
    std::vector<int> sizes_, displacements_;  // of the last gather's layout
    long calls_ = 0;
    double seconds_ = 0.0;
};

}  // namespace kelvarin::core
