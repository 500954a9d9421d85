// The operators of a kelvarin solve as the solvers see them: a value type
// with one apply, holding either a native matrix (dense or CSR, applied
// without Python) or a Python callable.
//
// A callable receives one 1-D array that the operator allocates once and
// refills for every call, so that large solves do not fault fresh pages in
// on every application; a callable that keeps its argument sees it change.
// Its result is converted to the solve's dtype and its length checked before
// it is read.
#pragma once

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "../bindings/arrays.h"
#include "../bindings/python_call.h"
#include "../krylov/identity_preconditioner.h"
#include "phase_times.h"
#include "../operators/csr.h"
#include "../operators/dense.h"
#include "../operators/dense_adjoint.h"
#include "../preconditioners/preconditioner.h"
#include "distributed_operator.h"

namespace kelvarin::core {

namespace py = pybind11;

template <class T>
struct CallableOperator {
    py::handle callable;  // borrowed: the entry point holds the reference
    index_t n;
    const char* name;     // "A" or "M", for messages
    py::object argument;  // the reused argument array

    CallableOperator(py::handle fn, index_t size, const char* what)
        : callable(fn), n(size), name(what), argument(new_array<T>(1, size)) {}

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        if (n > 0) std::memcpy(array_data<T>(argument), std::ranges::data(u), sizeof(T) * n);
        read(call_one(callable, argument), std::ranges::data(out));
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument(std::string(name) + " " + what);
    }

    // out ← the n elements of result, after the dtype and length checks
    void read(const py::object& result, T* out) const {
        py::object a = result;
        if constexpr (!is_complex_v<T>) {
            // a complex result of a real system would lose its imaginary part
            a = as_native_array(result);
            const auto* descr =
                reinterpret_cast<py::detail::PyArrayDescr_Proxy*>(array_proxy(a.ptr())->descr);
            if (descr->kind == 'c')
                fail("returned complex values for a real system: give b, x0 or A a complex dtype");
        }
        a = as_array<T>(a);
        const std::int64_t count = element_count(a);
        if (count != n)
            fail("returned " + std::to_string(count) + " elements, expected " + std::to_string(n));
        if (n > 0) std::memcpy(out, array_data<T>(a), sizeof(T) * n);
    }

    // the result as an array of its own dtype (no copy when it is one)
    static py::object as_native_array(const py::object& result) {
        auto& api = py::detail::npy_api::get();
        if (PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)))
            return result;
        PyObject* a = api.PyArray_FromAny_(result.ptr(), nullptr, 0, 0, 0, nullptr);
        if (!a) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(a);
    }
};

template <class T>
using DenseReal = DenseOperator<double, T>;
template <class T>
using DenseComplex = DenseOperator<complex128, T>;
template <class T>
using DenseAdjointReal = DenseAdjointOperator<double, T>;
template <class T>
using DenseAdjointComplex = DenseAdjointOperator<complex128, T>;
template <class T, class I>
using CsrReal = CsrOperator<double, I, T>;
template <class T, class I>
using CsrComplex = CsrOperator<complex128, I, T>;

// Complex matrices only act on complex vectors.
template <class T>
using OperatorKinds = std::conditional_t<
    is_complex_v<T>,
    std::variant<IdentityPreconditioner, CallableOperator<T>, DenseReal<T>, DenseComplex<T>,
                 CsrReal<T, std::int32_t>, CsrReal<T, std::int64_t>, CsrComplex<T, std::int32_t>,
                 CsrComplex<T, std::int64_t>, NativePreconditioner<T>, DistributedOperator<T>,
                 DenseAdjointReal<T>, DenseAdjointComplex<T>>,
    std::variant<IdentityPreconditioner, CallableOperator<T>, DenseReal<T>, CsrReal<T, std::int32_t>,
                 CsrReal<T, std::int64_t>, NativePreconditioner<T>, DistributedOperator<T>,
                 DenseAdjointReal<T>>>;

// One operator of a solve, the number of times it was applied and the
// seconds its applications took.
template <class T>
struct AnyOperator {
    OperatorKinds<T> kind;
    index_t applications = 0;
    std::shared_ptr<const void> owned = nullptr;  // storage the kind reads, when it is the operator's own (an adjoint's)
    double seconds = 0.0;

