// Calling machinery shared by every method of the module: argument binding,
// conversions, calls by name, traceback entries, `with lock:` sections,
// pickling refusals and the method-object type.
#include "binding.hpp"
#include "lock_section.hpp"
#include "method_rows.hpp"
#include "module_state.hpp"
#include "python_calls.hpp"

#include <frameobject.h>

#include <new>
#include <utility>

namespace corlune {

// ===========================================================================
// Argument binding

namespace detail {
namespace {

// Picks the wording from which bound was broken. With min 1 and max 3, no arguments gives "takes
// at least 1 positional argument (0 given)" and four give "takes at most 3 positional arguments (4
// given)". The callers have already found the count to be wrong, so it isn't checked again here.
[[gnu::cold, gnu::noinline]] void raise_arity(const char* func, Py_ssize_t min, Py_ssize_t max,
                                              Py_ssize_t given) noexcept {
    const bool exact = min == max;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    // With min equal to max both branches chose the same number, so just the wording changes. The
    // format cuts this text at eight characters, which "at least" fills completely.
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, more_or_less, expected, expected == 1 ? "" : "s", given);
}

/// Keywords of a vectorcall: a tuple of names and the values after the positionals.
struct VectorKeywords {
    // Null when the call has no keywords; names[i] belongs to values[i].
    PyObject* names;
    PyObject* const* values;

    // Stops at the first pair that f refuses and returns false, leaving whatever error f has set.
    template <class F>
    bool each(F&& f) const noexcept {
        const Py_ssize_t n = names ? PyTuple_GET_SIZE(names) : 0;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!f(PyTuple_GET_ITEM(names, i), values[i])) return false;
        return true;
    }
};

/// Keywords of a tuple-and-dict call (constructors).
struct DictKeywords {
    PyObject* dict;

    template <class F>
    bool each(F&& f) const noexcept {
        // A constructor called without keywords may pass no dict at all, which counts as nothing
        // to bind.
        if (dict == nullptr) return true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // The keys and values are borrowed from the dict, and f must not add or remove entries
        // while the loop runs.
        while (PyDict_Next(dict, &pos, &k, &v))
            if (!f(k, v)) return false;
        return true;
    }
};

/// Whether `key` names parameter `param`; -1 with an error set.
int same_name(PyObject* param, PyObject* key) noexcept {
    // Both arguments must be str objects, because the length macros below read them unchecked;
    // bind_general checks the key before it calls this.
    if (param == key) return 1;
    if (PyUnicode_GET_LENGTH(param) != PyUnicode_GET_LENGTH(key)) return 0;
    int cmp = PyUnicode_Compare(param, key);
    // PyUnicode_Compare also returns -1 for "sorts before", so just the error indicator tells a
    // failure from an ordinary mismatch.
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

/// Positionals fill parameters from the left; each keyword then goes to the
/// parameter it names (by identity among those still empty, then by string
/// equality among all); parameters still empty take their defaults, and a
/// missing required one is an arity error.
template <class Keywords>
bool bind_general(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                  const Keywords& kw, PyObject** out) noexcept {
    if (nargs < 0) __builtin_unreachable();  // vectorcall counts are never negative
    const Py_ssize_t nparams = sig.nparams;
    // Refused before anything is written, since the caller's out array is filled by parameter
    // index and surplus positionals have no slot there.
    if (nargs > nparams) {
        raise_arity(sig.name, sig.nrequired, nparams, nargs);
        return false;
    }
    // Null marks a parameter as not given yet, and the later steps depend on that. The entries are
    // borrowed from the caller's arguments, so out must not outlive them.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const bool matched = kw.each([&](PyObject* key, PyObject* value) noexcept {
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            // Interned names usually match by pointer, which avoids comparing text. Filled
            // parameters are skipped here, so a duplicate falls through to the second loop, which
            // reports it: for parameters (a, b) called with 1 and a=2, out[0] is already set, and
            // the string comparison then finds "a" taken.
            if (out[i] == nullptr && sig.names[i].get() == key) {
                out[i] = value;
                return true;
            }
        }
        // The pointer comparison above works for any object, but same_name needs a str, so the
        // type is checked between the two loops.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            const int same = same_name(sig.names[i].get(), key);
            if (same < 0) return false;
            if (!same) continue;
            // This loop looks at filled parameters too, which is how a name given twice is told
            // apart from an unknown one.
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, key);
                return false;
            }
            out[i] = value;
            return true;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                     key);
        return false;
    });
    if (!matched) return false;
    // Required parameters occupy the indexes below nrequired. With two required ones and just the
    // second given by keyword, the loop stops at index 0 and the message says 0 given.
    for (Py_ssize_t i = 0; i < sig.nrequired; ++i) {
        if (out[i] == nullptr) {
            // Parameters to the left of the first missing one were all given.
            raise_arity(sig.name, sig.nrequired, nparams, i);
            return false;
        }
    }
    // No reference is taken for a default, so out holds borrowed pointers whether a value came
    // from the caller or from the signature.
    for (Py_ssize_t i = sig.nrequired; i < nparams; ++i)
        if (out[i] == nullptr) out[i] = sig.fallbacks[i];
    return true;
}

}  // namespace

