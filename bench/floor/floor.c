/* Benchmark floor: the least code that does the work of each corlune
 * operation under the same constraints, and nothing else.
 *
 * Built by the benchmark at run time (bench/build_floor.py) and never
 * installed. Every operation follows its corlune counterpart step by step on
 * the happy path: the same argument conversions, the same atomic instruction
 * with the interpreter lock released around it (attached on a free-threaded
 * build, see RELEASE_BEGIN), the same `with lock:`
 * protocol (lookup of __exit__ and __enter__ on the lock's type, __enter__(),
 * the pointer moves, __exit__(None, None, None)), references taken before the
 * lock and released after it. Error paths only raise some error: their
 * messages and traceback entries are not reproduced, since they cost nothing
 * on the happy path.
 *
 * Each type but the statistics exists twice, with the same bodies:
 *  - `Counter`, `Pointer`, `Stack`, `Timer`: the bodies as plain METH_FASTCALL
 *    built-in methods, which the interpreter's specialising call path knows;
 *  - `FnCounter`, `FnPointer`, `FnStack`, `FnTimer`, `FnStats`: the bodies
 *    reached through a minimal function object of the kind corlune has to use
 *    (its own type with vectorcall, Py_TPFLAGS_METHOD_DESCRIPTOR and a
 *    descriptor __get__, checking `self`), installed in the type's dictionary
 *    under the same names.
 * The facade floor is a set of plain function objects (`wrapper_functions`)
 * from which the benchmark builds a plain class.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>

/* On a free-threaded build corlune moves shared object fields under the
 * object's own critical section and its method objects never die (their
 * reference counts are never written by the threads that call them); the
 * floor does the same there. With the GIL the sections compile to nothing. */
#ifdef Py_GIL_DISABLED
#define OBJECT_SECTION_BEGIN(op) Py_BEGIN_CRITICAL_SECTION(op);
#define OBJECT_SECTION_END() Py_END_CRITICAL_SECTION()
#else
#define OBJECT_SECTION_BEGIN(op) {
#define OBJECT_SECTION_END() }
#endif

/* The interpreter lock released around atomic instructions, as corlune
 * releases it: on a free-threaded build, where releasing would detach the
 * thread and attach it again, corlune runs them attached and so does the
 * floor. */
#ifdef Py_GIL_DISABLED
#define RELEASE_BEGIN {
#define RELEASE_END }
#else
#define RELEASE_BEGIN Py_BEGIN_ALLOW_THREADS
#define RELEASE_END Py_END_ALLOW_THREADS
#endif

/* ------------------------------------------------------------------------ */
/* Interned names and cached objects */

static PyObject *s_enter, *s_exit, *s_counter_attr, *s_time, *s_perf_counter_ns,
    *s_elapsed_ns, *s_py_load, *s_py_store, *s_py_increment, *s_py_decrement,
    *s_py_compare_and_swap, *s_py_fetch_and_add;
static PyObject *g_namespace; /* the module's namespace, which holds `threading` */
static PyObject *s_threading, *s_Lock;
static PyObject *g_int_zero, *g_int_one;
static PyTypeObject FnCounterType; /* what the facade floor constructs */

/* ------------------------------------------------------------------------ */
/* Conversions */

/* Signed 64-bit conversion: an int by value, another object through its __int__. */
static inline int to_i64(PyObject *o, int64_t *out) {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact((PyLongObject *)o)) {
        *out = PyUnstable_Long_CompactValue((PyLongObject *)o);
        return 1;
    }
    PyObject *v = PyLong_Check(o) ? Py_NewRef(o) : PyNumber_Long(o);
    if (v == NULL) return 0;
    long long r = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (r == -1 && PyErr_Occurred()) return 0;
    *out = r;
    return 1;
}

/* An `int()` check: an exact int as it is, another number through int(). */
static inline PyObject *int_param(PyObject *o) {
    if (PyLong_CheckExact(o)) return Py_NewRef(o);
    return PyNumber_Long(o);
}

/* A truth test: True, False and None by identity, another object by its truth value. */
static inline int truth(PyObject *o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

/* The integer check on a result; consumes r. */
static inline PyObject *checked_int(PyObject *r) {
    if (r == NULL || r == Py_None || PyLong_CheckExact(r)) return r;
    PyObject *v = PyNumber_Long(r);
    Py_DECREF(r);
    return v;
}

/* The method rows: the METH_FASTCALL body prefix_name under the name `name`. */
#define FASTCALL(f) (PyCFunction)(void (*)(void))(f), METH_FASTCALL
#define METHOD_ROW(prefix, name) {#name, FASTCALL(prefix##_##name), NULL},
#define END_OF_ROWS {NULL, NULL, 0, NULL}

/* For the shared bodies that take constant flags: inlined into every caller,
 * so that each caller compiles to a body of its own, without the call or the
 * tests of the flags. */
#define ALWAYS_INLINE inline __attribute__((always_inline))

static int arity(Py_ssize_t nargs, Py_ssize_t lo, Py_ssize_t hi) {
    if (nargs >= lo && nargs <= hi) return 1;
    PyErr_SetString(PyExc_TypeError, "wrong number of arguments");
    return 0;
}

/* ------------------------------------------------------------------------ */
/* `with lock:` as corlune performs it */

typedef struct {
    PyObject *exit; /* strong; unbound when `unbound` */
    int unbound;
} Section;

static int lookup_special(PyObject *lock, PyObject *attr, PyObject **out, int *unbound) {
    PyTypeObject *tp = Py_TYPE(lock);
    PyObject *descr = _PyType_Lookup(tp, attr);
    if (descr == NULL) {
        PyErr_SetObject(PyExc_AttributeError, attr);
        return 0;
    }
    if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *out = Py_NewRef(descr);
        *unbound = 1;
        return 1;
    }
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    *unbound = 0;
    *out = get ? get(descr, lock, (PyObject *)tp) : Py_NewRef(descr);
    return *out != NULL;
}

