// What every entry point does before and after its solver: convert the
// arrays into native vectors with the checks the entry point owns, and pick
// the preconditioner type from `precon`.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>

#include "../krylov/identity_preconditioner.h"
#include "bridge.h"
#include "python_operator.h"

namespace kelvarin {

// pybind11's typed array argument: any object NumPy can turn into a
// C-contiguous array of T, converted with forced casting. Aligned too, so that
// an array at an odd byte offset is copied before it is read as T.
template <class T>
using ArrayArg = py::array_t<T, py::array::c_style | py::array::forcecast |
                                    py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// The element count of an argument array as a native length.
template <class T>
index_t native_length(const ArrayArg<T>& a, const char* prefix) {
    if (a.size() > std::numeric_limits<index_t>::max())
        throw std::invalid_argument(std::string(prefix) +
                                    " arrays of more than 2147483647 elements are not supported");
    return static_cast<index_t>(a.size());
}

// A native copy of the elements of a, in row-major order.
template <class T>
std::vector<T> to_vector(const ArrayArg<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// The native x and b of a linear solve, x0 and b having one element count.
template <class T>
struct LinearSystem {
    index_t n;
    std::vector<T> x;
    std::vector<T> b;
};

template <class T>
LinearSystem<T> read_linear_system(const ArrayArg<T>& x0, const ArrayArg<T>& b, const char* prefix) {
    if (x0.size() != b.size())
        throw std::invalid_argument(std::string(prefix) + " x0 and b must have the same length");
    const index_t n = native_length(b, prefix);
    return {n, to_vector(x0), to_vector(b)};
}

// Runs solve(M) with the identity when precon is None, else with precon
// wrapped as an operator of length n.
template <class T, class Solve>
auto with_preconditioner(const py::object& precon, index_t n, Solve&& solve) {
    if (precon.is_none()) {
        IdentityPreconditioner M;
        return solve(M);
    }
    PythonOperator<T> M{precon, n};
    return solve(M);
}

}  // namespace kelvarin
