/* Shared by the native interfaces of brellum.memory.corlune: how to find a
 * type's typed operation table (published under "__pyx_vtable__") and check
 * that an object's type is one of the module's types or a subclass.
 * atomic_counter.h and lockfree_statistics.h include it; a consumer rarely
 * needs it directly. Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_VTABLE_H
#define CORLUNE_VTABLE_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `type` is the module's type `qualified_name` or is laid out on top
 * of it (its tp_base chain reaches it), else 0. Sets no error. The module's
 * types are static types, which a Python class borrowing the name is not. */
static inline int corlune_type_extends(PyTypeObject *type, const char *qualified_name) {
    for (; type != NULL; type = type->tp_base) {
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && strcmp(type->tp_name, qualified_name) == 0)
            return 1;
    }
    return 0;
}

/* The table published under "__pyx_vtable__" by `type` or the base it
 * inherits it from, as an unnamed capsule. Needs the interpreter lock.
 * Returns NULL with TypeError set when the type publishes no table; the
 * table lives as long as the process. Does not check which table it is:
 * prefer the typed getters below. */
static inline void *corlune_get_vtable(PyTypeObject *type) {
    PyObject *capsule = PyObject_GetAttrString((PyObject *)type, "__pyx_vtable__");
    void *table;
    if (capsule == NULL) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "type '%.200s' publishes no typed operation table (no __pyx_vtable__)",
                         type->tp_name);
        }
        return NULL;
    }
    /* A named capsule belongs to some other protocol. */
    if (!PyCapsule_IsValid(capsule, NULL)) {
        if (PyCapsule_CheckExact(capsule))
            PyErr_Format(PyExc_TypeError,
                         "%.200s.__pyx_vtable__ is a named capsule, not a typed operation table",
                         type->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "%.200s.__pyx_vtable__ is a '%.200s', not a capsule",
                         type->tp_name, Py_TYPE(capsule)->tp_name);
        Py_DECREF(capsule);
        return NULL;
    }
    table = PyCapsule_GetPointer(capsule, NULL);
    Py_DECREF(capsule);
    return table;
}

/* The table of `type` after checking that it is `qualified_name` or a
 * subclass; NULL with TypeError set otherwise. */
static inline void *corlune_get_vtable_of(PyTypeObject *type, const char *qualified_name) {
    if (!corlune_type_extends(type, qualified_name)) {
        PyErr_Format(PyExc_TypeError, "expected %s or a subclass, got type '%.200s'",
                     qualified_name, type->tp_name);
        return NULL;
    }
    return corlune_get_vtable(type);
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_VTABLE_H */
