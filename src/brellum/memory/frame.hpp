// Module frame: the machinery every type of the module shares.
//
// Rules for using what this header declares:
//  1. Every owned PyObject* lives in a Ref. Ref::steal takes a new reference
//     returned by the C API, Ref::borrow adds one; release() hands it on.
//  2. Method bodies have the METH_FASTCALL | METH_KEYWORDS signature and bind
//     their arguments with bind() against a static Signature.
//  3. Bodies return nullptr with an exception set; the method object adds the
//     "brellum.memory.corlune.<Class>.<name>" traceback entry on the way out.
//  4. Interned names come from name(Name::x); they exist once the module
//     object has been created.
//  5. No reference is released while an object lock is held, and a strong
//     reference is held to every object that is called into.
#pragma once

#include "compat.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace corlune {

#define CORLUNE_MODULE_NAME "brellum.memory.corlune"
/// The tp_name of each of the module's types: the module's name, a dot and
/// the class name, which the module body reads back with class_name_of().
#define CORLUNE_TYPE_NAME(class_name) CORLUNE_MODULE_NAME "." class_name

inline constexpr char kModuleName[] = CORLUNE_MODULE_NAME;

/// The class name in a tp_name made by CORLUNE_TYPE_NAME.
inline const char* class_name_of(const PyTypeObject* type) noexcept {
    return type->tp_name + sizeof kModuleName;
}

/// The file name part of a path, for the traceback entries of a source file.
constexpr const char* source_name(const char* path) noexcept {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}
/// The current source file's name, as traceback entries show it.
#define CORLUNE_SOURCE_NAME ::corlune::source_name(__FILE__)

// ---------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    /// Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Adds a reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    /// Gives up ownership without releasing.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Object fields that other threads read and replace

/// A strong reference to what the object field `field` of `owner` holds now
/// (may be null). The read and the new reference are one step under the
/// owner's critical section, so a thread replacing the field at the same
/// time cannot release the object in between.
inline Ref load_field(PyObject* owner, PyObject* const* field) noexcept {
    Ref held;
    CORLUNE_BEGIN_OBJECT_SECTION(owner)
    held = Ref::borrow(*field);
    CORLUNE_END_OBJECT_SECTION()
    return held;
}

/// Puts `value` into the object field `field` of `owner` and hands back what
/// it held, to be released by the caller outside the section.
inline Ref exchange_field(PyObject* owner, PyObject** field, Ref value) noexcept {
    PyObject* displaced;
    CORLUNE_BEGIN_OBJECT_SECTION(owner)
    displaced = *field;
    *field = value.release();
    CORLUNE_END_OBJECT_SECTION()
    return Ref::steal(displaced);
}

/// Publishes `made` in `*slot` unless another thread published first, and
/// returns what the slot holds (borrowed: the slot keeps it). A losing `made`
/// is released. Readers load the slot with __atomic_load_n(ACQUIRE).
inline PyObject* publish_once(PyObject** slot, Ref made) noexcept {
    PyObject* expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, made.get(), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made.release();
    return expected;
}

// ---------------------------------------------------------------------------
// Interned names, made once when the module object is first created

/// The twelve statistics of LockFreeStatistics in field order: the names of
/// its internal words (with a leading underscore), its public attributes and
/// most snapshot keys.
#define CORLUNE_STATISTICS(X)                                                  \
    X(total_allocations) X(total_deallocations) X(current_allocations)         \
    X(bytes_allocated) X(bytes_reserved) X(peak_allocations)                   \
    X(peak_bytes_allocated) X(bucketed_allocations) X(fallback_allocations)    \
    X(alignment_padding_bytes) X(total_allocation_time_ns)                     \
    X(total_deallocation_time_ns)

#define CORLUNE_NAMES(X)                                                       \
    X(self)                                                                    \
    /* methods called by name */                                               \
    X(load) X(store) X(increment) X(decrement) X(compare_and_swap)             \
    X(py_load) X(py_store) X(py_increment) X(py_decrement)                     \
    X(py_compare_and_swap) X(py_fetch_and_add) X(_update_peaks)                \
    X(elapsed_ns) X(perf_counter_ns) X(getLogger) X(info) X(Lock)              \
    X(__enter__) X(__exit__)                                                   \
    /* attributes and module names */                                         \
    X(_counter) X(threading) X(time) X(typing) X(logging) X(logger)            \
    X(Optional) X(TypeVar) X(Generic) X(AtomicCounterWrapper)                  \
    X(CYTHON_ATOMICS_AVAILABLE) X(__test__) X(__name__) X(__module__)          \
    X(__qualname__) X(__doc__) X(__loader__) X(__file__)                       \
    X(__package__) X(__path__) X(__reduce__) X(__reduce_ex__)                  \
    X(__reduce_cython__) X(__setstate__) X(__setstate_cython__)                \
    X(__getstate__) X(__pyx_vtable__)                                          \
    /* the statistics, then the other snapshot keys */                         \
    CORLUNE_STATISTICS(X)                                                      \
    X(bucketed_allocation_ratio) X(average_allocation_time_ns)                 \
    X(average_deallocation_time_ns) X(allocation_mode)

