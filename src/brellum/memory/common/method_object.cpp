// The method-object type: the function objects that the module body makes
// from method rows.
#include "method_object.hpp"

#include "atomic_word.hpp"
#include "host.hpp"
#include "python_calls.hpp"
#include "shared_state.hpp"

#include <new>
#include <utility>

namespace corlune {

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
    PyObject* code;          // made on first use
    PyObject* trace;         // "<module>.<qualname>"
};

[[gnu::cold, gnu::noinline]] PyObject* method_failed(MethodObject* m) noexcept {
    add_traceback(m->trace_entry);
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
    if (nself) PyTuple_SET_ITEM(varnames.get(), 0, Py_NewRef(shared_name(SharedName::self)));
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
        if (!made) return nullptr;
        code = publish_once(&m->code, std::move(made));
    }
    return Py_NewRef(code);
}

template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

/// The namespace of the module body that installed the method. Every body
/// installs the same method objects (see TypeSpec::methods), and a later body
/// runs only after the one before failed, so that is the latest body's.
PyObject* get_globals(PyObject*, void*) noexcept {
    Ref ns = host::module_namespace();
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
    const Py_ssize_t n = sig.nparams - sig.nrequired;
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
    Ref module = Ref::steal(PyUnicode_InternFromString(host::module_name));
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

bool ready_method_type() noexcept { return PyType_Ready(&MethodType) == 0; }

}  // namespace corlune