/* Entering and leaving are calls of their own in every method that takes the
 * lock, whatever the compiler would choose for one caller or another. */
__attribute__((noinline)) static int section_enter(PyObject *lock, Section *s) {
    if (!lookup_special(lock, s_exit, &s->exit, &s->unbound)) return 0;
    PyObject *enter;
    int unbound;
    if (!lookup_special(lock, s_enter, &enter, &unbound)) {
        Py_DECREF(s->exit);
        return 0;
    }
    PyObject *args[2] = {NULL, lock};
    PyObject *r = unbound ? PyObject_Vectorcall(enter, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)
                          : PyObject_Vectorcall(enter, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(enter);
    if (r == NULL) {
        Py_DECREF(s->exit);
        return 0;
    }
    Py_DECREF(r);
    return 1;
}

/* Normal end of the section: __exit__(None, None, None). */
__attribute__((noinline)) static int section_exit(PyObject *lock, Section *s) {
    PyObject *args[5] = {NULL, lock, Py_None, Py_None, Py_None};
    PyObject *r = s->unbound
                      ? PyObject_Vectorcall(s->exit, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL)
                      : PyObject_Vectorcall(s->exit, args + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(s->exit);
    if (r == NULL) return 0;
    Py_DECREF(r);
    return 1;
}

/* threading.Lock(), with `threading` looked up by name in the module's
 * namespace (then the builtins) and `Lock` read from it at every construction. */
static PyObject *new_lock(void) {
    PyObject *threading = PyDict_GetItemWithError(g_namespace, s_threading);
    if (threading == NULL && !PyErr_Occurred())
        threading = PyDict_GetItemWithError(PyEval_GetBuiltins(), s_threading);
    if (threading == NULL) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'threading' is not defined");
        return NULL;
    }
    Py_INCREF(threading);
    PyObject *factory = PyObject_GetAttr(threading, s_Lock);
    Py_DECREF(threading);
    if (factory == NULL) return NULL;
    PyObject *lock = PyObject_CallNoArgs(factory);
    Py_DECREF(factory);
    return lock;
}

/* Gives a new object its threading.Lock; on failure the object is dropped. */
static inline PyObject *give_lock(PyObject *self, PyObject **lock) {
    *lock = new_lock();
    if (*lock != NULL) return self;
    Py_DECREF(self);
    return NULL;
}

/* `with lock:` on an object's lock, through a strong reference to the lock
 * taken before it is entered and dropped after it is left. lock_enter holds
 * nothing when it fails (the unlikely path, as it is where a caller returns
 * NULL); lock_exit drops the reference whatever __exit__ does. */
static inline int lock_enter(PyObject *field, PyObject **lock, Section *s) {
    *lock = Py_NewRef(field);
    if (__builtin_expect(section_enter(*lock, s), 1)) return 1;
    Py_DECREF(*lock);
    return 0;
}

static inline int lock_exit(PyObject *lock, Section *s) {
    int ok = section_exit(lock, s);
    Py_DECREF(lock);
    return ok;
}

/* ------------------------------------------------------------------------ */
/* Counter */

typedef struct {
    PyObject_HEAD
    int64_t value;
} Counter;

#define COUNTER(o) (((Counter *)(o))->value)

static PyObject *counter_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    int64_t initial = 0;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (kwds != NULL && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "keywords are not supported by the floor");
        return NULL;
    }
    if (!arity(n, 0, 1)) return NULL;
    if (n == 1 && !to_i64(PyTuple_GET_ITEM(args, 0), &initial)) return NULL;
    PyObject *self = type->tp_alloc(type, 0);
    if (self) COUNTER(self) = initial;
    return self;
}

static PyObject *counter_load(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    int64_t v;
    RELEASE_BEGIN
    v = __atomic_load_n(&COUNTER(self), __ATOMIC_SEQ_CST);
    RELEASE_END
    return PyLong_FromLongLong(v);
}

static PyObject *counter_store(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t v;
    if (!arity(nargs, 1, 1) || !to_i64(args[0], &v)) return NULL;
    RELEASE_BEGIN
    (void)__atomic_exchange_n(&COUNTER(self), v, __ATOMIC_SEQ_CST);
    RELEASE_END
    Py_RETURN_NONE;
}

static inline PyObject *add_and_report(PyObject *self, int64_t delta) {
    int64_t old;
    RELEASE_BEGIN
    old = __atomic_fetch_add(&COUNTER(self), delta, __ATOMIC_SEQ_CST);
    RELEASE_END
    return PyLong_FromLongLong((int64_t)((uint64_t)old + (uint64_t)delta));
}

static PyObject *counter_increment(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t d = 1;
    if (!arity(nargs, 0, 1) || (nargs == 1 && !to_i64(args[0], &d))) return NULL;
    return add_and_report(self, d);
}

static PyObject *counter_decrement(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t d = 1;
    if (!arity(nargs, 0, 1) || (nargs == 1 && !to_i64(args[0], &d))) return NULL;
    return add_and_report(self, (int64_t)(0u - (uint64_t)d));
}

static PyObject *counter_compare_and_swap(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t expected, new_value;
    if (!arity(nargs, 2, 2) || !to_i64(args[0], &expected) || !to_i64(args[1], &new_value))
        return NULL;
    int swapped;
    RELEASE_BEGIN
    swapped = __atomic_compare_exchange_n(&COUNTER(self), &expected, new_value, 0,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    RELEASE_END
    return PyBool_FromLong(swapped);
}

static PyObject *counter_fetch_and_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t d;
    if (!arity(nargs, 1, 1) || !to_i64(args[0], &d)) return NULL;
    int64_t old;
    RELEASE_BEGIN
    old = __atomic_fetch_add(&COUNTER(self), d, __ATOMIC_SEQ_CST);
    RELEASE_END
    return PyLong_FromLongLong(old);
}

/* Each operation under its name, then all of them under the py_ aliases that
 * corlune's counter has too; the facade has the same operations. */
