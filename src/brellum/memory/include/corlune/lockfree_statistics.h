/* Native interface of brellum.memory.corlune.LockFreeStatistics.
 *
 * The instance layout (internal atomic words included) and the typed
 * operation table. The two entries raise an internal peak to `current` when
 * it is lower, by an atomic load and compare-and-exchange loop; they need no
 * interpreter lock and may be called from any thread.
 *
 *     corlune_LockFreeStatistics_VTable *vt = corlune_LockFreeStatistics_get_vtable(type);
 *     vt->_update_peak_bytes((corlune_LockFreeStatistics *)obj, level);
 *
 * Read the internal words only with atomic loads (__atomic_load_n or
 * std::atomic_ref); the public attributes need the interpreter lock.
 * Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_LOCKFREE_STATISTICS_H
#define CORLUNE_LOCKFREE_STATISTICS_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct corlune_LockFreeStatistics;

/* The typed operation table, in slot order. */
typedef struct corlune_LockFreeStatistics_VTable {
    void (*_update_peak_allocations)(struct corlune_LockFreeStatistics *self, int64_t current);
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

#ifndef CORLUNE_GET_VTABLE_DEFINED
#define CORLUNE_GET_VTABLE_DEFINED
/* The table published in a type's dictionary under "__pyx_vtable__".
 * Needs the interpreter lock. Returns NULL with TypeError set when the type
 * publishes no table; the table lives as long as the process. */
static inline void *corlune_get_vtable(PyTypeObject *type) {
    PyObject *capsule = PyObject_GetAttrString((PyObject *)type, "__pyx_vtable__");
    void *table;
    if (capsule == NULL) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "type '%.200s' publishes no typed operation table",
                         type->tp_name);
        }
        return NULL;
    }
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__pyx_vtable__ is not a capsule", type->tp_name);
        Py_DECREF(capsule);
        return NULL;
    }
    table = PyCapsule_GetPointer(capsule, NULL);
    Py_DECREF(capsule);
    return table;
}
#endif

/* The statistics table of `type` (LockFreeStatistics or a subclass). */
static inline corlune_LockFreeStatistics_VTable *
corlune_LockFreeStatistics_get_vtable(PyTypeObject *type) {
    return (corlune_LockFreeStatistics_VTable *)corlune_get_vtable(type);
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_LOCKFREE_STATISTICS_H */
