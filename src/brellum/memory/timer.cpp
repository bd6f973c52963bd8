// Timing: PerformanceTimer, a nanosecond stopwatch over time.perf_counter_ns.
#include "common/atomic_word.hpp"
#include "common/binding.hpp"
#include "type_registry.hpp"
#include "module_state.hpp"
#include "common/python_calls.hpp"

#include <cstring>

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

struct Timer {
    PyObject_HEAD
    std::int64_t _start_time_ns;  // read and written whole (relaxed atomics)
};

inline Timer* as_timer(PyObject* o) noexcept { return reinterpret_cast<Timer*>(o); }

/// The type's constant objects, made by the module body (Constants).
enum class Const : std::uint8_t {
    float_1e3,  // 1000.0
    float_1e6,  // 1e6
    count_
};

PyObject* make_float_1e3() noexcept { return PyFloat_FromDouble(1000.0); }
PyObject* make_float_1e6() noexcept { return PyFloat_FromDouble(1e6); }

// The divisors of elapsed_us and elapsed_ms for results that are no float.
constinit Constants<Const> g_constants({
    {Const::float_1e3, make_float_1e3},
    {Const::float_1e6, make_float_1e6},
});

inline PyObject* constant(Const c) noexcept { return g_constants[c]; }

#ifdef Py_GIL_DISABLED
// Without the GIL, `import time` and `time.perf_counter_ns` write shared
// reference counts on every read of the clock (the module's and the
// built-in's), so threads that each read a timer of their own would contend
// on them. While sys.modules["time"] is the interpreter's time module, still
// of the plain module type, and its perf_counter_ns is that module's own
// built-in, the clock is read the way that built-in reads it, and nothing
// shared is written. Dictionary watchers on sys.modules and on the module's
// namespace end that the moment either changes (before the change), and the
// next read takes the lookups again.
//
// The first time module seen that way is kept for the process (one
// reference): the direct read checks its type at every call, as attribute
// lookup would see a class assigned to the module, and a module it did not
// keep could be freed under that check. Another time module imported later
// is read through the lookups.
namespace direct_clock {

// `generation` is bumped by every watched change; the direct read holds
// while `valid` is one more than it. Both only grow, so a stale `valid`
// never matches again. `refused` is the generation at which the lookups last found something
// else (a replaced clock, say): they are not checked again until a watched
// change, so such a clock costs its callers no more than the lookups.
// The fields live in the module state (ClockState).
ClockState& state() noexcept { return g_module_state.clock; }

/// Whether a change of sys.modules under `key` may be one of its "time"
/// entry. Any key that hashes and compares equal to "time" reaches that
/// entry, whatever its type. A str whose type hashes as str does (exact str
/// keys, and most subclasses) has the hash the dictionary just computed and
/// cached: with another hash than "time"'s it cannot reach the entry. Any
/// other key might, and its hash is not asked for, as that could run Python
/// code.
bool may_be_time(PyObject* key) noexcept {
    if (!PyUnicode_Check(key) || Py_TYPE(key)->tp_hash != PyUnicode_Type.tp_hash) return true;
    return PyObject_Hash(key) == PyObject_Hash(name(Name::time));
}

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    // sys.modules changes with every import: only its `time` entry matters.
    if (key != nullptr && dict == PyImport_GetModuleDict() &&
        (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
         event == PyDict_EVENT_DELETED) &&
        !may_be_time(key))
        return 0;
    word::add(&state().generation, std::uint64_t{1});
    return 0;
}

bool holds() noexcept {
    const std::uint64_t generation = word::load(&state().generation);
    if (word::load(&state().valid) != generation + 1) return false;
    // time_module was set before `valid` ever matched.
    PyObject* module = state().time_module.load_published();
    return compat::type_of_shared(module) == &PyModule_Type;
}

bool worth_checking() noexcept {
    const std::uint64_t generation = word::load(&state().generation);
    return word::load(&state().refused) != generation + 1;
}

bool watch(PyObject* dict) noexcept {
    int r;
    // The watch bits share a word with the version that writers update
    // under the dictionary's critical section.
    Py_BEGIN_CRITICAL_SECTION(dict);
    r = PyDict_Watch(state().watcher, dict);
    Py_END_CRITICAL_SECTION();
    return r == 0;
}

/// Whether `clock`, found as perf_counter_ns in `module`, is the time
/// module's own built-in.
bool is_builtin_clock(PyObject* module, PyObject* clock) noexcept {
    if (!Py_IS_TYPE(module, &PyModule_Type) || !PyCFunction_CheckExact(clock)) return false;
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "time") != 0) return false;
    PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(clock)->m_ml;
    return PyCFunction_GET_SELF(clock) == module && method->ml_flags == METH_NOARGS &&
           std::strcmp(method->ml_name, "perf_counter_ns") == 0;
}

