// Direct paths into the module's own AtomicCounter for code that would call
// its methods by name. AtomicCounter is an immutable type, so an object whose
// type is exactly AtomicCounter answers every such call with the module's own
// method; the direct path performs that method's work (the interpreter lock
// released around one atomic instruction) without the lookup and call.
// Anything else (subclasses, duck objects, out-of-range values) takes the
// ordinary call so that its behaviour and errors stay as they are.
#pragma once

#include "compat.hpp"

#include "atomic_word.hpp"
#include "method_rows.hpp"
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
// released around it.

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

}  // namespace corlune