    bool is_callable() const { return std::holds_alternative<CallableOperator<T>>(kind); }
    bool is_identity() const { return std::holds_alternative<IdentityPreconditioner>(kind); }

    // the identity is not counted: no preconditioner was given
    template <Vector U, Vector O>
    void apply(const U& u, O&& out) {
        if (std::holds_alternative<IdentityPreconditioner>(kind)) {
            std::visit([&](const auto& op) { op.apply(u, out); }, kind);
            return;
        }
        ++applications;
        const PhaseClock clock(seconds);
        std::visit([&](const auto& op) { op.apply(u, out); }, kind);
    }

    // out[c] = op·u[c] for c < count, in one pass over a native matrix (one
    // product per column otherwise); each column's bits are those of apply.
    void apply_block(index_t n, int count, const T* const* u, T* const* out) {
        if (count <= 0) return;
        if (!std::holds_alternative<IdentityPreconditioner>(kind)) applications += count;
        std::visit([&](const auto& op) {
            if constexpr (requires { op.apply_block(count, u, out); }) op.apply_block(count, u, out);
            else
                for (int c = 0; c < count; ++c)
                    op.apply(std::span<const T>(u[c], static_cast<std::size_t>(n)),
                             std::span<T>(out[c], static_cast<std::size_t>(n)));
        }, kind);
    }
};

namespace detail {

template <class E>
const E* typed_data(py::handle a, const char* name, const char* what) {
    if (!py::array_t<E, py::array::c_style>::check_(a))
        throw std::invalid_argument(std::string(name) + ": " + what + " is not a C-contiguous array of the expected dtype");
    return static_cast<const E*>(py::reinterpret_borrow<py::array>(a).data());
}

// The structure of a CSR description, checked and copied, with 32-bit row
// pointers when the stored elements allow (wide: 64-bit).
template <class I>
std::shared_ptr<const void> csr_structure(const py::tuple& description, index_t n, const char* name, bool& wide) {
    auto data = py::reinterpret_borrow<py::array>(description[1]);
    auto indices = py::reinterpret_borrow<py::array>(description[2]);
    auto indptr = py::reinterpret_borrow<py::array>(description[3]);
    if (indptr.ndim() != 1 || indptr.shape(0) != std::int64_t{n} + 1 || indices.ndim() != 1 ||
        data.ndim() != 1 || indices.shape(0) != data.shape(0))
        throw std::invalid_argument(std::string(name) + ": inconsistent CSR arrays");
    const I* ptr = typed_data<I>(indptr, name, "indptr");
    const I* idx = typed_data<I>(indices, name, "indices");
    const auto stored = static_cast<std::int64_t>(data.shape(0));
    wide = stored > std::numeric_limits<std::int32_t>::max();
    if (wide) return std::make_shared<const CsrStructure<std::int64_t>>(ptr, idx, n, stored);
    return std::make_shared<const CsrStructure<std::int32_t>>(ptr, idx, n, stored);
}

inline std::shared_ptr<const void> csr_structure(const py::tuple& description, index_t n, const char* name, bool& wide) {
    if (py::array_t<std::int32_t>::check_(description[3])) return csr_structure<std::int32_t>(description, n, name, wide);
    return csr_structure<std::int64_t>(description, n, name, wide);
}

template <class T, class M>
AnyOperator<T> csr_operator(const std::shared_ptr<const void>& structure, bool wide, const M* values, int threads) {
    if (wide)
        return {CsrOperator<M, std::int64_t, T>(std::static_pointer_cast<const CsrStructure<std::int64_t>>(structure),
                                                values, threads)};
    return {CsrOperator<M, std::int32_t, T>(std::static_pointer_cast<const CsrStructure<std::int32_t>>(structure),
                                            values, threads)};
}

// A CSR matrix of one of the two value types, its values borrowed.
template <class T>
AnyOperator<T> csr_of(const std::shared_ptr<const void>& structure, bool wide, py::handle data, int threads,
                      const char* name) {
    const bool complex_matrix = py::array_t<complex128>::check_(data);
    if constexpr (is_complex_v<T>) {
        if (complex_matrix)
            return csr_operator<T, complex128>(structure, wide, typed_data<complex128>(data, name, "data"), threads);
    } else {
        if (complex_matrix) throw std::invalid_argument(std::string(name) + ": a complex matrix needs a complex system");
    }
    return csr_operator<T, double>(structure, wide, typed_data<double>(data, name, "data"), threads);
}

}  // namespace detail

