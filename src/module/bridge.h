// The one road between native vectors and Python.
//
// A callable always receives a fresh 1-D NumPy array that owns a copy of the
// vector, and its result is read back only after it has been converted to a
// C-contiguous array of the solver's dtype and its element count checked.
// User code can therefore keep, change or return its argument without any
// effect on the solver, and no native memory is ever exposed to Python.
//
// Arrays are created and converted through NumPy's C API (as reached by
// pybind11) rather than pybind11's array constructors: one allocation and one
// copy per argument, no conversion copy when the result already has the
// right dtype and layout.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "../bindings/c_api_backports.h"
#include "../krylov/kernels.h"
#include "solvers/krylov_result.h"

namespace kelvarin {

namespace py = pybind11;

template <class T>
constexpr int npy_type = is_complex_v<T> ? py::detail::npy_api::NPY_CDOUBLE_
                                         : py::detail::npy_api::NPY_DOUBLE_;

template <class T>
const char* wrong_length_message() {
    return is_complex_v<T> ? "newton_gmres: F returned wrong length (complex)"
                           : "newton_gmres: F returned wrong length";
}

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

// The lowest address of the calling thread's stack, found once per thread
// (0 when the thread library cannot say).
inline std::uintptr_t stack_floor() noexcept {
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* low = nullptr;
        std::size_t size = 0;
        const int rc = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : std::uintptr_t{0};
    }();
    return floor;
}

// Stack kept free below a call into Python: the callable's own native
// frames, and the interpreter's, need room too.
inline constexpr std::uintptr_t stack_reserve = 64 * 1024;

// A callable that calls back into the module without bound would end the
// process on a thread with a small stack long before the interpreter's
// recursion limit is reached (each level costs a few KiB of native stack), so
// the remaining stack is checked as well as the interpreter's own count.
inline void enter_python_call() {
    char probe;
    const auto sp = reinterpret_cast<std::uintptr_t>(&probe);
    const std::uintptr_t floor = stack_floor();
    if (floor != 0 && sp - floor < stack_reserve) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while calling a Python object");
        throw py::error_already_set();
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
}

// callable(arg) with one positional argument; a raised exception stays set.
// Pending signals are handled after every call, so Ctrl-C ends a solve even
// when the callable is native code that never runs the interpreter's loop.
inline py::object call_one(py::handle callable, const py::object& arg) {
    enter_python_call();
    PyObject* result = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    Py_LeaveRecursiveCall();
    if (!result) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(result);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return owned;
}

// The converted result of a callable, its element count checked: n elements
// of T at data(), valid while the object lives.
template <class T>
struct CheckedResult {
    py::object array;
    const T* data() const { return array_data<T>(array); }
};

template <class T>
CheckedResult<T> checked_result(py::handle result, index_t n) {
    CheckedResult<T> r{as_array<T>(result)};
    if (element_count(r.array) != n) throw std::runtime_error(wrong_length_message<T>());
    return r;
}

// One call of callable with a fresh 1-D array of n elements of T: fill(p)
// writes the argument straight into the array's own memory, and read(q) gets
// the converted, length-checked result. read runs only once the call has
// returned and its result has been accepted.
template <class T, class Fill, class Read>
void call_python_with(py::handle callable, index_t n, Fill&& fill, Read&& read) {
    py::object result;
    {
        py::object arg = new_array<T>(1, n);
        if (n > 0) fill(array_data<T>(arg));
        result = call_one(callable, arg);
    }  // the argument is released before the result is read
    const CheckedResult<T> r = checked_result<T>(result, n);
    read(r.data());
}

// out ← callable(copy of v), both of n elements. out is written only once
// the result has been converted and its length verified.
template <class T>
void call_python_into(py::handle callable, index_t n, const T* v, T* out) {
    const auto bytes = static_cast<std::size_t>(n) * sizeof(T);
    call_python_with<T>(
        callable, n, [&](T* arg) { std::memcpy(arg, v, bytes); },
        [&](const T* res) {
            if (n > 0) std::memcpy(out, res, bytes);
        });
}

// A new vector holding callable(copy of v), made from the converted result in
// one copy.
template <class T>
std::vector<T> call_python_vector(py::handle callable, index_t n, const std::vector<T>& v) {
    std::vector<T> out;
    const auto bytes = static_cast<std::size_t>(n) * sizeof(T);
    call_python_with<T>(
        callable, n, [&](T* arg) { std::memcpy(arg, v.data(), bytes); },
        [&](const T* res) { out.assign(res, res + n); });
    return out;
}

inline RealVector call_python(py::handle callable, index_t n, const RealVector& v) {
    return call_python_vector(callable, n, v);
}

inline ComplexVector call_python_complex(py::handle callable, index_t n, const ComplexVector& v) {
    return call_python_vector(callable, n, v);
}

template <class T>
using SolutionArray = py::array_t<T>;

// A new 1-D array of the vector's dtype that owns a copy of it.
template <class T>
SolutionArray<T> make_solution_array(const std::vector<T>& v) {
    return py::reinterpret_steal<SolutionArray<T>>(
        array_copy(v.data(), length(v)).release());
}

template <class T>
using LinearResult = std::tuple<SolutionArray<T>, bool, int, double>;

template <class T>
LinearResult<T> make_linear_result(SolutionArray<T> x_array, const KrylovResult& result) {
    return {std::move(x_array), result.converged, result.iterations, result.residual};
}

// Does obj's type define one of the conversions the interpreter tries for
// float() (and, with complex_too, for complex())? An error raised then is the
// object's own and is passed on as it is, not turned into a cast error.
inline bool defines_conversion(py::handle obj, bool complex_too) {
    const PyNumberMethods* nb = Py_TYPE(obj.ptr())->tp_as_number;
    if (nb && (nb->nb_float || nb->nb_index)) return true;
    if (!complex_too) return false;
    const int has = PyObject_HasAttrStringWithError(
        reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__complex__");
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

// An error of the conversion that ran is the caller's to see: an exception
// raised in __float__, __index__ or __complex__ (KeyboardInterrupt included)
// or the interpreter's own refusal (an int too large for a float). Only an
// object without any conversion gets pybind11's cast error.
inline void pass_on_conversion_error(py::handle obj, bool complex_too) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || defines_conversion(obj, complex_too))
        throw py::error_already_set();
    PyErr_Clear();
}

// pybind11's float conversion with conversion allowed: float(), then the
// number protocol; otherwise its standard cast error (RuntimeError).
inline double cast_real_scalar(py::handle obj) {
    const double d = PyFloat_AsDouble(obj.ptr());
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    pass_on_conversion_error(obj, false);
    return py::cast<double>(obj);
}

// The interpreter's complex conversion, with the same cast error.
inline complex128 cast_complex_scalar(py::handle obj) {
    const Py_complex c = PyComplex_AsCComplex(obj.ptr());
    if (!(c.real == -1.0 && PyErr_Occurred())) return {c.real, c.imag};
    pass_on_conversion_error(obj, true);
    return py::cast<complex128>(obj);
}

}  // namespace kelvarin
