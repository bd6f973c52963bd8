// Module frame: the exported entry point, module creation and the module
// body, and the shared calling machinery (binding, conversions, method
// objects, traceback entries, critical sections).
#include "frame.hpp"

#include <cstring>

namespace corlune {

PyObject* g_names[static_cast<std::size_t>(Name::count_)];
Constants g_const;

namespace {

constexpr const char kModuleName[] = "brellum.memory.corlune";
constexpr const char kFrameSource[] = "module.cpp";

/// The interpreter that first created the module; -1 until then.
std::int64_t g_owner_interpreter = -1;
/// The one module object, from exec step 2 on; dropped when the body fails.
PyObject* g_module = nullptr;
/// The namespace of the most recent module body; never dropped, so that
/// objects of a failed import can still find their globals.
PyObject* g_namespace = nullptr;

const char* const kNameText[] = {
#define CORLUNE_NAME_TEXT(n) #n,
    CORLUNE_NAMES(CORLUNE_NAME_TEXT)
#undef CORLUNE_NAME_TEXT
};

}  // namespace

// ===========================================================================
// Argument binding

namespace detail {
namespace {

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
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, more_or_less, expected, expected == 1 ? "" : "s", given);
}

/// Keywords of a vectorcall: a tuple of names and the values after the positionals.
struct VectorKeywords {
    PyObject* names;
    PyObject* const* values;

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
        if (dict == nullptr) return true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v))
            if (!f(k, v)) return false;
        return true;
    }
};

/// Whether `key` names parameter `param`; -1 with an error set.
int same_name(PyObject* param, PyObject* key) noexcept {
    if (param == key) return 1;
    if (PyUnicode_GET_LENGTH(param) != PyUnicode_GET_LENGTH(key)) return 0;
    int cmp = PyUnicode_Compare(param, key);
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
    if (nargs > nparams) {
        raise_arity(sig.name, sig.nrequired, nparams, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const bool matched = kw.each([&](PyObject* key, PyObject* value) noexcept {
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (out[i] == nullptr && name(sig.params[i]) == key) {
                out[i] = value;
                return true;
            }
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            const int same = same_name(name(sig.params[i]), key);
            if (same < 0) return false;
            if (!same) continue;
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
    for (Py_ssize_t i = 0; i < sig.nrequired; ++i) {
        if (out[i] == nullptr) {
            // Parameters to the left of the first missing one were all given.
            raise_arity(sig.name, sig.nrequired, nparams, i);
            return false;
        }
    }
    return true;
}

}  // namespace

[[gnu::noinline]] bool bind_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept {
    PyObject* dummy[1];
    if (out == nullptr) out = dummy;
    return bind_general(sig, args, nargs, VectorKeywords{kwnames, args + nargs}, out);
}

[[gnu::noinline]] bool bind_dict(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** out) noexcept {
    PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    PyObject* dummy[1];
    if (out == nullptr) out = dummy;
    return bind_general(sig, items, nargs, DictKeywords{kwds}, out);
}

// ===========================================================================
// Conversions

bool to_int64_slow(PyObject* o, std::int64_t* out) noexcept {
    Ref converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(o));
        if (!converted) {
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
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return "
                                 "an instance of a strict subclass of int is deprecated, and may "
                                 "be removed in a future version of Python.",
                                 Py_TYPE(r)->tp_name) < 0)
                return false;
        }
        o = r;
    }
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

}  // namespace detail

Ref to_int_param(PyObject* o, Name param) noexcept {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (PyNumber_Check(o)) return Ref::steal(PyNumber_Long(o));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 PyUnicode_AsUTF8(name(param)), "int", Py_TYPE(o)->tp_name);
    return Ref();
}

PyObject* checked_int_result(Ref r) noexcept {
    if (!r) return nullptr;
    PyObject* o = r.get();
    if (o == Py_None || PyLong_CheckExact(o)) return r.release();
    if (PyNumber_Check(o)) return PyNumber_Long(o);
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(o)->tp_name);
    return nullptr;
}

// ===========================================================================
// Calls by name

