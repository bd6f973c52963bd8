// brellum.memory.counters: ShardedCounter, one number that many threads add
// to without contending. Each thread adds to a word of its own on a cache
// line of its own; load() sums the words. The layout and the native add and
// load are those of corlune/sharded_counter.h, which this file uses itself.
//
// No operation releases the interpreter lock: an add is a few nanoseconds,
// and giving the lock up and taking it back costs many times that.
#include "common/atomic_word.hpp"
#include "common/binding.hpp"
#include "common/compat.hpp"
#include "common/ref.hpp"

#include <corlune/sharded_counter.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corlune::counters {
namespace {

using Counter = corlune_ShardedCounter;

inline Counter* as_counter(PyObject* o) noexcept { return reinterpret_cast<Counter*>(o); }

/// Where every thread of the process draws its shard ticket, in turn.
constinit std::uint32_t g_tickets = 0;
/// Shard count - 1 for new counters: the configured CPUs, rounded up to a
/// power of two, so that as many threads as can run at once each get one.
constinit std::uint32_t g_mask = 0;

constexpr std::uint32_t kMaxShards = 1024;

std::uint32_t shard_mask() noexcept {
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    std::uint32_t n = 1;
    while (n < kMaxShards && static_cast<long>(n) < cpus) n <<= 1;
    return n - 1;
}

// ---------------------------------------------------------------------------
// Adds from Python threads

/// Adds `delta` for the calling Python thread, which holds the interpreter
/// lock (or, on a free-threaded build, is attached).
inline void python_add(Counter* c, std::int64_t delta) noexcept {
    if constexpr (!compat::kFreeThreaded) {
        // Only threads holding the interpreter lock write the first word, one
        // at a time: a plain add is exact. Native threads add to shards.
        word::store_relaxed(&c->_first, wrap_add(word::load_relaxed(&c->_first), delta));
    } else {
        const std::uint32_t me = corlune_ShardedCounter_ticket_(c->_tickets);
        std::uint32_t owner = word::load_relaxed(&c->_owner);
        // The first thread to add owns the first word, so a counter that one
        // thread uses needs no shard; but only until another thread has made
        // a shard. The first word shares its line with the fields every add
        // reads, so from then on the owner adds to a shard of its own too, and
        // that line is no longer written.
        if ((owner == me || (owner == 0 && word::compare_exchange(&c->_owner, &owner, me))) &&
            word::load_published(&c->_shards) == nullptr) {
            word::add(&c->_first, delta);
            return;
        }
        corlune_ShardedCounter_add_to_shard_(c, me, delta);
    }
}

/// Takes every word to 0 and returns the sum of what they held. Each word is
/// exchanged whole, so an add lands either in what this removes or in what
/// stays in the counter, never in both or neither.
std::int64_t take_all(Counter* c) noexcept {
    std::uint64_t sum;
    if constexpr (!compat::kFreeThreaded) {
        // The caller holds the interpreter lock, as every writer of it does.
        sum = static_cast<std::uint64_t>(word::load_relaxed(&c->_first));
        word::store_relaxed(&c->_first, std::int64_t{0});
    } else {
        sum = static_cast<std::uint64_t>(word::exchange(&c->_first, std::int64_t{0}));
    }
    sum += static_cast<std::uint64_t>(word::exchange(&c->_spill, std::int64_t{0}));
    if (corlune_Shard** table = word::load_published(&c->_shards)) {
        for (std::uint32_t i = 0; i <= c->_mask; ++i)
            if (corlune_Shard* shard = word::load_published(&table[i]))
                sum += static_cast<std::uint64_t>(word::exchange(&shard->value, std::int64_t{0}));
    }
    return static_cast<std::int64_t>(sum);
}

// ---------------------------------------------------------------------------
// Arguments

constexpr const char kRange[] = "[-9223372036854775808, 9223372036854775807]";

/// The value of an argument that must be an int or have __index__, within
/// the signed 64-bit range. Floats are refused rather than truncated.
bool int64_arg_slow(PyObject* o, const char* callable, const char* param,
                    std::int64_t* out) noexcept {
    if (PyFloat_Check(o) || !PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError,
                     "%s argument '%s' must be an int or an object with __index__, not '%.200s'",
                     callable, param, Py_TYPE(o)->tp_name);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        PyErr_Format(PyExc_OverflowError,
                     "%s argument '%s' must be within the signed 64-bit range %s", callable, param,
                     kRange);
        return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

inline bool int64_arg(PyObject* o, const char* callable, const char* param,
                      std::int64_t* out) noexcept {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        *out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        return true;
    }
    return int64_arg_slow(o, callable, param, out);
}

/// Binds the one optional parameter `param` of `callable` from vectorcall
/// arguments: nullptr in *out when it is not given. False with TypeError set.
bool bind_one(const char* callable, const char* param, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, PyObject** out) noexcept {
    *out = nargs >= 1 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s takes at most 1 argument (%zd given)", callable,
                     nargs + nkw);
        return false;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, param) != 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", callable,
                         key);
            return false;
        }
        if (*out != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", callable,
                         param);
            return false;
        }
        *out = args[nargs + k];
    }
    return true;
}