#define COUNTER_OPERATIONS(X, prefix)                                                                \
    X(prefix, load) X(prefix, store) X(prefix, increment) X(prefix, decrement) X(prefix, compare_and_swap) \
    X(prefix, fetch_and_add)
#define ALIAS_ROW(prefix, name) {"py_" #name, FASTCALL(prefix##_##name), NULL},

static PyMethodDef counter_methods[] = {
    COUNTER_OPERATIONS(METHOD_ROW, counter) COUNTER_OPERATIONS(ALIAS_ROW, counter) END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* Pointer: one object reference and a version, under a threading.Lock */

typedef struct {
    PyObject_HEAD
    PyObject *ptr; /* NULL or one strong reference; never None */
    uint64_t version;
    PyObject *lock;
} Pointer;

#define POINTER(o) ((Pointer *)(o))

static PyObject *pointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    (void)kwds;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (!arity(n, 0, 1)) return NULL;
    Pointer *p = (Pointer *)type->tp_alloc(type, 0);
    if (p == NULL) return NULL;
    if (n == 1 && PyTuple_GET_ITEM(args, 0) != Py_None) p->ptr = Py_NewRef(PyTuple_GET_ITEM(args, 0));
    return give_lock((PyObject *)p, &p->lock);
}

static int pointer_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Pointer *)self)->ptr);
    Py_VISIT(((Pointer *)self)->lock);
    return 0;
}

static int pointer_clear(PyObject *self) {
    Py_CLEAR(((Pointer *)self)->ptr);
    Py_CLEAR(((Pointer *)self)->lock);
    return 0;
}

static void pointer_dealloc(PyObject *self) {
    Pointer *p = (Pointer *)self;
    PyObject_GC_UnTrack(self);
    Py_CLEAR(p->ptr);
    Py_CLEAR(p->lock);
    Py_TYPE(self)->tp_free(self);
}

/* load and get_version: what the slot holds (None for nothing), or its
 * version, read under its lock. */
static ALWAYS_INLINE PyObject *slot_read(PyObject *self, Py_ssize_t nargs, int version) {
    Pointer *p = POINTER(self);
    PyObject *lock;
    Section s;
    if (!arity(nargs, 0, 0) || !lock_enter(p->lock, &lock, &s)) return NULL;
    PyObject *r;
    OBJECT_SECTION_BEGIN(self)
    r = version ? PyLong_FromUnsignedLongLong(p->version) : Py_XNewRef(p->ptr);
    OBJECT_SECTION_END()
    if (!lock_exit(lock, &s)) {
        Py_XDECREF(r);
        return NULL;
    }
    return r || version ? r : Py_NewRef(Py_None);
}

static PyObject *pointer_load(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    return slot_read(self, nargs, 0);
}

/* What the slot holds for an argument: NULL for None, else a strong reference. */
static inline PyObject *slot_ref(PyObject *o) { return o == Py_None ? NULL : Py_NewRef(o); }

/* store and compare_and_swap: under the lock, `incoming` (from slot_ref)
 * replaces what the slot holds, always or when that is `expected`; the
 * displaced reference, or the unused incoming one, is released after the
 * lock was left, and then the lock. 1 when swapped, 0 when not, -1 on an
 * error. */
static ALWAYS_INLINE int slot_swap(Pointer *p, int always, PyObject *expected, PyObject *incoming) {
    PyObject *lock;
    Section s;
    if (!lock_enter(p->lock, &lock, &s)) {
        Py_XDECREF(incoming);
        return -1;
    }
    PyObject *displaced = NULL;
    int swapped = 0;
    OBJECT_SECTION_BEGIN((PyObject *)p)
    if (always || p->ptr == expected) {
        displaced = p->ptr;
        p->ptr = incoming;
        incoming = NULL;
        p->version++;
        swapped = 1;
    }
    OBJECT_SECTION_END()
    int ok = section_exit(lock, &s);
    Py_XDECREF(displaced);
    Py_XDECREF(incoming);
    Py_DECREF(lock);
    return ok ? swapped : -1;
}

static PyObject *pointer_store(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity(nargs, 1, 1) || slot_swap(POINTER(self), 1, NULL, slot_ref(args[0])) < 0) return NULL;
    Py_RETURN_NONE;
}

static PyObject *pointer_compare_and_swap(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity(nargs, 2, 2)) return NULL;
    PyObject *expected = args[0] == Py_None ? NULL : args[0];
    int swapped = slot_swap(POINTER(self), 0, expected, slot_ref(args[1]));
    return swapped < 0 ? NULL : PyBool_FromLong(swapped);
}

static PyObject *pointer_get_version(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    return slot_read(self, nargs, 1);
}

static PyMethodDef pointer_methods[] = {
    METHOD_ROW(pointer, load) METHOD_ROW(pointer, store) METHOD_ROW(pointer, compare_and_swap)
    METHOD_ROW(pointer, get_version) END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* Stack: a chain of nodes under a threading.Lock, with an atomic count */

typedef struct Node {
    PyObject *data;
    struct Node *next;
    uint64_t version;
} Node;

typedef struct {
    PyObject_HEAD
    Node *head;
    int64_t size;
    PyObject *lock;
} Stack;

#define STACK(o) ((Stack *)(o))

static PyObject *stack_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    (void)args;
    (void)kwds;
    Stack *s = (Stack *)type->tp_alloc(type, 0);
    return s ? give_lock((PyObject *)s, &s->lock) : NULL;
}

static int stack_traverse(PyObject *self, visitproc visit, void *arg) {
    for (Node *n = ((Stack *)self)->head; n; n = n->next) Py_VISIT(n->data);
    Py_VISIT(((Stack *)self)->lock);
    return 0;
}

static int stack_clear(PyObject *self) {
    Py_CLEAR(((Stack *)self)->lock);
    return 0;
}

