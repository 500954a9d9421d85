// The user's F (or scalar f) as the Newton drivers see it: a real
// evaluation for F(x) and a complex one for the complex step.
#pragma once

#include "bridge.h"

namespace kelvarin {

// F on vectors of length n; results of any other element count are rejected.
struct ResidualFunction {
    py::handle callable;  // borrowed: the entry point holds the reference
    index_t n;

    RealVector evaluate(const RealVector& x) const { return call_python(callable, n, x); }
    ComplexVector evaluate_complex(const ComplexVector& z) const {
        return call_python_complex(callable, n, z);
    }

    // F at a complex point without native copies of the point or the value:
    // fill(z) writes the n elements of the point into F's fresh argument
    // array, read(Fz) gets F's converted, length-checked result.
    template <class Fill, class Read>
    void evaluate_complex_with(Fill&& fill, Read&& read) const {
        call_python_with<complex128>(callable, n, fill, read);
    }
};

// f on one number: called with 0-d arrays, its result taken as a number.
struct ScalarResidualFunction {
    py::handle callable;

    RealVector evaluate(const RealVector& x) const {
        py::object arg = new_array<double>(0, 0);
        *array_data<double>(arg) = x[0];
        return {cast_real_scalar(call_one(callable, arg))};
    }
    ComplexVector evaluate_complex(const ComplexVector& z) const {
        py::object arg = new_array<complex128>(0, 0);
        *array_data<complex128>(arg) = z[0];
        return {cast_complex_scalar(call_one(callable, arg))};
    }
};

}  // namespace kelvarin
