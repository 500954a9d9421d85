// Calls from native code into a Python callable, guarded as the interpreter
// guards its own: the native stack and the recursion limit are checked before
// the call, and pending signals are handled after it.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <cstdint>

namespace kelvarin {

namespace py = pybind11;

// The lowest address of the calling thread's stack, found once per thread
// (0 when the thread library cannot say).
inline std::uintptr_t stack_floor() noexcept {
    thread_local const std::uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
        void* low = nullptr;
        std::size_t size = 0;
        const int rc = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : std::uintptr_t{0};
    }();
    return floor;
}

// Stack kept free below a call into Python: the callable's own native
// frames, and the interpreter's, need room too.
inline constexpr std::uintptr_t stack_reserve = 64 * 1024;

// A callable that calls back into the module without bound would end the
// process on a thread with a small stack long before the interpreter's
// recursion limit is reached (each level costs a few KiB of native stack), so
// the remaining stack is checked as well as the interpreter's own count.
inline void enter_python_call() {
    char probe;
    const auto sp = reinterpret_cast<std::uintptr_t>(&probe);
    const std::uintptr_t floor = stack_floor();
    if (floor != 0 && sp - floor < stack_reserve) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while calling a Python object");
        throw py::error_already_set();
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
}

// callable(arg) with one positional argument; a raised exception stays set.
// Pending signals are handled after every call, so Ctrl-C ends a solve even
// when the callable is native code that never runs the interpreter's loop.
inline py::object call_one(py::handle callable, const py::object& arg) {
    enter_python_call();
    PyObject* result = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    Py_LeaveRecursiveCall();
    if (!result) throw py::error_already_set();
    auto owned = py::reinterpret_steal<py::object>(result);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return owned;
}

}  // namespace kelvarin
