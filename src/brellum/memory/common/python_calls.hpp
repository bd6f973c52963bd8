// Calls into Python by name, and the traceback entries that errors coming
// back through a module get.
#pragma once

#include "compat.hpp"

#include "host.hpp"
#include "ref.hpp"

namespace corlune {

/// obj.<method>() with a strong reference held to obj for the call; `method`
/// is an interned string. New reference.
PyObject* call_method0(PyObject* obj, PyObject* method) noexcept;
/// obj.<method>(arg)
PyObject* call_method1(PyObject* obj, PyObject* method, PyObject* arg) noexcept;
/// obj.<method>(a, b)
PyObject* call_method2(PyObject* obj, PyObject* method, PyObject* a, PyObject* b) noexcept;

/// The file name part of a path, for the traceback entries of a source file.
constexpr const char* source_name(const char* path) noexcept {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}
/// The current source file's name, as traceback entries show it.
#define CORLUNE_SOURCE_NAME ::corlune::source_name(__FILE__)

/// The name of a traceback entry: "<module>.<Class>.<member>".
struct TraceName {
    char text[160];
};

inline TraceName trace_name(const char* class_name, const char* member) noexcept {
    TraceName t;
    PyOS_snprintf(t.text, sizeof t.text, "%s.%s.%s", host::module_name, class_name, member);
    return t;
}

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
