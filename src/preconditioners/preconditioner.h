// Any preconditioner of this folder behind one interface, so that a solve
// takes it as one more kind of operator (core/operator.h): the value types
// are templates over the matrix's scalar, and a real one applies to real and
// complex vectors alike; a complex one to complex vectors only.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "../krylov/kernels.h"

namespace kelvarin::preconditioners {

struct Preconditioner {
    virtual ~Preconditioner() = default;
    virtual index_t size() const = 0;
    virtual bool complex_matrix() const = 0;
    // out ← M⁻¹u; u and out are distinct vectors of size() elements
    virtual void apply(const double* u, double* out) const = 0;
    virtual void apply(const complex128* u, complex128* out) const = 0;
    // out[c] ← M⁻¹u[c] for c < count: one apply a column unless the
    // preconditioner does better
    virtual void apply_block(int count, const double* const* u, double* const* out) const {
        for (int c = 0; c < count; ++c) apply(u[c], out[c]);
    }
    virtual void apply_block(int count, const complex128* const* u, complex128* const* out) const {
        for (int c = 0; c < count; ++c) apply(u[c], out[c]);
    }
};

// A preconditioner built from a real (P<double>) or a complex (P<complex128>) matrix.
template <template <class> class P>
struct Bound : Preconditioner {
    std::variant<P<double>, P<complex128>> value;

    template <class V>
    explicit Bound(V&& v) : value(std::forward<V>(v)) {}

    index_t size() const override {
        return std::visit([](const auto& p) { return p.size(); }, value);
    }
    bool complex_matrix() const override { return value.index() == 1; }
    void apply(const double* u, double* out) const override {
        const auto* real = std::get_if<0>(&value);
        if (!real) throw std::invalid_argument("a preconditioner of a complex matrix needs complex vectors");
        real->apply(std::span<const double>(u, size()), std::span<double>(out, size()));
    }
    void apply(const complex128* u, complex128* out) const override {
        std::visit([&](const auto& p) { p.apply(std::span<const complex128>(u, size()), std::span<complex128>(out, size())); },
                   value);
    }
    void apply_block(int count, const double* const* u, double* const* out) const override {
        const auto* real = std::get_if<0>(&value);
        if (!real) throw std::invalid_argument("a preconditioner of a complex matrix needs complex vectors");
        if constexpr (requires { real->apply_block(count, u, out); }) real->apply_block(count, u, out);
        else Preconditioner::apply_block(count, u, out);
    }
    void apply_block(int count, const complex128* const* u, complex128* const* out) const override {
        std::visit([&](const auto& p) {
            if constexpr (requires { p.apply_block(count, u, out); }) p.apply_block(count, u, out);
            else Preconditioner::apply_block(count, u, out);
        }, value);
    }
};

}  // namespace kelvarin::preconditioners

namespace kelvarin::core {

// A preconditioner object as an operator of a solve over vectors of T.
template <class T>
struct NativePreconditioner {
    std::shared_ptr<const preconditioners::Preconditioner> p;

    NativePreconditioner(std::shared_ptr<const preconditioners::Preconditioner> q, index_t n, const char* name)
        : p(std::move(q)) {
        if (!p) throw std::invalid_argument(std::string(name) + ": no preconditioner");
        if (p->size() != n)
            throw std::invalid_argument(std::string(name) + ": the preconditioner is of size " + std::to_string(p->size()) +
                                        ", the system of size " + std::to_string(n));
        if constexpr (!is_complex_v<T>) {
            if (p->complex_matrix()) throw std::invalid_argument(std::string(name) + ": a complex matrix needs a complex system");
        }
    }

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        p->apply(std::ranges::data(u), std::ranges::data(out));
    }
    void apply_block(int count, const T* const* u, T* const* out) const { p->apply_block(count, u, out); }
};

}  // namespace kelvarin::core