/// After a read through the lookups: starts the direct reads when what they
/// found is the interpreter's own clock. Failures only leave them off.
void note(PyObject* time_module) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    bool kept;
    {
        compat::MutexHold hold(state().watch_lock);
        if (state().watcher < 0) state().watcher = PyDict_AddWatcher(on_change);
        if (state().time_module.get() == nullptr && state().watcher >= 0 && Py_IS_TYPE(time_module, &PyModule_Type))
            (void)state().time_module.publish(Ref::borrow(time_module));
        kept = state().time_module.get() == time_module;
    }
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* ns = Py_IS_TYPE(time_module, &PyModule_Type) ? PyModule_GetDict(time_module) : nullptr;
    if (!kept) {
        // Only ever read through the lookups (a stale generation here costs
        // at most a later check, never a wrong reading).
        word::store(&state().refused, word::load(&state().generation) + 1);
    } else if (ns != nullptr && watch(modules) && watch(ns)) {
        // A writer announces its change to the watcher before it makes it,
        // both under the dictionary's critical section: holding both here,
        // the generation read and the entries found belong together. (Read
        // without the sections, an entry could still be the old one while
        // the generation already counts its replacement.)
        bool own_clock = false;
        std::uint64_t generation;
        Py_BEGIN_CRITICAL_SECTION2(modules, ns);
        generation = word::load(&state().generation);
        PyObject* found = PyDict_GetItemWithError(modules, name(Name::time));
        PyObject* clock = found == time_module ? PyDict_GetItemWithError(ns, name(Name::perf_counter_ns))
                                               : nullptr;
        own_clock = clock != nullptr && is_builtin_clock(time_module, clock);
        Py_END_CRITICAL_SECTION2();
        word::store(own_clock ? &state().valid : &state().refused, generation + 1);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

/// The clock as time.perf_counter_ns() returns it.
Ref read() noexcept {
    PyTime_t t;
    if (PyTime_PerfCounter(&t) < 0) return Ref();
    return Ref::steal(PyLong_FromLongLong(t));
}

}  // namespace direct_clock
#endif

/// time.perf_counter_ns(), with `time` taken from sys.modules at each call so
/// that a replaced clock or module is what every timer reads.
Ref read_clock() noexcept {
#ifdef Py_GIL_DISABLED
    if (direct_clock::holds()) return direct_clock::read();
#endif
    Ref time = import_module(Name::time);
    if (!time) return Ref();
    Ref now = Ref::steal(call_method0(time.get(), Name::perf_counter_ns));
#ifdef Py_GIL_DISABLED
    if (now && PyLong_CheckExact(now.get()) && direct_clock::worth_checking())
        direct_clock::note(time.get());
#endif
    return now;
}

PyObject* timer_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) as_timer(self)->_start_time_ns = 0;
    return self;
}

void timer_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }


PyObject* timer_start(PyObject* self, const Call&) {
    Ref now = read_clock();
    std::int64_t reading;
    if (!now || !to_int64(now.get(), &reading)) return nullptr;
    // Threads sharing a timer may start it at once: the last store wins, and
    // a reader sees one reading or the other, never a mix.
    word::store_relaxed(&as_timer(self)->_start_time_ns, reading);
    Py_RETURN_NONE;
}

PyObject* timer_elapsed_ns(PyObject* self, const Call&) {
    Ref now = read_clock();
    if (!now) return nullptr;
    Ref start = Ref::steal(
        PyLong_FromLongLong(word::load_relaxed(&as_timer(self)->_start_time_ns)));
    if (!start) return nullptr;
    return checked_int_result(Ref::steal(PyNumber_Subtract(now.get(), start.get())));
}

/// self.elapsed_ns() looked up by name, divided by `divisor`.
PyObject* elapsed_in(PyObject* self, double divisor, PyObject* divisor_obj) noexcept {
    Ref ns = Ref::steal(call_method0(self, Name::elapsed_ns));
    if (!ns) return nullptr;
    PyObject* v = ns.get();
    if (PyFloat_CheckExact(v)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(v) / divisor);
    if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(d / divisor);
    }
    return PyNumber_TrueDivide(v, divisor_obj);
}

PyObject* timer_elapsed_us(PyObject* self, const Call&) {
    return elapsed_in(self, 1000.0, constant(Const::float_1e3));
}

PyObject* timer_elapsed_ms(PyObject* self, const Call&) {
    return elapsed_in(self, 1e6, constant(Const::float_1e6));
}

const MethodRow kTimerRows[] = {
    {"start", timer_start, {}, nullptr, "Start timing."},
    {"elapsed_ns", timer_elapsed_ns, {}, "int", "Get elapsed time in nanoseconds."},
    {"elapsed_us", timer_elapsed_us, {}, "float", "Get elapsed time in microseconds."},
    {"elapsed_ms", timer_elapsed_ms, {}, "float", "Get elapsed time in milliseconds."},
};

PyTypeObject PerformanceTimerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_TYPE_NAME("PerformanceTimer"),
    .tp_basicsize = sizeof(Timer),
    .tp_dealloc = timer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "PerformanceTimer(*args, **kwargs)\n--\n\n"  // text signature; not part of __doc__
              "High-resolution timer for performance measurement.",
    .tp_new = timer_new,
};

}  // namespace

TypeSpec performance_timer_spec = {
    .type = &PerformanceTimerType,
    .source = kSource,
    .rows = kTimerRows,
    .constants = g_constants.set(),
};

}  // namespace corlune