static void stack_dealloc(PyObject *self) {
    Stack *s = (Stack *)self;
    PyObject_GC_UnTrack(self);
    Node *n = s->head;
    s->head = NULL;
    while (n) {
        Node *next = n->next;
        Py_DECREF(n->data);
        PyMem_Free(n);
        n = next;
    }
    Py_CLEAR(s->lock);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *stack_push(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity(nargs, 1, 1)) return NULL;
    Stack *st = (Stack *)self;
    Node *node = PyMem_Malloc(sizeof(Node));
    if (node == NULL) return PyErr_NoMemory();
    node->data = Py_NewRef(args[0]);
    node->version = 0;
    PyObject *lock;
    Section s;
    if (!lock_enter(st->lock, &lock, &s)) {
        Py_DECREF(node->data);
        PyMem_Free(node);
        return NULL;
    }
    OBJECT_SECTION_BEGIN(self)
    node->next = st->head;
    st->head = node;
    (void)__atomic_fetch_add(&st->size, 1, __ATOMIC_SEQ_CST);
    OBJECT_SECTION_END()
    if (!lock_exit(lock, &s)) return NULL;
    Py_RETURN_NONE;
}

static PyObject *stack_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    Stack *st = (Stack *)self;
    PyObject *lock;
    Section s;
    if (!arity(nargs, 0, 0) || !lock_enter(st->lock, &lock, &s)) return NULL;
    Node *top;
    OBJECT_SECTION_BEGIN(self)
    top = st->head;
    if (top) {
        st->head = top->next;
        (void)__atomic_fetch_sub(&st->size, 1, __ATOMIC_SEQ_CST);
    }
    OBJECT_SECTION_END()
    int ok = lock_exit(lock, &s);
    PyObject *item = NULL;
    if (top) {
        item = top->data;
        PyMem_Free(top);
    }
    if (!ok) {
        Py_XDECREF(item);
        return NULL;
    }
    return item ? item : Py_NewRef(Py_None);
}

static PyObject *stack_is_empty(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    PyObject *lock;
    Section s;
    if (!arity(nargs, 0, 0) || !lock_enter(STACK(self)->lock, &lock, &s)) return NULL;
    int empty = STACK(self)->head == NULL;
    if (!lock_exit(lock, &s)) return NULL;
    return PyBool_FromLong(empty);
}

static PyObject *stack_size(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    return PyLong_FromLongLong(__atomic_load_n(&((Stack *)self)->size, __ATOMIC_SEQ_CST));
}

static PyMethodDef stack_methods[] = {
    METHOD_ROW(stack, push) METHOD_ROW(stack, pop) METHOD_ROW(stack, is_empty) METHOD_ROW(stack, size) END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* Stats: the internal words that the py_* recorders step on first, the
 * public counters, and the lock of reset. The counter calls that
 * get_snapshot and reset make are measured on FnCounter. */

typedef struct {
    PyObject_HEAD
    int64_t total_allocations, total_deallocations, current_allocations, bytes_allocated,
        peak_allocations, peak_bytes_allocated, bucketed_allocations, fallback_allocations,
        alignment_padding_bytes, total_allocation_time_ns, total_deallocation_time_ns;
    PyObject *lock;
    PyObject *counters[12]; /* the public counters, which only the one-release recorders use */
} Stats;

static PyObject *stats_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    (void)args;
    (void)kwds;
    Stats *s = (Stats *)type->tp_alloc(type, 0);
    if (s == NULL || give_lock((PyObject *)s, &s->lock) == NULL) return NULL;
    for (int i = 0; i < 12; ++i) {
        s->counters[i] = PyObject_CallOneArg((PyObject *)&FnCounterType, g_int_zero);
        if (s->counters[i] == NULL) {
            Py_DECREF(s);
            return NULL;
        }
    }
    return (PyObject *)s;
}

static int stats_traverse(PyObject *self, visitproc visit, void *arg) {
    Stats *s = (Stats *)self;
    Py_VISIT(s->lock);
    for (int i = 0; i < 12; ++i) Py_VISIT(s->counters[i]);
    return 0;
}

static int stats_clear(PyObject *self) {
    Stats *s = (Stats *)self;
    Py_CLEAR(s->lock);
    for (int i = 0; i < 12; ++i) Py_CLEAR(s->counters[i]);
    return 0;
}

static void stats_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    stats_clear(self);
    Py_TYPE(self)->tp_free(self);
}

