// The communicators of a distributed solve. PythonComm: the collectives of
// the kelvarin package's Python layer (mpi4py underneath), called with NumPy
// views of the native buffers, so nothing is copied on the way; the fallback
// when MPI cannot be called natively (MpiComm, mpi_comm.h). Both carry every
// rank's error state in each collective: when a rank has failed, all of them
// raise from the same collective instead of waiting for each other.
#pragma once

#include <vector>

#include "../bindings/arrays.h"
#include "../krylov/distributed.h"
#include "entry_points.h"
#include "mpi_comm.h"

namespace kelvarin::core {

namespace py = pybind11;

struct PythonComm {
    py::object sum_function;     // f(view): Allreduce(SUM) in place
    py::object max_function;     // f(view): Allreduce(MAX) in place
    py::object gather_function;  // f(mine, all, counts): Allgatherv

    void sum(double* values, int count) const { sum_function(view(values, count)); }
    void max(double* values, int count) const { max_function(view(values, count)); }
    void gather(const double* mine, int count, double* all, const std::vector<int>& counts) const {
        std::size_t total = 0;
        py::list sizes;
        for (int c : counts) {
            sizes.append(c);
            total += static_cast<std::size_t>(c);
        }
        gather_function(view(const_cast<double*>(mine), count), view(all, static_cast<int>(total)), sizes);
    }

private:
    // a 1-D float64 array over native memory that it does not own
    static py::array view(double* p, int count) {
        return py::array_t<double>({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(double))}, p,
                                   py::none());
    }
};

// solve_with(kernels) on the distributed kernel set over d's ranks, with
// MPI's collectives called natively when d has them.
template <class T, class F>
auto with_distributed_kernels(const Distribution& d, index_t n, bool reproducible,
                              Orthogonalization orthogonalization, int threads, F&& solve_with) {
    if (d.mpi) {
        const DistributedKernels<T, MpiComm> kernels(n, d.offsets, d.rank, *d.mpi, reproducible,
                                                     orthogonalization, threads);
        return solve_with(kernels);
    }
    PythonComm comm{d.sum, d.max, d.gather};
    const DistributedKernels<T, PythonComm> kernels(n, d.offsets, d.rank, comm, reproducible, orthogonalization,
                                                    threads);
    return solve_with(kernels);
}

}  // namespace kelvarin::core
