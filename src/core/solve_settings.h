// The settings of kelvarin._core.solve: the names of its methods, sides and
// Gram–Schmidt variants, and its defaults, each stated here once. The solve
// reads its arguments through these tables, and the module exports them
// (methods, sides, orthogonalizations, defaults), so that the Python layer
// checks and documents the same names and defaults instead of restating them.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "../krylov/distributed.h"
#include "../krylov/true_residual.h"

namespace kelvarin::core {

// Which driver runs a method: fgmres_solve (left, right and flexible
// preconditioning), lgmres_outer_solve, gcrotmk_solve, a short recurrence
// (cg.h, minres.h: M as a symmetric preconditioner; bicgstab.h, cgs.h,
// tfqmr.h: left or right), or one of the two-sided Lanczos methods, which
// also apply the adjoints Aᴴ and M⁻ᴴ (bicg_solve, qmr_solve).
enum class Driver : std::uint8_t { fgmres, lgmres_outer, gcrotmk, cg, minres, bicgstab, cgs, tfqmr, bicg, qmr };

struct Method {
    const char* name;
    Driver driver;
    Side side;  // the side the method preconditions from unless asked otherwise
};

inline constexpr Method methods[] = {
    {"gmres", Driver::fgmres, Side::left},
    {"lgmres", Driver::lgmres_outer, Side::left},
    {"fgmres", Driver::fgmres, Side::flexible},
    {"gcrotmk", Driver::gcrotmk, Side::flexible},
    {"cg", Driver::cg, Side::left},
    {"minres", Driver::minres, Side::left},
    {"bicgstab", Driver::bicgstab, Side::right},
    {"cgs", Driver::cgs, Side::right},
    {"tfqmr", Driver::tfqmr, Side::right},
    {"bicg", Driver::bicg, Side::left},
    {"qmr", Driver::qmr, Side::left},
};

template <class E>
struct Named {
    const char* name;
    E value;
};

inline constexpr Named<Side> sides[] = {
    {"left", Side::left}, {"right", Side::right}, {"flexible", Side::flexible}};

// "cgs" (one classical pass) and "cgs_selective" (a second pass only when
// the first left w short of its norm) are the classical Gram–Schmidt of one
// process (reproducible.h) or, distributed, the collective kernels'
// (distributed.h), as the others; "cgs2" always runs two passes
inline constexpr Named<Orthogonalization> orthogonalizations[] = {
    {"mgs", Orthogonalization::mgs}, {"cgs", Orthogonalization::cgs}, {"cgs2", Orthogonalization::cgs2},
    {"cgs_selective", Orthogonalization::cgs_selective}};

// How a solve runs; the Python layer has checked and normalised every value.
// The initialisers are the defaults of the binding's keywords.
struct SolveSettings {
    std::string method = "gmres";  // a name of `methods`
    std::string side = "left";     // a name of `sides`
    index_t restart = 20;          // steps per GMRES cycle
    index_t inner_m = 30;          // LGMRES: Krylov steps per cycle
    index_t outer_k = 3;           // LGMRES: outer vectors kept
    bool store_outer_Av = true;
    bool prepend_outer_v = false;
    bool skip_zero_guess = false;  // LGMRES: r = b for x0 = 0 without applying A
    double atol = 0.0;       // stop when ‖b − A·x‖ ≤ atol
    index_t max_steps = 0;   // Arnoldi steps over all cycles
    index_t max_cycles = 0;  // cycles (LGMRES: outer iterations)
    int threads = 0;         // 0: sized from the work
    bool record_history = true;
    std::string orthogonalization = "mgs";  // a name of `orthogonalizations`
    bool reproducible = false;  // across rank counts (distributed solves)
    bool verify = true;         // false: end on an estimate without verifying x
    index_t recycle_k = 0;        // GCROT: pairs kept (0: restart, SciPy's k = m)
    bool truncate_smallest = false;  // GCROT: compress the pairs instead of dropping the oldest
    bool discard_C = false;       // GCROT: keep only the u of the pairs
    double shift = 0.0;         // MINRES: solve (A − shift·I)·x = b
};

// "'a', 'b' or 'c'": the names of a table, as an error message lists them.
template <class Entry>
std::string quoted_names(std::span<const Entry> table) {
    std::string out;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) out += i + 1 == table.size() ? " or " : ", ";
        out += std::string("'") + table[i].name + "'";
    }
    return out;
}

// The entry of `table` called `name`; ValueError (invalid_argument) naming the
// choices otherwise.
template <class Entry>
const Entry& named(std::span<const Entry> table, const std::string& name, const char* what) {
    for (const Entry& e : table)
        if (name == e.name) return e;
    throw std::invalid_argument(std::string(what) + " must be " + quoted_names(table) + ", not '" + name + "'");
}

inline const Method& method_named(const std::string& name) {
    return named(std::span<const Method>(methods), name, "method");
}

inline Side side_named(const std::string& name) {
    return named(std::span<const Named<Side>>(sides), name, "side").value;
}

inline Orthogonalization orthogonalization_named(const std::string& name) {
    return named(std::span<const Named<Orthogonalization>>(orthogonalizations), name, "orthogonalization").value;
}

}  // namespace kelvarin::core
