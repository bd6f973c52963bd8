/* Native interface of brellum.memory.corlune.AtomicCounter.
 *
 * A native extension that is handed an AtomicCounter (or a subclass) may call
 * the entries of its typed operation table directly, from any thread, without
 * holding the interpreter lock. Every entry is one sequentially consistent
 * atomic instruction on the counter word; arithmetic wraps modulo 2**64.
 *
 *     corlune_AtomicCounter_VTable *vt = corlune_AtomicCounter_get_object_vtable(obj);
 *     if (vt == NULL) return NULL;          (TypeError: not a counter)
 *     corlune_AtomicCounter *c = (corlune_AtomicCounter *)obj;
 *     int64_t now = vt->_c_increment(c, NULL);
 *
 * For an exact AtomicCounter the inline operations below make the same
 * instruction without the call:
 *
 *     if (corlune_AtomicCounter_CheckExact(obj))
 *         now = corlune_AtomicCounter_add((corlune_AtomicCounter *)obj, 1);
 *
 * corlune/corlune.h has corlune_import(), which imports the module and
 * checks that this header's layout is the running module's.
 *
 * Fetch the table and check the object with the interpreter lock held; the
 * entries themselves need no lock. Keep a strong reference to the counter
 * while native threads use it. Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_ATOMIC_COUNTER_H
#define CORLUNE_ATOMIC_COUNTER_H

#include "vtable.h" /* Python.h, and the table lookup both headers use */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* tp_name of the type, as the type checks below compare it. */
#define CORLUNE_ATOMIC_COUNTER_TYPE_NAME CORLUNE_TYPE_NAME("AtomicCounter")

struct corlune_AtomicCounter;

/* Optional amount for _c_increment. n_given <= 0 means the amount is 1. */
typedef struct corlune_IncrementArgs {
    int n_given;
    int64_t delta;
} corlune_IncrementArgs;

/* Optional amount for _c_decrement; same layout as corlune_IncrementArgs. */
typedef struct corlune_DecrementArgs {
    int n_given;
    int64_t delta;
} corlune_DecrementArgs;

/* The typed operation table, in slot order. */
typedef struct corlune_AtomicCounter_VTable {
    /* Atomic load of the value. */
    int64_t (*_c_load)(const struct corlune_AtomicCounter *self);
    /* Atomic exchange; the old value is discarded. */
    void (*_c_store)(struct corlune_AtomicCounter *self, int64_t value);
    /* Adds the amount (1 when args is NULL); returns the new value. */
    int64_t (*_c_increment)(struct corlune_AtomicCounter *self, const corlune_IncrementArgs *args);
    /* Subtracts the amount (1 when args is NULL); returns the new value. */
    int64_t (*_c_decrement)(struct corlune_AtomicCounter *self, const corlune_DecrementArgs *args);
    /* Strong compare-and-exchange: 1 when the word held expected and now holds new_value. */
    int (*_c_compare_and_swap)(struct corlune_AtomicCounter *self, int64_t expected,
                               int64_t new_value);
    /* Adds delta; returns the value before the addition. */
    int64_t (*_c_fetch_and_add)(struct corlune_AtomicCounter *self, int64_t delta);
} corlune_AtomicCounter_VTable;

/* Instance layout. */
typedef struct corlune_AtomicCounter {
    PyObject_HEAD
    corlune_AtomicCounter_VTable *__pyx_vtab;
    int64_t _value; /* touched only by atomic instructions */
} corlune_AtomicCounter;

/* 1 when `obj` is an AtomicCounter or an instance of a subclass, else 0;
 * sets no error. Only then may `obj` be cast to corlune_AtomicCounter *. */
static inline int corlune_AtomicCounter_Check(PyObject *obj) {
    return corlune_type_extends(Py_TYPE(obj), CORLUNE_ATOMIC_COUNTER_TYPE_NAME);
}

/* The counter table of `type`, which must be AtomicCounter or a subclass:
 * the table of the nearest static type on its base chain (see
 * corlune_get_vtable), never one a Python class body assigned. Needs the
 * interpreter lock; NULL with TypeError set otherwise. */
static inline corlune_AtomicCounter_VTable *corlune_AtomicCounter_get_vtable(PyTypeObject *type) {
    return (corlune_AtomicCounter_VTable *)corlune_get_vtable_of(type,
                                                                 CORLUNE_ATOMIC_COUNTER_TYPE_NAME);
}

/* The table `obj` dispatches through (its own __pyx_vtab, which a compiled
 * subclass may have replaced by its own), after checking that `obj` is an
 * AtomicCounter or a subclass instance; NULL with TypeError set otherwise.
 * Needs the interpreter lock for the check. */
static inline corlune_AtomicCounter_VTable *corlune_AtomicCounter_get_object_vtable(PyObject *obj) {
    if (!corlune_AtomicCounter_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected %s or a subclass, got type '%.200s'",
                     CORLUNE_ATOMIC_COUNTER_TYPE_NAME, Py_TYPE(obj)->tp_name);
        return NULL;
    }
    return ((corlune_AtomicCounter *)obj)->__pyx_vtab;
}

/* Inline operations on an exact AtomicCounter.
 *
 * An object whose type is exactly AtomicCounter (not a subclass) does what
 * the module's table entries do, so a consumer may make the entry's atomic
 * instruction on the published word itself and skip the call: the cost of
 * the bare atomic. Use them only after corlune_AtomicCounter_CheckExact(obj);
 * for anything else (a subclass may override entries) call through the
 * table. Like the entries, they need no lock and are sequentially
 * consistent, and arithmetic wraps modulo 2**64. */

/* 1 when `obj`'s type is exactly AtomicCounter, else 0; sets no error. */
static inline int corlune_AtomicCounter_CheckExact(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           strcmp(type->tp_name, CORLUNE_ATOMIC_COUNTER_TYPE_NAME) == 0;
}

/* As _c_load. */
static inline int64_t corlune_AtomicCounter_load(const corlune_AtomicCounter *self) {
    return corlune_word_load(&self->_value);
}

/* As _c_store. */
static inline void corlune_AtomicCounter_store(corlune_AtomicCounter *self, int64_t value) {
    corlune_word_store(&self->_value, value);
}

/* As _c_increment with the amount `delta`: returns the new value. */
static inline int64_t corlune_AtomicCounter_add(corlune_AtomicCounter *self, int64_t delta) {
    return (int64_t)((uint64_t)corlune_word_fetch_add(&self->_value, delta) + (uint64_t)delta);
}

/* As _c_fetch_and_add: returns the value before the addition. */
static inline int64_t corlune_AtomicCounter_fetch_add(corlune_AtomicCounter *self, int64_t delta) {
    return corlune_word_fetch_add(&self->_value, delta);
}

/* As _c_compare_and_swap. */
static inline int corlune_AtomicCounter_compare_and_swap(corlune_AtomicCounter *self,
                                                         int64_t expected, int64_t new_value) {
    return corlune_word_compare_and_swap(&self->_value, expected, new_value);
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_ATOMIC_COUNTER_H */
