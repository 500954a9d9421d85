// What the short-recurrence solvers (CG, MINRES, BiCGStab, CGS, TFQMR)
// share: the units they iterate in, the true residual that decides every
// exit, and the restart from it.
//
// A recurrence carries its residual (or an estimate of its norm) from step
// to step and drifts from b − A·x in finite precision. When the estimate
// meets the tolerance, or the recurrence stops for any other reason, r is
// recomputed from x and decides: converged only if ‖b − A·x‖ ≤ atol and x is
// finite. An estimate that met while x did not restarts the recurrence from
// the recomputed r (a new cycle), unless that cycle gained nothing on the
// previous one (stagnated). A breakdown after progress restarts as well: a
// new shadow vector or Lanczos start usually cures it.
//
// The recurrences run on r scaled by s = 2^−e, e the binary exponent of ‖b‖:
// their dot products (‖r‖² for CG) then neither overflow nor underflow for
// any ‖b‖ in range, and a power of two changes no digit. x stays in the
// caller's units and takes the steps divided by s.
//
// An estimate may be in other units than ‖r‖ (‖M⁻¹r‖ with a left
// preconditioner, the M⁻¹-norm for MINRES): each cycle converts the
// tolerance by the ratio of its first estimate to the true residual, as
// the GMRES of this package does with a left preconditioner.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels.h"
#include "true_residual.h"

namespace kelvarin {

// Why one cycle of a recurrence ended.
enum class Halt : std::uint8_t {
    met,         // the estimate met the cycle's tolerance
    spent,       // the step budget is spent
    exit,        // a named stop of the method (Recurrence::finish's `named`)
    restartable, // a breakdown that a restart from the true residual may cure
    non_finite,  // an inf or NaN in a recurrence scalar
    stopped,     // the observer asked to stop
};

template <class T, class K, class Op, class Observer>
class Recurrence {
public:
    // t: scratch of the solver's length, free whenever r is recomputed
    Recurrence(const K& kernels, Op& A, std::span<T> x, std::span<const T> b, const StopRule& rule,
               Observer& observer, std::span<T> t)
        : kernels_(kernels), A_(A), x_(x), b_(b), rule_(rule), observer_(observer), t_(t) {
        bnorm_ = kernels.norm2(b);
        if (bnorm_ > 0.0 && std::isfinite(bnorm_)) s_ = std::ldexp(1.0, -std::ilogb(bnorm_));
        inv_s_ = 1.0 / s_;
        atol_s_ = rule.atol * s_;
    }

    double scale() const { return s_; }
    index_t steps() const { return total_; }
    bool spent() const { return total_ >= rule_.max_steps; }
    double residual() const { return rnorm_; }  // s·‖b − A·x‖, last recomputed

    // r = s·(b − A·x) for the first cycle; a report when the solve ends
    // already (‖b‖ = 0: x = 0, as SciPy; x0 meets the tolerance)
    std::optional<SolveReport> start(std::span<T> r) {
        if (bnorm_ == 0.0) {
            std::fill(x_.begin(), x_.end(), T(0.0));
            observer_.true_residual(0, 0.0, std::span<const T>(x_));
            return SolveReport{Exit::converged, 0, 0, 0.0};
        }
        if (kernels_.all_zero(std::span<const T>(x_))) {
            kernels_.scaled_copy(T(s_), b_, r);  // r = b without applying A to zero
            rnorm_ = bnorm_ * s_;
        } else {
            rnorm_ = recompute(r);
        }
        observer_.true_residual(0, relative(rnorm_), std::span<const T>(x_));
        if (rnorm_ <= atol_s_) return report(Exit::converged);
        if (!std::isfinite(rnorm_)) return report(Exit::non_finite);
        ++cycles_;
        return std::nullopt;
    }

    // The tolerance of a cycle whose first estimate is est0, in its units.
    double tolerance(double est0) const { return atol_s_ * (est0 / rnorm_); }

    // One step taken, with its estimate (scaled units): recorded, and x
    // shown to an x callback. True when the observer asks to stop.
    bool step(double est) {
        ++total_;
        observer_.estimate(total_, relative(est));
        observer_.iterate(std::span<const T>(x_));
        return observer_.stop();
    }

    // step(est), and what the estimate decides: the observer's stop, an inf
    // or NaN, or the cycle's tolerance met; nullopt to go on
    std::optional<Halt> stepped(double est, double tol) {
        if (step(est)) return Halt::stopped;
        if (!std::isfinite(est)) return Halt::non_finite;
        if (est <= tol) return Halt::met;
        return std::nullopt;
    }