PyObject* call_method0(PyObject* obj, Name method) noexcept {
    Ref hold = Ref::borrow(obj);
    return PyObject_VectorcallMethod(name(method), &obj, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept {
    Ref hold = Ref::borrow(obj);
    PyObject* args[2] = {obj, arg};
    return PyObject_VectorcallMethod(name(method), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept {
    Ref hold = Ref::borrow(obj);
    PyObject* args[3] = {obj, a, b};
    return PyObject_VectorcallMethod(name(method), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// ===========================================================================
// Traceback entries

void add_traceback(const char* function, const char* filename) noexcept {
    PyObject* globals = g_namespace;
    if (globals == nullptr) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(filename, function, 1);
    PyFrameObject* frame = nullptr;
    if (code) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Ref code_ref = Ref::steal(reinterpret_cast<PyObject*>(code));
    Ref frame_ref = Ref::steal(reinterpret_cast<PyObject*>(frame));
    if (!frame) {
        // Keep the original error; the missing entry is the lesser loss.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
}

// ===========================================================================
// Module namespace

Ref module_global(Name n) noexcept {
    PyObject* key = name(n);
    if (g_namespace) {
        PyObject* v = PyDict_GetItemWithError(g_namespace, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        PyObject* v = PyDict_GetItemWithError(builtins, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref();
}

Ref import_module(Name n) noexcept {
    PyObject* key = name(n);
    Ref found = Ref::steal(PyImport_GetModule(key));
    if (found && found.get() != Py_None) return found;
    if (PyErr_Occurred()) return Ref();
    // Not imported yet, or blocked with None: the import machinery decides.
    return Ref::steal(PyImport_ImportModuleLevelObject(key, g_namespace, g_const.empty_dict,
                                                       nullptr, 0));
}

Ref new_lock() noexcept {
    Ref threading = module_global(Name::threading);
    if (!threading) return Ref();
    Ref factory = Ref::steal(PyObject_GetAttr(threading.get(), name(Name::Lock)));
    if (!factory) return Ref();
    return Ref::steal(PyObject_CallNoArgs(factory.get()));
}

// ===========================================================================
// Critical sections

namespace detail {
namespace {

/// `type(obj).<attr>` bound to obj, as the `with` statement looks it up. A
/// method descriptor stays unbound, to be called with obj prepended.
bool lookup_special(PyObject* obj, Name attr, Ref* out, bool* unbound) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* descr = _PyType_Lookup(tp, name(attr));
    if (descr == nullptr) {
        PyErr_SetObject(PyExc_AttributeError, name(attr));
        return false;
    }
    if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *out = Ref::borrow(descr);
        *unbound = true;
        return true;
    }
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    *unbound = false;
    if (get == nullptr) {
        *out = Ref::borrow(descr);
        return true;
    }
    *out = Ref::steal(get(descr, obj, reinterpret_cast<PyObject*>(tp)));
    return static_cast<bool>(*out);
}

PyObject* call_exit(PyObject* lock, LockExit* exit, PyObject* a, PyObject* b,
                    PyObject* c) noexcept {
    PyObject* args[5] = {nullptr, lock, a, b, c};
    if (exit->unbound)
        return PyObject_Vectorcall(exit->exit.get(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    return PyObject_Vectorcall(exit->exit.get(), args + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

}  // namespace

bool lock_enter(PyObject* lock, LockExit* exit) noexcept {
    if (!lookup_special(lock, Name::__exit__, &exit->exit, &exit->unbound)) return false;
    bool enter_unbound = false;
    if (!lookup_special(lock, Name::__enter__, &exit->enter, &enter_unbound)) return false;
    PyObject* args[2] = {nullptr, lock};
    exit->entered = Ref::steal(
        enter_unbound ? PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                      : PyObject_Vectorcall(exit->enter.get(), args + 1,
                                            0 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(exit->entered);
}

bool lock_exit_ok(PyObject* lock, LockExit* exit) noexcept {
    Ref r = Ref::steal(call_exit(lock, exit, Py_None, Py_None, Py_None));
    return static_cast<bool>(r);
}

int lock_exit_error(PyObject* lock, LockExit* exit, const char* trace,
                    const char* filename) noexcept {
    add_traceback(trace, filename);
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* tb = PyException_GetTraceback(exc);
    Ref tb_ref = Ref::steal(tb);
    // __exit__ runs with the error as the exception being handled, so that
    // an error it raises gets it as its context.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
    Ref r = Ref::steal(call_exit(lock, exit, reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc,
                                 tb ? tb : Py_None));
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    if (!r) {
        Py_DECREF(exc);
        return -1;
    }
    int suppress = truth(r.get());
    if (suppress < 0) {
        Py_DECREF(exc);
        return -1;
    }
    if (suppress) {
        Py_DECREF(exc);
        return 0;
    }
    PyErr_SetRaisedException(exc);
    return -1;
}

// ===========================================================================
// Pickling refusals

namespace {
const Signature kReduceSig{"__reduce_cython__", 0, 0, {}};
const Signature kSetstateSig{"__setstate_cython__", 1, 1, {Name::__pyx_state}};

[[gnu::cold]] PyObject* refuse(const char* qualified, const char* method) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    char trace[160];
    PyOS_snprintf(trace, sizeof trace, "%s.%s", qualified, method);
    add_traceback(trace, kFrameSource);
    return nullptr;
}
}  // namespace

PyObject* refuse_reduce(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* qualified) noexcept {
    if (!bind_none(kReduceSig, args, nargs, kwnames)) {
        char trace[160];
        PyOS_snprintf(trace, sizeof trace, "%s.__reduce_cython__", qualified);
        add_traceback(trace, kFrameSource);
        return nullptr;
    }
    return refuse(qualified, "__reduce_cython__");
}

PyObject* refuse_setstate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const char* qualified) noexcept {
    PyObject* state;
    if (!bind(kSetstateSig, args, nargs, kwnames, &state)) {
        char trace[160];
        PyOS_snprintf(trace, sizeof trace, "%s.__setstate_cython__", qualified);
        add_traceback(trace, kFrameSource);
        return nullptr;
    }
    return refuse(qualified, "__setstate_cython__");
}

}  // namespace detail

// ===========================================================================
// Method objects

namespace {

/// A function object for one method row: vectorcall, descriptor binding and
/// the metadata that introspection expects of a Python function.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    PyTypeObject* owner;     // class-bound methods: the class; plain: null
    const Signature* sig;
    const char* source;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;      // tuple or null
    PyObject* globals;
    PyObject* code;          // made on first use
    PyObject* trace;         // "brellum.memory.corlune.<qualname>"
};

[[gnu::cold, gnu::noinline]] PyObject* method_failed(MethodObject* m) noexcept {
    add_traceback(PyUnicode_AsUTF8(m->trace), m->source);
    return nullptr;
}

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
    PyObject* result;
    if (m->owner) {
        if (nargs < 1 || !PyObject_TypeCheck(args[0], m->owner))
            return method_bad_self(m, nargs, nargs ? args[0] : nullptr);
        result = m->body(args[0], args + 1, nargs - 1, kwnames);
    } else {
        result = m->body(nullptr, args, nargs, kwnames);
    }
    if (result == nullptr) return method_failed(m);
    return result;
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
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
    Py_VISIT(m->globals);
    Py_VISIT(m->code);
    Py_VISIT(m->trace);
    return 0;
}

int method_clear(PyObject* self) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->globals);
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
    PyObject_GC_Del(self);
}

PyObject* method_repr(PyObject* self) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", m->qualname, self);
}

/// A code object whose parameters (self first) are the method's, so that
/// `inspect.signature` reads the same parameters as the binder.
PyObject* make_code(MethodObject* m) noexcept {
    const Signature& sig = *m->sig;
    const Py_ssize_t nself = m->owner ? 1 : 0;
    const Py_ssize_t argc = sig.nparams + nself;
    Ref varnames = Ref::steal(PyTuple_New(argc));
    if (!varnames) return nullptr;
    if (nself) PyTuple_SET_ITEM(varnames.get(), 0, Py_NewRef(name(Name::self)));
    for (Py_ssize_t i = 0; i < sig.nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), nself + i, Py_NewRef(name(sig.params[i])));
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(m->source, PyUnicode_AsUTF8(m->name), 1)));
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
    if (m->code == nullptr) {
        // Building runs Python code (and maybe the collector), so another
        // thread may get here meanwhile: the first build to finish is kept.
        Ref made = Ref::steal(make_code(m));
        if (!made) return nullptr;
        if (m->code == nullptr) m->code = made.release();
    }
    return Py_NewRef(m->code);
}

template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef method_getset[] = {
    {"__name__", get_field<offsetof(MethodObject, name)>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(MethodObject, qualname)>, nullptr, nullptr, nullptr},
    {"__module__", get_field<offsetof(MethodObject, module)>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<offsetof(MethodObject, doc)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<offsetof(MethodObject, annotations)>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<offsetof(MethodObject, defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__globals__", get_field<offsetof(MethodObject, globals)>, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
};

PyObject* defaults_tuple(Defaults d) noexcept {
    switch (d) {
        case Defaults::none: return nullptr;
        case Defaults::one: return g_const.one;
        case Defaults::zero: return g_const.zero;
        case Defaults::zero_zero: return g_const.zero_zero;
        case Defaults::true_zero_zero: return g_const.true_zero_zero;
    }
    return nullptr;
}

}  // namespace

PyObject* new_method(const MethodRow& row, PyTypeObject* owner, const char* class_name,
                     const char* source) noexcept {
    // The annotations dictionary first, in row order.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (const Annotation& a : row.annotations) {
        if (a.key == nullptr) break;
        Ref value = Ref::steal(PyUnicode_InternFromString(a.value));
        if (!value || PyDict_SetItemString(annotations.get(), a.key, value.get()) < 0)
            return nullptr;
    }
    Ref fname = Ref::steal(PyUnicode_InternFromString(row.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, row.name));
    Ref trace = Ref::steal(PyUnicode_FromFormat("%s.%s.%s", kModuleName, class_name, row.name));
    Ref module = Ref::steal(PyUnicode_InternFromString(kModuleName));
    Ref doc = row.doc ? Ref::steal(PyUnicode_FromString(row.doc)) : Ref::borrow(Py_None);
    if (!fname || !qualname || !trace || !module || !doc) return nullptr;

    auto* m = PyObject_GC_New(MethodObject, &MethodType);
    if (m == nullptr) return nullptr;
    m->vectorcall = method_vectorcall;
    m->body = row.body;
    m->owner = owner;
    m->sig = row.sig;
    m->source = source;
    m->name = fname.release();
    m->qualname = qualname.release();
    m->module = module.release();
    m->doc = doc.release();
    m->annotations = annotations.release();
    m->defaults = Py_XNewRef(defaults_tuple(row.defaults));
    m->globals = Py_XNewRef(g_namespace);
    m->code = nullptr;
    m->trace = trace.release();
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

// ===========================================================================
// Module creation and body

namespace {

constexpr const char kModuleDoc[] =
    "\n"
    "brellum.memory.corlune: lock-free building blocks for the memory layer.\n"
    "\n"
    "High-performance atomic operations using C11 atomics or GCC builtins.\n"
    "Provides 10-20\u00d7 performance improvement over Python threading.Lock approach.\n"
    "\n"
    "Performance Targets:\n"
    "- Atomic increment: <30ns (vs 500ns with Python locks)\n"
    "- Atomic load: <10ns (vs 100ns with Python)\n"
    "- Atomic CAS: <50ns (vs 500ns with locks)\n"
    "\n"
    "This implementation uses __atomic_* GCC builtins which are supported on:\n"
    "- GCC 4.7+\n"
    "- Clang 3.1+\n"
    "- MSVC 2015+ (via intrinsics)\n";

constexpr const char kLoadMessage[] =
    "Brellum Cython Corlune loaded - C11 atomics active (10-20\u00d7 speedup)";

constexpr const char kWrapperDoc[] =
    "Python wrapper for Cython AtomicCounter (backward compatibility).";

TypeSpec* const kTypes[] = {&atomic_counter_spec, &atomic_pointer_spec, &lockfree_stack_spec,
                            &lockfree_statistics_spec, &performance_timer_spec};

/// Makes the interned names that are still missing; true when all exist.
bool intern_names() noexcept {
    for (std::size_t i = 0; i < static_cast<std::size_t>(Name::count_); ++i) {
        if (g_names[i] == nullptr) {
            g_names[i] = PyUnicode_InternFromString(kNameText[i]);
            if (g_names[i] == nullptr) return false;
        }
    }
    return true;
}

/// Copies spec.<from> into the module namespace; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, Name to, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!allow_none && value.get() == Py_None) return 0;
    return PyDict_SetItem(dict, name(to), value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (g_owner_interpreter == -1) {
        g_owner_interpreter = id;
    } else if (g_owner_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    Ref modname = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!modname) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(modname.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!intern_names()) return nullptr;  // copy_spec_attr below uses them
    if (copy_spec_attr(spec, dict, "loader", Name::__loader__, true) < 0 ||
        copy_spec_attr(spec, dict, "origin", Name::__file__, true) < 0 ||
        copy_spec_attr(spec, dict, "parent", Name::__package__, true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", Name::__path__, false) < 0)
        return nullptr;
    return module.release();
}

/// Exec step 4: names and constant objects, made once per process.
bool prepare_constants() noexcept {
    if (!intern_names()) return false;
    if (g_const.allocation_mode) return true;
    if (PyType_Ready(&MethodType) < 0) return false;
    Constants c{};
    c.int_zero = PyLong_FromLong(0);
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!c.int_zero || !one) return false;
    c.one = PyTuple_Pack(1, one.get());
    c.zero_zero = PyTuple_Pack(2, c.int_zero, c.int_zero);
    c.zero = PyTuple_Pack(1, c.int_zero);
    c.true_zero_zero = PyTuple_Pack(3, Py_True, c.int_zero, c.int_zero);
    c.empty_dict = PyDict_New();
    c.float_1e3 = PyFloat_FromDouble(1000.0);
    c.float_1e6 = PyFloat_FromDouble(1e6);
    c.float_100 = PyFloat_FromDouble(100.0);
    c.percent = PyUnicode_InternFromString("%");
    c.format_1f = PyUnicode_InternFromString(".1f");
    c.allocation_mode = PyUnicode_InternFromString("lock-free C11 atomics");
    if (!c.one || !c.zero_zero || !c.zero || !c.true_zero_zero || !c.empty_dict ||
        !c.float_1e3 || !c.float_1e6 || !c.float_100 || !c.percent || !c.format_1f ||
        !c.allocation_mode)
        return false;
    g_const = c;
    return true;
}

bool has_name(PyObject* obj, Name n) noexcept {
    Ref v = Ref::steal(PyObject_GetAttr(obj, name(Name::__name__)));
    if (!v) {
        PyErr_Clear();
        return false;
    }
    int eq = PyObject_RichCompareBool(v.get(), name(n), Py_EQ);
    if (eq < 0) {
        PyErr_Clear();
        return false;
    }
    return eq == 1;
}

/// Moves the refusing __reduce_cython__ / __setstate_cython__ entries to
/// __reduce__ / __setstate__ while the type still inherits object's.
bool setup_pickling(PyTypeObject* type) noexcept {
    PyObject* dict = type->tp_dict;
    auto fail = [&]() noexcept {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                         type->tp_name);
        return false;
    };
    PyObject* getstate = _PyType_Lookup(type, name(Name::__getstate__));
    if (getstate && getstate != _PyType_Lookup(&PyBaseObject_Type, name(Name::__getstate__)))
        return true;
    Ref object_reduce_ex = Ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name(Name::__reduce_ex__)));
    if (!object_reduce_ex) return fail();
    Ref reduce_ex =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name(Name::__reduce_ex__)));
    if (!reduce_ex) return fail();
    if (reduce_ex.get() != object_reduce_ex.get()) return true;
    Ref object_reduce = Ref::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name(Name::__reduce__)));
    if (!object_reduce) return fail();
    Ref reduce =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name(Name::__reduce__)));
    if (!reduce) return fail();
    const bool reduce_is_objects = reduce.get() == object_reduce.get();
    if (!reduce_is_objects && !has_name(reduce.get(), Name::__reduce_cython__)) return true;

    // A second run after a failed import finds the entries already moved.
    PyObject* reduce_cython = PyDict_GetItemWithError(dict, name(Name::__reduce_cython__));
    if (reduce_cython) {
        Ref hold = Ref::borrow(reduce_cython);
        if (PyDict_SetItem(dict, name(Name::__reduce__), reduce_cython) < 0 ||
            PyDict_DelItem(dict, name(Name::__reduce_cython__)) < 0)
            return fail();
    } else if (reduce_is_objects || PyErr_Occurred()) {
        return fail();
    }
    PyObject* setstate = PyDict_GetItemWithError(dict, name(Name::__setstate__));
    if (!setstate && PyErr_Occurred()) return fail();
    if (!setstate || has_name(setstate, Name::__setstate_cython__)) {
        PyObject* setstate_cython = PyDict_GetItemWithError(dict, name(Name::__setstate_cython__));
        if (setstate_cython) {
            Ref hold = Ref::borrow(setstate_cython);
            if (PyDict_SetItem(dict, name(Name::__setstate__), setstate_cython) < 0 ||
                PyDict_DelItem(dict, name(Name::__setstate_cython__)) < 0)
                return fail();
        } else if (!setstate || PyErr_Occurred()) {
            return fail();
        }
    }
    PyType_Modified(type);
    return true;
}