/// The amount of increment() or decrement(): 1 when not given.
inline bool delta_arg(const char* callable, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::int64_t* delta) noexcept {
    if (kwnames == nullptr && nargs == 0) {
        *delta = 1;
        return true;
    }
    PyObject* given;
    if (!bind_one(callable, "delta", args, nargs, kwnames, &given)) return false;
    if (given == nullptr) {
        *delta = 1;
        return true;
    }
    return int64_arg(given, callable, "delta", delta);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* counter_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    std::int64_t delta;
    if (!delta_arg("ShardedCounter.increment()", args, nargs, kwnames, &delta)) return nullptr;
    python_add(as_counter(self), delta);
    Py_RETURN_NONE;
}

PyObject* counter_decrement(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    std::int64_t delta;
    if (!delta_arg("ShardedCounter.decrement()", args, nargs, kwnames, &delta)) return nullptr;
    python_add(as_counter(self), wrap_neg(delta));
    Py_RETURN_NONE;
}

PyObject* counter_load(PyObject* self, PyObject*) noexcept {
    return PyLong_FromLongLong(corlune_ShardedCounter_load(as_counter(self)));
}

PyObject* counter_reset(PyObject* self, PyObject*) noexcept {
    return PyLong_FromLongLong(take_all(as_counter(self)));
}

/// (type(self), (value,)) and the instance's state, if it has any (a
/// subclass's attributes): pickles and copies carry the value.
PyObject* counter_reduce(PyObject* self, PyObject*) noexcept {
    Ref value = Ref::steal(PyLong_FromLongLong(corlune_ShardedCounter_load(as_counter(self))));
    if (!value) return nullptr;
    Ref state = Ref::steal(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (state.get() == Py_None) return Py_BuildValue("(O(O))", type, value.get());
    return Py_BuildValue("(O(O)O)", type, value.get(), state.get());
}

PyObject* counter_repr(PyObject* self) noexcept {
    const char* name = Py_TYPE(self)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    return PyUnicode_FromFormat("%s(%lld)", name,
                                static_cast<long long>(corlune_ShardedCounter_load(as_counter(self))));
}

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    static const char* const kCallable = "ShardedCounter()";
    std::int64_t initial = 0;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nargs + nkw > 0) {
        PyObject* given = nargs ? PyTuple_GET_ITEM(args, 0) : nullptr;
        if (nargs > 1 || nargs + nkw > 1) {
            PyErr_Format(PyExc_TypeError, "%s takes at most 1 argument (%zd given)", kCallable,
                         nargs + nkw);
            return nullptr;
        }
        if (nkw) {
            given = PyDict_GetItemString(kwds, "initial_value");  // borrowed: kwds is ours
            if (given == nullptr) {
                PyObject* key = nullptr;
                PyObject* unused = nullptr;
                Py_ssize_t pos = 0;
                PyDict_Next(kwds, &pos, &key, &unused);
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             kCallable, key);
                return nullptr;
            }
        }
        if (!int64_arg(given, kCallable, "initial_value", &initial)) return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Counter* c = as_counter(self.get());
    c->_first = initial;
    c->_spill = 0;
    c->_shards = nullptr;
    c->_tickets = &g_tickets;
    c->_mask = g_mask;
    c->_owner = 0;
    c->_weakrefs = nullptr;
    return self.release();
}