/* The internal peak loop: a failed swap goes on from the value it found. */
static inline void raise_peak(int64_t *peak, int64_t current) {
    int64_t seen = __atomic_load_n(peak, __ATOMIC_SEQ_CST);
    while (seen < current)
        if (__atomic_compare_exchange_n(peak, &seen, current, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
}

/* section(): enters and leaves the object's lock around nothing. */
static PyObject *stats_section(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    PyObject *lock;
    Section s;
    if (!arity(nargs, 0, 0) || !lock_enter(((Stats *)self)->lock, &lock, &s) || !lock_exit(lock, &s))
        return NULL;
    Py_RETURN_NONE;
}

/* ------------------------------------------------------------------------ */
/* Stats, one event in one release: the recorders on the public counters as
 * corlune makes them when every counter an event steps on is exactly its own
 * counter type and every amount an exact int that fits 64 bits. Those
 * decisions are made with the interpreter lock held, each counter taken from
 * its field and held for the event; then every word step of the event (the
 * additions, the two loads, the peak load and compare-and-swap loops, and for
 * the py_* recorders the internal words first) is made with the interpreter
 * lock released once. Under corlune's names, so that the same statements run
 * on both. Where corlune falls back to calls by name the floor only raises
 * some error. */

static PyTypeObject FnStatsType;

enum {
    TOTAL_ALLOCATIONS, TOTAL_DEALLOCATIONS, CURRENT_ALLOCATIONS, BYTES_ALLOCATED, BYTES_RESERVED,
    PEAK_ALLOCATIONS, PEAK_BYTES_ALLOCATED, BUCKETED_ALLOCATIONS, FALLBACK_ALLOCATIONS,
    ALIGNMENT_PADDING_BYTES, TOTAL_ALLOCATION_TIME_NS, TOTAL_DEALLOCATION_TIME_NS,
};

/* An exact int that fits 64 bits, without raising. */
static inline int exact_i64(PyObject *o, int64_t *out) {
    if (!PyLong_CheckExact(o)) return 0;
    if (PyUnstable_Long_IsCompact((PyLongObject *)o)) {
        *out = PyUnstable_Long_CompactValue((PyLongObject *)o);
        return 1;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    *out = v;
    return !overflow;
}

/* The counters of the statistics that one event steps on, held until it is
 * over. */
typedef struct {
    Stats *stats;
    PyObject *held[12]; /* the first n */
    int n;
    int own; /* every counter taken is an exact FnCounter */
#ifdef Py_GIL_DISABLED
    PyCriticalSection section; /* open from hold_on to taken */
#endif
} Held;

/* The start of an event on `self`: nothing held yet. The counters it takes
 * are read under one critical section of the record. */
static inline void hold_on(Held *h, PyObject *self) {
    h->stats = (Stats *)self;
    h->n = 0;
    h->own = 1;
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&h->section, self);
#endif
}

/* Every counter of the event is taken: ends the section. */
static inline void taken(Held *h) {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&h->section);
#else
    (void)h;
#endif
}

/* Takes the counter of a field; its word, or NULL when it is not own. */
static inline int64_t *take(Held *h, int field) {
    PyObject *c = Py_NewRef(h->stats->counters[field]);
    h->held[h->n++] = c;
    if (!Py_IS_TYPE(c, &FnCounterType)) {
        h->own = 0;
        return NULL;
    }
    return &COUNTER(c);
}

/* Lets the counters go and ends the event: None when all were own, else NULL
 * with an error set. */
static inline PyObject *let_go(Held *h) {
    for (int i = 0; i < h->n; ++i) Py_DECREF(h->held[i]);
    if (!h->own) {
        PyErr_SetString(PyExc_TypeError, "the floor steps on its own counters only");
        return NULL;
    }
    Py_RETURN_NONE;
}

static inline void add(int64_t *word, int64_t delta) {
    (void)__atomic_fetch_add(word, delta, __ATOMIC_SEQ_CST);
}

/* The public peak loop: a failed swap starts again from a fresh load. */
static inline void raise_public_peak(int64_t *peak, int64_t level) {
    for (;;) {
        int64_t seen = __atomic_load_n(peak, __ATOMIC_SEQ_CST);
        if (level <= seen) return;
        if (__atomic_compare_exchange_n(peak, &seen, level, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
    }
}

/* A recorder's amount in 64 bits, from what an `int()` check made of its
 * argument: for the one-release path of record_allocation, record_deallocation
 * and _update_peaks (`exact`) an exact int within 64 bits, for the py_*
 * recorders by the 64-bit conversion. 0 with an error set when it does not
 * convert. */
static inline int amount_fits(PyObject *p, int64_t *out, int exact) {
    if (exact ? exact_i64(p, out) : to_i64(p, out)) return 1;
    if (exact) PyErr_SetString(PyExc_OverflowError, "the floor takes 64-bit amounts only");
    return 0;
}

/* The two or three amounts of a recorder, from p[0..n) (the last NULL when an
 * `int()` check failed), which it lets go; `also` is a further condition of
 * the event, tested before the conversions. */
static inline int amounts(PyObject **p, int64_t *out, int n, int exact, int also) {
    int ok = p[n - 1] && also && amount_fits(p[0], &out[0], exact) && amount_fits(p[1], &out[1], exact) &&
             (n < 3 || amount_fits(p[2], &out[2], exact));
    for (int i = 0; i < n; ++i) Py_XDECREF(p[i]);
    return ok;
}

/* record_allocation(size, is_bucketed=True, padding=0, time_ns=0), and with
 * `native` py_record_allocation(size, is_bucketed, padding=0, time_ns=0):
 * the internal words and their peaks, then the three public additions. */
static ALWAYS_INLINE PyObject *allocation_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                 int native) {
    if (!arity(nargs, native ? 2 : 1, 4)) return NULL;
    PyObject *p[3] = {int_param(args[0]), NULL, NULL};
    int bucketed = p[0] && nargs > 1 ? truth(args[1]) : 1;
    if (p[0] && bucketed >= 0) p[1] = nargs > 2 ? int_param(args[2]) : Py_NewRef(g_int_zero);
    if (p[1]) p[2] = nargs > 3 ? int_param(args[3]) : Py_NewRef(g_int_zero);
    int64_t v[3] = {0, 0, 0}; /* size, padding, time_ns */
    if (!amounts(p, v, 3, !native, native || Py_IS_TYPE(self, &FnStatsType))) return NULL;
    Held h;
    hold_on(&h, self);
    int64_t *total = take(&h, TOTAL_ALLOCATIONS);
    int64_t *current = take(&h, CURRENT_ALLOCATIONS);
    int64_t *bytes = take(&h, BYTES_ALLOCATED);
    int64_t *kind = NULL, *padding = NULL, *time = NULL, *peak_allocs = NULL, *peak_bytes = NULL;
    if (!native) {
        kind = take(&h, bucketed ? BUCKETED_ALLOCATIONS : FALLBACK_ALLOCATIONS);
        padding = v[1] > 0 ? take(&h, ALIGNMENT_PADDING_BYTES) : NULL;
        time = v[2] > 0 ? take(&h, TOTAL_ALLOCATION_TIME_NS) : NULL;
        peak_allocs = take(&h, PEAK_ALLOCATIONS);
        peak_bytes = take(&h, PEAK_BYTES_ALLOCATED);
    }
    taken(&h);
    if (h.own) {
        RELEASE_BEGIN
        if (native) {
            Stats *s = h.stats;
            add(&s->total_allocations, 1);
            int64_t allocs = __atomic_fetch_add(&s->current_allocations, 1, __ATOMIC_SEQ_CST) + 1;
            int64_t level = (int64_t)((uint64_t)__atomic_fetch_add(&s->bytes_allocated, v[0], __ATOMIC_SEQ_CST) +
                                      (uint64_t)v[0]);
            add(bucketed ? &s->bucketed_allocations : &s->fallback_allocations, 1);
            if (v[1] > 0) add(&s->alignment_padding_bytes, v[1]);
            if (v[2] > 0) add(&s->total_allocation_time_ns, v[2]);
            raise_peak(&s->peak_allocations, allocs);
            raise_peak(&s->peak_bytes_allocated, level);
        }
        add(total, 1);
        add(current, 1);
        add(bytes, v[0]);
        if (!native) {
            add(kind, 1);
            if (padding) add(padding, v[1]);
            if (time) add(time, v[2]);
            int64_t allocs_level = __atomic_load_n(current, __ATOMIC_SEQ_CST);
            int64_t bytes_level = __atomic_load_n(bytes, __ATOMIC_SEQ_CST);
            raise_public_peak(peak_allocs, allocs_level);
            raise_public_peak(peak_bytes, bytes_level);
        }
        RELEASE_END
    }
    return let_go(&h);
}

/* record_deallocation(size, time_ns=0), and with `native`
 * py_record_deallocation(size, time_ns=0): the internal words, then the three
 * public additions. */
static ALWAYS_INLINE PyObject *deallocation_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                   int native) {
    if (!arity(nargs, 1, 2)) return NULL;
    PyObject *p[2] = {int_param(args[0]), NULL};
    if (p[0]) p[1] = nargs > 1 ? int_param(args[1]) : Py_NewRef(g_int_zero);
    int64_t v[2] = {0, 0}; /* size, time_ns */
    if (!amounts(p, v, 2, !native, 1)) return NULL;
    Held h;
    hold_on(&h, self);
    int64_t *total = take(&h, TOTAL_DEALLOCATIONS);
    int64_t *current = take(&h, CURRENT_ALLOCATIONS);
    int64_t *bytes = take(&h, BYTES_ALLOCATED);
    int64_t *time = !native && v[1] > 0 ? take(&h, TOTAL_DEALLOCATION_TIME_NS) : NULL;
    taken(&h);
    if (h.own) {
        int64_t minus_size = (int64_t)(0u - (uint64_t)v[0]);
        RELEASE_BEGIN
        if (native) {
            Stats *s = h.stats;
            add(&s->total_deallocations, 1);
            add(&s->current_allocations, -1);
            add(&s->bytes_allocated, minus_size);
            if (v[1] > 0) add(&s->total_deallocation_time_ns, v[1]);
        }
        add(total, 1);
        add(current, -1);
        add(bytes, minus_size);
        if (time) add(time, v[1]);
        RELEASE_END
    }
    return let_go(&h);
}

static PyObject *stats_record_allocation(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return allocation_event(self, args, nargs, 0);
}

static PyObject *stats_py_record_allocation(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return allocation_event(self, args, nargs, 1);
}

static PyObject *stats_record_deallocation(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return deallocation_event(self, args, nargs, 0);
}

static PyObject *stats_py_record_deallocation(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return deallocation_event(self, args, nargs, 1);
}

/* _update_peaks(current_allocs, current_bytes) */
static PyObject *stats__update_peaks(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity(nargs, 2, 2)) return NULL;
    PyObject *p[2] = {int_param(args[0]), NULL};
    if (p[0]) p[1] = int_param(args[1]);
    int64_t v[2] = {0, 0};
    if (!amounts(p, v, 2, 1, 1)) return NULL;
    Held h;
    hold_on(&h, self);
    int64_t *peak_allocs = take(&h, PEAK_ALLOCATIONS);
    int64_t *peak_bytes = take(&h, PEAK_BYTES_ALLOCATED);
    taken(&h);
    if (h.own) {
        RELEASE_BEGIN
        raise_public_peak(peak_allocs, v[0]);
        raise_public_peak(peak_bytes, v[1]);
        RELEASE_END
    }
    return let_go(&h);
}

