// Test-only native consumer of the installed corlune headers. It imports
// the module with corlune_import() when it is loaded, drives the typed
// operation tables and the inline counter operations from std::threads with
// the interpreter lock released, as an allocator written in C++ would, and
// reports what it saw; tests/test_native_interface.py decides whether that
// is right.
//
// Built with -fno-exceptions: a thread that cannot be started ends the
// process (std::terminate) instead of unwinding into the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <corlune/corlune.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace {

/// One owned reference, released on every way out.
class Ref {
public:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_;
};

constexpr int kMaxThreads = 256;

// Both types and both tables, filled by corlune_import() when the module is
// executed.
corlune_API api;

std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

/// Runs work(t) for t in [0, n) on n native threads that start together;
/// the interpreter lock is released until every thread has finished. The
/// work must not touch Python objects.
template <class Work>
void run_threads(int n, const Work& work) noexcept {
    Py_BEGIN_ALLOW_THREADS
    {
        std::latch start(n);
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(n));
        for (int t = 0; t < n; ++t)
            pool.emplace_back([&start, &work, t] {
                start.arrive_and_wait();
                work(t);
            });
        for (std::thread& th : pool) th.join();
    }
    Py_END_ALLOW_THREADS
}

bool check_counts(int threads, int iterations) noexcept {
    if (threads < 1 || threads > kMaxThreads || iterations < 0) {
        PyErr_Format(PyExc_ValueError, "need 1..%d threads and iterations >= 0", kMaxThreads);
        return false;
    }
    return true;
}

/// `obj` as a counter with the table it dispatches through, or null with
/// TypeError set.
corlune_AtomicCounter* counter_arg(PyObject* obj, corlune_AtomicCounter_VTable** vt) noexcept {
    *vt = corlune_AtomicCounter_get_object_vtable(obj);
    return *vt ? reinterpret_cast<corlune_AtomicCounter*>(obj) : nullptr;
}

/// `obj` as a statistics object with the table it dispatches through, or
/// null with TypeError set.
corlune_LockFreeStatistics* stats_arg(PyObject* obj, corlune_LockFreeStatistics_VTable** vt) noexcept {
    *vt = corlune_LockFreeStatistics_get_object_vtable(obj);
    return *vt ? reinterpret_cast<corlune_LockFreeStatistics*>(obj) : nullptr;
}

PyObject* address(const void* p) noexcept { return PyLong_FromVoidPtr(const_cast<void*>(p)); }

