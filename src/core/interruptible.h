// Ctrl-C during native work outside a solve: a factorisation, a colouring,
// the copy of a hierarchy. The work runs under the interrupt check of the
// solves (interrupt.h), which asks Python for pending signals at most every
// `signal_interval`; once a handler has raised, the work unwinds at its next
// interruption point, its storage freed on the way, and the handler's
// exception (KeyboardInterrupt) is raised with the lock held again.
//
// Only the main thread handles signals, so elsewhere the work runs unchecked.
#pragma once

#include <utility>

#include "../krylov/interrupt.h"
#include "observer.h"

namespace kelvarin::core {

// Is the calling thread Python's main thread? (solve_entry.cpp)
bool on_main_thread();

namespace detail {

// Has a signal handler raised? Takes the lock back (or holds it already).
inline bool ask_python_signals(void* state) {
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) {
        *static_cast<PyObject**>(state) = PyErr_GetRaisedException();
        return true;
    }
    return false;
}

}  // namespace detail

// work() under the check; called with the lock held, and returns with it
// held whether or not work() released it meanwhile.
template <class Work>
decltype(auto) interruptible(Work&& work) {
    PyObject* pending = nullptr;
    InterruptCheck check(&detail::ask_python_signals, &pending, signal_interval);
    const ScopedInterruptCheck polling(on_main_thread() ? &check : nullptr);
    try {
        return std::forward<Work>(work)();
    } catch (const Interrupted&) {
        PyErr_SetRaisedException(pending);
        throw py::error_already_set();
    }
}

}  // namespace kelvarin::core
