// Timing: PerformanceTimer, a nanosecond stopwatch over time.perf_counter_ns.
#include "frame.hpp"

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

struct Timer {
    PyObject_HEAD
    std::int64_t _start_time_ns;  // read and written whole (relaxed atomics)
};

inline Timer* as_timer(PyObject* o) noexcept { return reinterpret_cast<Timer*>(o); }

/// time.perf_counter_ns(), with `time` taken from sys.modules at each call so
/// that a replaced clock or module is what every timer reads.
Ref read_clock() noexcept {
    Ref time = import_module(Name::time);
    if (!time) return Ref();
    return Ref::steal(call_method0(time.get(), Name::perf_counter_ns));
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
    __atomic_store_n(&as_timer(self)->_start_time_ns, reading, __ATOMIC_RELAXED);
    Py_RETURN_NONE;
}

PyObject* timer_elapsed_ns(PyObject* self, const Call&) {
    Ref now = read_clock();
    if (!now) return nullptr;
    Ref start = Ref::steal(
        PyLong_FromLongLong(__atomic_load_n(&as_timer(self)->_start_time_ns, __ATOMIC_RELAXED)));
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
    return elapsed_in(self, 1000.0, g_const.float_1e3);
}

PyObject* timer_elapsed_ms(PyObject* self, const Call&) {
    return elapsed_in(self, 1e6, g_const.float_1e6);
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
};

}  // namespace corlune