    // x ← x + (α/s)·p, for a direction p in the scaled units.
    void add(T alpha, std::span<const T> p) { kernels_.axpy(alpha * inv_s_, p, x_); }

    // The end of a cycle: r = s·(b − A·x) recomputed and tested. A report
    // when the solve ends (with `named` for Halt::exit and for a
    // restartable breakdown that gained nothing), nullopt when a new cycle
    // starts from r. est is the cycle's last estimate (scaled units).
    std::optional<SolveReport> finish(Halt halt, double est, std::span<T> r, Exit named = Exit::breakdown) {
        if (!rule_.verify && (halt == Halt::met || halt == Halt::spent)) {
            rnorm_ = est;  // unverified, the solve ends on its estimate
            return report(halt == Halt::met ? Exit::estimated : Exit::max_iterations);
        }
        const double before = rnorm_;
        rnorm_ = recompute(r);
        observer_.true_residual(total_, relative(rnorm_), std::span<const T>(x_));
        if (rnorm_ <= atol_s_) return report(Exit::converged);
        if (!std::isfinite(rnorm_)) return report(Exit::non_finite);
        if (halt == Halt::stopped || observer_.stop()) return report(Exit::stopped);
        switch (halt) {
            case Halt::met:
            case Halt::restartable:
                if (!(rnorm_ < before))
                    return report(halt == Halt::met ? Exit::stagnated : named);
                break;
            case Halt::spent: return report(Exit::max_iterations);
            case Halt::exit: return report(named);
            case Halt::non_finite: return report(Exit::non_finite);
            case Halt::stopped: return report(Exit::stopped);
        }
        if (spent() || cycles_ >= rule_.max_cycles) return report(Exit::max_iterations);
        ++cycles_;
        return std::nullopt;
    }

private:
    // a norm in scaled units relative to ‖b‖, computed as the caller
    // divides the reported residual norm by ‖b‖, so that the history's last
    // entry and the reported residual are one figure even where the norm
    // in the caller's units is subnormal
    double relative(double scaled) const { return (scaled * inv_s_) / bnorm_; }

    // r ← s·(b − A·x); returns ‖r‖
    double recompute(std::span<T> r) {
        A_.apply(std::span<const T>(x_), t_);
        kernels_.difference(b_, t_, r);
        const double norm = kernels_.norm2(r);
        kernels_.scale(T(s_), r);
        return norm * s_;
    }

    SolveReport report(Exit exit) const {
        if (exit == Exit::converged && !kernels_.all_finite(std::span<const T>(x_))) exit = Exit::non_finite;
        return {exit, total_, cycles_, rnorm_ * inv_s_};
    }

    const K& kernels_;
    Op& A_;
    std::span<T> x_;
    std::span<const T> b_;
    const StopRule& rule_;
    Observer& observer_;
    std::span<T> t_;
    double bnorm_ = 0.0;
    double s_ = 1.0, inv_s_ = 1.0, atol_s_ = 0.0;
    double rnorm_ = 0.0;
    index_t total_ = 0, cycles_ = 0;
};

// v ← B·p for the preconditioned operator of a nonsymmetric method:
// A·M⁻¹ (right: p̂ = M⁻¹p written and returned, the direction x moves
// along), M⁻¹A (left: t as scratch, p̂ = p) or A alone.
template <class T, class K, class Op, class Pre>
struct Preconditioned {
    const K& kernels;
    Op& A;
    Pre& M;
    Side side;
    bool no_M;
    std::span<T> t;

    std::span<const T> apply(std::span<const T> p, std::span<T> p_hat, std::span<T> v) {
        if (no_M) {
            A.apply(p, v);
            return p;
        }
        if (side == Side::left) {
            A.apply(p, t);
            M.apply(std::span<const T>(t), v);
            return p;
        }
        M.apply(p, p_hat);
        A.apply(std::span<const T>(p_hat), v);
        return p_hat;
    }

    // r in the recurrence's units: M⁻¹r on the left, r itself otherwise
    void precondition(std::span<T> r) {
        if (no_M || side != Side::left) return;
        M.apply(std::span<const T>(r), t);
        kernels.copy(t, r);
    }
};

// Is v finite? For the scalars a recurrence divides by and steps with.
template <class T>
bool finite(T v) {
    for (double part : parts(v))
        if (!std::isfinite(part)) return false;
    return true;
}

}  // namespace kelvarin
