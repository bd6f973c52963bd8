/* Benchmark helper: native threads, each updating a counter of its own.
 *
 * own_lines.run(counters, cpus, mode, iterations) starts one POSIX thread per
 * counter, pinned to the matching cpu (-1: not pinned), releases them
 * together and returns each thread's nanoseconds per call. Every thread
 * adds 1 to its counter `iterations` times:
 *
 *   mode 0  inlined atomic add on the counter word (__atomic_fetch_add)
 *   mode 1  the table's _c_increment, fetched once before the loop
 *   mode 2  the table's _c_increment read through the instance at every call,
 *           as a Cython method call does
 *   mode 3  the header's inline corlune_AtomicCounter_add(c, 1) (exact
 *           counters only)
 *   mode 4  a bare C11 atomic_fetch_add (seq_cst) on a word of the helper's
 *           own instead of the counter: OWN_WORD_STRIDE bytes apart, each at
 *           the start of a block of that size
 *   mode 5  an out-of-line function of the helper's own with the table
 *           entry's signature, making the same seq_cst add on the counter
 *           word, called through a pointer read from a volatile before the
 *           loop (an indirect call the compiler cannot see through, as the
 *           table call is)
 *   mode 6  corlune_ShardedCounter_add(c, 1) of corlune/sharded_counter.h:
 *           the "counters" are brellum.memory.counters.ShardedCounters
 *           (one and the same for all threads, as the benchmark passes it)
 *
 * Each loop is a function of its own (loop_*) so that its code can be
 * found in the disassembly of the built helper.
 *
 * own_lines.word_address(counter) is the address of the counter word.
 * Built by bench/native_threads.py against the installed headers; never
 * part of the package.
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <corlune/atomic_counter.h>
#include <corlune/sharded_counter.h>

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

/* The bare words of mode 4: one per thread, each at the start of a block of
 * this many bytes, so that no two share a cache line (or an adjacent pair
 * of lines, which some cpus fetch together). */
#define OWN_WORD_STRIDE 4096

typedef int64_t (*increment_fn)(struct corlune_AtomicCounter *, const corlune_IncrementArgs *);

typedef struct {
    corlune_AtomicCounter *counter;
    _Atomic int64_t *own_word;
    corlune_AtomicCounter_VTable *table;
    int cpu;
    int mode;
    long iterations;
    int *ready;
    const int *go;
    double ns_per_call;
} Job;

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Mode 5's callee: what a client's own out-of-line increment would be. */
__attribute__((noinline)) static int64_t own_increment(corlune_AtomicCounter *c,
                                                        const corlune_IncrementArgs *args) {
    const int64_t delta = (args != NULL && args->n_given > 0) ? args->delta : 1;
    return (int64_t)((uint64_t)__atomic_fetch_add(&c->_value, delta, __ATOMIC_SEQ_CST) +
                     (uint64_t)delta);
}

/* Read once per run: the compiler cannot know which function it holds. */
static increment_fn volatile own_increment_ptr = own_increment;

__attribute__((noinline)) static void loop_inlined_add(corlune_AtomicCounter *c, long n) {
    int64_t *word = &c->_value;
    for (long i = 0; i < n; ++i) (void)__atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
}

__attribute__((noinline)) static void loop_call(increment_fn increment, corlune_AtomicCounter *c,
                                                long n) {
    for (long i = 0; i < n; ++i) (void)increment(c, NULL);
}

__attribute__((noinline)) static void loop_table_via_instance(corlune_AtomicCounter *c, long n) {
    for (long i = 0; i < n; ++i) (void)c->__pyx_vtab->_c_increment(c, NULL);
}

__attribute__((noinline)) static void loop_inline_operation(corlune_AtomicCounter *c, long n) {
    for (long i = 0; i < n; ++i) (void)corlune_AtomicCounter_add(c, 1);
}

__attribute__((noinline)) static void loop_sharded_add(corlune_ShardedCounter *c, long n) {
    for (long i = 0; i < n; ++i) corlune_ShardedCounter_add(c, 1);
}

/* C11's atomic_fetch_add is seq_cst, as std::atomic<int64_t>::fetch_add is by
 * default; both are the compiler's same builtin, and C keeps the helper one
 * file built as the floor is. */
__attribute__((noinline)) static void loop_bare_atomic(_Atomic int64_t *word, long n) {
    for (long i = 0; i < n; ++i) (void)atomic_fetch_add(word, 1);
}

