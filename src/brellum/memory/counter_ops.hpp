// Direct paths into the module's own AtomicCounter for code that would call
// its methods by name. AtomicCounter is an immutable type, so an object whose
// type is exactly AtomicCounter answers every such call with the module's own
// method; the direct path performs that method's work (one atomic
// instruction, the interpreter lock released around it where there is one)
// without the lookup and call.
// Anything else (subclasses, duck objects, out-of-range values) takes the
// ordinary call so that its behaviour and errors stay as they are.
#pragma once

#include "compat.hpp"

#include "atomic_word.hpp"
#include "method_rows.hpp"
#include "python_calls.hpp"
#include "ref.hpp"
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

inline std::int64_t word_fetch_add(corlune_AtomicCounter* c, std::int64_t delta) noexcept {
    return compat::without_gil([&] { return word::fetch_add(&c->_value, delta); });
}

inline std::int64_t word_load(corlune_AtomicCounter* c) noexcept {
    return compat::without_gil([&] { return word::load(&c->_value); });
}

inline void word_exchange(corlune_AtomicCounter* c, std::int64_t value) noexcept {
    compat::without_gil([&] { (void)word::exchange(&c->_value, value); });
}

inline bool word_cas(corlune_AtomicCounter* c, std::int64_t expected, std::int64_t desired) noexcept {
    return compat::without_gil([&] { return word::compare_exchange(&c->_value, &expected, desired); });
}

// A counter's method as a call by name would make it: on an own counter with
// exact int arguments within 64 bits, its word directly; otherwise the call.

/// `counter.increment(amount)` or `.decrement(amount)`, as `method` says,
/// the result discarded; a null amount calls it without argument. False
/// with the error set.
inline bool counter_add(PyObject* counter, Name method, PyObject* amount) noexcept {
    std::int64_t delta = 1;
    if (corlune_AtomicCounter* own = own_counter(counter);
        own && (amount == nullptr || exact_int64(amount, &delta))) {
        (void)word_fetch_add(own, method == Name::decrement ? wrap_neg(delta) : delta);
        return true;
    }
    return static_cast<bool>(Ref::steal(amount ? call_method1(counter, method, amount)
                                               : call_method0(counter, method)));
}

/// `counter.load()`, new reference.
inline PyObject* counter_load(PyObject* counter) noexcept {
    if (corlune_AtomicCounter* own = own_counter(counter)) return PyLong_FromLongLong(word_load(own));
    return call_method0(counter, Name::load);
}

/// `counter.compare_and_swap(expected, desired)`, new reference.
inline PyObject* counter_compare_and_swap(PyObject* counter, PyObject* expected, PyObject* desired) noexcept {
    std::int64_t e, d;
    if (corlune_AtomicCounter* own = own_counter(counter);
        own && exact_int64(expected, &e) && exact_int64(desired, &d))
        return PyBool_FromLong(word_cas(own, e, d));
    return call_method2(counter, Name::compare_and_swap, expected, desired);
}

/// `counter.store(value)`, new reference.
inline PyObject* counter_store(PyObject* counter, PyObject* value) noexcept {
    std::int64_t v;
    if (corlune_AtomicCounter* own = own_counter(counter); own && exact_int64(value, &v)) {
        word_exchange(own, v);
        Py_RETURN_NONE;
    }
    return call_method1(counter, Name::store, value);
}

}  // namespace corlune
