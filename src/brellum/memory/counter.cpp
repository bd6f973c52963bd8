// Atomic counters: AtomicCounter, its typed operation table, and the
// AtomicCounterWrapper facade kept for older callers.
#include "counter_ops.hpp"

namespace corlune {
namespace {

constexpr const char kSource[] = "counter.cpp";

using Counter = corlune_AtomicCounter;

inline Counter* as_counter(PyObject* o) noexcept { return reinterpret_cast<Counter*>(o); }

// ---------------------------------------------------------------------------
// Typed operation table: the same instructions for native callers

std::int64_t c_load(Counter* self) { return __atomic_load_n(&self->_value, __ATOMIC_SEQ_CST); }

void c_store(Counter* self, std::int64_t value) {
    (void)__atomic_exchange_n(&self->_value, value, __ATOMIC_SEQ_CST);
}

std::int64_t c_increment(Counter* self, corlune_IncrementArgs* args) {
    const std::int64_t delta = (args && args->n_given > 0) ? args->delta : 1;
    return wrap_add(__atomic_fetch_add(&self->_value, delta, __ATOMIC_SEQ_CST), delta);
}

std::int64_t c_decrement(Counter* self, corlune_DecrementArgs* args) {
    const std::int64_t delta = (args && args->n_given > 0) ? args->delta : 1;
    return wrap_add(__atomic_fetch_add(&self->_value, wrap_neg(delta), __ATOMIC_SEQ_CST),
                    wrap_neg(delta));
}

int c_compare_and_swap(Counter* self, std::int64_t expected, std::int64_t new_value) {
    return __atomic_compare_exchange_n(&self->_value, &expected, new_value, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

std::int64_t c_fetch_and_add(Counter* self, std::int64_t delta) {
    return __atomic_fetch_add(&self->_value, delta, __ATOMIC_SEQ_CST);
}

corlune_AtomicCounter_VTable counter_vtable = {
    c_load, c_store, c_increment, c_decrement, c_compare_and_swap, c_fetch_and_add,
};

// ---------------------------------------------------------------------------
// Python-visible operations: convert, release the interpreter lock for the
// one instruction, build the result.

const Signature kNewSig{"__cinit__", 1, 0, {Name::initial_value}};
const Signature kLoadSig{"load", 0, 0, {}};
const Signature kStoreSig{"store", 1, 1, {Name::value}};
const Signature kIncrementSig{"increment", 1, 0, {Name::delta}};
const Signature kDecrementSig{"decrement", 1, 0, {Name::delta}};
const Signature kCasSig{"compare_and_swap", 2, 2, {Name::expected, Name::new_value}};
const Signature kFetchAddSig{"fetch_and_add", 1, 1, {Name::delta}};

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Counter* c = as_counter(self.get());
    c->__pyx_vtab = &counter_vtable;
    c->_value = 0;
    PyObject* argv[1];
    std::int64_t initial = 0;
    if (!bind(kNewSig, args, kwds, argv) || (argv[0] && !to_int64(argv[0], &initial))) {
        self.reset();
        add_traceback("brellum.memory.corlune.AtomicCounter.__cinit__", kSource);
        return nullptr;
    }
    c->_value = initial;  // not shared yet
    return self.release();
}

void counter_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }

PyObject* counter_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_none(kLoadSig, args, nargs, kwnames)) return nullptr;
    return int64_result(word_load(as_counter(self)));
}

PyObject* counter_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* argv[1];
    std::int64_t value;
    if (!bind(kStoreSig, args, nargs, kwnames, argv) || !to_int64(argv[0], &value)) return nullptr;
    word_exchange(as_counter(self), value);
    Py_RETURN_NONE;
}

/// Adds `delta` and returns the value this very addition produced.
inline PyObject* add_and_report(PyObject* self, std::int64_t delta) noexcept {
    return int64_result(wrap_add(word_fetch_add(as_counter(self), delta), delta));
}

PyObject* counter_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* argv[1];
    std::int64_t delta = 1;
    if (!bind(kIncrementSig, args, nargs, kwnames, argv) || (argv[0] && !to_int64(argv[0], &delta)))
        return nullptr;
    return add_and_report(self, delta);
}

PyObject* counter_decrement(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* argv[1];
    std::int64_t delta = 1;
    if (!bind(kDecrementSig, args, nargs, kwnames, argv) || (argv[0] && !to_int64(argv[0], &delta)))
        return nullptr;
    return add_and_report(self, wrap_neg(delta));
}