/// Exec step 6 for one type.
bool ready_type(PyObject* ns, TypeSpec& spec) noexcept {
    PyTypeObject* type = spec.type;
    if (!(type->tp_flags & Py_TPFLAGS_READY)) {
        // The type's own method table: every row with a body, then the
        // pickling refusals.
        std::size_t n = 0;
        for (std::size_t i = 0; i < spec.nrows; ++i) {
            const MethodRow& row = spec.rows[i];
            if (row.body == nullptr) continue;
            spec.method_table[n++] = PyMethodDef{row.name, reinterpret_cast<PyCFunction>(
                                                               reinterpret_cast<void (*)()>(row.body)),
                                                 METH_FASTCALL | METH_KEYWORDS, row.doc};
        }
        spec.method_table[n++] = PyMethodDef{
            "__reduce_cython__",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(spec.reduce_cython)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
        spec.method_table[n++] = PyMethodDef{
            "__setstate_cython__",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(spec.setstate_cython)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
        spec.method_table[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
        type->tp_methods = spec.method_table;
    }
    if (PyType_Ready(type) < 0) return false;
    if (spec.vtable) {
        Ref capsule = Ref::steal(PyCapsule_New(spec.vtable, nullptr, nullptr));
        if (!capsule || PyDict_SetItem(type->tp_dict, name(Name::__pyx_vtable__), capsule.get()) < 0)
            return false;
    }
    if (PyDict_SetItemString(ns, type->tp_name + sizeof kModuleName,
                             reinterpret_cast<PyObject*>(type)) < 0)
        return false;
    return setup_pickling(type);
}

/// Exec steps 10 to 14 (and 15 for the wrapper): one table in row order.
bool install_rows(PyObject* dict, const MethodRow* rows, std::size_t nrows, PyTypeObject* owner,
                  const char* class_name, const char* source) noexcept {
    for (std::size_t i = 0; i < nrows; ++i) {
        const MethodRow& row = rows[i];
        Ref obj;
        if (row.body == nullptr) {
            obj = Ref::borrow(PyDict_GetItemString(dict, row.alias_of));
            if (!obj) {
                PyErr_Format(PyExc_KeyError, "%s", row.alias_of);
                return false;
            }
        } else {
            obj = Ref::steal(new_method(row, owner, class_name, source));
            if (!obj) return false;
        }
        if (PyDict_SetItemString(dict, row.name, obj.get()) < 0) return false;
        if (owner) PyType_Modified(owner);
    }
    return true;
}

bool bind_global(PyObject* ns, Name n, PyObject* value) noexcept {
    return value && PyDict_SetItem(ns, name(n), value) == 0;
}

/// Exec step 9: from typing import Optional, TypeVar, Generic.
bool import_typing(PyObject* ns) noexcept {
    const Name wanted[] = {Name::Optional, Name::TypeVar, Name::Generic};
    Ref typing = Ref::steal(PyImport_GetModule(name(Name::typing)));
    if (!typing && PyErr_Occurred()) return false;
    bool complete = typing && typing.get() != Py_None;
    for (Name n : wanted) {
        if (!complete) break;
        PyObject* attr = nullptr;
        // A missing attribute is 0 without an exception; 3.13 made the call public.
#if PY_VERSION_HEX >= 0x030D0000
        int has = PyObject_GetOptionalAttr(typing.get(), name(n), &attr);
#else
        int has = _PyObject_LookupAttr(typing.get(), name(n), &attr);
#endif
        Py_XDECREF(attr);
        if (has < 0) return false;
        complete = has == 1;
    }
    if (!complete) {
        Ref fromlist = Ref::steal(PyTuple_Pack(3, name(Name::Optional), name(Name::TypeVar),
                                               name(Name::Generic)));
        if (!fromlist) return false;
        typing = Ref::steal(PyImport_ImportModuleLevelObject(name(Name::typing), ns,
                                                             g_const.empty_dict, fromlist.get(), 0));
        if (!typing) return false;
    }
    for (Name n : wanted) {
        Ref value = Ref::steal(PyObject_GetAttr(typing.get(), name(n)));
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref full = Ref::steal(PyUnicode_FromFormat("typing.%U", name(n)));
            if (full) value = Ref::steal(PyImport_GetModule(full.get()));
        }
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name(n));
            return false;
        }
        if (!bind_global(ns, n, value.get())) return false;
    }
    return true;
}

