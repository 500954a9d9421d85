// Stopping a long solve from outside: a check installed for the thread that
// runs the solve, asked at points of the long loops where stopping is safe.
//
// The check asks its question (for the kelvarin package: has Python caught a
// signal?) at most once per interval, so a point costs a clock read; once the
// answer is yes it stays yes. On that thread interruption_point() then throws
// Interrupted, which unwinds the solve to whoever installed the check. A loop
// inside an OpenMP region cannot throw: its thread 0 (the installing thread)
// asks, the team reads the answer, and the loop throws after the region.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelvarin {

// Thrown out of a solve whose check found an interrupt pending.
struct Interrupted {};

class InterruptCheck {
public:
    using Ask = bool (*)(void* state);  // true: an interrupt is pending

    InterruptCheck(Ask ask, void* state, std::chrono::nanoseconds interval)
        : ask_(ask), state_(state), interval_(interval) {}

    // Asks when the interval has passed since the last question; true once
    // an interrupt is pending. Only the installing thread may call it.
    bool poll() {
        if (raised()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + interval_;
        if (ask_(state_)) raised_.store(true, std::memory_order_relaxed);
        return raised();
    }

    // The answer so far, for any thread.
    bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

private:
    Ask ask_;
    void* state_;
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point next_{};
    std::atomic<bool> raised_{false};
};

namespace detail {
inline thread_local InterruptCheck* active_check = nullptr;
}

// Installs a check for the calling thread while it lives (the previous one,
// of an enclosing solve, comes back after it).
class ScopedInterruptCheck {
public:
    explicit ScopedInterruptCheck(InterruptCheck* check) : previous_(detail::active_check) {
        detail::active_check = check;
    }
    ~ScopedInterruptCheck() { detail::active_check = previous_; }
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

private:
    InterruptCheck* previous_;
};

// The calling thread's check; null when there is none (as on the other
// threads of a team).
inline InterruptCheck* interrupt_check() noexcept { return detail::active_check; }

// A point of a serial loop where the solve may stop.
inline void interruption_point() {
    if (InterruptCheck* c = detail::active_check; c && c->poll()) throw Interrupted{};
}

// After a region whose loops watched `check`: stop if it fired.
inline void throw_if_interrupted(const InterruptCheck* check) {
    if (check && check->raised()) throw Interrupted{};
}

// Elements of streamed work between two interruption points: about 0.1 ms at
// memory speed, so the clock is read rarely and a signal waits little.
inline constexpr std::int64_t interrupt_grain = std::int64_t{1} << 16;

// The interruption points of a serial loop whose steps differ in cost (the
// rows of a factorisation, the columns of a colouring): each step adds its
// work, and a point is offered once per interrupt_grain of it, so that a
// step costs an addition and the clock is read rarely.
class InterruptionMeter {
public:
    void operator()(std::int64_t work) {
        done_ += work;
        if (done_ >= interrupt_grain) {
            done_ = 0;
            interruption_point();
        }
    }

private:
    std::int64_t done_ = 0;
};

// body(begin, end) over [begin, end) in pieces of `piece`, watching `check`
// between them: `asker` (thread 0) asks, the others read the answer. Returns
// early once it fired; the caller throws after its region.
template <class Body>
void in_pieces(std::int64_t begin, std::int64_t end, std::int64_t piece, InterruptCheck* check,
               bool asker, Body&& body) {
    for (std::int64_t b = begin; b < end; b += piece) {
        body(b, std::min(end, b + piece));
        if (check && (asker ? check->poll() : check->raised())) return;
    }
}

}  // namespace kelvarin