static void *worker(void *arg) {
    Job *job = arg;
    if (job->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(job->cpu, &set);
        (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    corlune_AtomicCounter *c = job->counter;
    const long n = job->iterations;
    const increment_fn own = own_increment_ptr;
    __atomic_fetch_add(job->ready, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(job->go, __ATOMIC_ACQUIRE)) {
    }
    const double start = now_ns();
    switch (job->mode) {
    case 0: loop_inlined_add(c, n); break;
    case 1: loop_call(job->table->_c_increment, c, n); break;
    case 2: loop_table_via_instance(c, n); break;
    case 3: loop_inline_operation(c, n); break;
    case 4: loop_bare_atomic(job->own_word, n); break;
    case 6: loop_sharded_add((corlune_ShardedCounter *)(void *)c, n); break;
    default: loop_call(own, c, n); break;
    }
    job->ns_per_call = (now_ns() - start) / (double)n;
    return NULL;
}

static PyObject *run(PyObject *self, PyObject *args) {
    PyObject *counters, *cpus;
    int mode;
    long iterations;
    (void)self;
    if (!PyArg_ParseTuple(args, "O!O!il", &PyList_Type, &counters, &PyList_Type, &cpus, &mode,
                          &iterations))
        return NULL;
    const Py_ssize_t n = PyList_GET_SIZE(counters);
    if (n < 1 || PyList_GET_SIZE(cpus) != n || mode < 0 || mode > 6 || iterations < 1)
        return PyErr_Format(PyExc_ValueError, "need counters, as many cpus, mode 0-6, iterations >= 1");
    PyObject *out = NULL;
    Job *jobs = calloc((size_t)n, sizeof(Job));
    pthread_t *threads = calloc((size_t)n, sizeof(pthread_t));
    char *own_words = aligned_alloc(OWN_WORD_STRIDE, (size_t)n * OWN_WORD_STRIDE);
    if (jobs == NULL || threads == NULL || own_words == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    int ready = 0, go = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyList_GET_ITEM(counters, i);
        if (mode == 6) {
            if (!corlune_ShardedCounter_Check(c)) {
                PyErr_Format(PyExc_TypeError, "counters[%zd] is not a ShardedCounter", i);
                goto done;
            }
        } else if (!corlune_AtomicCounter_Check(c)) {
            PyErr_Format(PyExc_TypeError, "counters[%zd] is not an AtomicCounter", i);
            goto done;
        }
        if (mode == 3 && !corlune_AtomicCounter_CheckExact(c)) {
            PyErr_Format(PyExc_TypeError,
                         "counters[%zd]: the inline operation needs an exact AtomicCounter", i);
            goto done;
        }
        jobs[i].table = mode == 6 ? NULL : corlune_AtomicCounter_get_vtable(Py_TYPE(c));
        jobs[i].cpu = (int)PyLong_AsLong(PyList_GET_ITEM(cpus, i));
        if ((mode != 6 && jobs[i].table == NULL) || PyErr_Occurred()) goto done;
        jobs[i].counter = (corlune_AtomicCounter *)c;
        jobs[i].own_word = (_Atomic int64_t *)(own_words + (size_t)i * OWN_WORD_STRIDE);
        atomic_init(jobs[i].own_word, 0);
        jobs[i].mode = mode;
        jobs[i].iterations = iterations;
        jobs[i].ready = &ready;
        jobs[i].go = &go;
    }
    Py_ssize_t started = 0;
    /* The caller's list holds the counters until we return. */
    Py_BEGIN_ALLOW_THREADS
    for (; started < n; ++started)
        if (pthread_create(&threads[started], NULL, worker, &jobs[started]) != 0) break;
    while (__atomic_load_n(&ready, __ATOMIC_SEQ_CST) < started) {
    }
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (Py_ssize_t i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    Py_END_ALLOW_THREADS
    if (started < n) {
        PyErr_Format(PyExc_RuntimeError, "started %zd of %zd threads", started, n);
    } else if ((out = PyList_New(n)) != NULL) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = PyFloat_FromDouble(jobs[i].ns_per_call);
            if (v == NULL) {
                Py_CLEAR(out);
                break;
            }
            PyList_SET_ITEM(out, i, v);
        }
    }
done:
    free(own_words);
    free(jobs);
    free(threads);
    return out;
}

static PyObject *word_address(PyObject *self, PyObject *obj) {
    (void)self;
    if (!corlune_AtomicCounter_Check(obj))
        return PyErr_Format(PyExc_TypeError, "expected an AtomicCounter");
    return PyLong_FromVoidPtr(&((corlune_AtomicCounter *)obj)->_value);
}

static PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, "run(counters, cpus, mode, iterations) -> ns per call per thread"},
    {"word_address", word_address, METH_O, "word_address(counter) -> address of the counter word"},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef module = {PyModuleDef_HEAD_INIT, "own_lines", NULL, 0, methods,
                             NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_own_lines(void) {
    PyObject *m = PyModule_Create(&module);
    if (m != NULL && PyModule_AddIntConstant(m, "OWN_WORD_STRIDE", OWN_WORD_STRIDE) < 0)
        Py_CLEAR(m);
    return m;
}
