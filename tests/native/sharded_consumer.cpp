// Test-only native consumer of corlune/sharded_counter.h. It imports
// brellum.memory.counters with corlune_counters_import() when it is loaded,
// adds to ShardedCounters from std::threads with the interpreter lock
// released, and reports what the counter's words hold;
// tests/test_sharded_counter_native.py decides whether that is right.
//
// Built with -fno-exceptions: a thread that cannot be started ends the
// process (std::terminate) instead of unwinding into the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <corlune/sharded_counter.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxThreads = 256;

corlune_counters_API api;

corlune_ShardedCounter* counter_arg(PyObject* obj) noexcept {
    if (!corlune_ShardedCounter_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a ShardedCounter, got '%.200s'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<corlune_ShardedCounter*>(obj);
}

PyObject* imported(PyObject*, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject*>(api.ShardedCounter_Type));
}

PyObject* import_again(PyObject*, PyObject*) noexcept {
    corlune_counters_API again;
    if (corlune_counters_import(&again) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(again.ShardedCounter_Type));
}

PyObject* header_size(PyObject*, PyObject*) noexcept {
    return PyLong_FromSize_t(sizeof(corlune_ShardedCounter));
}

PyObject* is_counter(PyObject*, PyObject* obj) noexcept {
    return PyBool_FromLong(corlune_ShardedCounter_Check(obj));
}

PyObject* add(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    long long delta;
    if (!PyArg_ParseTuple(args, "OL", &obj, &delta)) return nullptr;
    corlune_ShardedCounter* c = counter_arg(obj);
    if (c == nullptr) return nullptr;
    corlune_ShardedCounter_add(c, delta);
    Py_RETURN_NONE;
}

PyObject* load(PyObject*, PyObject* obj) noexcept {
    corlune_ShardedCounter* c = counter_arg(obj);
    if (c == nullptr) return nullptr;
    return PyLong_FromLongLong(corlune_ShardedCounter_load(c));
}

/// add_from_threads(counter, threads, iterations, delta): every thread adds
/// delta `iterations` times, all starting together, then loads once (racing
/// the others' adds); the interpreter lock is released until all are done.
PyObject* add_from_threads(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    int threads, iterations;
    long long delta;
    if (!PyArg_ParseTuple(args, "OiiL", &obj, &threads, &iterations, &delta)) return nullptr;
    corlune_ShardedCounter* c = counter_arg(obj);
    if (c == nullptr) return nullptr;
    if (threads < 1 || threads > kMaxThreads || iterations < 0) {
        PyErr_Format(PyExc_ValueError, "need 1..%d threads and iterations >= 0", kMaxThreads);
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        std::latch start(threads);
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&start, c, iterations, delta] {
                start.arrive_and_wait();
                for (int i = 0; i < iterations; ++i) corlune_ShardedCounter_add(c, delta);
                (void)corlune_ShardedCounter_load(c);
            });
        for (std::thread& th : pool) th.join();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

/// (shard count, shards allocated, first word, spill word): where the adds
/// went. Read with the interpreter lock, while no thread adds.
PyObject* words(PyObject*, PyObject* obj) noexcept {
    corlune_ShardedCounter* c = counter_arg(obj);
    if (c == nullptr) return nullptr;
    long allocated = -1;  // no table yet
    if (corlune_Shard** table = __atomic_load_n(&c->_shards, __ATOMIC_ACQUIRE)) {
        allocated = 0;
        for (std::uint32_t i = 0; i <= c->_mask; ++i)
            if (__atomic_load_n(&table[i], __ATOMIC_ACQUIRE) != nullptr) ++allocated;
    }
    return Py_BuildValue("(klLL)", static_cast<unsigned long>(c->_mask) + 1, allocated,
                         static_cast<long long>(__atomic_load_n(&c->_first, __ATOMIC_SEQ_CST)),
                         static_cast<long long>(__atomic_load_n(&c->_spill, __ATOMIC_SEQ_CST)));
}

PyMethodDef kMethods[] = {
    {"imported", imported, METH_NOARGS, "the type corlune_counters_import() found at load"},
    {"import_again", import_again, METH_NOARGS, "corlune_counters_import() once more"},
    {"header_size", header_size, METH_NOARGS, "sizeof(corlune_ShardedCounter)"},
    {"is_counter", is_counter, METH_O, "corlune_ShardedCounter_Check"},
    {"add", add, METH_VARARGS, "one inline add on the calling thread"},
    {"load", load, METH_O, "the inline load"},
    {"add_from_threads", add_from_threads, METH_VARARGS, "inline adds from native threads"},
    {"words", words, METH_O, "where the adds went"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) noexcept { return corlune_counters_import(&api); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "sharded_consumer", "Test-only native consumer of corlune/sharded_counter.h.",
    0, kMethods, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_sharded_consumer() { return PyModuleDef_Init(&kModule); }