/* counter(field): the public counter object of a field, for the thread
 * figures' check of the final counts. */
static PyObject *stats_counter(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    int64_t field;
    if (!arity(nargs, 1, 1) || !to_i64(args[0], &field)) return NULL;
    if (field < 0 || field >= 12) {
        PyErr_SetString(PyExc_IndexError, "no such counter");
        return NULL;
    }
    return Py_NewRef(((Stats *)self)->counters[field]);
}

static PyMethodDef stats_methods[] = {
    METHOD_ROW(stats, record_allocation) METHOD_ROW(stats, record_deallocation) METHOD_ROW(stats, _update_peaks)
    METHOD_ROW(stats, py_record_allocation) METHOD_ROW(stats, py_record_deallocation) METHOD_ROW(stats, counter)
    METHOD_ROW(stats, section) END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* Timer: time.perf_counter_ns read through sys.modules at each call */

typedef struct {
    PyObject_HEAD
    int64_t start;
} Timer;

static PyObject *timer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    (void)args;
    (void)kwds;
    return type->tp_alloc(type, 0);
}

static PyObject *read_clock(void) {
    PyObject *time = PyImport_GetModule(s_time);
    if (time == NULL) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "time is not imported");
        return NULL;
    }
    PyObject *r = PyObject_VectorcallMethod(s_perf_counter_ns, &time, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(time);
    return r;
}

static PyObject *timer_start(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    PyObject *now = read_clock();
    int64_t v;
    int ok = now && to_i64(now, &v);
    Py_XDECREF(now);
    if (!ok) return NULL;
    ((Timer *)self)->start = v;
    Py_RETURN_NONE;
}

static PyObject *timer_elapsed_ns(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    PyObject *now = read_clock();
    if (now == NULL) return NULL;
    PyObject *start = PyLong_FromLongLong(((Timer *)self)->start);
    PyObject *d = start ? PyNumber_Subtract(now, start) : NULL;
    Py_DECREF(now);
    Py_XDECREF(start);
    return checked_int(d);
}

