// The one road between native vectors and Python for the _kelvarin module.
//
// A callable always receives a fresh 1-D NumPy array that owns a copy of the
// vector, and its result is read back only after it has been converted to a
// C-contiguous array of the solver's dtype and its element count checked.
// User code can therefore keep, change or return its argument without any
// effect on the solver, and no native memory is ever exposed to Python. The
// arrays and the guarded call are the bindings' own (src/bindings/), shared
// with kelvarin._core.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "../bindings/arrays.h"
#include "../bindings/c_api_backports.h"
#include "../bindings/python_call.h"
#include "../krylov/kernels.h"
#include "solvers/krylov_result.h"

namespace kelvarin {

namespace py = pybind11;

template <class T>
const char* wrong_length_message() {
    return is_complex_v<T> ? "newton_gmres: F returned wrong length (complex)"
                           : "newton_gmres: F returned wrong length";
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