void counter_dealloc(PyObject* self) noexcept {
    Counter* c = as_counter(self);
    if (c->_weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    if (corlune_Shard** table = c->_shards) {
        for (std::uint32_t i = 0; i <= c->_mask; ++i) std::free(table[i]);
        std::free(table);
    }
    Py_TYPE(self)->tp_free(self);
}

constexpr const char kIncrementDoc[] =
    "increment($self, /, delta=1)\n--\n\n"
    "Adds delta (an int within the signed 64-bit range) to the counter; returns None.\n"
    "Values wrap modulo 2**64.";
constexpr const char kDecrementDoc[] =
    "decrement($self, /, delta=1)\n--\n\n"
    "Subtracts delta (an int within the signed 64-bit range) from the counter; returns\n"
    "None. Values wrap modulo 2**64.";
constexpr const char kLoadDoc[] =
    "load($self, /)\n--\n\n"
    "Returns the sum of the counter's shards. Every add that finished before the\n"
    "call is in it; during adds by other threads it is a value between the sums\n"
    "before and after them (the shards are read one after the other), not a\n"
    "snapshot of one instant.";
constexpr const char kResetDoc[] =
    "reset($self, /)\n--\n\n"
    "Sets the counter to 0 and returns what it removed. Each shard is exchanged\n"
    "with 0 whole, so an add made meanwhile by another thread is either in the\n"
    "result or stays in the counter: the results of reset() and a final load()\n"
    "add up to everything added.";
constexpr const char kReduceDoc[] = "Pickles and copies the counter by value.";

PyMethodDef counter_methods[] = {
    {"increment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(counter_increment)),
     METH_FASTCALL | METH_KEYWORDS, kIncrementDoc},
    {"decrement", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(counter_decrement)),
     METH_FASTCALL | METH_KEYWORDS, kDecrementDoc},
    {"load", counter_load, METH_NOARGS, kLoadDoc},
    {"reset", counter_reset, METH_NOARGS, kResetDoc},
    {"__reduce__", counter_reduce, METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kCounterDoc[] =
    "ShardedCounter(initial_value=0)\n--\n\n"
    "A signed 64-bit counter that many threads add to at once without contending.\n"
    "\n"
    "Each thread adds to a word of its own, on a cache line of its own, allocated\n"
    "the first time that thread adds (with the GIL, Python threads take turns on\n"
    "the counter's first word; a counter that one thread uses has no shard at all;\n"
    "the shards are at most as many as the CPUs, rounded up to a power of two).\n"
    "load() sums the words. No operation releases the interpreter lock.\n"
    "\n"
    "While other threads add, every add is counted exactly once; load() returns a\n"
    "value between the sums before and after the adds it overlaps, not a snapshot,\n"
    "and reset() removes what it returns and nothing else. Values wrap modulo\n"
    "2**64. Arguments are ints (or objects with __index__) within the signed\n"
    "64-bit range; floats are refused.";

PyTypeObject ShardedCounterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_SHARDED_COUNTER_TYPE_NAME,
    .tp_basicsize = sizeof(Counter),
    .tp_dealloc = counter_dealloc,
    .tp_repr = counter_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = kCounterDoc,
    .tp_weaklistoffset = offsetof(Counter, _weakrefs),
    .tp_methods = counter_methods,
    .tp_new = counter_new,
};

/// On a free-threaded build every call of a method raises and drops the
/// reference count of its descriptor, one contended word for all threads
/// unless the interpreter skips it. The type lives as long as the process,
/// so its descriptors may too (compat.hpp's track_or_immortalize).
bool immortalize_methods(PyTypeObject* type) noexcept {
#ifdef Py_GIL_DISABLED
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict) return false;
    for (const PyMethodDef* m = counter_methods; m->ml_name != nullptr; ++m) {
        PyObject* found = nullptr;
        if (compat::dict_get_string_ref(dict.get(), m->ml_name, &found) < 0) return false;
        Ref descr = Ref::steal(found);
        if (!descr || _Py_IsImmortal(found)) continue;
        // Made by PyType_Ready on this thread and not yet seen by another;
        // the helper takes an untracked object.
        if (PyObject_GC_IsTracked(found)) PyObject_GC_UnTrack(found);
        compat::track_or_immortalize(found);
    }
#else
    (void)type;
#endif
    return true;
}

compat::Mutex g_ready_lock;
bool g_ready = false;

int module_exec(PyObject* module) noexcept {
    {
        compat::MutexHold hold(g_ready_lock);
        if (!g_ready) {
            g_mask = shard_mask();
            if (PyType_Ready(&ShardedCounterType) < 0) return -1;
            if (!immortalize_methods(&ShardedCounterType)) return -1;
            g_ready = true;
        }
    }
    return PyModule_AddObjectRef(module, "ShardedCounter",
                                 reinterpret_cast<PyObject*>(&ShardedCounterType));
}

constexpr const char kModuleDoc[] =
    "Counters for many threads: ShardedCounter, one number that Python and native\n"
    "threads add to at the speed of counters of their own.";

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The types are static, with process-wide state.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    // Every shared word is changed by atomic instructions only.
    CORLUNE_MODULE_GIL_SLOT
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brellum.memory.counters",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace corlune::counters

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_counters() {
    return PyModuleDef_Init(&corlune::counters::module_def);
}
