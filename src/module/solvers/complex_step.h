// The complex-step Jacobian operator: J(x)·u ≈ Im F(x + i·h·u) / h.
//
// For F analytic in each argument the complex step has no subtractive
// cancellation, so h can be tiny (1e-20) and the product is exact to
// rounding. One application is one complex evaluation of F; the operator is
// generic over the residual function, which only needs evaluate_complex (a
// residual function that also offers evaluate_complex_with is used through
// it, so that the point and the value are not copied).
#pragma once

#include "../../krylov/kernels.h"

namespace kelvarin {

template <class Residual>
struct ComplexStepOperator {
    index_t n;
    const RealVector& x;  // the Newton iterate, fixed during one inner solve
    double h_cs;
    Residual& F;

    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        const double* pu = std::ranges::data(u);
        double* po = std::ranges::data(out);
        const double* px = x.data();
        const double h = h_cs;

        // z = x + i·h·u, u used as given: neither scaled nor normalised
        auto form_point = [&](complex128* pz) {
            for_each_block(n, [&](Block blk, int, int) {
                for (index_t i = blk.begin; i < blk.end; ++i) pz[i] = {px[i], pu[i] * h};
            });
        };
        // a true division by h, not a product with 1/h, so that the result is
        // the correctly rounded quotient
        auto take_imaginary = [&](const complex128* pf) {
            for_each_block(n, [&](Block blk, int, int) {
                for (index_t i = blk.begin; i < blk.end; ++i) po[i] = pf[i].imag() / h;
            });
        };

        if constexpr (requires { F.evaluate_complex_with(form_point, take_imaginary); }) {
            // the point is written straight into F's argument and the
            // quotient read straight from F's result: no native temporaries
            F.evaluate_complex_with(form_point, take_imaginary);
        } else {
            ComplexVector z(static_cast<std::size_t>(n));
            form_point(z.data());
            const ComplexVector Fz = F.evaluate_complex(z);
            take_imaginary(Fz.data());
        }
    }
};

}  // namespace kelvarin
