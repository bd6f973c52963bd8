// Direct paths into the module's own AtomicCounter for code that would call
// its methods by name. AtomicCounter is an immutable type, so an object whose
// type is exactly AtomicCounter answers every such call with the module's own
// method; the direct path performs that method's work (one atomic
// instruction, the interpreter lock released around it where there is one)
// without the lookup and call.
// Anything else (subclasses, duck objects, out-of-range values) takes the
// ordinary call so that its behaviour and errors stay as they are.
//
// The names say which of three things a helper does: word::<op>
// (atomic_word.hpp) touches the word directly, <op>_without_gil runs one
// word operation with the interpreter lock released, and <op>_by_name is a
// call by name that takes the direct path when it can.
#pragma once

#include "common/compat.hpp"

#include "common/atomic_word.hpp"
#include "common/python_calls.hpp"
#include "common/ref.hpp"
#include "type_registry.hpp"

#include "corlune/atomic_counter.h"

namespace corlune {

/// An exact AtomicCounter, or null.
inline corlune_AtomicCounter* own_counter(PyObject* o) noexcept {
    return Py_IS_TYPE(o, &AtomicCounterType) ? reinterpret_cast<corlune_AtomicCounter*>(o)
                                             : nullptr;
}

/// The value of an exact int that fits 64 bits, as the counter's own
/// conversion would read it; false (and no error) for anything else.
inline bool exact_int64(PyObject* o, std::int64_t* out) noexcept {
    if (!PyLong_CheckExact(o)) return false;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        *out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        return true;
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow) return false;
    *out = v;
    return true;
}

// One word operation of a Python-visible method, the interpreter lock
// released around it (compat::without_gil).

inline std::int64_t fetch_add_without_gil(corlune_AtomicCounter* c, std::int64_t delta) noexcept {
    return compat::without_gil([&] { return word::fetch_add(&c->_value, delta); });
}

inline std::int64_t load_without_gil(corlune_AtomicCounter* c) noexcept {
    return compat::without_gil([&] { return word::load(&c->_value); });
}

inline void exchange_without_gil(corlune_AtomicCounter* c, std::int64_t value) noexcept {
    compat::without_gil([&] { (void)word::exchange(&c->_value, value); });
}

inline bool compare_exchange_without_gil(corlune_AtomicCounter* c, std::int64_t expected, std::int64_t desired) noexcept {
    return compat::without_gil([&] { return word::compare_exchange(&c->_value, &expected, desired); });
}

// A counter's method as a call by name would make it: on an own counter with
// exact int arguments within 64 bits, its word directly; otherwise the call.

/// `counter.increment(amount)` or `.decrement(amount)`, as `method` says,
/// the result discarded; a null amount calls it without argument. False
/// with the error set.
inline bool add_by_name(PyObject* counter, Name method, PyObject* amount) noexcept {
    std::int64_t delta = 1;
    if (corlune_AtomicCounter* own = own_counter(counter);
        own && (amount == nullptr || exact_int64(amount, &delta))) {
        (void)fetch_add_without_gil(own, method == Name::decrement ? wrap_neg(delta) : delta);
        return true;
    }
    return static_cast<bool>(Ref::steal(amount ? call_method1(counter, method, amount)
                                               : call_method0(counter, method)));
}

/// `counter.load()`, new reference.
inline PyObject* load_by_name(PyObject* counter) noexcept {
    if (corlune_AtomicCounter* own = own_counter(counter)) return PyLong_FromLongLong(load_without_gil(own));
    return call_method0(counter, Name::load);
}

/// `counter.compare_and_swap(expected, desired)`, new reference.
inline PyObject* compare_and_swap_by_name(PyObject* counter, PyObject* expected, PyObject* desired) noexcept {
    std::int64_t e, d;
    if (corlune_AtomicCounter* own = own_counter(counter);
        own && exact_int64(expected, &e) && exact_int64(desired, &d))
        return PyBool_FromLong(compare_exchange_without_gil(own, e, d));
    return call_method2(counter, Name::compare_and_swap, expected, desired);
}

/// `counter.store(value)`, new reference.
inline PyObject* store_by_name(PyObject* counter, PyObject* value) noexcept {
    std::int64_t v;
    if (corlune_AtomicCounter* own = own_counter(counter); own && exact_int64(value, &v)) {
        exchange_without_gil(own, v);
        Py_RETURN_NONE;
    }
    return call_method1(counter, Name::store, value);
}

}  // namespace corlune
