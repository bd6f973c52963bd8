/* One call that readies the native interface of brellum.memory.corlune.
 *
 *     #include <corlune/corlune.h>
 *
 *     static corlune_API corlune;    (one per extension, filled at its import)
 *     ...
 *     if (corlune_import(&corlune) < 0) return NULL;    (in PyInit_...)
 *
 * corlune_import() imports the module and checks that the instance layouts
 * and table sizes of this header are the running module's, as Cython checks
 * a cimported type's size: on a mismatch it raises ImportError naming the
 * type, the size the header expects and the size found. On success the
 * struct holds both types and both tables, for the life of the process;
 * `Py_IS_TYPE(obj, corlune.AtomicCounter_Type)` is then the exact check.
 * Call it with the interpreter lock held (a thread state on a free-threaded
 * build), as any import. Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_CORLUNE_H
#define CORLUNE_CORLUNE_H

#include "atomic_counter.h"
#include "lockfree_statistics.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corlune_API {
    PyTypeObject *AtomicCounter_Type;
    PyTypeObject *LockFreeStatistics_Type;
    corlune_AtomicCounter_VTable *AtomicCounter_vtable;
    corlune_LockFreeStatistics_VTable *LockFreeStatistics_vtable;
} corlune_API;

/* The class `class_name` of `module` after checking that it is the module's
 * static type of that name, with instances of `instance_size` bytes and a
 * table of `table_size` bytes; the table goes to *table. NULL with
 * ImportError (or the lookup's error) set otherwise. */
static inline PyTypeObject *corlune_import_type_(PyObject *module, const char *class_name,
                                                 const char *qualified_name,
                                                 Py_ssize_t instance_size, size_t table_size,
                                                 void **table) {
    PyObject *attr = PyObject_GetAttrString(module, class_name);
    PyTypeObject *type;
    PyObject *capsule;
    const corlune_TableInfo *info;
    if (attr == NULL) return NULL;
    if (!PyType_Check(attr) || (((PyTypeObject *)attr)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        strcmp(((PyTypeObject *)attr)->tp_name, qualified_name) != 0) {
        PyErr_Format(PyExc_ImportError, "%.200s.%.200s is not the module's type %.200s",
                     CORLUNE_MODULE_NAME, class_name, qualified_name);
        Py_DECREF(attr);
        return NULL;
    }
    /* A static type lives as long as its module, which is never unloaded. */
    type = (PyTypeObject *)attr;
    Py_DECREF(attr);
    if (type->tp_basicsize != instance_size) {
        PyErr_Format(PyExc_ImportError,
                     "%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     qualified_name, instance_size, type->tp_basicsize);
        return NULL;
    }
    capsule = PyObject_GetAttrString((PyObject *)type, "__pyx_vtable__");
    if (capsule == NULL) return NULL;
    info = (const corlune_TableInfo *)PyCapsule_GetContext(capsule);
    *table = PyCapsule_GetPointer(capsule, NULL);
    Py_DECREF(capsule);
    if (*table == NULL) return NULL;
    if (info == NULL || info->size != table_size) {
        PyErr_Format(PyExc_ImportError,
                     "%.200s table size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from the module",
                     qualified_name, (Py_ssize_t)table_size,
                     info == NULL ? (Py_ssize_t)0 : (Py_ssize_t)info->size);
        return NULL;
    }
    return type;
}

/* Imports brellum.memory.corlune and fills *api; 0 on success, -1 with an
 * exception set (ImportError on a layout mismatch). */
static inline int corlune_import(corlune_API *api) {
    PyObject *module = PyImport_ImportModule(CORLUNE_MODULE_NAME);
    corlune_API made;
    void *table;
    if (module == NULL) return -1;
    made.AtomicCounter_Type = corlune_import_type_(
        module, "AtomicCounter", CORLUNE_ATOMIC_COUNTER_TYPE_NAME,
        (Py_ssize_t)sizeof(corlune_AtomicCounter), sizeof(corlune_AtomicCounter_VTable), &table);
    made.AtomicCounter_vtable = (corlune_AtomicCounter_VTable *)table;
    if (made.AtomicCounter_Type == NULL) {
        Py_DECREF(module);
        return -1;
    }
    made.LockFreeStatistics_Type = corlune_import_type_(
        module, "LockFreeStatistics", CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME,
        (Py_ssize_t)sizeof(corlune_LockFreeStatistics), sizeof(corlune_LockFreeStatistics_VTable),
        &table);
    made.LockFreeStatistics_vtable = (corlune_LockFreeStatistics_VTable *)table;
    Py_DECREF(module);
    if (made.LockFreeStatistics_Type == NULL) return -1;
    *api = made;
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_CORLUNE_H */
