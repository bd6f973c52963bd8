// Atomic counters: AtomicCounter, its typed operation table, and the
// AtomicCounterWrapper facade kept for older callers.
#include "counter_ops.hpp"

#include "common/binding.hpp"
#include "type_registry.hpp"
#include "module_state.hpp"
#include "common/python_calls.hpp"

#include <cstring>

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

using Counter = corlune_AtomicCounter;

inline Counter* as_counter(PyObject* o) noexcept { return reinterpret_cast<Counter*>(o); }

// ---------------------------------------------------------------------------
// Typed operation table: the same instructions for native callers

std::int64_t c_load(const Counter* self) { return word::load(&self->_value); }

void c_store(Counter* self, std::int64_t value) { (void)word::exchange(&self->_value, value); }

std::int64_t c_increment(Counter* self, const corlune_IncrementArgs* args) {
    const std::int64_t delta = (args && args->n_given > 0) ? args->delta : 1;
    return wrap_add(word::fetch_add(&self->_value, delta), delta);
}

std::int64_t c_decrement(Counter* self, const corlune_DecrementArgs* args) {
    const std::int64_t delta = (args && args->n_given > 0) ? args->delta : 1;
    return wrap_add(word::fetch_add(&self->_value, wrap_neg(delta)), wrap_neg(delta));
}

int c_compare_and_swap(Counter* self, std::int64_t expected, std::int64_t new_value) {
    return word::compare_exchange(&self->_value, &expected, new_value) ? 1 : 0;
}

std::int64_t c_fetch_and_add(Counter* self, std::int64_t delta) {
    return word::fetch_add(&self->_value, delta);
}

corlune_AtomicCounter_VTable counter_vtable = {
    c_load, c_store, c_increment, c_decrement, c_compare_and_swap, c_fetch_and_add,
};

// ---------------------------------------------------------------------------
// Python-visible operations: convert, release the interpreter lock for the
// one instruction, build the result.

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Counter* c = as_counter(self.get());
    c->__pyx_vtab = &counter_vtable;
    c->_value = 0;
    PyObject* argv[1];
    std::int64_t initial = 0;
    if (!bind_constructor(atomic_counter_spec, args, kwds, argv)) return nullptr;
    if (!to_int64(argv[0], &initial)) {
        self.reset();
        constructor_failed(atomic_counter_spec);
        return nullptr;
    }
    c->_value = initial;  // not shared yet
    return self.release();
}

// ---------------------------------------------------------------------------
// Storage of exact counters: a cache line of their own
//
// An instance is 32 bytes (48 on a free-threaded build), so two counters allocated one after the other
// would share a 64-byte cache line, and native threads each updating a
// counter of their own would still keep taking that line from each other.
// An exact AtomicCounter therefore lives at the first 64-byte boundary past
// the start of a 128-byte block from the interpreter's object allocator: the
// line that holds the object holds nothing else, and counters whose blocks
// the allocator hands out next to each other sit 128 bytes apart, so they
// never share the 128-byte pair of lines that adjacent-line prefetching
// fetches together either. The block's address
// is kept in the bytes just before the object (at least 16 of them: the
// allocator's blocks are 16-byte aligned). Nothing else changes: the layout,
// tp_basicsize and sys.getsizeof are those of a 32-byte object, one
// allocator block per counter is what sys.getallocatedblocks counts, and
// tracemalloc finds the object's allocation under the object's address.
//
// Only the exact type is placed so. The type's tp_alloc hands any other type
// to PyType_GenericAlloc, and tp_free is left as inherited (PyObject_Free),
// so that subclasses behave exactly as before: Python subclasses bring their
// own tp_alloc and tp_free, and a static subclass that adds garbage
// collection gets PyObject_GC_Del from PyType_Ready only while the base's
// tp_free is PyObject_Free. counter_dealloc gives an exact counter's block
// back itself.
//
// A free-threaded interpreter reads object references without locks (list
// items, dict values) and may raise the reference count of an object that
// another thread is releasing, then take it back when it sees the slot
// changed. That is harmless only because every object starts its allocator
// block, so the count it touches is the one of the block's next occupant, at
// the same place. There the counter therefore takes the start of its
// 128-byte block: still alone in the block, on a line boundary only as far
// as the allocator aligns its blocks.

using compat::trace_track;
using compat::trace_untrack;

constexpr std::uintptr_t kLine = 64;
constexpr std::size_t kCounterBlock = 2 * kLine;
constexpr unsigned int kTraceDomain = 0;  // tracemalloc's domain of the interpreter's allocators
static_assert(sizeof(Counter) <= kLine, "a counter must fit in one cache line");