// A vectorcall keeps keyword values right after the positionals. For f(1, 2, c=3), args holds 1,
// 2, 3, nargs is 2 and kwnames is ("c",), so args + nargs points at the 3.
[[gnu::noinline]] bool bind_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** out) noexcept {
    return bind_general(sig, args, nargs, VectorKeywords{kwnames, args + nargs}, out);
}

[[gnu::noinline]] bool bind_dict(const Signature& sig, PyObject* args, PyObject* kwds,
                                 PyObject** out) noexcept {
    // A null tuple means no positionals. Otherwise this points straight into the tuple's storage,
    // so the tuple must stay alive while the bound values are in use.
    PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    return bind_general(sig, items, nargs, DictKeywords{kwds}, out);
}

}  // namespace detail

namespace {

// The result is borrowed. Null stands for "no default", which is not an error here, and no
// exception is set.
PyObject* default_object(Default d) noexcept {
    switch (d) {
        case Default::required: return nullptr;
        case Default::none: return Py_None;
        case Default::zero: return constant(Const::int_zero);
        case Default::one: return constant(Const::int_one);
        case Default::true_: return Py_True;
    }
    // Reached just for a value outside the enumerators, which is then treated like a required
    // parameter.
    return nullptr;
}

}  // namespace

bool make_signature(const char* name, const Param* params, std::size_t count,
                    Signature* sig) noexcept {
    Signature made;
    made.name = name;
    for (std::size_t i = 0; i < count && params[i].name; ++i) {
        made.names[i] = Ref::steal(PyUnicode_InternFromString(params[i].name));
        if (!made.names[i]) return false;  // `made` releases the names it has
        const Default d = params[i].fallback;
        made.fallbacks[i] = default_object(d);
        made.nparams = static_cast<std::uint8_t>(i + 1);
        if (d == Default::required) made.nrequired = made.nparams;
    }
    *sig = std::move(made);
    return true;
}

bool bind_constructor(TypeSpec& spec, PyObject* args, PyObject* kwds, PyObject** out) noexcept {
    if (bind(spec.entries->constructor, args, kwds, out)) return true;
    constructor_failed(spec);
    return false;
}

void constructor_failed(TypeSpec& spec) noexcept { add_traceback(spec.constructor_trace); }

bool give_lock(Ref& self, PyObject** field, TypeSpec& spec) noexcept {
    Ref lock = new_lock();
    if (!lock) {
        self.reset();
        constructor_failed(spec);
        return false;
    }
    Py_SETREF(*field, lock.release());
    return true;
}

namespace detail {

// ===========================================================================
// Conversions

bool to_int64_slow(PyObject* o, std::int64_t* out) noexcept {
    // Owns the result of __int__ until the end of the function, because o is pointed at it below
    // and read by PyLong_AsLong.
    Ref converted;
    // Ints and their subclasses go directly to the range check, without a call to an overridden
    // __int__.
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        // Just nb_int counts here: an object that defines __index__ but not __int__ is refused.
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(o));
        if (!converted) {
            // A slot that returns null without an exception still has to produce an error, since
            // callers take false to mean that one is set.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        PyObject* r = converted.get();
        if (!PyLong_CheckExact(r)) {
            if (!PyLong_Check(r)) {
                PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                             Py_TYPE(r)->tp_name);
                return false;
            }
            // A strict int subclass is accepted with a warning. When warnings are turned into
            // errors this call returns a negative number and the conversion fails.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return "
                                 "an instance of a strict subclass of int is deprecated, and may "
                                 "be removed in a future version of Python.",
                                 Py_TYPE(r)->tp_name) < 0)
                return false;
        }
        o = r;
    }
    // Values outside the range of a C long raise OverflowError. As -1 is also a valid result, the
    // error indicator decides, and *out is written on success alone.
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

