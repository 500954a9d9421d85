// NumPy arrays made and read for the native modules.
//
// Arrays are created and converted through NumPy's C API (as reached by
// pybind11) rather than pybind11's array constructors: one allocation and one
// copy per argument, no conversion copy when the result already has the
// right dtype and layout.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

#include "../krylov/parallel.h"
#include "../krylov/scalar.h"

namespace kelvarin {

namespace py = pybind11;

template <class T>
constexpr int npy_type = is_complex_v<T> ? py::detail::npy_api::NPY_CDOUBLE_
                                         : py::detail::npy_api::NPY_DOUBLE_;

inline py::detail::PyArray_Proxy* array_proxy(PyObject* a) {
    return py::detail::array_proxy(a);
}

// A new C-contiguous, writable, owning array of dtype T and the given shape
// (ndim 0 or 1), contents uninitialised.
template <class T>
py::object new_array(int ndim, Py_intptr_t n) {
    auto& api = py::detail::npy_api::get();
    Py_intptr_t shape[1] = {n};
    // NewFromDescr steals the descriptor reference.
    PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(npy_type<T>),
                                            ndim, shape, nullptr, nullptr, 0, nullptr);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

template <class T>
T* array_data(const py::object& a) {
    return reinterpret_cast<T*>(array_proxy(a.ptr())->data);
}

// A fresh 1-D array holding a copy of v[0..n).
template <class T>
py::object array_copy(const T* v, index_t n) {
    py::object a = new_array<T>(1, n);
    if (n > 0) std::memcpy(array_data<T>(a), v, static_cast<std::size_t>(n) * sizeof(T));
    return a;
}

// The result of a callable as an aligned, C-contiguous array of dtype T
// (NumPy's forced cast; any error NumPy raises propagates unchanged). A
// base-class ndarray that already has T's native descriptor, C layout and
// alignment is what the conversion would return itself, so it is taken as it
// is without asking NumPy. An unaligned one (a view at an odd byte offset) is
// copied: the solvers read the result as T.
template <class T>
py::object as_array(py::handle result) {
    auto& api = py::detail::npy_api::get();
    PyObject* r = result.ptr();
    if (Py_TYPE(r) == reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) {
        const auto* p = array_proxy(r);
        PyObject* descr = api.PyArray_DescrFromType_(npy_type<T>);  // a new reference
        const bool same = p->descr == descr;
        Py_DECREF(descr);
        constexpr int layout = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                               py::detail::npy_api::NPY_ARRAY_ALIGNED_;
        if (same && (p->flags & layout) == layout)
            return py::reinterpret_borrow<py::object>(result);
    }
    constexpr int flags = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                          py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                          py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                          py::detail::npy_api::NPY_ARRAY_FORCECAST_;
    // FromAny steals the descriptor reference, on failure too.
    PyObject* a = api.PyArray_FromAny_(r, api.PyArray_DescrFromType_(npy_type<T>), 0, 0, flags,
                                       nullptr);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

inline std::int64_t element_count(const py::object& a) {
    const auto* p = array_proxy(a.ptr());
    std::int64_t count = 1;
    for (int d = 0; d < p->nd; ++d) count *= p->dimensions[d];
    return count;
}

}  // namespace kelvarin
