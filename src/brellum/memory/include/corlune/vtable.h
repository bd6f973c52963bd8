/* Shared by the native interfaces of brellum.memory.corlune: how to find a
 * type's typed operation table (published under "__pyx_vtable__"), check
 * that an object's type is one of the module's types or a subclass, and
 * make atomic operations on the published 64-bit words.
 * atomic_counter.h and lockfree_statistics.h include it; a consumer rarely
 * needs it directly. Valid C99 and C++; needs only Python.h.
 */
#ifndef CORLUNE_VTABLE_H
#define CORLUNE_VTABLE_H

#include "python_version.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The module's name, and the tp_name of its class `class_name` (a string
 * literal). The module itself is built from these same macros, so a header
 * and the module it was installed with spell every name alike. */
#define CORLUNE_MODULE_NAME "brellum.memory.corlune"
#define CORLUNE_TYPE_NAME(class_name) CORLUNE_MODULE_NAME "." class_name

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

/* What the module puts in the capsule's context: the size of the table it
 * holds, which corlune_import() compares with the header's struct. */
typedef struct corlune_TableInfo {
    size_t size;
} corlune_TableInfo;

/* The table that `type` dispatches through, found in the type dictionaries
 * of `type` and its bases (tp_base chain) under "__pyx_vtable__", as an
 * unnamed capsule. Only static types count (the module's and those of
 * compiled extensions, Cython's cdef classes included): a Python class that
 * assigns "__pyx_vtable__" in its body is a heap type and is passed over, so
 * a Python subclass yields its base's real table. Needs the interpreter lock
 * (a thread state on a free-threaded build). Returns NULL with TypeError set
 * when no static type on the chain publishes a table; the table lives as long
 * as the process. Does not check which table it is: prefer the typed getters
 * below, or read the table of an instance (corlune_object_vtable). */
static inline void *corlune_get_vtable(PyTypeObject *type) {
    PyTypeObject *t;
    for (t = type; t != NULL; t = t->tp_base) {
        PyObject *dict, *capsule;
        void *table;
        if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) continue;
        dict = PyType_GetDict(t);
        if (dict == NULL) return NULL;
#if PY_VERSION_HEX >= 0x030D0000
        if (PyDict_GetItemStringRef(dict, "__pyx_vtable__", &capsule) < 0) {
            Py_DECREF(dict);
            return NULL;
        }
#else
        capsule = PyDict_GetItemString(dict, "__pyx_vtable__");
        Py_XINCREF(capsule);
#endif
        Py_DECREF(dict);
        if (capsule == NULL) continue;
        /* A named capsule belongs to some other protocol. */
        if (!PyCapsule_IsValid(capsule, NULL)) {
            if (PyCapsule_CheckExact(capsule))
                PyErr_Format(PyExc_TypeError,
                             "%.200s.__pyx_vtable__ is a named capsule, not a typed operation table",
                             t->tp_name);
            else
                PyErr_Format(PyExc_TypeError, "%.200s.__pyx_vtable__ is a '%.200s', not a capsule",
                             t->tp_name, Py_TYPE(capsule)->tp_name);
            Py_DECREF(capsule);
            return NULL;
        }
        table = PyCapsule_GetPointer(capsule, NULL);
        Py_DECREF(capsule);
        return table;
    }
    PyErr_Format(PyExc_TypeError,
                 "type '%.200s' publishes no typed operation table (no __pyx_vtable__)",
                 type->tp_name);
    return NULL;
}

/* The table pointer an instance dispatches through: the field that follows
 * the object header in every type with a typed table. It honours a compiled
 * subclass that overrides entries. Needs no lock; the caller has checked the
 * instance's type. */
static inline void *corlune_object_vtable(PyObject *obj) {
    typedef struct {
        PyObject_HEAD
        void *table;
    } corlune_with_table;
    return ((corlune_with_table *)obj)->table;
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

/* Atomic operations on a published 64-bit word (an exact AtomicCounter's
 * _value, a statistics record's internal words), as the module's own
 * operations make them: sequentially consistent, wrapping modulo 2**64.
 * They need no lock. GCC and Clang builtins, in C and in C++. They are
 * the consumers' own copy: the module's code makes the same operations
 * through an internal header that is not installed. */
static inline int64_t corlune_word_load(const int64_t *word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

static inline void corlune_word_store(int64_t *word, int64_t value) {
    (void)__atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

/* Adds delta; returns the value before the addition. */
static inline int64_t corlune_word_fetch_add(int64_t *word, int64_t delta) {
    return __atomic_fetch_add(word, delta, __ATOMIC_SEQ_CST);
}

/* Strong compare-and-exchange: 1 when the word held expected and now holds
 * desired, else 0. */
static inline int corlune_word_compare_and_swap(int64_t *word, int64_t expected, int64_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_VTABLE_H */