// A CSR matrix checked and copied once for many solves (kelvarin.NativeOperator):
// the owned structure and the caller's values array, held.
struct PreparedCsr {
    py::array data;                         // float64 or complex128
    std::shared_ptr<const void> structure;  // CsrStructure<int32_t>, or <int64_t> when wide
    bool wide = false;
    index_t n = 0;
    // the working storage of its last large solve, for the next one
    std::shared_ptr<WorkspaceHome<double>> real_home = std::make_shared<WorkspaceHome<double>>();
    std::shared_ptr<WorkspaceHome<complex128>> complex_home = std::make_shared<WorkspaceHome<complex128>>();

    template <class T>
    WorkspaceHome<T>* home() const {
        if constexpr (is_complex_v<T>) return complex_home.get();
        else return real_home.get();
    }

    // description as make_operator takes it, of kind "csr"
    PreparedCsr(const py::tuple& description, index_t rows)
        : data(py::reinterpret_borrow<py::array>(description[1])), n(rows) {
        structure = detail::csr_structure(description, n, "A", wide);
    }
};

// Where a solve with the operator `description` describes keeps a large
// workspace between solves: with a prepared matrix, else nowhere.
template <class T>
WorkspaceHome<T>* workspace_home(const py::tuple& description) {
    if (description.size() != 2 || description[0].cast<std::string>() != "prepared") return nullptr;
    return description[1].cast<const PreparedCsr&>().home<T>();
}

// The operator that `description` describes, a tuple made by the kelvarin package:
// ("identity",), ("callable", f), ("dense", a), ("csr", data, indices,
// indptr) or ("prepared", PreparedCsr), the arrays already of a native dtype
// and C-contiguous. A CSR structure is copied; the values and a dense matrix
// are borrowed: the description must outlive the operator.
template <class T>
AnyOperator<T> make_operator(const py::tuple& description, index_t n, int threads, const char* name) {
    const auto kind = description[0].cast<std::string>();
    if (kind == "identity") return {IdentityPreconditioner{}};
    if (kind == "callable") return {CallableOperator<T>(description[1], n, name)};
    if (kind == "distributed")  // a kelvarin.DistributedOperator
        return {DistributedOperator<T>(description[1].cast<std::shared_ptr<DistributedMatrix>>(), n, threads, name)};
    if (kind == "prepared") {
        const auto& p = description[1].cast<const PreparedCsr&>();
        if (p.n != n) throw std::invalid_argument(std::string(name) + ": the operator's size is not the system's");
        return detail::csr_of<T>(p.structure, p.wide, p.data, threads, name);
    }
    if (kind == "native")  // a kelvarin.preconditioners object
        return {NativePreconditioner<T>(description[1].cast<std::shared_ptr<preconditioners::Preconditioner>>(), n, name)};
    const bool complex_matrix = py::array_t<complex128>::check_(description[1]);
    if constexpr (!is_complex_v<T>) {
        if (complex_matrix) throw std::invalid_argument(std::string(name) + ": a complex matrix needs a complex system");
    }
    if (kind == "dense") {
        auto a = py::reinterpret_borrow<py::array>(description[1]);
        if (a.ndim() != 2 || a.shape(0) != n || a.shape(1) != n)
            throw std::invalid_argument(std::string(name) + ": the matrix is not n by n");
        if constexpr (is_complex_v<T>) {
            if (complex_matrix) return {DenseComplex<T>(detail::typed_data<complex128>(a, name, "matrix"), n, threads)};
        }
        return {DenseReal<T>(detail::typed_data<double>(a, name, "matrix"), n, threads)};
    }
    if (kind == "csr") {
        bool wide = false;
        const auto structure = detail::csr_structure(description, n, name, wide);
        return detail::csr_of<T>(structure, wide, description[1], threads, name);
    }
    throw std::invalid_argument(std::string(name) + ": unknown operator kind " + kind);
}

}  // namespace kelvarin::core
