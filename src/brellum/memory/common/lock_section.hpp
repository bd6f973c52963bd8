// Lock sections: `with lock:` around a few pointer moves, for objects that
// guard their fields with a threading.Lock of their own (any object with
// __enter__ and __exit__, as the `with` statement takes it).
//
// Lock order: a thread holding such a lock may take the object's own
// critical section (critical_section.hpp) inside it, never the other way
// round, and it may release the interpreter lock while it holds it (reset
// does). Threads that wait for a threading.Lock wait with the interpreter
// lock released, so neither order can deadlock.
#pragma once

#include "compat.hpp"

#include "binding.hpp"
#include "python_calls.hpp"
#include "ref.hpp"

namespace corlune {

namespace detail {
struct LockExit {
    Ref exit;      // bound or unbound __exit__
    bool unbound;  // call exit with the lock prepended
    // What entering produced, kept until the section is over so that no
    // finaliser can run while the lock is held.
    Ref enter;
    Ref entered;
};
bool lock_enter(PyObject* lock, LockExit* exit) noexcept;
bool lock_exit_ok(PyObject* lock, LockExit* exit) noexcept;
int lock_exit_error(PyObject* lock, LockExit* exit, TraceEntry& trace) noexcept;
}  // namespace detail

/// Runs `work()` (returns false with an exception set on failure) inside the
/// lock, with the meaning of a `with` statement. Returns 1 when the work ran
/// and the lock was left, 0 when the work failed and __exit__ suppressed the
/// error, and -1 with an exception set otherwise. A failure gets the traceback
/// entry of `call`'s operation before __exit__ sees it. The caller holds a
/// strong reference to `lock` for the call.
template <class Work>
int lock_section(PyObject* lock, const Call& call, Work&& work) noexcept {
    detail::LockExit exit;
    if (!detail::lock_enter(lock, &exit)) return -1;
    if (work()) return detail::lock_exit_ok(lock, &exit) ? 1 : -1;
    return detail::lock_exit_error(lock, &exit, *call.trace);
}

}  // namespace corlune