/// Where an exact counter goes in its block, with the block's address kept
/// in front of it when that is not the block's start.
char* place_counter(void* block) noexcept {
    if constexpr (compat::kFreeThreaded) return static_cast<char*>(block);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    // Between 16 and 64 bytes past the start; the line ends inside the block.
    char* at = reinterpret_cast<char*>((start + kLine) & ~(kLine - 1));
    std::memcpy(at - sizeof block, &block, sizeof block);
    // When tracemalloc traced the block, the trace moves to the object's
    // address, where tracemalloc.get_object_traceback() looks for it.
    if (trace_untrack(kTraceDomain, start) == 0)
        (void)trace_track(kTraceDomain, reinterpret_cast<std::uintptr_t>(at), kCounterBlock);
    return at;
}

/// The block that place_counter() put the counter `self` in.
void* counter_block(PyObject* self) noexcept {
    if constexpr (compat::kFreeThreaded) return self;
    void* block;
    std::memcpy(&block, reinterpret_cast<char*>(self) - sizeof block, sizeof block);
    (void)trace_untrack(kTraceDomain, reinterpret_cast<std::uintptr_t>(self));
    return block;
}

PyObject* counter_alloc(PyTypeObject* type, Py_ssize_t nitems) noexcept {
    if (type != &AtomicCounterType) return PyType_GenericAlloc(type, nitems);
    void* block = PyObject_Malloc(kCounterBlock);
    if (block == nullptr) return PyErr_NoMemory();
    char* at = place_counter(block);
    std::memset(at, 0, sizeof(Counter));
    return PyObject_Init(reinterpret_cast<PyObject*>(at), type);
}

void counter_dealloc(PyObject* self) noexcept {
    if (!Py_IS_TYPE(self, &AtomicCounterType)) {
        Py_TYPE(self)->tp_free(self);
        return;
    }
    PyObject_Free(counter_block(self));
}

/// Adds `delta` and returns the value this very addition produced.
inline PyObject* add_and_report(PyObject* self, std::int64_t delta) noexcept {
    return PyLong_FromLongLong(wrap_add(fetch_add_without_gil(as_counter(self), delta), delta));
}

// The operations on their arguments as positional calls give them (`nargs`
// within the signature); a bound call passes every parameter, defaults
// filled in (through_positional).

PyObject* counter_load(PyObject* self, PyObject* const*, Py_ssize_t) {
    return PyLong_FromLongLong(load_without_gil(as_counter(self)));
}

PyObject* counter_store(PyObject* self, PyObject* const* args, Py_ssize_t) {
    std::int64_t value;
    if (!to_int64(args[0], &value)) return nullptr;
    exchange_without_gil(as_counter(self), value);
    Py_RETURN_NONE;
}

PyObject* counter_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    std::int64_t delta = 1;
    if (nargs && !to_int64(args[0], &delta)) return nullptr;
    return add_and_report(self, delta);
}

PyObject* counter_decrement(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    std::int64_t delta = 1;
    if (nargs && !to_int64(args[0], &delta)) return nullptr;
    return add_and_report(self, wrap_neg(delta));
}

PyObject* counter_compare_and_swap(PyObject* self, PyObject* const* args, Py_ssize_t) {
    std::int64_t expected, new_value;
    if (!to_int64(args[0], &expected) || !to_int64(args[1], &new_value)) return nullptr;
    return PyBool_FromLong(compare_exchange_without_gil(as_counter(self), expected, new_value));
}

PyObject* counter_fetch_and_add(PyObject* self, PyObject* const* args, Py_ssize_t) {
    std::int64_t delta;
    if (!to_int64(args[0], &delta)) return nullptr;
    return PyLong_FromLongLong(fetch_add_without_gil(as_counter(self), delta));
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
    {"load", through_positional<counter_load>, {}, "int", "Atomically load value.", nullptr,
     counter_load},
    {"store", through_positional<counter_store>, {{"value"}}, nullptr, "Atomically store value.",
     nullptr, counter_store},
    {"increment", through_positional<counter_increment>, {{"delta", nullptr, Default::one}}, "int",
     "Atomically increment and return new value.", nullptr, counter_increment},
    {"decrement", through_positional<counter_decrement>, {{"delta", nullptr, Default::one}}, "int",
     "Atomically decrement and return new value.", nullptr, counter_decrement},
    {"compare_and_swap", through_positional<counter_compare_and_swap>, {{"expected"}, {"new_value"}},
     "bool", "Atomically compare and swap.", nullptr, counter_compare_and_swap},
    {"fetch_and_add", through_positional<counter_fetch_and_add>, {{"delta"}}, "int",
     "Atomically fetch and add.", nullptr, counter_fetch_and_add},
    alias("py_load", "load"),
    alias("py_store", "store"),
    alias("py_increment", "increment"),
    alias("py_decrement", "decrement"),
    alias("py_compare_and_swap", "compare_and_swap"),
    alias("py_fetch_and_add", "fetch_and_add"),
};

