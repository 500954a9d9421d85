// A Python callable seen by the solvers as an operator: one apply is one
// call of the callable, so call counts are operator-application counts.
#pragma once

#include "bridge.h"

namespace kelvarin {

template <class T>
struct PythonOperator {
    py::handle callable;  // borrowed: the entry point holds the reference
    index_t n;

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        call_python_into<T>(callable, n, std::ranges::data(u), std::ranges::data(out));
    }
};

}  // namespace kelvarin
