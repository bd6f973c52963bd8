// Calls into Python by name, and the traceback entries that errors coming
// back through the module get.
#pragma once

#include "compat.hpp"

#include "names.hpp"
#include "ref.hpp"

namespace corlune {

/// obj.<name>() with a strong reference held to obj for the call. New reference.
PyObject* call_method0(PyObject* obj, Name method) noexcept;
/// obj.<name>(arg)
PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept;
/// obj.<name>(a, b)
PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept;

/// A synthetic traceback entry: the function name (see trace_name) and the
/// file name it shows, and its code object, made at the entry's first error
/// and reused by every later one. A code object made per error would stay
/// for good on a free-threaded build once a second thread has run, since the
/// interpreter makes new code objects immortal from then on. Whoever holds
/// the entry keeps its code.
struct TraceEntry {
    const char* function = nullptr;
    const char* filename = nullptr;
    StaticRef code;  // published once
};

/// Adds `entry` to the traceback of the pending exception.
void add_traceback(TraceEntry& entry) noexcept;

}  // namespace corlune
