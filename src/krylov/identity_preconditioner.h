// The preconditioner used when none is given: M⁻¹·u = u.
#pragma once

#include "kernels.h"

namespace kelvarin {

struct IdentityPreconditioner {
    template <Vector U, Vector O>
    void apply(const U& u, O&& out) const {
        copy(u, out);
    }
};

}  // namespace kelvarin
