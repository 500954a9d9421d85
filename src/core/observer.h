// What a kelvarin solve reports while it runs: the residual history, the
// user's callbacks, a request to stop, and pending signals.
//
// The drivers call estimate() with every in-cycle residual estimate and
// true_residual() with every residual recomputed from x (both relative to
// ‖b‖), iterate() with x at the points SciPy's `x` callbacks see it, and
// stop() after every step. A callback's exception propagates; a progress
// callback that returns a true value stops the solve.
//
// The cycle callback (verbose progress, logging) is called with every
// recomputed residual only, once per restart cycle, and takes the lock for
// itself: unlike the others it leaves a native solve running without the
// lock between cycles. It cannot stop the solve, and an exception it raises
// is reported as unraisable rather than ending the solve.
//
// A solve whose operators are all native runs with the interpreter lock
// released. Signals are then checked by taking the lock back at most every
// `signal_interval` (only the main thread handles them), after every step and
// inside the long loops of the set-up, the products and the
// orthogonalisation (the `interrupts` check, installed for the solve), so
// that Ctrl-C stops the solve promptly; the KeyboardInterrupt is raised once
// the solve has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../bindings/arrays.h"
#include "../bindings/c_api_backports.h"
#include "../krylov/interrupt.h"
#include "phase_times.h"

namespace kelvarin::core {

namespace py = pybind11;

inline constexpr std::chrono::milliseconds signal_interval{20};

template <class T>
struct SolveObserver {
    bool record = true;                  // keep the history
    std::vector<index_t> iterations;     // history: Arnoldi step of each entry
    std::vector<double> residuals;       //          relative residual
    std::vector<std::uint8_t> is_true;   //          1 when recomputed from x
    py::object value_callback;           // f(estimate), SciPy's pr_norm and legacy
    py::object x_callback;               // f(x), SciPy's x type and lgmres callback
    py::object progress_callback;        // f(iteration, residual, true, x or None) → stop?
    py::object cycle_callback;           // f(iteration, last estimate or NaN, true residual)
    double last_estimate = std::numeric_limits<double>::quiet_NaN();
    bool stop_requested = false;
    double callback_seconds = 0.0;       // in the callbacks above

    // signal polling (the main thread only)
    bool poll_signals = false;
    InterruptCheck interrupts{&ask_signals, this, signal_interval};
    PyObject* pending = nullptr;  // a raised exception owned until the solve returns

    void estimate(index_t iteration, double relative) {
        remember(iteration, relative, false);
        last_estimate = relative;
        if (!value_callback && !progress_callback) return;
        const PhaseClock clock(callback_seconds);
        if (value_callback) value_callback(relative);
        if (progress_callback) ask(progress_callback(iteration, relative, false, py::none()));
    }

    void true_residual(index_t iteration, double relative, std::span<const T> x) {
        remember(iteration, relative, true);
        if (progress_callback || cycle_callback) {
            const PhaseClock clock(callback_seconds);
            if (progress_callback) ask(progress_callback(iteration, relative, true, copy_of(x)));
            if (cycle_callback) report_cycle(iteration, relative);
        }
        last_estimate = std::numeric_limits<double>::quiet_NaN();
    }

    void iterate(std::span<const T> x) {
        if (!x_callback) return;
        const PhaseClock clock(callback_seconds);
        x_callback(copy_of(x));
    }

    bool stop() {
        if (poll_signals && interrupts.poll()) stop_requested = true;
        return stop_requested;
    }

    // With the lock held again: raise what a signal handler raised.
    void raise_pending() {
        if (!pending) return;
        PyErr_SetRaisedException(pending);
        pending = nullptr;
        throw py::error_already_set();
    }

private:
    void report_cycle(index_t iteration, double relative) {
        py::gil_scoped_acquire lock;
        PyObject* answer = PyObject_CallFunction(cycle_callback.ptr(), "ndd", static_cast<Py_ssize_t>(iteration),
                                                 last_estimate, relative);
        if (answer) Py_DECREF(answer);
        else PyErr_WriteUnraisable(cycle_callback.ptr());
    }

    // Has a signal handler raised? Takes the lock back (or holds it already).
    static bool ask_signals(void* self) {
        auto* observer = static_cast<SolveObserver*>(self);
        py::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) {
            observer->pending = PyErr_GetRaisedException();
            return true;
        }
        return false;
    }

    void remember(index_t iteration, double relative, bool recomputed) {
        if (!record) return;
        iterations.push_back(iteration);
        residuals.push_back(relative);
        is_true.push_back(recomputed ? 1 : 0);
    }
    void ask(const py::object& answer) {
        if (PyObject_IsTrue(answer.ptr()) == 1) stop_requested = true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    static py::object copy_of(std::span<const T> x) {
        return array_copy(x.data(), static_cast<index_t>(x.size()));
    }
};

}  // namespace kelvarin::core