PyObject* counter_compare_and_swap(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    PyObject* argv[2];
    std::int64_t expected, new_value;
    if (!bind(kCasSig, args, nargs, kwnames, argv) || !to_int64(argv[0], &expected) ||
        !to_int64(argv[1], &new_value))
        return nullptr;
    return PyBool_FromLong(word_cas(as_counter(self), expected, new_value));
}

PyObject* counter_fetch_and_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* argv[1];
    std::int64_t delta;
    if (!bind(kFetchAddSig, args, nargs, kwnames, argv) || !to_int64(argv[0], &delta))
        return nullptr;
    return int64_result(word_fetch_add(as_counter(self), delta));
}

constexpr const char kCounterDoc[] =
    "AtomicCounter(initial_value=0)\n--\n\n"  // text signature; not part of __doc__
    "\n"
    "    Lock-free atomic counter using GCC __atomic_* builtins.\n"
    "\n"
    "    Provides true atomic operations without locks for maximum performance.\n"
    "    All operations are nogil for zero Python interpreter overhead.\n"
    "\n"
    "    Performance:\n"
    "    - increment(): <30ns (20\u00d7 faster than Python locks)\n"
    "    - load(): <10ns (10\u00d7 faster than Python)\n"
    "    - compare_and_swap(): <50ns (10\u00d7 faster than Python)\n"
    "    ";

const MethodRow kCounterRows[] = {
    {"load", counter_load, &kLoadSig, "Atomically load value.", {{"return", "int"}}, Defaults::none, nullptr},
    {"store", counter_store, &kStoreSig, "Atomically store value.", {}, Defaults::none, nullptr},
    {"increment", counter_increment, &kIncrementSig, "Atomically increment and return new value.",
     {{"return", "int"}}, Defaults::one, nullptr},
    {"decrement", counter_decrement, &kDecrementSig, "Atomically decrement and return new value.",
     {{"return", "int"}}, Defaults::one, nullptr},
    {"compare_and_swap", counter_compare_and_swap, &kCasSig, "Atomically compare and swap.",
     {{"return", "bool"}}, Defaults::none, nullptr},
    {"fetch_and_add", counter_fetch_and_add, &kFetchAddSig, "Atomically fetch and add.",
     {{"return", "int"}}, Defaults::none, nullptr},
    {"py_load", nullptr, nullptr, nullptr, {}, Defaults::none, "load"},
    {"py_store", nullptr, nullptr, nullptr, {}, Defaults::none, "store"},
    {"py_increment", nullptr, nullptr, nullptr, {}, Defaults::none, "increment"},
    {"py_decrement", nullptr, nullptr, nullptr, {}, Defaults::none, "decrement"},
    {"py_compare_and_swap", nullptr, nullptr, nullptr, {}, Defaults::none, "compare_and_swap"},
    {"py_fetch_and_add", nullptr, nullptr, nullptr, {}, Defaults::none, "fetch_and_add"},
};

CORLUNE_PICKLING_REFUSALS(counter, "brellum.memory.corlune.AtomicCounter")

PyMethodDef counter_method_table[std::size(kCounterRows) + 3];

// ---------------------------------------------------------------------------
// AtomicCounterWrapper: plain functions, `self` counted, `int` rule on every
// argument, forwarding to the py_* aliases of `self._counter` by name.

const Signature kWrapInitSig{"__init__", 2, 1, {Name::self, Name::initial_value}};
const Signature kWrapLoadSig{"load", 1, 1, {Name::self}};
const Signature kWrapStoreSig{"store", 2, 2, {Name::self, Name::value}};
const Signature kWrapIncrementSig{"increment", 2, 1, {Name::self, Name::delta}};
const Signature kWrapDecrementSig{"decrement", 2, 1, {Name::self, Name::delta}};
const Signature kWrapCasSig{"compare_and_swap", 3, 3, {Name::self, Name::expected, Name::new_value}};
const Signature kWrapFetchAddSig{"fetch_and_add", 2, 2, {Name::self, Name::delta}};

Ref wrapped_counter(PyObject* self) noexcept {
    return Ref::steal(PyObject_GetAttr(self, name(Name::_counter)));
}