static PyObject *elapsed_in(PyObject *self, double divisor) {
    PyObject *ns = PyObject_VectorcallMethod(s_elapsed_ns, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (ns == NULL) return NULL;
    double d = PyFloat_CheckExact(ns) ? PyFloat_AS_DOUBLE(ns) : PyLong_AsDouble(ns);
    Py_DECREF(ns);
    if (d == -1.0 && PyErr_Occurred()) return NULL;
    return PyFloat_FromDouble(d / divisor);
}

static PyObject *timer_elapsed_us(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    return elapsed_in(self, 1000.0);
}

static PyObject *timer_elapsed_ms(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    if (!arity(nargs, 0, 0)) return NULL;
    return elapsed_in(self, 1e6);
}

static PyMethodDef timer_methods[] = {
    METHOD_ROW(timer, start) METHOD_ROW(timer, elapsed_ns) METHOD_ROW(timer, elapsed_us) METHOD_ROW(timer, elapsed_ms)
    END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* Facade: plain functions, `self` counted, forwarding to self._counter.py_* */

static PyObject *forward(PyObject *self, PyObject *method, PyObject *a, PyObject *b, Py_ssize_t n) {
    PyObject *counter = PyObject_GetAttr(self, s_counter_attr);
    if (counter == NULL) return NULL;
    PyObject *argv[3] = {counter, a, b};
    PyObject *r = PyObject_VectorcallMethod(method, argv, (size_t)(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(counter);
    return r;
}

static PyObject *wrapper_init(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    if (!arity(nargs, 1, 2)) return NULL;
    PyObject *value = nargs > 1 ? int_param(args[1]) : Py_NewRef(g_int_zero);
    if (value == NULL) return NULL;
    PyObject *counter = PyObject_CallOneArg((PyObject *)&FnCounterType, value);
    Py_DECREF(value);
    if (counter == NULL) return NULL;
    int r = PyObject_SetAttr(args[0], s_counter_attr, counter);
    Py_DECREF(counter);
    if (r < 0) return NULL;
    Py_RETURN_NONE;
}

static PyObject *wrapper_load(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    if (!arity(nargs, 1, 1)) return NULL;
    return checked_int(forward(args[0], s_py_load, NULL, NULL, 0));
}

static PyObject *wrapper_store(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    if (!arity(nargs, 2, 2)) return NULL;
    PyObject *value = int_param(args[1]);
    if (value == NULL) return NULL;
    PyObject *r = forward(args[0], s_py_store, value, NULL, 1);
    Py_DECREF(value);
    if (r == NULL) return NULL;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

static PyObject *wrapper_delta(PyObject *method, PyObject *const *args, Py_ssize_t nargs, int has_default) {
    if (!arity(nargs, has_default ? 1 : 2, 2)) return NULL;
    PyObject *delta = nargs > 1 ? int_param(args[1]) : Py_NewRef(g_int_one);
    if (delta == NULL) return NULL;
    PyObject *r = forward(args[0], method, delta, NULL, 1);
    Py_DECREF(delta);
    return checked_int(r);
}

static PyObject *wrapper_increment(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    return wrapper_delta(s_py_increment, args, nargs, 1);
}

static PyObject *wrapper_decrement(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    return wrapper_delta(s_py_decrement, args, nargs, 1);
}

static PyObject *wrapper_fetch_and_add(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    return wrapper_delta(s_py_fetch_and_add, args, nargs, 0);
}

static PyObject *wrapper_compare_and_swap(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    (void)unused;
    if (!arity(nargs, 3, 3)) return NULL;
    PyObject *expected = int_param(args[1]);
    if (expected == NULL) return NULL;
    PyObject *new_value = int_param(args[2]);
    PyObject *r = new_value ? forward(args[0], s_py_compare_and_swap, expected, new_value, 2) : NULL;
    Py_DECREF(expected);
    Py_XDECREF(new_value);
    return r;
}

static PyMethodDef wrapper_methods[] = {
    {"__init__", FASTCALL(wrapper_init), NULL},
    COUNTER_OPERATIONS(METHOD_ROW, wrapper) END_OF_ROWS,
};

/* ------------------------------------------------------------------------ */
/* The minimal function object: vectorcall, method-descriptor flag, __get__ */

typedef PyObject *(*Body)(PyObject *self, PyObject *const *args, Py_ssize_t nargs);

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    PyTypeObject *owner; /* class-bound: the class whose instances `self` must be; plain: NULL */
    PyObject *name;
} Function;

static PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Function *f = (Function *)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != NULL && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "keywords are not supported by the floor");
        return NULL;
    }
    if (f->owner == NULL) return f->body(NULL, args, nargs);
    if (nargs < 1 || !PyObject_TypeCheck(args[0], f->owner)) {
        PyErr_SetString(PyExc_TypeError, "method needs an instance of its class");
        return NULL;
    }
    return f->body(args[0], args + 1, nargs - 1);
}

static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    if (obj == NULL || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static void function_dealloc(PyObject *self) {
    Py_CLEAR(((Function *)self)->name);
    PyObject_Free(self);
}

static PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<floor function %U>", ((Function *)self)->name);
}

static PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_descr_get = function_descr_get,
};

static PyObject *new_function(PyMethodDef *def, PyTypeObject *owner) {
    Function *f = PyObject_New(Function, &FunctionType);
    if (f == NULL) return NULL;
    f->vectorcall = function_vectorcall;
    f->body = (Body)(void (*)(void))def->ml_meth;
    f->owner = owner;
    f->name = PyUnicode_InternFromString(def->ml_name);
    if (f->name == NULL) {
        Py_DECREF(f);
        return NULL;
    }
#ifdef Py_GIL_DISABLED
    /* Immortal, as corlune's method objects are there. */
    f->ob_base.ob_tid = _Py_UNOWNED_TID;
    f->ob_base.ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    f->ob_base.ob_ref_shared = 0;
#endif
    return (PyObject *)f;
}

/* Puts one function object per method row into `dict`, bound to the
 * instances of `owner` (NULL: plain functions). */
