// Calls into Python by name, and synthetic traceback entries.
#include "python_calls.hpp"

#include "host.hpp"

#include <frameobject.h>

#include <utility>

namespace corlune {

PyObject* call_method0(PyObject* obj, PyObject* method) noexcept {
    Ref hold = Ref::borrow(obj);
    return PyObject_VectorcallMethod(method, &obj, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method1(PyObject* obj, PyObject* method, PyObject* arg) noexcept {
    Ref hold = Ref::borrow(obj);
    PyObject* args[2] = {obj, arg};
    return PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method2(PyObject* obj, PyObject* method, PyObject* a, PyObject* b) noexcept {
    Ref hold = Ref::borrow(obj);
    PyObject* args[3] = {obj, a, b};
    return PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// ===========================================================================
// Traceback entries

void add_traceback(TraceEntry& entry) noexcept {
    Ref namespace_ = host::module_namespace();
    PyObject* globals = namespace_.get();
    if (globals == nullptr) return;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* code = entry.code.load_published();
    if (code == nullptr) {
        // Threads failing at once may each make one: the first published is
        // kept, and the others are released here.
        Ref made = Ref::steal(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(entry.filename, entry.function, 1)));
        if (made) code = entry.code.publish(std::move(made));
    }
    // The frame is the error's own: the traceback holds it, and a caller may
    // clear it.
    Ref frame;
    if (code)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    // Without a frame the original error is kept: the missing entry is the lesser loss.
    if (!frame) PyErr_Clear();
    PyErr_SetRaisedException(exc.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace corlune
