// The adjoint operators of a BiCG or QMR solve, Aᴴ and M⁻ᴴ: made natively
// from a native matrix, or a Python callable (a LinearOperator's rmatvec).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "../operators/csr_adjoint.h"
#include "operator.h"

namespace kelvarin::core {

namespace detail {

template <class Kind>
struct NativeMatrix : std::false_type {
    static constexpr bool csr = false;
};
template <class M, class P, class T>
struct NativeMatrix<CsrOperator<M, P, T>> : std::true_type {
    static constexpr bool csr = true;
};
template <class M, class T>
struct NativeMatrix<DenseOperator<M, T>> : std::true_type {
    static constexpr bool csr = false;
    using Values = M;
};

}  // namespace detail

// The operator `description` describes: ("adjoint", forward) for the adjoint
// of the native matrix `forward` describes, anything make_operator takes
// otherwise (a callable applies the adjoint itself).
template <class T>
AnyOperator<T> make_adjoint(const py::tuple& description, index_t n, int threads, const char* name) {
    if (description[0].cast<std::string>() != "adjoint") return make_operator<T>(description, n, threads, name);
    AnyOperator<T> forward = make_operator<T>(description[1].cast<py::tuple>(), n, threads, name);
    return std::visit(
        [&](const auto& op) -> AnyOperator<T> {
            using Kind = std::remove_cvref_t<decltype(op)>;
            if constexpr (std::is_same_v<Kind, IdentityPreconditioner>) {
                return {IdentityPreconditioner{}};
            } else if constexpr (detail::NativeMatrix<Kind>::csr) {
                using Values = std::remove_cvref_t<decltype(*op.data)>;
                std::shared_ptr<std::vector<Values>> values;
                auto adjoint = csr_adjoint(op, values, threads);
                return {std::move(adjoint), 0, std::move(values)};
            } else if constexpr (detail::NativeMatrix<Kind>::value) {
                return {DenseAdjointOperator<typename detail::NativeMatrix<Kind>::Values, T>(op.a, n, threads)};
            } else {
                throw std::invalid_argument(std::string(name) + ": no native adjoint of this operator");
            }
        },
        forward.kind);
}

}  // namespace kelvarin::core