static int add_functions(PyObject *dict, PyMethodDef *defs, PyTypeObject *owner) {
    for (PyMethodDef *d = defs; d->ml_name; ++d) {
        PyObject *f = new_function(d, owner);
        if (f == NULL) return -1;
        int r = PyDict_SetItemString(dict, d->ml_name, f);
        Py_DECREF(f);
        if (r < 0) return -1;
    }
    return 0;
}

/* Installs them in the type's dictionary. */
static int install_functions(PyTypeObject *type, PyMethodDef *defs) {
    if (add_functions(type->tp_dict, defs, type) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Types: each layout with built-in methods and with function objects */

#define TYPE_OBJECT(var, name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)     \
    static PyTypeObject var = {                                                              \
        PyVarObject_HEAD_INIT(NULL, 0)                                                       \
        .tp_name = "floor." name,                                                            \
        .tp_basicsize = sizeof(Struct),                                                      \
        .tp_dealloc = dealloc_fn,                                                            \
        .tp_flags = Py_TPFLAGS_DEFAULT | gc,                                                 \
        .tp_traverse = traverse,                                                             \
        .tp_clear = clear,                                                                   \
        .tp_methods = methods,                                                               \
        .tp_new = new_fn,                                                                    \
    };

/* Name, layout, constructor, dealloc, GC flag, traverse, clear, method rows.
 * The types that hold object references take part in cyclic GC, as corlune's do.
 * `FnName` has the rows as function objects; the layouts of TWIN_TYPES also
 * have `Name`, with the rows as built-in methods. */
#define TWIN_TYPES(X)                                                                        \
    X(Counter, Counter, counter_new, NULL, 0, NULL, NULL, counter_methods)                   \
    X(Pointer, Pointer, pointer_new, pointer_dealloc, Py_TPFLAGS_HAVE_GC, pointer_traverse,  \
      pointer_clear, pointer_methods)                                                        \
    X(Stack, Stack, stack_new, stack_dealloc, Py_TPFLAGS_HAVE_GC, stack_traverse,            \
      stack_clear, stack_methods)                                                            \
    X(Timer, Timer, timer_new, NULL, 0, NULL, NULL, timer_methods)
/* The statistics: their one-release recorders have no built-in twin. */
#define FN_TYPES(X)                                                                          \
    X(Stats, Stats, stats_new, stats_dealloc, Py_TPFLAGS_HAVE_GC, stats_traverse,            \
      stats_clear, stats_methods)

#define DEFINE_FN_TYPE(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)        \
    TYPE_OBJECT(Fn##Name##Type, "Fn" #Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, NULL)
#define DEFINE_TWIN_TYPES(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)     \
    TYPE_OBJECT(Name##Type, #Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods) \
    DEFINE_FN_TYPE(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)

TWIN_TYPES(DEFINE_TWIN_TYPES)
FN_TYPES(DEFINE_FN_TYPE)

static int intern_all(void) {
#define INTERN(var, text) \
    if ((var = PyUnicode_InternFromString(text)) == NULL) return -1;
    INTERN(s_enter, "__enter__")
    INTERN(s_threading, "threading")
    INTERN(s_Lock, "Lock")
    INTERN(s_exit, "__exit__")
    INTERN(s_counter_attr, "_counter")
    INTERN(s_time, "time")
    INTERN(s_perf_counter_ns, "perf_counter_ns")
    INTERN(s_elapsed_ns, "elapsed_ns")
    INTERN(s_py_load, "py_load")
    INTERN(s_py_store, "py_store")
    INTERN(s_py_increment, "py_increment")
    INTERN(s_py_decrement, "py_decrement")
    INTERN(s_py_compare_and_swap, "py_compare_and_swap")
    INTERN(s_py_fetch_and_add, "py_fetch_and_add")
#undef INTERN
    return 0;
}

static int floor_exec(PyObject *m) {
    if (intern_all() < 0) return -1;
    g_int_zero = PyLong_FromLong(0);
    g_int_one = PyLong_FromLong(1);
    if (!g_int_zero || !g_int_one) return -1;
    g_namespace = Py_NewRef(PyModule_GetDict(m));
    PyObject *threading = PyImport_ImportModule("threading");
    if (threading == NULL) return -1;
    int bound = PyDict_SetItem(g_namespace, s_threading, threading);
    Py_DECREF(threading);
    if (bound < 0) return -1;
    PyObject *time = PyImport_ImportModule("time");
    if (time == NULL) return -1;
    Py_DECREF(time);
    if (PyType_Ready(&FunctionType) < 0) return -1;

#define READY_FN_TYPE(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)        \
    if (PyType_Ready(&Fn##Name##Type) < 0) return -1;                                       \
    if (install_functions(&Fn##Name##Type, methods) < 0) return -1;                         \
    if (PyModule_AddObjectRef(m, "Fn" #Name, (PyObject *)&Fn##Name##Type) < 0) return -1;
#define READY_TWIN_TYPES(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)     \
    if (PyType_Ready(&Name##Type) < 0) return -1;                                           \
    if (PyModule_AddObjectRef(m, #Name, (PyObject *)&Name##Type) < 0) return -1;             \
    READY_FN_TYPE(Name, Struct, new_fn, dealloc_fn, gc, traverse, clear, methods)
    TWIN_TYPES(READY_TWIN_TYPES)
    FN_TYPES(READY_FN_TYPE)
#undef READY_TWIN_TYPES
#undef READY_FN_TYPE

    PyObject *functions = PyDict_New();
    if (functions == NULL) return -1;
    int r = add_functions(functions, wrapper_methods, NULL);
    if (r == 0) r = PyModule_AddObjectRef(m, "wrapper_functions", functions);
    Py_DECREF(functions);
    return r;
}

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, floor_exec},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "floor",
    .m_doc = "Benchmark floor for brellum.memory.corlune (never installed).",
    .m_size = 0,
    .m_slots = floor_slots,
};

PyMODINIT_FUNC PyInit_floor(void) { return PyModuleDef_Init(&floor_module); }
