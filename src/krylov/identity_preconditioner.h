// The preconditioner used when none is given: M⁻¹·u = u.
#pragma once

#include <type_traits>

#include "kernels.h"

namespace kelvarin {

struct IdentityPreconditioner {
    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        copy(u, out);
    }
};

// out = M⁻¹·(A·u), through the work vector tmp. With the identity, A writes
// straight into out: the same values without the copy.
template <class Op, class Pre, Vector U, Vector W, Vector O>
void apply_preconditioned(Op& A, Pre& M, const U& u, W& tmp, O&& out) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Pre>, IdentityPreconditioner>) {
        A.apply(u, out);
    } else {
        A.apply(u, tmp);
        M.apply(tmp, out);
    }
}

}  // namespace kelvarin
