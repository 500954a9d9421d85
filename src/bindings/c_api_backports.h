// The few functions of CPython's C API newer than 3.10 that the modules call,
// for the older interpreters that lack them: each is defined only where the
// interpreter does not provide it, from functions every supported Python has,
// with the same contract, so that a call site reads the same on every Python.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// (3.12) The raised exception, normalised and with its traceback attached, as
// a new reference; the error indicator is cleared. Null if nothing is raised.
inline PyObject* PyErr_GetRaisedException() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}

// (3.12) Raises exc (a reference that is stolen) with its own traceback; null
// clears the error indicator.
inline void PyErr_SetRaisedException(PyObject* exc) {
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// (3.13) 1 if obj has the attribute, 0 if getting it raises AttributeError
// (which is cleared), -1 with the error set if it raises anything else.
inline int PyObject_HasAttrStringWithError(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value) {
        Py_DECREF(value);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}
#endif