// ---------------------------------------------------------------------------
// AtomicCounterWrapper: plain functions, `self` counted, an int() check of every
// argument, forwarding to the py_* aliases of `self._counter` by name.

Ref wrapped_counter(PyObject* self) noexcept {
    return Ref::steal(PyObject_GetAttr(self, name(Name::_counter)));
}

PyObject* wrapper_init(PyObject*, const Call& call) {
    Ref value = int_arg(call, 1);
    if (!value) return nullptr;
    Ref counter = Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounterType), value.get()));
    if (!counter || PyObject_SetAttr(call.args[0], name(Name::_counter), counter.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* wrapper_load(PyObject*, const Call& call) {
    Ref counter = wrapped_counter(call.args[0]);
    if (!counter) return nullptr;
    return checked_int_result(Ref::steal(call_method0(counter.get(), Name::py_load)));
}

PyObject* wrapper_store(PyObject*, const Call& call) {
    Ref value = int_arg(call, 1);
    if (!value) return nullptr;
    Ref counter = wrapped_counter(call.args[0]);
    if (!counter) return nullptr;
    Ref r = Ref::steal(call_method1(counter.get(), Name::py_store, value.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

/// increment / decrement / fetch_and_add: one `int` argument, integer-checked result.
PyObject* wrapper_forward_delta(const Call& call, Name method) noexcept {
    Ref delta = int_arg(call, 1);
    if (!delta) return nullptr;
    Ref counter = wrapped_counter(call.args[0]);
    if (!counter) return nullptr;
    return checked_int_result(Ref::steal(call_method1(counter.get(), method, delta.get())));
}

PyObject* wrapper_increment(PyObject*, const Call& call) {
    return wrapper_forward_delta(call, Name::py_increment);
}

PyObject* wrapper_decrement(PyObject*, const Call& call) {
    return wrapper_forward_delta(call, Name::py_decrement);
}

PyObject* wrapper_fetch_and_add(PyObject*, const Call& call) {
    return wrapper_forward_delta(call, Name::py_fetch_and_add);
}

PyObject* wrapper_compare_and_swap(PyObject*, const Call& call) {
    Ref expected = int_arg(call, 1);
    if (!expected) return nullptr;
    Ref new_value = int_arg(call, 2);
    if (!new_value) return nullptr;
    Ref counter = wrapped_counter(call.args[0]);
    if (!counter) return nullptr;
    return call_method2(counter.get(), Name::py_compare_and_swap, expected.get(), new_value.get());
}

}  // namespace

PyTypeObject AtomicCounterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_ATOMIC_COUNTER_TYPE_NAME,
    .tp_basicsize = sizeof(Counter),
    .tp_dealloc = counter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = kCounterDoc,
    .tp_alloc = counter_alloc,
    .tp_new = counter_new,
};

TypeSpec atomic_counter_spec = {
    .type = &AtomicCounterType,
    .source = kSource,
    .rows = kCounterRows,
    .vtable = &counter_vtable,
    .vtable_info = {sizeof counter_vtable},
    .constructor = {"initial_value", nullptr, Default::zero},
};

// The wrapper's functions are plain: `self` is their first parameter.
const MethodRow kWrapperRows[] = {
    {"__init__", wrapper_init, {{"self"}, {"initial_value", "int", Default::zero}}},
    {"load", wrapper_load, {{"self"}}, "int"},
    {"store", wrapper_store, {{"self"}, {"value", "int"}}},
    {"increment", wrapper_increment, {{"self"}, {"delta", "int", Default::one}}, "int"},
    {"decrement", wrapper_decrement, {{"self"}, {"delta", "int", Default::one}}, "int"},
    {"compare_and_swap", wrapper_compare_and_swap,
     {{"self"}, {"expected", "int"}, {"new_value", "int"}}, "bool"},
    {"fetch_and_add", wrapper_fetch_and_add, {{"self"}, {"delta", "int"}}, "int"},
};
const TypeRows wrapper_rows = kWrapperRows;
const char* const wrapper_source = kSource;

}  // namespace corlune
