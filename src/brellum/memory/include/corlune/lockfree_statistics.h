/* Native interface of brellum.memory.corlune.LockFreeStatistics.
 *
 * The instance layout (internal atomic words included) and the typed
 * operation table. The two entries raise an internal peak to `current` when
 * it is lower, by an atomic load and compare-and-exchange loop; they need no
 * interpreter lock and may be called from any thread.
 *
 *     corlune_LockFreeStatistics_VTable *vt =
 *         corlune_LockFreeStatistics_get_object_vtable(obj);
 *     if (vt == NULL) return NULL;          (TypeError: not a record)
 *     vt->_update_peak_bytes((corlune_LockFreeStatistics *)obj, level);
 *
 * Fetch the table and check the object with the interpreter lock held (on
 * a free-threaded build: with a thread state attached).
 * Read the internal words only with atomic loads:
 * corlune_word_load(&stats->_peak_bytes_allocated), or
 * corlune_LockFreeStatistics_load(stats, _peak_bytes_allocated), which take
 * a const record. The public attributes need the interpreter lock, and on
 * a free-threaded build, where another thread may replace them meanwhile,
 * read them with PyObject_GetAttr (a strong reference), never as fields.
 * Keep a strong reference to the object while native threads use it.
 * Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_LOCKFREE_STATISTICS_H
#define CORLUNE_LOCKFREE_STATISTICS_H

#include "vtable.h" /* Python.h, and the table lookup both headers use */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* tp_name of the type, as the type checks below compare it. */
#define CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME CORLUNE_TYPE_NAME("LockFreeStatistics")

struct corlune_LockFreeStatistics;

/* The typed operation table, in slot order. */
typedef struct corlune_LockFreeStatistics_VTable {
    /* Raises _peak_allocations to current when it is lower. */
    void (*_update_peak_allocations)(struct corlune_LockFreeStatistics *self, int64_t current);
    /* Raises _peak_bytes_allocated to current when it is lower. */
    void (*_update_peak_bytes)(struct corlune_LockFreeStatistics *self, int64_t current);
} corlune_LockFreeStatistics_VTable;

/* Instance layout. */
typedef struct corlune_LockFreeStatistics {
    PyObject_HEAD
    corlune_LockFreeStatistics_VTable *__pyx_vtab;
    /* internal counters, changed only by atomic instructions */
    int64_t _total_allocations;
    int64_t _total_deallocations;
    int64_t _current_allocations;
    int64_t _bytes_allocated;
    int64_t _bytes_reserved;
    int64_t _peak_allocations;
    int64_t _peak_bytes_allocated;
    int64_t _bucketed_allocations;
    int64_t _fallback_allocations;
    int64_t _alignment_padding_bytes;
    int64_t _total_allocation_time_ns;
    int64_t _total_deallocation_time_ns;
    PyObject *_update_lock;
    /* public counters (AtomicCounter objects unless replaced from Python) */
    PyObject *total_allocations;
    PyObject *total_deallocations;
    PyObject *current_allocations;
    PyObject *bytes_allocated;
    PyObject *bytes_reserved;
    PyObject *peak_allocations;
    PyObject *peak_bytes_allocated;
    PyObject *bucketed_allocations;
    PyObject *fallback_allocations;
    PyObject *alignment_padding_bytes;
    PyObject *total_allocation_time_ns;
    PyObject *total_deallocation_time_ns;
} corlune_LockFreeStatistics;

/* 1 when `obj` is a LockFreeStatistics or an instance of a subclass, else 0;
 * sets no error. Only then may `obj` be cast to corlune_LockFreeStatistics *. */
static inline int corlune_LockFreeStatistics_Check(PyObject *obj) {
    return corlune_type_extends(Py_TYPE(obj), CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME);
}

/* The statistics table of `type`, which must be LockFreeStatistics or a
 * subclass: the table of the nearest static type on its base chain (see
 * corlune_get_vtable), never one a Python class body assigned. Needs the
 * interpreter lock; NULL with TypeError set otherwise. */
static inline corlune_LockFreeStatistics_VTable *
corlune_LockFreeStatistics_get_vtable(PyTypeObject *type) {
    return (corlune_LockFreeStatistics_VTable *)corlune_get_vtable_of(
        type, CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME);
}

/* The table `obj` dispatches through (its own __pyx_vtab), after checking
 * that `obj` is a LockFreeStatistics or a subclass instance; NULL with
 * TypeError set otherwise. Needs the interpreter lock for the check. */
static inline corlune_LockFreeStatistics_VTable *
corlune_LockFreeStatistics_get_object_vtable(PyObject *obj) {
    if (!corlune_LockFreeStatistics_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected %s or a subclass, got type '%.200s'",
                     CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME, Py_TYPE(obj)->tp_name);
        return NULL;
    }
    return ((corlune_LockFreeStatistics *)obj)->__pyx_vtab;
}

/* An atomic load of the internal word `field` (for example
 * _peak_bytes_allocated) of the record `stats`, which may be const. */
#define corlune_LockFreeStatistics_load(stats, field) corlune_word_load(&(stats)->field)

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_LOCKFREE_STATISTICS_H */