/// The int() check past its exact-int case.
Ref to_int_param_slow(PyObject* o, const char* param) noexcept {
    // PyNumber_Long would also parse text, so the check comes first: a str such as "12" is refused
    // with the TypeError below, while 2.7 is accepted and becomes 2.
    if (PyNumber_Check(o)) return Ref::steal(PyNumber_Long(o));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, "int", Py_TYPE(o)->tp_name);
    return Ref();
}

}  // namespace detail

// Consumes r and returns a new reference. A null r passes through with its error still set, None
// and exact ints come back unchanged, and other numbers are converted.
PyObject* checked_int_result(Ref r) noexcept {
    if (!r) return nullptr;
    PyObject* o = r.get();
    if (o == Py_None || PyLong_CheckExact(o)) return r.release();
    // The original object stays alive through the conversion, because r releases it when the
    // function returns.
    if (PyNumber_Check(o)) return PyNumber_Long(o);
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(o)->tp_name);
    return nullptr;
}

// ===========================================================================
// Calls by name

PyObject* call_method0(PyObject* obj, Name method) noexcept {
    // Keeps the receiver alive for the whole call, even if the method drops the reference the
    // caller was relying on.
    Ref hold = Ref::borrow(obj);
    // The count includes the receiver. The offset flag lets the call overwrite args[0] for a
    // while, which is fine here because that slot is this function's own copy of the pointer.
    return PyObject_VectorcallMethod(name(method), &obj, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept {
    Ref hold = Ref::borrow(obj);
    // A local array, since the offset flag permits its first slot to be changed during the call.
    // The reference taken above covers obj but not arg, which the caller must keep alive.
    PyObject* args[2] = {obj, arg};
    return PyObject_VectorcallMethod(name(method), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept {
    Ref hold = Ref::borrow(obj);
    // Here too the caller keeps a and b alive; just obj is held.
    PyObject* args[3] = {obj, a, b};
    return PyObject_VectorcallMethod(name(method), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// ===========================================================================
// Traceback entries

void add_traceback(TraceEntry& entry) noexcept {
    Ref namespace_ = module_namespace();
    PyObject* globals = namespace_.get();
    if (globals == nullptr) return;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* code = entry.code.load_published();
    if (code == nullptr) {
        // Threads failing at once may each make one: the first published is
        // kept, and the others are released here.
        Ref made = Ref::steal(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(entry.filename, entry.function, 1)));
        if (made) code = entry.code.publish(std::move(made));
    }
    // The frame is the error's own: the traceback holds it, and a caller may
    // clear it.
    Ref frame;
    if (code)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    // Without a frame the original error is kept: the missing entry is the lesser loss.
    if (!frame) PyErr_Clear();
    PyErr_SetRaisedException(exc.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ===========================================================================
// Critical sections

namespace detail {
namespace {

/// `type(obj).<attr>` bound to obj, as the `with` statement looks it up. A
/// method descriptor stays unbound, to be called with obj prepended.
bool lookup_special(PyObject* obj, Name attr, Ref* out, bool* unbound) noexcept {
    // The search starts at the type, so an attribute of the same name set on the instance is
    // ignored.
    PyTypeObject* tp = Py_TYPE(obj);
    // Held across the binding: another thread may replace the class attribute.
    Ref descr = Ref::steal(compat::type_lookup_ref(tp, name(attr)));
    if (!descr) {
        PyErr_SetObject(PyExc_AttributeError, name(attr));
        return false;
    }
    // Leaving such a descriptor unbound saves making a bound method. The caller has to read
    // *unbound to know whether to pass obj itself.
    if (PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *out = std::move(descr);
        *unbound = true;
        return true;
    }
    descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
    *unbound = false;
    // A class attribute without __get__ is used as it stands and is called without obj.
    if (get == nullptr) {
        *out = std::move(descr);
        return true;
    }
    *out = Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
    // Null means that __get__ raised, and its error is left set.
    return static_cast<bool>(*out);
}

PyObject* call_exit(PyObject* lock, LockExit* exit, PyObject* a, PyObject* b,
                    PyObject* c) noexcept {
    // One array serves both forms. Unbound, the arguments start at args + 1 as lock, a, b, c,
    // which makes 4; bound, they start at args + 2 as a, b, c, which makes 3. Either way the slot
    // before them exists, as the offset flag requires: the callee may borrow it and must restore
    // it.
    PyObject* args[5] = {nullptr, lock, a, b, c};
    if (exit->unbound)
        return PyObject_Vectorcall(exit->exit.get(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    return PyObject_Vectorcall(exit->exit.get(), args + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

}  // namespace

bool lock_enter(PyObject* lock, LockExit* exit) noexcept {
    // __exit__ is looked up before __enter__ runs, so a lock that lacks it fails before it is
    // acquired. The result is kept for the later exit call.
    if (!lookup_special(lock, Name::__exit__, &exit->exit, &exit->unbound)) return false;
    bool enter_unbound = false;
    if (!lookup_special(lock, Name::__enter__, &exit->enter, &enter_unbound)) return false;
    // Slot 0 is the spare that the offset flag needs. The bound form also starts at args + 1 but
    // with a count of 0, so it never receives the lock as an argument.
    PyObject* args[2] = {nullptr, lock};
    exit->entered = Ref::steal(
        enter_unbound ? PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                      : PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            0 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // False means that __enter__ raised, so the section was not entered and, as with the `with`
    // statement, __exit__ is not to be called.
    return static_cast<bool>(exit->entered);
}

// Without an exception there is nothing to suppress, so the value __exit__ returns is dropped and
// a raise alone counts as failure.
bool lock_exit_ok(PyObject* lock, LockExit* exit) noexcept {
    Ref r = Ref::steal(call_exit(lock, exit, Py_None, Py_None, Py_None));
    return static_cast<bool>(r);
}

int lock_exit_error(PyObject* lock, LockExit* exit, TraceEntry& trace) noexcept {
    add_traceback(trace);
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    // __exit__ runs with the error as the exception being handled, so that
    // an error it raises gets it as its context.
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.get());
    Ref r = Ref::steal(call_exit(lock, exit, reinterpret_cast<PyObject*>(Py_TYPE(exc.get())),
                                 exc.get(), tb ? tb.get() : Py_None));
    PyErr_SetHandledException(previous.get());
    if (!r) return -1;
    const int suppress = truth(r.get());
    if (suppress < 0) return -1;
    if (suppress) return 0;
    PyErr_SetRaisedException(exc.release());
    return -1;
}

}  // namespace detail

// ===========================================================================
// Pickling refusals: every type's method table ends with these two rows.

namespace {

PyObject* refuse_pickling(PyObject*, const Call&) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

}  // namespace

// The first row takes no arguments and the second requires one. Arguments are bound before a body
// runs, so a call with the wrong number gets the arity error instead of the refusal.
const MethodRow pickling_refusals[kPicklingRefusals] = {
    {.name = "__reduce_cython__", .body = refuse_pickling},
    {.name = "__setstate_cython__", .body = refuse_pickling, .params = {{"__pyx_state"}}},
};

PyObject* call_row(const MethodRow& row, const Signature& sig, TraceEntry& trace,
                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    PyObject* argv[kMaxParams];
    PyObject* result = nullptr;
    if (bind(sig, args, nargs, kwnames, argv)) result = row.body(self, Call{argv, &trace, &sig});
    if (result == nullptr) add_traceback(trace);
    return result;
}

// ===========================================================================
// Method objects

namespace {

/// A function object for one method row: vectorcall, descriptor binding and
/// the metadata that introspection expects of a Python function.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    Positional positional;   // or null
    PyTypeObject* owner;     // class-bound methods: the class; plain: null
    Signature sig;           // made in place by new_method, destroyed by method_dealloc
    TraceEntry trace_entry;  // likewise; its function name is the text of `trace`
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;      // tuple or null
    // Null until __code__ is first read. Threads may race to fill it, so get_code goes through
    // word::load_published and publish_once.
    PyObject* code;          // made on first use
    PyObject* trace;         // "brellum.memory.corlune.<qualname>"
};

[[gnu::cold, gnu::noinline]] PyObject* method_failed(MethodObject* m) noexcept {
    add_traceback(m->trace_entry);
    return nullptr;
}

// With no arguments self is null, so the first message must not look at it.
[[gnu::cold, gnu::noinline]] PyObject* method_bad_self(MethodObject* m, Py_ssize_t nargs,
                                                      PyObject* self) noexcept {
    if (nargs < 1)
        PyErr_Format(PyExc_TypeError, "%.200s() %s", PyUnicode_AsUTF8(m->name), "needs an argument");
    else
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     m->name, m->owner->tp_name, Py_TYPE(self)->tp_name);
    return method_failed(m);
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = nullptr;
    if (m->owner) {
        if (nargs < 1 || !PyObject_TypeCheck(args[0], m->owner))
            return method_bad_self(m, nargs, nargs ? args[0] : nullptr);
        self = args[0];
        ++args;
        --nargs;
    }
    PyObject* result;
    if (m->positional && kwnames == nullptr && nargs >= m->sig.nrequired && nargs <= m->sig.nparams) {
        result = m->positional(self, args, nargs);
        if (result == nullptr) return method_failed(m);
        return result;
    }
    PyObject* argv[kMaxParams];
    if (!bind(m->sig, args, nargs, kwnames, argv)) return method_failed(m);
    result = m->body(self, Call{argv, &m->trace_entry, &m->sig});
    if (result == nullptr) return method_failed(m);
    return result;
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Access through the class has no instance and yields the method itself, which then expects
    // self as its first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    Py_VISIT(m->annotations);
    Py_VISIT(m->defaults);
    Py_VISIT(m->code);
    Py_VISIT(m->trace);
    return 0;
}

// Clears only what can close a reference cycle (annotations, defaults and
// code may hold anything). The strings and the traceback entry's code stay
// until deallocation: a method the collector cleared may still be called,
// printed or raise, and those read its names.
int method_clear(PyObject* self) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->code);
    return 0;
}

void method_dealloc(PyObject* self) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->trace);
    (void)m->trace_entry.code.replace(Ref());  // released with the Ref it comes back in
    m->trace_entry.~TraceEntry();
    m->sig.~Signature();
    PyObject_GC_Del(self);
}

PyObject* method_repr(PyObject* self) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", m->qualname, self);
}

/// A code object whose parameters (self first) are the method's, so that
/// `inspect.signature` reads the same parameters as the binder.
PyObject* make_code(MethodObject* m) noexcept {
    const Signature& sig = m->sig;
    const Py_ssize_t nself = m->owner ? 1 : 0;
    const Py_ssize_t argc = sig.nparams + nself;
    Ref varnames = Ref::steal(PyTuple_New(argc));
    if (!varnames) return nullptr;
    if (nself) PyTuple_SET_ITEM(varnames.get(), 0, Py_NewRef(name(Name::self)));
    for (Py_ssize_t i = 0; i < sig.nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), nself + i, Py_NewRef(sig.names[i].get()));
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(m->trace_entry.filename, PyUnicode_AsUTF8(m->name), 1)));
    if (!empty) return nullptr;
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    Ref count = Ref::steal(PyLong_FromSsize_t(argc));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    if (!kwargs || !count || !flags) return nullptr;
    if (PyDict_SetItemString(kwargs.get(), "co_argcount", count.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_nlocals", count.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_flags", flags.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_qualname", m->qualname) < 0)
        return nullptr;
    Ref noargs = Ref::steal(PyTuple_New(0));
    if (!noargs) return nullptr;
    return PyObject_Call(replace.get(), noargs.get(), kwargs.get());
}

PyObject* get_code(PyObject* self, void*) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    PyObject* code = word::load_published(&m->code);
    if (code == nullptr) {
        // Building runs Python code (and maybe the collector), so other
        // threads may build at the same time: the first one published is the
        // one every caller gets, and the others are released.
        Ref made = Ref::steal(make_code(m));
        // Nothing is published on failure, so the next read of __code__ tries again.
        if (!made) return nullptr;
        code = publish_once(&m->code, std::move(made));
    }
    // The field keeps its own reference and the caller gets another.
    return Py_NewRef(code);
}

// Offset must be that of a PyObject* field in MethodObject, as the memory there is read as one. A
// null field, such as the defaults of a method without any, reads as None.
template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

// Serves __kwdefaults__: the binder accepts every parameter by position, so there are no
// keyword-only defaults to report.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

/// The namespace of the module body that installed the method. Every body
/// installs the same method objects (see TypeSpec::methods), and a later body
/// runs only after the one before failed, so that is the latest body's.
PyObject* get_globals(PyObject*, void*) noexcept {
    Ref ns = module_namespace();
    return ns ? ns.release() : Py_NewRef(Py_None);
}

PyGetSetDef method_getset[] = {
    {"__name__", get_field<offsetof(MethodObject, name)>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(MethodObject, qualname)>, nullptr, nullptr, nullptr},
    {"__module__", get_field<offsetof(MethodObject, module)>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<offsetof(MethodObject, doc)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<offsetof(MethodObject, annotations)>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<offsetof(MethodObject, defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// Pickles and copies the way a function does: the result names the method
/// by its qualified name, so pickle saves it as a global of its __module__
/// (refusing with its own error unless that name finds this very object), and
/// copy.copy and copy.deepcopy return the method itself. __qualname__ is
/// read-only, so the stored name is the current one.
PyObject* method_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<MethodObject*>(self)->qualname);
}

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The method-descriptor flag lets the interpreter call a method with the instance prepended
// instead of creating a bound method first, which suits method_vectorcall taking self from
// args[0]. With no tp_new, Python code can't create instances; new_method does.
PyTypeObject MethodType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "corlune_function",
    .tp_basicsize = sizeof(MethodObject),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(MethodObject, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = method_traverse,
    .tp_clear = method_clear,
    .tp_methods = method_methods,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
};

/// The defaults of the trailing optional parameters, or null when none.
Ref defaults_tuple(const Signature& sig) noexcept {
    // With three parameters, one of them required, this is 2, and the tuple takes fallbacks[1] and
    // fallbacks[2].
    const Py_ssize_t n = sig.nparams - sig.nrequired;
    // Null without an error, whereas a failed allocation returns null with one. The caller
    // therefore compares the counts before calling.
    if (n == 0) return Ref();
    Ref t = Ref::steal(PyTuple_New(n));
    if (!t) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t.get(), i, Py_NewRef(sig.fallbacks[sig.nrequired + i]));
    return t;
}

}  // namespace

PyObject* new_method(const MethodRow& row, PyTypeObject* owner, const char* class_name,
                     const char* source) noexcept {
    Signature sig;
    if (!make_signature(row.name, row.params, kMaxParams, &sig)) return nullptr;
    // Parameter annotations in parameter order, then the return annotation.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (std::size_t i = 0; i < sig.nparams; ++i) {
        if (row.params[i].annotation == nullptr) continue;
        Ref value = Ref::steal(PyUnicode_InternFromString(row.params[i].annotation));
        if (!value || PyDict_SetItem(annotations.get(), sig.names[i].get(), value.get()) < 0)
            return nullptr;
    }
    if (row.returns) {
        Ref value = Ref::steal(PyUnicode_InternFromString(row.returns));
        if (!value || PyDict_SetItemString(annotations.get(), "return", value.get()) < 0)
            return nullptr;
    }
    Ref defaults;
    if (sig.nparams > sig.nrequired) {
        defaults = defaults_tuple(sig);
        if (!defaults) return nullptr;
    }
    Ref fname = Ref::steal(PyUnicode_InternFromString(row.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, row.name));
    Ref trace = Ref::steal(PyUnicode_FromString(trace_name(class_name, row.name).text));
    Ref module = Ref::steal(PyUnicode_InternFromString(kModuleName));
    Ref doc = row.doc ? Ref::steal(PyUnicode_FromString(row.doc)) : Ref::borrow(Py_None);
    if (!fname || !qualname || !trace || !module || !doc) return nullptr;
    const char* trace_text = PyUnicode_AsUTF8(trace.get());
    if (trace_text == nullptr) return nullptr;

    auto* m = PyObject_GC_New(MethodObject, &MethodType);
    if (m == nullptr) return nullptr;
    m->vectorcall = method_vectorcall;
    m->body = row.body;
    m->positional = row.positional;
    m->owner = owner;
    ::new (&m->sig) Signature(std::move(sig));
    ::new (&m->trace_entry) TraceEntry{trace_text, source};
    m->name = fname.release();
    m->qualname = qualname.release();
    m->module = module.release();
    m->doc = doc.release();
    m->annotations = annotations.release();
    m->defaults = defaults.release();
    m->code = nullptr;
    m->trace = trace.release();
    // Shared by every thread that calls the method.
    compat::track_or_immortalize(reinterpret_cast<PyObject*>(m));
    return reinterpret_cast<PyObject*>(m);
}

// Has to succeed before new_method is first used, because the static type isn't complete until
// PyType_Ready has filled in its inherited slots.
bool ready_method_type() noexcept { return PyType_Ready(&MethodType) == 0; }

}  // namespace corlune
