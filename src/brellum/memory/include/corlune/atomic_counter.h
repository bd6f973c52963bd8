/* Native interface of brellum.memory.corlune.AtomicCounter.
 *
 * A native extension that is handed an AtomicCounter (or a subclass) may call
 * the entries of its typed operation table directly, from any thread, without
 * holding the interpreter lock. Every entry is one sequentially consistent
 * atomic instruction on the counter word; arithmetic wraps modulo 2**64.
 *
 *     if (!corlune_AtomicCounter_Check(obj)) ... raise TypeError ...
 *     corlune_AtomicCounter_VTable *vt = corlune_AtomicCounter_get_vtable(Py_TYPE(obj));
 *     if (vt == NULL) return NULL;
 *     corlune_AtomicCounter *c = (corlune_AtomicCounter *)obj;
 *     int64_t now = vt->_c_increment(c, NULL);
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
#define CORLUNE_ATOMIC_COUNTER_TYPE_NAME "brellum.memory.corlune.AtomicCounter"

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
    int64_t (*_c_load)(struct corlune_AtomicCounter *self);
    /* Atomic exchange; the old value is discarded. */
    void (*_c_store)(struct corlune_AtomicCounter *self, int64_t value);
    /* Adds the amount (1 when args is NULL); returns the new value. */
    int64_t (*_c_increment)(struct corlune_AtomicCounter *self, corlune_IncrementArgs *args);
    /* Subtracts the amount (1 when args is NULL); returns the new value. */
    int64_t (*_c_decrement)(struct corlune_AtomicCounter *self, corlune_DecrementArgs *args);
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

/* The counter table of `type`, which must be AtomicCounter or a subclass.
 * Needs the interpreter lock; NULL with TypeError set otherwise. Every
 * instance's __pyx_vtab points at this same table. */
static inline corlune_AtomicCounter_VTable *corlune_AtomicCounter_get_vtable(PyTypeObject *type) {
    return (corlune_AtomicCounter_VTable *)corlune_get_vtable_of(type,
                                                                 CORLUNE_ATOMIC_COUNTER_TYPE_NAME);
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_ATOMIC_COUNTER_H */