enum class Name : std::uint16_t {
#define CORLUNE_NAME_ENUM(n) n,
    CORLUNE_NAMES(CORLUNE_NAME_ENUM)
#undef CORLUNE_NAME_ENUM
    count_
};

extern PyObject* g_names[static_cast<std::size_t>(Name::count_)];

/// The interned string for a name (borrowed).
inline PyObject* name(Name n) noexcept { return g_names[static_cast<std::size_t>(n)]; }

// ---------------------------------------------------------------------------
// Constants made once when the module body first runs (borrowed references)

struct Constants {
    PyObject* empty_dict;       // locals for absolute imports
    PyObject* float_1e3;        // 1000.0
    PyObject* float_1e6;        // 1e6
    PyObject* float_100;        // 100.0
    PyObject* int_zero;         // 0
    PyObject* int_one;          // 1
    PyObject* percent;          // "%"
    PyObject* format_1f;        // ".1f"
    PyObject* allocation_mode;  // "lock-free C11 atomics"
    PyObject* snapshot;         // the snapshot's keys in order, every value None
};

/// The snapshot template: a dict presized for the snapshot, its keys in order.
Ref new_snapshot_template() noexcept;
extern Constants g_const;

// ---------------------------------------------------------------------------
// Declaring parameters and binding arguments to them

/// What a parameter takes when it is not given; `required` has no default.
enum class Default : std::uint8_t { required, none, zero, one, true_ };

/// One parameter as a method row declares it. Required parameters come first.
struct Param {
    const char* name;
    const char* annotation = nullptr;  // its entry in __annotations__, if any
    Default fallback = Default::required;
};

inline constexpr std::size_t kMaxParams = 4;

/// The parameters of one callable, as the binder uses them: the names are
/// interned strings, looked up by identity before equality.
struct Signature {
    const char* name = nullptr;  // callable name used in argument errors
    std::uint8_t nparams = 0;
    std::uint8_t nrequired = 0;
    PyObject* names[kMaxParams] = {};      // borrowed interned strings
    PyObject* fallbacks[kMaxParams] = {};  // defaults, borrowed; null when required
    std::int64_t fallback_values[kMaxParams] = {};  // the integer defaults' values
};

/// What a method body is called with, its arguments already bound.
struct Call {
    PyObject* const* args;  // one per declared parameter, defaults filled in
    const char* trace;      // "brellum.memory.corlune.<Class>.<name>"
    const char* source;     // file name of traceback entries
    const Signature* sig;   // the parameters, for messages that name one
};

/// Fills `sig` from up to `count` declared parameters (to the first without a
/// name), interning their names: `sig` owns those references. False with an
/// exception set.
bool make_signature(const char* name, const Param* params, std::size_t count,
                    Signature* sig) noexcept;

namespace detail {
bool bind_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) noexcept;
bool bind_dict(const Signature& sig, PyObject* args, PyObject* kwds,
               PyObject** out) noexcept;
}  // namespace detail

/// Binds vectorcall arguments to `out[0..nparams)` (borrowed), with missing
/// optional parameters taking their defaults. False with TypeError set.
inline bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) noexcept {
    if (kwnames == nullptr && nargs >= sig.nrequired && nargs <= sig.nparams) {
        // Every default first (a fixed-size copy), then the positionals over them.
        for (std::size_t i = 0; i < kMaxParams; ++i) out[i] = sig.fallbacks[i];
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        return true;
    }
    return detail::bind_slow(sig, args, nargs, kwnames, out);
}

/// Binds constructor arguments given as a tuple and a dict (either may be null).
inline bool bind(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** out) noexcept {
    return detail::bind_dict(sig, args, kwds, out);
}

// ---------------------------------------------------------------------------
// Conversions

namespace detail {
bool to_int64_slow(PyObject* o, std::int64_t* out) noexcept;
}