bool set_item(PyObject* dict, const char* key, PyObject* value) noexcept {
    Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

std::int64_t load_word(std::int64_t& word) noexcept { return std::atomic_ref<std::int64_t>(word).load(); }

// The statistics fields by kind, in header order.
#define STATS_WORDS(X)                                                                       \
    X(_total_allocations) X(_total_deallocations) X(_current_allocations) X(_bytes_allocated) \
    X(_bytes_reserved) X(_peak_allocations) X(_peak_bytes_allocated) X(_bucketed_allocations) \
    X(_fallback_allocations) X(_alignment_padding_bytes) X(_total_allocation_time_ns)        \
    X(_total_deallocation_time_ns)
#define STATS_POINTERS(X)                                                                   \
    X(__pyx_vtab) X(_update_lock) X(total_allocations) X(total_deallocations)                \
    X(current_allocations) X(bytes_allocated) X(bytes_reserved) X(peak_allocations)          \
    X(peak_bytes_allocated) X(bucketed_allocations) X(fallback_allocations)                  \
    X(alignment_padding_bytes) X(total_allocation_time_ns) X(total_deallocation_time_ns)

// ---------------------------------------------------------------------------
// Layout and tables, as this translation unit sees them through the headers

PyObject* layout(PyObject*, PyObject*) noexcept {
    Ref counter(PyDict_New()), stats(PyDict_New()), out(PyDict_New());
    if (!counter || !stats || !out) return nullptr;
    if (!set_item(counter.get(), "size", PyLong_FromSize_t(sizeof(corlune_AtomicCounter))) ||
        !set_item(counter.get(), "__pyx_vtab",
                  PyLong_FromSize_t(offsetof(corlune_AtomicCounter, __pyx_vtab))) ||
        !set_item(counter.get(), "_value", PyLong_FromSize_t(offsetof(corlune_AtomicCounter, _value))) ||
        !set_item(counter.get(), "table_size", PyLong_FromSize_t(sizeof(corlune_AtomicCounter_VTable))) ||
        !set_item(stats.get(), "size", PyLong_FromSize_t(sizeof(corlune_LockFreeStatistics))) ||
        !set_item(stats.get(), "table_size", PyLong_FromSize_t(sizeof(corlune_LockFreeStatistics_VTable))))
        return nullptr;
#define OFFSET(f)                                                                              \
    if (!set_item(stats.get(), #f, PyLong_FromSize_t(offsetof(corlune_LockFreeStatistics, f)))) \
        return nullptr;
    STATS_WORDS(OFFSET)
    STATS_POINTERS(OFFSET)
#undef OFFSET
    if (PyDict_SetItemString(out.get(), "AtomicCounter", counter.get()) < 0 ||
        PyDict_SetItemString(out.get(), "LockFreeStatistics", stats.get()) < 0)
        return nullptr;
    return out.release();
}

PyObject* type_arg(PyObject* args) noexcept {
    PyObject* type;
    return PyArg_ParseTuple(args, "O!", &PyType_Type, &type) ? type : nullptr;
}

/// corlune_AtomicCounter_get_vtable(type) as an address.
PyObject* counter_table(PyObject*, PyObject* args) noexcept {
    PyObject* type = type_arg(args);
    if (!type) return nullptr;
    void* vt = corlune_AtomicCounter_get_vtable(reinterpret_cast<PyTypeObject*>(type));
    return vt ? address(vt) : nullptr;
}

/// corlune_LockFreeStatistics_get_vtable(type) as an address.
PyObject* stats_table(PyObject*, PyObject* args) noexcept {
    PyObject* type = type_arg(args);
    if (!type) return nullptr;
    void* vt = corlune_LockFreeStatistics_get_vtable(reinterpret_cast<PyTypeObject*>(type));
    return vt ? address(vt) : nullptr;
}

/// corlune_get_vtable(type), which does not check the type, as an address.
PyObject* any_table(PyObject*, PyObject* args) noexcept {
    PyObject* type = type_arg(args);
    if (!type) return nullptr;
    void* vt = corlune_get_vtable(reinterpret_cast<PyTypeObject*>(type));
    return vt ? address(vt) : nullptr;
}

/// (corlune_AtomicCounter_Check(obj), corlune_LockFreeStatistics_Check(obj))
PyObject* checks(PyObject*, PyObject* obj) noexcept {
    return Py_BuildValue("(OO)", corlune_AtomicCounter_Check(obj) ? Py_True : Py_False,
                         corlune_LockFreeStatistics_Check(obj) ? Py_True : Py_False);
}

/// The table pointer stored in a counter or statistics instance.
PyObject* instance_table(PyObject*, PyObject* obj) noexcept {
    if (corlune_AtomicCounter_Check(obj))
        return address(reinterpret_cast<corlune_AtomicCounter*>(obj)->__pyx_vtab);
    if (corlune_LockFreeStatistics_Check(obj))
        return address(reinterpret_cast<corlune_LockFreeStatistics*>(obj)->__pyx_vtab);
    PyErr_Format(PyExc_TypeError, "no table pointer in a '%.200s'", Py_TYPE(obj)->tp_name);
    return nullptr;
}

/// corlune_AtomicCounter_get_object_vtable(obj) as an address.
PyObject* counter_object_table(PyObject*, PyObject* obj) noexcept {
    void* vt = corlune_AtomicCounter_get_object_vtable(obj);
    return vt ? address(vt) : nullptr;
}

/// corlune_LockFreeStatistics_get_object_vtable(obj) as an address.
PyObject* stats_object_table(PyObject*, PyObject* obj) noexcept {
    void* vt = corlune_LockFreeStatistics_get_object_vtable(obj);
    return vt ? address(vt) : nullptr;
}

/// corlune_object_vtable(obj), which does not check the object, as an
/// address; refuses what has no typed table so that nothing else is read.
PyObject* object_table(PyObject*, PyObject* obj) noexcept {
    if (!corlune_AtomicCounter_Check(obj) && !corlune_LockFreeStatistics_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "no table pointer in a '%.200s'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return address(corlune_object_vtable(obj));
}

/// (corlune_AtomicCounter_CheckExact(obj), the type is api.AtomicCounter_Type)
PyObject* check_exact(PyObject*, PyObject* obj) noexcept {
    return Py_BuildValue("(OO)", corlune_AtomicCounter_CheckExact(obj) ? Py_True : Py_False,
                         Py_IS_TYPE(obj, api.AtomicCounter_Type) ? Py_True : Py_False);
}

/// What corlune_import() filled in at module execution: (AtomicCounter type,
/// LockFreeStatistics type, counter table address, statistics table address).
PyObject* imported(PyObject*, PyObject*) noexcept {
    return Py_BuildValue("(OONN)", reinterpret_cast<PyObject*>(api.AtomicCounter_Type),
                         reinterpret_cast<PyObject*>(api.LockFreeStatistics_Type),
                         address(api.AtomicCounter_vtable), address(api.LockFreeStatistics_vtable));
}

/// corlune_import() once more, into a struct of its own: the same tuple as
/// imported(), or the error it raised.
PyObject* import_again(PyObject*, PyObject*) noexcept {
    corlune_API again;
    if (corlune_import(&again) < 0) return nullptr;
    return Py_BuildValue("(OONN)", reinterpret_cast<PyObject*>(again.AtomicCounter_Type),
                         reinterpret_cast<PyObject*>(again.LockFreeStatistics_Type),
                         address(again.AtomicCounter_vtable), address(again.LockFreeStatistics_vtable));
}

/// import_type(module, class_name, qualified_name, instance_size, table_size)
///
/// The check corlune_import() makes of each type, with sizes the caller
/// chooses, as a consumer built from headers that disagree with the module
/// would pass them. Returns (type, table address) or raises its error.
PyObject* import_type(PyObject*, PyObject* args) noexcept {
    PyObject* module;
    const char *class_name, *qualified_name;
    Py_ssize_t instance_size, table_size;
    if (!PyArg_ParseTuple(args, "Ossnn", &module, &class_name, &qualified_name, &instance_size,
                          &table_size))
        return nullptr;
    if (table_size < 0) {
        PyErr_SetString(PyExc_ValueError, "table_size must be >= 0");
        return nullptr;
    }
    void* table = nullptr;
    PyTypeObject* type = corlune_import_type_(module, class_name, qualified_name, instance_size,
                                              static_cast<std::size_t>(table_size), &table);
    if (!type) return nullptr;
    return Py_BuildValue("(ON)", reinterpret_cast<PyObject*>(type), address(table));
}

/// The counter word read through the instance layout, not the table.
PyObject* counter_word(PyObject*, PyObject* obj) noexcept {
    corlune_AtomicCounter_VTable* vt;
    corlune_AtomicCounter* c = counter_arg(obj, &vt);
    return c ? PyLong_FromLongLong(load_word(c->_value)) : nullptr;
}

/// Every field of a statistics instance by name: the internal words (atomic
/// loads) and the pointer fields as addresses (0 for NULL).
PyObject* stats_fields(PyObject*, PyObject* obj) noexcept {
    corlune_LockFreeStatistics_VTable* vt;
    const corlune_LockFreeStatistics* s = stats_arg(obj, &vt);
    if (!s) return nullptr;
    Ref out(PyDict_New());
    if (!out) return nullptr;
    // The header's atomic load takes a const record.
#define WORD(f) \
    if (!set_item(out.get(), #f, PyLong_FromLongLong(corlune_LockFreeStatistics_load(s, f)))) return nullptr;
#define POINTER(f) \
    if (!set_item(out.get(), #f, address(s->f))) return nullptr;
    STATS_WORDS(WORD)
    STATS_POINTERS(POINTER)
#undef WORD
#undef POINTER
    return out.release();
}

// ---------------------------------------------------------------------------
// Counter workloads

enum class Entry { increment, decrement, fetch_and_add, compare_and_swap };

bool parse_entry(const char* name, Entry* out) noexcept {
    static const struct {
        const char* name;
        Entry entry;
    } kEntries[] = {{"increment", Entry::increment},
                    {"decrement", Entry::decrement},
                    {"fetch_and_add", Entry::fetch_and_add},
                    {"compare_and_swap", Entry::compare_and_swap}};
    for (const auto& e : kEntries)
        if (std::strcmp(name, e.name) == 0) {
            *out = e.entry;
            return true;
        }
    PyErr_Format(PyExc_ValueError, "unknown entry '%s'", name);
    return false;
}

/// counter_run(counter, entry, threads, iterations, delta=1, n_given=None)
///
/// Every thread calls one entry `iterations` times and keeps what each call
/// returned: the new value for increment and decrement (the option record is
/// {n_given, delta}, or NULL when n_given is None), the old value for
/// fetch_and_add(delta), and for compare_and_swap the value each successful
/// load/compare-and-swap retry loop stored (old + delta). Returns
/// (all returned values, failed compare-and-swap attempts).
PyObject* counter_run(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kw[] = {"counter", "entry", "threads", "iterations", "delta", "n_given", nullptr};
    PyObject* obj;
    const char* entry_name;
    int threads, iterations;
    long long delta = 1;
    PyObject* n_given_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Osii|LO", const_cast<char**>(kw), &obj,
                                     &entry_name, &threads, &iterations, &delta, &n_given_obj))
        return nullptr;
    Entry entry;
    if (!parse_entry(entry_name, &entry) || !check_counts(threads, iterations)) return nullptr;
    const bool with_record = n_given_obj != Py_None;
    int n_given = 0;
    if (with_record) {
        const long n = PyLong_AsLong(n_given_obj);
        if (n == -1 && PyErr_Occurred()) return nullptr;
        if (n < INT_MIN || n > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "n_given is a C int");
            return nullptr;
        }
        n_given = static_cast<int>(n);
    }
    corlune_AtomicCounter_VTable* vt;
    corlune_AtomicCounter* c = counter_arg(obj, &vt);
    if (!c) return nullptr;

    std::vector<std::vector<std::int64_t>> seen(static_cast<std::size_t>(threads),
                                                std::vector<std::int64_t>(static_cast<std::size_t>(iterations)));
    std::vector<std::int64_t> failures(static_cast<std::size_t>(threads), 0);
    run_threads(threads, [&](int t) {
        corlune_IncrementArgs inc = {n_given, delta};
        corlune_DecrementArgs dec = {n_given, delta};
        std::vector<std::int64_t>& out = seen[static_cast<std::size_t>(t)];
        std::int64_t failed = 0;
        for (std::int64_t& v : out) {
            switch (entry) {
                case Entry::increment:
                    v = vt->_c_increment(c, with_record ? &inc : nullptr);
                    break;
                case Entry::decrement:
                    v = vt->_c_decrement(c, with_record ? &dec : nullptr);
                    break;
                case Entry::fetch_and_add:
                    v = vt->_c_fetch_and_add(c, delta);
                    break;
                case Entry::compare_and_swap:
                    for (;;) {
                        const std::int64_t old = vt->_c_load(c);
                        if (vt->_c_compare_and_swap(c, old, wrap_add(old, delta))) {
                            v = wrap_add(old, delta);
                            break;
                        }
                        ++failed;
                    }
                    break;
            }
        }
        failures[static_cast<std::size_t>(t)] = failed;
    });

    Ref values(PyList_New(static_cast<Py_ssize_t>(threads) * iterations));
    if (!values) return nullptr;
    Py_ssize_t i = 0;
    std::int64_t failed = 0;
    for (int t = 0; t < threads; ++t) {
        failed += failures[static_cast<std::size_t>(t)];
        for (std::int64_t v : seen[static_cast<std::size_t>(t)]) {
            PyObject* item = PyLong_FromLongLong(v);
            if (!item) return nullptr;
            PyList_SET_ITEM(values.get(), i++, item);
        }
    }
    return Py_BuildValue("(OL)", values.get(), static_cast<long long>(failed));
}

// Option records that no entry writes: the entries take them as const, so
// they pass without a cast.
static const corlune_IncrementArgs kByThree = {1, 3}, kNotGiven = {0, 1000};
static const corlune_DecrementArgs kByTwo = {1, 2}, kNegativeCount = {-1, 1000};

/// counter_mixed(counter, threads, iterations) -> failed compare-and-swap attempts
///
/// Each iteration of each thread calls every arithmetic entry, the option
/// records given, not given and absent, and moves the counter by exactly +13.
/// The loads go through a const view of the counter.
PyObject* counter_mixed(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    int threads, iterations;
    if (!PyArg_ParseTuple(args, "Oii", &obj, &threads, &iterations) || !check_counts(threads, iterations))
        return nullptr;
    corlune_AtomicCounter_VTable* vt;
    corlune_AtomicCounter* c = counter_arg(obj, &vt);
    if (!c) return nullptr;

    const corlune_AtomicCounter* view = c;
    std::atomic<std::int64_t> failed{0};
    run_threads(threads, [&](int) {
        std::int64_t retries = 0;
        for (int i = 0; i < iterations; ++i) {
            vt->_c_increment(c, nullptr);          // +1
            vt->_c_increment(c, &kByThree);        // +3
            vt->_c_increment(c, &kNotGiven);       // +1
            vt->_c_decrement(c, nullptr);          // -1
            vt->_c_decrement(c, &kByTwo);          // -2
            vt->_c_decrement(c, &kNegativeCount);  // -1
            vt->_c_fetch_and_add(c, 5);            // +5
            for (;;) {                             // +7
                const std::int64_t old = vt->_c_load(view);
                if (vt->_c_compare_and_swap(c, old, wrap_add(old, 7))) break;
                ++retries;
            }
        }
        failed.fetch_add(retries);
    });
    return PyLong_FromLongLong(failed.load());
}

enum class Inline { add, fetch_add, compare_and_swap, word_fetch_add, word_compare_and_swap };

/// `obj` as an exact AtomicCounter, or null with TypeError set: the inline
/// operations are only for the exact type.
corlune_AtomicCounter* exact_counter_arg(PyObject* obj) noexcept {
    if (!corlune_AtomicCounter_CheckExact(obj)) {
        PyErr_Format(PyExc_TypeError, "the inline operations need an exact AtomicCounter, got '%.200s'",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<corlune_AtomicCounter*>(obj);
}

/// inline_run(counter, op, threads, iterations, delta) -> (values, failed CAS attempts)
///
/// As counter_run, with the header's inline operations on an exact counter
/// instead of the table: add (returns the new value), fetch_add (the old
/// one), a load/compare_and_swap retry loop (the value it stored), and the
/// same two through the word operations on the counter's _value.
PyObject* inline_run(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    const char* op_name;
    int threads, iterations;
    long long delta;
    if (!PyArg_ParseTuple(args, "OsiiL", &obj, &op_name, &threads, &iterations, &delta) ||
        !check_counts(threads, iterations))
        return nullptr;
    static const struct {
        const char* name;
        Inline op;
    } kOps[] = {{"add", Inline::add},
                {"fetch_add", Inline::fetch_add},
                {"compare_and_swap", Inline::compare_and_swap},
                {"word_fetch_add", Inline::word_fetch_add},
                {"word_compare_and_swap", Inline::word_compare_and_swap}};
    const Inline* op = nullptr;
    for (const auto& o : kOps)
        if (std::strcmp(op_name, o.name) == 0) op = &o.op;
    if (!op) {
        PyErr_Format(PyExc_ValueError, "unknown inline operation '%s'", op_name);
        return nullptr;
    }
    corlune_AtomicCounter* c = exact_counter_arg(obj);
    if (!c) return nullptr;

    std::vector<std::vector<std::int64_t>> seen(static_cast<std::size_t>(threads),
                                                std::vector<std::int64_t>(static_cast<std::size_t>(iterations)));
    std::atomic<std::int64_t> failures{0};
    const std::int64_t d = delta;
    run_threads(threads, [&](int t) {
        std::int64_t failed = 0;
        for (std::int64_t& v : seen[static_cast<std::size_t>(t)]) {
            switch (*op) {
                case Inline::add:
                    v = corlune_AtomicCounter_add(c, d);
                    break;
                case Inline::fetch_add:
                    v = corlune_AtomicCounter_fetch_add(c, d);
                    break;
                case Inline::word_fetch_add:
                    v = corlune_word_fetch_add(&c->_value, d);
                    break;
                case Inline::compare_and_swap:
                    for (;;) {
                        const std::int64_t old = corlune_AtomicCounter_load(c);
                        if (corlune_AtomicCounter_compare_and_swap(c, old, wrap_add(old, d))) {
                            v = wrap_add(old, d);
                            break;
                        }
                        ++failed;
                    }
                    break;
                case Inline::word_compare_and_swap:
                    for (;;) {
                        const std::int64_t old = corlune_word_load(&c->_value);
                        if (corlune_word_compare_and_swap(&c->_value, old, wrap_add(old, d))) {
                            v = wrap_add(old, d);
                            break;
                        }
                        ++failed;
                    }
                    break;
            }
        }
        failures.fetch_add(failed);
    });

    Ref values(PyList_New(static_cast<Py_ssize_t>(threads) * iterations));
    if (!values) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& per_thread : seen)
        for (std::int64_t v : per_thread) {
            PyObject* item = PyLong_FromLongLong(v);
            if (!item) return nullptr;
            PyList_SET_ITEM(values.get(), i++, item);
        }
    return Py_BuildValue("(OL)", values.get(), static_cast<long long>(failures.load()));
}

/// The results of one compare_and_swap on an exact counter holding `start`:
/// with the expected value wrong, then right; and the loads after each, by
/// corlune_AtomicCounter_load and by corlune_word_load through a const word.
PyObject* inline_compare_and_swap(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    long long wrong, desired;
    if (!PyArg_ParseTuple(args, "OLL", &obj, &wrong, &desired)) return nullptr;
    corlune_AtomicCounter* c = exact_counter_arg(obj);
    if (!c) return nullptr;
    const corlune_AtomicCounter* view = c;
    const std::int64_t before = corlune_AtomicCounter_load(view);
    const int missed = corlune_AtomicCounter_compare_and_swap(c, wrong, desired);
    const std::int64_t after_miss = corlune_word_load(&view->_value);
    const int hit = corlune_AtomicCounter_compare_and_swap(c, before, desired);
    const std::int64_t after_hit = corlune_AtomicCounter_load(view);
    return Py_BuildValue("(iLiL)", missed, static_cast<long long>(after_miss), hit,
                         static_cast<long long>(after_hit));
}

/// Values written by the store workload: both halves hold (writer, index),
/// so a torn read has unequal halves.
std::int64_t stored_value(int writer, int index) noexcept {
    const std::uint64_t half = (static_cast<std::uint64_t>(writer + 1) << 20) | static_cast<std::uint64_t>(index);
    return static_cast<std::int64_t>((half << 32) | half);
}

bool is_stored_value(std::int64_t v, int writers, int iterations) noexcept {
    const auto u = static_cast<std::uint64_t>(v);
    const std::uint64_t half = u & 0xffffffffu;
    const std::uint64_t writer = half >> 20, index = half & 0xfffffu;
    return (u >> 32) == half && writer >= 1 && writer <= static_cast<std::uint64_t>(writers) &&
           index < static_cast<std::uint64_t>(iterations);
}

/// counter_store_load(counter, writers, readers, iterations, via="table")
///
/// Writers _c_store their own sequence of values while readers _c_load until
/// every writer is done and then once more; with via="inline" (an exact
/// counter only) they use corlune_AtomicCounter_store and _load instead, with
/// via="word" corlune_word_store and corlune_word_load on the counter word. Returns {"last": each writer's
/// last value, "final": each reader's load after the writers finished,
/// "foreign": loads that returned neither the start value nor a stored value,
/// "loads": loads made}.
PyObject* counter_store_load(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    int writers, readers, iterations;
    const char* via_name = "table";
    if (!PyArg_ParseTuple(args, "Oiii|s", &obj, &writers, &readers, &iterations, &via_name) ||
        !check_counts(writers + readers, iterations))
        return nullptr;
    if (writers < 1 || readers < 1 || iterations < 1 || iterations >= (1 << 20)) {
        PyErr_SetString(PyExc_ValueError, "need writers, readers and 1..2**20-1 iterations");
        return nullptr;
    }
    enum class Via { table, inline_op, word } via;
    if (std::strcmp(via_name, "table") == 0)
        via = Via::table;
    else if (std::strcmp(via_name, "inline") == 0)
        via = Via::inline_op;
    else if (std::strcmp(via_name, "word") == 0)
        via = Via::word;
    else {
        PyErr_Format(PyExc_ValueError, "unknown way '%s'", via_name);
        return nullptr;
    }
    corlune_AtomicCounter_VTable* vt = nullptr;
    corlune_AtomicCounter* c = via == Via::table ? counter_arg(obj, &vt) : exact_counter_arg(obj);
    if (!c) return nullptr;
    auto store = [c, vt, via](std::int64_t v) noexcept {
        switch (via) {
            case Via::table: vt->_c_store(c, v); break;
            case Via::inline_op: corlune_AtomicCounter_store(c, v); break;
            case Via::word: corlune_word_store(&c->_value, v); break;
        }
    };
    auto load = [c, vt, via]() noexcept -> std::int64_t {
        switch (via) {
            case Via::table: return vt->_c_load(c);
            case Via::inline_op: return corlune_AtomicCounter_load(c);
            case Via::word: break;
        }
        return corlune_word_load(&c->_value);
    };

    const std::int64_t start = load();
    std::atomic<int> writing{writers}, reading{0};
    std::atomic<std::int64_t> foreign{0}, loads{0};
    std::vector<std::int64_t> final_loads(static_cast<std::size_t>(readers));
    run_threads(writers + readers, [&](int t) {
        if (t < writers) {
            for (int i = 0; i < iterations; ++i) {
                store(stored_value(t, i));
                // Halfway, each writer waits for every reader to be loading:
                // on a busy machine the writers could otherwise finish before
                // a reader has run at all.
                if (i == iterations / 2)
                    while (reading.load() < readers) std::this_thread::yield();
            }
            writing.fetch_sub(1);
            return;
        }
        std::int64_t n = 0, odd = 0;
        while (writing.load() > 0) {
            const std::int64_t v = load();
            if (++n == 1) reading.fetch_add(1);
            if (v != start && !is_stored_value(v, writers, iterations)) ++odd;
        }
        final_loads[static_cast<std::size_t>(t - writers)] = load();
        foreign.fetch_add(odd);
        loads.fetch_add(n);
    });

    Ref last(PyList_New(writers)), final_list(PyList_New(readers));
    if (!last || !final_list) return nullptr;
    for (int t = 0; t < writers; ++t) {
        PyObject* item = PyLong_FromLongLong(stored_value(t, iterations - 1));
        if (!item) return nullptr;
        PyList_SET_ITEM(last.get(), t, item);
    }
    for (int r = 0; r < readers; ++r) {
        PyObject* item = PyLong_FromLongLong(final_loads[static_cast<std::size_t>(r)]);
        if (!item) return nullptr;
        PyList_SET_ITEM(final_list.get(), r, item);
    }
    return Py_BuildValue("{sOsOsLsL}", "last", last.get(), "final", final_list.get(), "foreign",
                         static_cast<long long>(foreign.load()), "loads",
                         static_cast<long long>(loads.load()));
}

// ---------------------------------------------------------------------------
// Statistics workload

/// What the rounds of stats_peaks offered and found.
struct PeakRounds {
    const corlune_LockFreeStatistics* stats;
    std::vector<std::int64_t> round_allocs, round_bytes;  // per worker, this round
    std::int64_t start_allocs, start_bytes;
    std::int64_t offered_allocs = INT64_MIN, offered_bytes = INT64_MIN;
    std::int64_t wrong_rounds = 0;

    /// Once per round, while every worker waits at the barrier: takes in the
    /// levels of the round and checks that both peaks equal the highest level
    /// offered so far, or the peak they started from if that is higher.
    void close_round() noexcept {
        for (std::int64_t v : round_allocs) offered_allocs = std::max(offered_allocs, v);
        for (std::int64_t v : round_bytes) offered_bytes = std::max(offered_bytes, v);
        if (corlune_LockFreeStatistics_load(stats, _peak_allocations) != std::max(start_allocs, offered_allocs) ||
            corlune_LockFreeStatistics_load(stats, _peak_bytes_allocated) != std::max(start_bytes, offered_bytes))
            ++wrong_rounds;
    }
};

/// stats_peaks(stats, threads, iterations, base)
///
/// `iterations` rounds; in round i all threads are released together and
/// thread t offers allocation level base + i * threads + t, so their
/// compare-and-swap loops collide and the highest level of the round is
/// easily the one that loses a race. Byte levels zigzag (every other round
/// 2**30 lower). After each round both peaks must equal the highest level
/// offered so far (or the starting peak). One more thread samples the peaks
/// throughout and counts any decrease. Returns {"allocations", "bytes": the
/// highest levels offered, "wrong_rounds", "decreases", "samples"}.
PyObject* stats_peaks(PyObject*, PyObject* args) noexcept {
    PyObject* obj;
    int threads, iterations;
    long long base;
    if (!PyArg_ParseTuple(args, "OiiL", &obj, &threads, &iterations, &base) ||
        !check_counts(threads + 1, iterations))
        return nullptr;
    corlune_LockFreeStatistics_VTable* vt;
    corlune_LockFreeStatistics* s = stats_arg(obj, &vt);
    if (!s) return nullptr;

    PeakRounds rounds{s,
                      std::vector<std::int64_t>(static_cast<std::size_t>(threads)),
                      std::vector<std::int64_t>(static_cast<std::size_t>(threads)),
                      corlune_LockFreeStatistics_load(s, _peak_allocations),
                      corlune_LockFreeStatistics_load(s, _peak_bytes_allocated)};
    auto close_round = [&rounds]() noexcept { rounds.close_round(); };
    std::barrier round(threads, close_round);
    std::atomic<int> working{threads};
    std::int64_t decreases = 0, samples = 0;
    run_threads(threads + 1, [&](int t) {
        if (t == threads) {
            const corlune_LockFreeStatistics* view = s;
            std::int64_t last_allocs = corlune_LockFreeStatistics_load(view, _peak_allocations);
            std::int64_t last_bytes = corlune_LockFreeStatistics_load(view, _peak_bytes_allocated);
            while (working.load() > 0) {
                const std::int64_t a = corlune_LockFreeStatistics_load(view, _peak_allocations);
                const std::int64_t b = corlune_LockFreeStatistics_load(view, _peak_bytes_allocated);
                decreases += (a < last_allocs) + (b < last_bytes);
                last_allocs = a;
                last_bytes = b;
                ++samples;
                std::this_thread::yield();
            }
            return;
        }
        const auto slot = static_cast<std::size_t>(t);
        for (int i = 0; i < iterations; ++i) {
            const std::int64_t level = base + static_cast<std::int64_t>(i) * threads + t;
            const std::int64_t bytes = (i % 2 == 0) ? level : level - (std::int64_t{1} << 30);
            rounds.round_allocs[slot] = level;
            rounds.round_bytes[slot] = bytes;
            vt->_update_peak_allocations(s, level);
            vt->_update_peak_bytes(s, bytes);
            round.arrive_and_wait();
        }
        working.fetch_sub(1);
    });
    return Py_BuildValue("{sLsLsLsLsL}", "allocations", static_cast<long long>(rounds.offered_allocs),
                         "bytes", static_cast<long long>(rounds.offered_bytes), "wrong_rounds",
                         static_cast<long long>(rounds.wrong_rounds), "decreases",
                         static_cast<long long>(decreases), "samples", static_cast<long long>(samples));
}

// ---------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"layout", layout, METH_NOARGS, "sizes and field offsets of both instance layouts"},
    {"counter_table", counter_table, METH_VARARGS, "corlune_AtomicCounter_get_vtable(type)"},
    {"stats_table", stats_table, METH_VARARGS, "corlune_LockFreeStatistics_get_vtable(type)"},
    {"any_table", any_table, METH_VARARGS, "corlune_get_vtable(type)"},
    {"checks", checks, METH_O, "(is a counter, is a statistics object)"},
    {"instance_table", instance_table, METH_O, "the instance's table pointer"},
    {"counter_object_table", counter_object_table, METH_O, "corlune_AtomicCounter_get_object_vtable(obj)"},
    {"stats_object_table", stats_object_table, METH_O, "corlune_LockFreeStatistics_get_object_vtable(obj)"},
    {"object_table", object_table, METH_O, "corlune_object_vtable(obj)"},
    {"check_exact", check_exact, METH_O, "(corlune_AtomicCounter_CheckExact, identity with the imported type)"},
    {"imported", imported, METH_NOARGS, "what corlune_import() filled in at module execution"},
    {"import_again", import_again, METH_NOARGS, "corlune_import() into a new struct"},
    {"import_type", import_type, METH_VARARGS, "corlune_import_type_() with the sizes given"},
    {"counter_word", counter_word, METH_O, "the counter word read through the layout"},
    {"stats_fields", stats_fields, METH_O, "every statistics field by name"},
    {"counter_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(counter_run)),
     METH_VARARGS | METH_KEYWORDS, "one entry from many threads"},
    {"counter_mixed", counter_mixed, METH_VARARGS, "every entry from many threads"},
    {"counter_store_load", counter_store_load, METH_VARARGS, "stores against loads"},
    {"inline_run", inline_run, METH_VARARGS, "one inline operation from many threads"},
    {"inline_compare_and_swap", inline_compare_and_swap, METH_VARARGS, "one missed and one made exchange"},
    {"stats_peaks", stats_peaks, METH_VARARGS, "peak updates from many threads"},
    {nullptr, nullptr, 0, nullptr},
};

// The consumer's one piece of state, what corlune_import() fills in, is
// written when the module is executed, before any call can read it, so a
// free-threaded interpreter may keep the GIL off when it loads; with the GIL
// turned back on, the rest of the run would no longer run threads in
// parallel.
int exec_module(PyObject*) noexcept { return corlune_import(&api); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corlune_consumer", "Test-only native consumer of the corlune headers.",
    0, kMethods, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_corlune_consumer() { return PyModuleDef_Init(&kModule); }
