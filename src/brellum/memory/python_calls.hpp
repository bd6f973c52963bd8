// Calls into Python by name, and the traceback entries that errors coming
// back through the module get.
#pragma once

#include "compat.hpp"

#include "names.hpp"

namespace corlune {

/// obj.<name>() with a strong reference held to obj for the call. New reference.
PyObject* call_method0(PyObject* obj, Name method) noexcept;
/// obj.<name>(arg)
PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept;
/// obj.<name>(a, b)
PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept;

/// Adds a synthetic traceback entry named `function` (see trace_name) to the
/// pending exception.
void add_traceback(const char* function, const char* filename) noexcept;

}  // namespace corlune
