/* Native interface of brellum.memory.counters.ShardedCounter.
 *
 * A ShardedCounter is one number that many threads add to. Each thread adds
 * to a word of its own on a cache line of its own (its shard), so threads
 * sharing one counter do not contend; reading the counter sums the words.
 * Any native thread may add to it and read it without the interpreter lock:
 *
 *     #include <corlune/sharded_counter.h>
 *
 *     static corlune_counters_API counters;       (one per extension)
 *     ...
 *     if (corlune_counters_import(&counters) < 0) return NULL;   (in PyInit_...)
 *     ...
 *     if (!corlune_ShardedCounter_Check(obj)) ...  (with the interpreter lock)
 *     corlune_ShardedCounter *c = (corlune_ShardedCounter *)obj;
 *     corlune_ShardedCounter_add(c, 1);           (from any thread, no lock)
 *     int64_t total = corlune_ShardedCounter_load(c);
 *
 * What the operations promise while other threads add: every add is counted
 * exactly once; a load made during concurrent adds returns a value between
 * the sums before and after them (it reads the shards one after the other,
 * so it is not a snapshot of one instant). Arithmetic wraps modulo 2**64.
 * The adds go straight to the words: a Python subclass's overrides of
 * increment() are not called.
 *
 * Keep a strong reference to the counter while native threads use it: its
 * shards are freed with it. Resetting is done from Python (reset()), which
 * holds the interpreter lock. Valid C99 and C++; needs only Python.h and
 * the C library (shards come from posix_memalign and go back to free).
 */
#ifndef CORLUNE_SHARDED_COUNTER_H
#define CORLUNE_SHARDED_COUNTER_H

#include "python_version.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORLUNE_COUNTERS_MODULE_NAME "brellum.memory.counters"
/* tp_name of the type, as the checks below compare it. */
#define CORLUNE_SHARDED_COUNTER_TYPE_NAME "brellum.memory.counters.ShardedCounter"
/* Bytes of one shard: a cache line, so that no two shards share one. */
#define CORLUNE_SHARD_BYTES 64

/* One shard: its word, padded to a line of its own. */
typedef struct corlune_Shard {
    int64_t value; /* changed only by atomic instructions */
    char pad_[CORLUNE_SHARD_BYTES - sizeof(int64_t)];
} corlune_Shard;

/* Instance layout. The fields are the module's; read them only through the
 * operations below. */
typedef struct corlune_ShardedCounter {
    PyObject_HEAD
    /* The first word. With the interpreter lock (builds with a GIL) every
     * Python thread adds here, one at a time, by a plain add; native threads
     * never write it. On a free-threaded build the first Python thread to
     * add claims it (_owner) and adds to it atomically until any thread has
     * made a shard; then it adds to a shard of its own like the others. */
    int64_t _first;
    /* Adds whose shard could not be allocated land here, atomically. */
    int64_t _spill;
    /* Null until a shard is needed; then _mask + 1 pointers, each null until
     * its shard is allocated. Published once each, never replaced. */
    corlune_Shard **_shards;
    /* Where threads draw their shard tickets (one source per process). */
    uint32_t *_tickets;
    /* Shard count - 1; the count is a power of two tied to the CPUs. */
    uint32_t _mask;
    /* Free-threaded build: ticket of the thread that owns _first, 0 if none. */
    uint32_t _owner;
    PyObject *_weakrefs;
} corlune_ShardedCounter;

/* 1 when `obj` is a ShardedCounter or an instance of a subclass, else 0;
 * sets no error. Only then may `obj` be cast to corlune_ShardedCounter *. */
static inline int corlune_ShardedCounter_Check(PyObject *obj) {
    PyTypeObject *type;
    for (type = Py_TYPE(obj); type != NULL; type = type->tp_base) {
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
            strcmp(type->tp_name, CORLUNE_SHARDED_COUNTER_TYPE_NAME) == 0)
            return 1;
    }
    return 0;
}

/* This thread's ticket (1 and up), drawn from the counter's source the first
 * time this thread asks. Tickets are handed out in turn, so the threads of a
 * pool land on different shards. The ticket is in static TLS (initial-exec):
 * a read at every add is then one load relative to the thread pointer, where
 * the default model of a shared library calls __tls_get_addr; the C library
 * keeps static TLS in reserve for libraries loaded later, and this takes 4
 * bytes of it per library that adds. */
static inline uint32_t corlune_ShardedCounter_ticket_(uint32_t *source) {
#if defined(__GNUC__)
    static __thread uint32_t ticket __attribute__((tls_model("initial-exec")));
#else
    static __thread uint32_t ticket;
#endif
    uint32_t t = ticket;
    if (t == 0) {
        do t = __atomic_add_fetch(source, 1u, __ATOMIC_RELAXED);
        while (t == 0);
        ticket = t;
    }
    return t;
}

/* The shard of `index`, allocated and published if there is none yet; NULL
 * when memory ran out. Not inline: it runs once per shard. */
static corlune_Shard *corlune_ShardedCounter_make_shard_(corlune_ShardedCounter *self,
                                                         uint32_t index)
#if defined(__GNUC__)
    __attribute__((noinline, unused))
#endif
    ;