PyObject* wrapper_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argv[2];
    if (!bind(kWrapInitSig, args, nargs, kwnames, argv)) return nullptr;
    Ref value = argv[1] ? to_int_param(argv[1], Name::initial_value) : Ref::borrow(g_const.int_zero);
    if (!value) return nullptr;
    Ref counter = Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounterType), value.get()));
    if (!counter || PyObject_SetAttr(argv[0], name(Name::_counter), counter.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrapper_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argv[1];
    if (!bind(kWrapLoadSig, args, nargs, kwnames, argv)) return nullptr;
    Ref counter = wrapped_counter(argv[0]);
    if (!counter) return nullptr;
    return checked_int_result(Ref::steal(call_method0(counter.get(), Name::py_load)));
}

PyObject* wrapper_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argv[2];
    if (!bind(kWrapStoreSig, args, nargs, kwnames, argv)) return nullptr;
    Ref value = to_int_param(argv[1], Name::value);
    if (!value) return nullptr;
    Ref counter = wrapped_counter(argv[0]);
    if (!counter) return nullptr;
    Ref r = Ref::steal(call_method1(counter.get(), Name::py_store, value.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

/// increment / decrement / fetch_and_add: one `int` argument, integer-checked result.
PyObject* wrapper_forward_delta(const Signature& sig, Name method, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* argv[2];
    if (!bind(sig, args, nargs, kwnames, argv)) return nullptr;
    Ref delta;
    if (argv[1]) {
        delta = to_int_param(argv[1], Name::delta);
        if (!delta) return nullptr;
    } else {
        delta = Ref::steal(PyLong_FromLong(1));
    }
    Ref counter = wrapped_counter(argv[0]);
    if (!counter) return nullptr;
    return checked_int_result(Ref::steal(call_method1(counter.get(), method, delta.get())));
}

PyObject* wrapper_increment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return wrapper_forward_delta(kWrapIncrementSig, Name::py_increment, args, nargs, kwnames);
}

PyObject* wrapper_decrement(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return wrapper_forward_delta(kWrapDecrementSig, Name::py_decrement, args, nargs, kwnames);
}

PyObject* wrapper_fetch_and_add(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return wrapper_forward_delta(kWrapFetchAddSig, Name::py_fetch_and_add, args, nargs, kwnames);
}

PyObject* wrapper_compare_and_swap(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    PyObject* argv[3];
    if (!bind(kWrapCasSig, args, nargs, kwnames, argv)) return nullptr;
    Ref expected = to_int_param(argv[1], Name::expected);
    if (!expected) return nullptr;
    Ref new_value = to_int_param(argv[2], Name::new_value);
    if (!new_value) return nullptr;
    Ref counter = wrapped_counter(argv[0]);
    if (!counter) return nullptr;
    return call_method2(counter.get(), Name::py_compare_and_swap, expected.get(), new_value.get());
}

}  // namespace

PyTypeObject AtomicCounterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brellum.memory.corlune.AtomicCounter",
    .tp_basicsize = sizeof(Counter),
    .tp_dealloc = counter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = kCounterDoc,
    .tp_new = counter_new,
};

TypeSpec atomic_counter_spec = {
    &AtomicCounterType,   kSource,         kCounterRows,           std::size(kCounterRows),
    &counter_vtable,      counter_method_table, counter_reduce_cython, counter_setstate_cython,
};

const MethodRow wrapper_rows[] = {
    {"__init__", wrapper_init, &kWrapInitSig, nullptr, {{"initial_value", "int"}}, Defaults::zero, nullptr},
    {"load", wrapper_load, &kWrapLoadSig, nullptr, {{"return", "int"}}, Defaults::none, nullptr},
    {"store", wrapper_store, &kWrapStoreSig, nullptr, {{"value", "int"}}, Defaults::none, nullptr},
    {"increment", wrapper_increment, &kWrapIncrementSig, nullptr,
     {{"delta", "int"}, {"return", "int"}}, Defaults::one, nullptr},
    {"decrement", wrapper_decrement, &kWrapDecrementSig, nullptr,
     {{"delta", "int"}, {"return", "int"}}, Defaults::one, nullptr},
    {"compare_and_swap", wrapper_compare_and_swap, &kWrapCasSig, nullptr,
     {{"expected", "int"}, {"new_value", "int"}, {"return", "bool"}}, Defaults::none, nullptr},
    {"fetch_and_add", wrapper_fetch_and_add, &kWrapFetchAddSig, nullptr,
     {{"delta", "int"}, {"return", "int"}}, Defaults::none, nullptr},
};
const std::size_t wrapper_nrows = std::size(wrapper_rows);

}  // namespace corlune
