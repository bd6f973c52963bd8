// The object's own critical section (CPython's PyCriticalSection), for the
// few fields that other threads read and replace: a statistics record's
// public attributes, a slot's pointer, a stack's chain. On a free-threaded
// build it is the object's own mutex, which the interpreter suspends while
// the thread blocks, so it can never deadlock against a stop-the-world pause
// or another section. With the GIL it compiles to nothing: the interpreter
// lock already serialises the moves (and 3.12 has no such call). Nothing
// inside a section calls into Python or releases a reference (a finaliser
// could run there and take the section again).
#pragma once

#include "compat.hpp"

#include "ref.hpp"

namespace corlune {

/// The section as a scoped object; end() may close it before the scope ends.
class CriticalSection {
public:
    explicit CriticalSection(PyObject* op) noexcept {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, op);
#else
        (void)op;
#endif
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection() { end(); }

    void end() noexcept {
#ifdef Py_GIL_DISABLED
        if (open_) PyCriticalSection_End(&section_);
#endif
        open_ = false;
    }

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
    bool open_ = true;
};

/// A strong reference to what the object field `field` of `owner` holds now
/// (may be null). The read and the new reference are one step under the
/// owner's section, so a thread replacing the field at the same time cannot
/// release the object in between.
inline Ref load_field(PyObject* owner, PyObject* const* field) noexcept {
    CriticalSection section(owner);
    return Ref::borrow(*field);
}

/// Puts `value` into the object field `field` of `owner` and hands back what
/// it held, to be released by the caller once the section is over.
inline Ref exchange_field(PyObject* owner, PyObject** field, Ref value) noexcept {
    Ref displaced;
    {
        CriticalSection section(owner);
        displaced = Ref::steal(*field);  // `displaced` was empty: nothing released here
        *field = value.release();
    }
    return displaced;
}

}  // namespace corlune