static corlune_Shard *corlune_ShardedCounter_make_shard_(corlune_ShardedCounter *self,
                                                         uint32_t index) {
    corlune_Shard **table = __atomic_load_n(&self->_shards, __ATOMIC_ACQUIRE);
    corlune_Shard *shard, *seen;
    void *line = NULL;
    if (table == NULL) {
        corlune_Shard **expected = NULL;
        table = (corlune_Shard **)calloc((size_t)self->_mask + 1, sizeof(corlune_Shard *));
        if (table == NULL) return NULL;
        if (!__atomic_compare_exchange_n(&self->_shards, &expected, table, 0, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            free(table);
            table = expected;
        }
    }
    shard = __atomic_load_n(&table[index], __ATOMIC_ACQUIRE);
    if (shard != NULL) return shard;
    if (posix_memalign(&line, CORLUNE_SHARD_BYTES, sizeof(corlune_Shard)) != 0) return NULL;
    memset(line, 0, sizeof(corlune_Shard));
    shard = (corlune_Shard *)line;
    seen = NULL;
    if (!__atomic_compare_exchange_n(&table[index], &seen, shard, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        free(line);
        return seen;
    }
    return shard;
}

/* Adds `delta` (wrapping) to the shard of ticket `ticket`. */
static inline void corlune_ShardedCounter_add_to_shard_(corlune_ShardedCounter *self,
                                                        uint32_t ticket, int64_t delta) {
    const uint32_t index = ticket & self->_mask;
    corlune_Shard **table = __atomic_load_n(&self->_shards, __ATOMIC_ACQUIRE);
    corlune_Shard *shard = table ? __atomic_load_n(&table[index], __ATOMIC_ACQUIRE) : NULL;
    if (shard == NULL) shard = corlune_ShardedCounter_make_shard_(self, index);
    (void)__atomic_fetch_add(shard ? &shard->value : &self->_spill, delta, __ATOMIC_SEQ_CST);
}

/* Adds `delta` (wrapping modulo 2**64) from any thread, with or without the
 * interpreter lock: one atomic add on this thread's shard. */
static inline void corlune_ShardedCounter_add(corlune_ShardedCounter *self, int64_t delta) {
    corlune_ShardedCounter_add_to_shard_(self, corlune_ShardedCounter_ticket_(self->_tickets),
                                         delta);
}

/* The sum of the words (wrapping), from any thread, with or without the
 * interpreter lock. */
static inline int64_t corlune_ShardedCounter_load(const corlune_ShardedCounter *self) {
    uint64_t sum = (uint64_t)__atomic_load_n(&self->_first, __ATOMIC_SEQ_CST) +
                   (uint64_t)__atomic_load_n(&self->_spill, __ATOMIC_SEQ_CST);
    corlune_Shard *const *table = __atomic_load_n(&self->_shards, __ATOMIC_ACQUIRE);
    if (table != NULL) {
        uint32_t i;
        for (i = 0; i <= self->_mask; ++i) {
            const corlune_Shard *shard = __atomic_load_n(&table[i], __ATOMIC_ACQUIRE);
            if (shard != NULL) sum += (uint64_t)__atomic_load_n(&shard->value, __ATOMIC_SEQ_CST);
        }
    }
    return (int64_t)sum;
}

/* Filled by corlune_counters_import(). */
typedef struct corlune_counters_API {
    PyTypeObject *ShardedCounter_Type;
} corlune_counters_API;

/* Imports brellum.memory.counters and checks that ShardedCounter is the
 * module's static type with the instance size of this header, as Cython
 * checks a cimported type's size; fills *api. 0 on success, -1 with an
 * exception set (ImportError on a mismatch). Call it with the interpreter
 * lock held (a thread state on a free-threaded build), as any import. */
static inline int corlune_counters_import(corlune_counters_API *api) {
    PyObject *module = PyImport_ImportModule(CORLUNE_COUNTERS_MODULE_NAME);
    PyObject *attr;
    PyTypeObject *type;
    if (module == NULL) return -1;
    attr = PyObject_GetAttrString(module, "ShardedCounter");
    Py_DECREF(module);
    if (attr == NULL) return -1;
    if (!PyType_Check(attr) || (((PyTypeObject *)attr)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        strcmp(((PyTypeObject *)attr)->tp_name, CORLUNE_SHARDED_COUNTER_TYPE_NAME) != 0) {
        PyErr_Format(PyExc_ImportError, "%.200s.ShardedCounter is not the module's type %.200s",
                     CORLUNE_COUNTERS_MODULE_NAME, CORLUNE_SHARDED_COUNTER_TYPE_NAME);
        Py_DECREF(attr);
        return -1;
    }
    /* A static type lives as long as its module, which is never unloaded. */
    type = (PyTypeObject *)attr;
    Py_DECREF(attr);
    if (type->tp_basicsize != (Py_ssize_t)sizeof(corlune_ShardedCounter)) {
        PyErr_Format(PyExc_ImportError,
                     "%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     CORLUNE_SHARDED_COUNTER_TYPE_NAME, (Py_ssize_t)sizeof(corlune_ShardedCounter),
                     type->tp_basicsize);
        return -1;
    }
    api->ShardedCounter_Type = type;
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* CORLUNE_SHARDED_COUNTER_H */
