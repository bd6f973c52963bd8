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
 *
 * own_lines.word_address(counter) is the address of the counter word.
 * Built by bench/native_threads.py against the installed headers; never
 * part of the package.
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <corlune/atomic_counter.h>

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

typedef struct {
    corlune_AtomicCounter *counter;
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
    __atomic_fetch_add(job->ready, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(job->go, __ATOMIC_ACQUIRE)) {
    }
    const double start = now_ns();
    if (job->mode == 0) {
        int64_t *word = &c->_value;
        for (long i = 0; i < n; ++i) (void)__atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
    } else if (job->mode == 1) {
        int64_t (*increment)(struct corlune_AtomicCounter *, corlune_IncrementArgs *) =
            job->table->_c_increment;
        for (long i = 0; i < n; ++i) (void)increment(c, NULL);
    } else {
        for (long i = 0; i < n; ++i) (void)c->__pyx_vtab->_c_increment(c, NULL);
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
    if (n < 1 || PyList_GET_SIZE(cpus) != n || mode < 0 || mode > 2 || iterations < 1)
        return PyErr_Format(PyExc_ValueError, "need counters, as many cpus, mode 0-2, iterations >= 1");
    Job *jobs = calloc((size_t)n, sizeof(Job));
    pthread_t *threads = calloc((size_t)n, sizeof(pthread_t));
    if (jobs == NULL || threads == NULL) {
        free(jobs);
        free(threads);
        return PyErr_NoMemory();
    }
    int ready = 0, go = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyList_GET_ITEM(counters, i);
        if (!corlune_AtomicCounter_Check(c)) {
            free(jobs);
            free(threads);
            return PyErr_Format(PyExc_TypeError, "counters[%zd] is not an AtomicCounter", i);
        }
        jobs[i].table = corlune_AtomicCounter_get_vtable(Py_TYPE(c));
        jobs[i].cpu = (int)PyLong_AsLong(PyList_GET_ITEM(cpus, i));
        if (jobs[i].table == NULL || PyErr_Occurred()) {
            free(jobs);
            free(threads);
            return NULL;
        }
        jobs[i].counter = (corlune_AtomicCounter *)c;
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
    PyObject *out = NULL;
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

PyMODINIT_FUNC PyInit_own_lines(void) { return PyModule_Create(&module); }