/// Signed 64-bit conversion: ints (bool and subclasses included) by value,
/// other objects through their type's __int__; false with the error set.
inline bool to_int64(PyObject* o, std::int64_t* out) noexcept {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        *out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        return true;
    }
    return detail::to_int64_slow(o, out);
}

namespace detail {
Ref to_int_param_slow(PyObject* o, const char* param) noexcept;
}

/// The int() check of an `int`-annotated parameter named `param`: an exact
/// int as it is, another number through int(), anything else refused.
inline Ref to_int_param(PyObject* o, const char* param) noexcept {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    return detail::to_int_param_slow(o, param);
}

/// The integer check on a result: None and exact ints pass, other numbers go
/// through int(), anything else raises "Expected int, got <type>". Consumes `r`.
PyObject* checked_int_result(Ref r) noexcept;

/// The truth test of a `bool` parameter: -1 with the error set when it raises.
inline int truth(PyObject* o) noexcept {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

/// Two's-complement wrap-around arithmetic on counter words.
constexpr std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrap_neg(std::int64_t a) noexcept {
    return static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(a));
}

// ---------------------------------------------------------------------------
// Calls by name

/// obj.<name>() with a strong reference held to obj for the call.
PyObject* call_method0(PyObject* obj, Name method) noexcept;
/// obj.<name>(arg)
PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept;
/// obj.<name>(a, b)
PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept;

// ---------------------------------------------------------------------------
// Errors

/// Adds a synthetic traceback entry named `function` to the pending exception.
void add_traceback(const char* function, const char* filename) noexcept;

// ---------------------------------------------------------------------------
// Module namespace

/// Guards the module state that an import writes and any thread may read:
/// the namespace below and the module object.
extern compat::Mutex g_state_lock;

/// The namespace of the most recent module body (null before the first),
/// kept until a later body replaces it, so that objects made during a failed
/// import can still find their globals. New reference.
Ref module_namespace() noexcept;
/// Makes `ns` the namespace that module_namespace() hands out.
void set_module_namespace(PyObject* ns) noexcept;

/// A module global by name, falling back to the builtins; NameError when missing.
Ref module_global(Name n) noexcept;
/// `import <name>` as an absolute import statement in the module would do it.
Ref import_module(Name n) noexcept;
/// A new lock from the module's `threading.Lock`.
Ref new_lock() noexcept;

// ---------------------------------------------------------------------------
// Critical sections: `with lock:` around a few pointer moves

namespace detail {
struct LockExit {
    Ref exit;      // bound or unbound __exit__
    bool unbound;  // call exit with the lock prepended
    // What entering produced, kept until the section is over so that no
    // finaliser can run while the lock is held.
    Ref enter;
    Ref entered;
};
bool lock_enter(PyObject* lock, LockExit* exit) noexcept;
bool lock_exit_ok(PyObject* lock, LockExit* exit) noexcept;
int lock_exit_error(PyObject* lock, LockExit* exit, const char* trace,
                    const char* filename) noexcept;
}  // namespace detail

/// Runs `work()` (returns false with an exception set on failure) inside the
/// lock, with the meaning of a `with` statement. Returns 1 when the work ran
/// and the lock was left, 0 when the work failed and __exit__ suppressed the
/// error, and -1 with an exception set otherwise. A failure gets the traceback
/// entry of `call`'s operation before __exit__ sees it.
template <class Work>
int critical_section(PyObject* lock, const Call& call, Work&& work) noexcept {
    detail::LockExit exit;
    if (!detail::lock_enter(lock, &exit)) return -1;
    if (work()) return detail::lock_exit_ok(lock, &exit) ? 1 : -1;
    return detail::lock_exit_error(lock, &exit, call.trace, call.source);
}

// ---------------------------------------------------------------------------
// Method objects and the per-type method tables

using Body = PyObject* (*)(PyObject* self, const Call& call);

/// Signed 64-bit conversion of argument `i` of a call. A default the binder
/// filled in is taken as the value it stands for, without converting it.
inline bool int64_arg(const Call& call, std::size_t i, std::int64_t* out) noexcept {
    PyObject* o = call.args[i];
    if (o == call.sig->fallbacks[i]) {
        *out = call.sig->fallback_values[i];
        return true;
    }
    return to_int64(o, out);
}

/// The int() check of argument `i` of a call, by its parameter's name.
inline Ref int_arg(const Call& call, std::size_t i) noexcept {
    PyObject* o = call.args[i];
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    return detail::to_int_param_slow(o, PyUnicode_AsUTF8(call.sig->names[i]));
}