/// Exec steps 15 and 16: the plain class AtomicCounterWrapper.
bool create_wrapper(PyObject* ns) noexcept {
    Ref namespace_ = Ref::steal(PyDict_New());
    Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref qualname = Ref::borrow(name(Name::AtomicCounterWrapper));
    Ref doc = Ref::steal(PyUnicode_FromString(kWrapperDoc));
    if (!namespace_ || !module || !doc) return false;
    if (PyDict_SetItem(namespace_.get(), name(Name::__module__), module.get()) < 0 ||
        PyDict_SetItem(namespace_.get(), name(Name::__qualname__), qualname.get()) < 0 ||
        PyDict_SetItem(namespace_.get(), name(Name::__doc__), doc.get()) < 0)
        return false;
    if (!install_rows(namespace_.get(), wrapper_rows, wrapper_nrows, nullptr, "AtomicCounterWrapper",
                      "counter.cpp"))
        return false;
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return false;
    PyObject* args[3] = {name(Name::AtomicCounterWrapper), bases.get(), namespace_.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
    return bind_global(ns, Name::AtomicCounterWrapper, cls.get());
}

/// Exec steps 3 to 21; false with an exception set.
bool run_body(PyObject* module, PyObject* ns) noexcept {
    // Step 3: the interpreter must be the one the module was built for.
    const unsigned long runtime = Py_Version;
    if ((runtime >> 16) != ((PY_VERSION_HEX >> 16) & 0xFFFF)) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match",
                      static_cast<int>(runtime >> 24), static_cast<int>((runtime >> 16) & 0xFF));
        if (PyErr_WarnEx(nullptr, message, 1) < 0) return false;
    }
    // Step 5: register under the full dotted name.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kModuleName);
    if (!existing && PyDict_SetItemString(modules, kModuleName, module) < 0) return false;
    // Step 6: the five types.
    for (TypeSpec* spec : kTypes)
        if (!ready_type(ns, *spec)) return false;
    // Steps 7 to 9.
    if (!bind_global(ns, Name::threading, import_module(Name::threading).get())) return false;
    if (!bind_global(ns, Name::time, import_module(Name::time).get())) return false;
    if (!import_typing(ns)) return false;
    // Steps 10 to 14.
    for (TypeSpec* spec : kTypes) {
        const char* class_name = spec->type->tp_name + sizeof kModuleName;
        if (!install_rows(spec->type->tp_dict, spec->rows, spec->nrows, spec->type, class_name,
                          spec->source))
            return false;
    }
    // Steps 15 and 16.
    if (!create_wrapper(ns)) return false;
    // Steps 17 to 19: logging.
    if (!bind_global(ns, Name::logging, import_module(Name::logging).get())) return false;
    {
        Ref logging = module_global(Name::logging);
        if (!logging) return false;
        Ref modname = module_global(Name::__name__);
        if (!modname) return false;
        Ref logger = Ref::steal(call_method1(logging.get(), Name::getLogger, modname.get()));
        if (!bind_global(ns, Name::logger, logger.get())) return false;
    }
    {
        Ref logger = module_global(Name::logger);
        if (!logger) return false;
        Ref message = Ref::steal(PyUnicode_FromString(kLoadMessage));
        if (!message) return false;
        Ref done = Ref::steal(call_method1(logger.get(), Name::info, message.get()));
        if (!done) return false;
    }
    // Steps 20 and 21.
    if (!bind_global(ns, Name::CYTHON_ATOMICS_AVAILABLE, Py_True)) return false;
    Ref test = Ref::steal(PyDict_New());
    return bind_global(ns, Name::__test__, test.get());
}

int module_exec(PyObject* module) noexcept {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'corlune' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    g_module = Py_NewRef(module);
    PyObject* ns = PyModule_GetDict(module);
    Py_XSETREF(g_namespace, Py_NewRef(ns));
    const bool constants = prepare_constants();
    if (constants && run_body(module, ns)) return 0;
    if (constants) add_traceback("init brellum.memory.corlune", kFrameSource);
    Py_CLEAR(g_module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "corlune",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace corlune

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corlune() {
    return PyModuleDef_Init(&corlune::module_def);
}
