// The `with lock:` protocol: __enter__ and __exit__ looked up and called as
// the `with` statement does it.
#include "lock_section.hpp"

#include "python_calls.hpp"
#include "shared_state.hpp"

#include <utility>

namespace corlune {

namespace detail {
namespace {

/// `type(obj).<attr>` bound to obj, as the `with` statement looks it up. A
/// method descriptor stays unbound, to be called with obj prepended.
bool lookup_special(PyObject* obj, SharedName attr, Ref* out, bool* unbound) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    // Held across the binding: another thread may replace the class attribute.
    Ref descr = Ref::steal(compat::type_lookup_ref(tp, shared_name(attr)));
    if (!descr) {
        PyErr_SetObject(PyExc_AttributeError, shared_name(attr));
        return false;
    }
    if (PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *out = std::move(descr);
        *unbound = true;
        return true;
    }
    descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
    *unbound = false;
    if (get == nullptr) {
        *out = std::move(descr);
        return true;
    }
    *out = Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
    return static_cast<bool>(*out);
}

PyObject* call_exit(PyObject* lock, LockExit* exit, PyObject* a, PyObject* b,
                    PyObject* c) noexcept {
    PyObject* args[5] = {nullptr, lock, a, b, c};
    if (exit->unbound)
        return PyObject_Vectorcall(exit->exit.get(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    return PyObject_Vectorcall(exit->exit.get(), args + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

}  // namespace

bool lock_enter(PyObject* lock, LockExit* exit) noexcept {
    if (!lookup_special(lock, SharedName::exit, &exit->exit, &exit->unbound)) return false;
    bool enter_unbound = false;
    if (!lookup_special(lock, SharedName::enter, &exit->enter, &enter_unbound)) return false;
    PyObject* args[2] = {nullptr, lock};
    exit->entered = Ref::steal(
        enter_unbound ? PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                      : PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            0 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(exit->entered);
}

bool lock_exit_ok(PyObject* lock, LockExit* exit) noexcept {
    Ref r = Ref::steal(call_exit(lock, exit, Py_None, Py_None, Py_None));
    return static_cast<bool>(r);
}

int lock_exit_error(PyObject* lock, LockExit* exit, TraceEntry& trace) noexcept {
    add_traceback(trace);
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    // __exit__ runs with the error as the exception being handled, so that
    // an error it raises gets it as its context.
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.get());
    Ref r = Ref::steal(call_exit(lock, exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())),
                                 exc.get(), tb ? tb.get() : Py_None));
    PyErr_SetHandledException(previous.get());
    if (!r) return -1;
    const int suppress = truth(r.get());
    if (suppress < 0) return -1;
    if (suppress) return 0;
    PyErr_SetRaisedException(exc.release());
    return -1;
}

}  // namespace detail

}  // namespace corlune