/// One row of a type's method table, installed in row order by the module
/// body; everything about the method follows from it. A row without body is
/// an alias: it stores the object found under `alias_of` at that moment
/// under `name`.
struct MethodRow {
    const char* name;
    Body body = nullptr;
    Param params[kMaxParams] = {};  // ends at the first null name
    const char* returns = nullptr;  // the "return" annotation, if any
    const char* doc = nullptr;
    const char* alias_of = nullptr;
};

/// A row that stores the object already installed under `target`.
constexpr MethodRow alias(const char* name, const char* target) noexcept {
    return MethodRow{.name = name, .alias_of = target};
}

/// Entries in a type's own method table (besides the pickling refusals):
/// each is a function made for its index, so their number is fixed here.
inline constexpr std::size_t kMaxRows = 16;
/// The pickling refusals that end every type's own method table.
inline constexpr std::size_t kPicklingRefusals = 2;

/// A type's method rows; a table longer than kMaxRows fails to compile.
struct TypeRows : std::span<const MethodRow> {
    template <std::size_t N>
    constexpr TypeRows(const MethodRow (&rows)[N]) noexcept : std::span<const MethodRow>(rows) {
        static_assert(N <= kMaxRows, "more method rows than a type's table has entries: raise kMaxRows");
    }
};

/// Everything the module body needs to ready one extension type.
struct TypeSpec {
    PyTypeObject* type;
    const char* source;            // file name of traceback entries
    TypeRows rows;
    void* vtable = nullptr;        // published as __pyx_vtable__ when set
    Param constructor = {};        // the one constructor parameter, if any
    // Filled by the module body before the type is readied, so that no
    // entry is made while other threads may already call it:
    Signature constructor_signature = {};
    char constructor_trace[96] = {};
    PyMethodDef method_table[kMaxRows + kPicklingRefusals + 1] = {};
    Signature entry_signatures[kMaxRows + kPicklingRefusals] = {};  // per method_table entry
};

/// Binds the arguments of a type call for `spec`'s constructor; on failure
/// adds the constructor's traceback entry. False with the error set.
bool bind_constructor(const TypeSpec& spec, PyObject* args, PyObject* kwds, PyObject** out) noexcept;

/// Adds the constructor's traceback entry to the pending exception.
void constructor_failed(const TypeSpec& spec) noexcept;

/// Replaces the None in a new object's lock `field` by a new lock from the
/// module's `threading.Lock`. On failure releases the object (its
/// deallocation gives back what it holds), adds the constructor's traceback
/// entry and returns false.
bool give_lock(Ref& self, PyObject** field, const TypeSpec& spec) noexcept;

/// Deallocation of a collected type whose instances may nest without bound
/// (slots holding slots, stacks of records): the trashcan defers the inner
/// deallocations instead of recursing into them, as it does for the
/// interpreter's own containers. `release_contents` drops every reference the
/// instance holds; an exception already raised survives what that runs.
template <void (*release_contents)(PyObject*) noexcept>
void nested_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, nested_dealloc<release_contents>)
    PyObject* raised = PyErr_GetRaisedException();
    release_contents(self);
    PyErr_SetRaisedException(raised);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

/// Readies the method-object type; false with an exception set.
bool ready_method_type() noexcept;

/// Creates a method object for `row`; `owner` is the class for class-bound
/// methods and null for plain functions. New reference.
PyObject* new_method(const MethodRow& row, PyTypeObject* owner, const char* class_name,
                     const char* source) noexcept;

/// The two pickling refusals, at the end of every type's method table.
extern const MethodRow pickling_refusals[kPicklingRefusals];

/// Runs `row` as its entry in `spec`'s own method table: binds with `sig`,
/// calls the body and adds the traceback entry on failure. The module body
/// installs method objects over these entries.
PyObject* call_row(const TypeSpec& spec, const MethodRow& row, const Signature& sig,
                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

// The five extension types, in the order the module body readies them.
extern TypeSpec atomic_counter_spec;
extern TypeSpec atomic_pointer_spec;
extern TypeSpec lockfree_stack_spec;
extern TypeSpec lockfree_statistics_spec;
extern TypeSpec performance_timer_spec;

// The plain class built from functions by the module body.
extern const std::span<const MethodRow> wrapper_rows;
extern const char* const wrapper_source;  // file name of its traceback entries
extern PyTypeObject AtomicCounterType;

}  // namespace corlune
