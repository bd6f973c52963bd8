// Module frame: the exported entry point, module creation and the module
// body that readies the types, installs their method objects and binds the
// module's attributes. The calling machinery is in common/.
#include "common/method_object.hpp"
#include "type_registry.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "common/python_calls.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace corlune {

namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

/// The entry that a failed module body adds.
constinit TraceEntry g_init_trace = {kInitTrace, kSource};

/// The method objects of AtomicCounterWrapper's rows, as TypeSpec::methods.
constinit StaticRef g_wrapper_methods[kMaxRows];

}  // namespace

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
    if (!claim_interpreter()) return nullptr;
    if (Ref existing = existing_module()) return existing.release();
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

/// `attr` as `type` has it, with whether that is object's own; null with an
/// error set when either lookup fails.
Ref lookup_attr(PyTypeObject* type, Name attr, bool* objects) noexcept {
    Ref base =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name(attr)));
    if (!base) return Ref();
    Ref own = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name(attr)));
    if (own) *objects = own.get() == base.get();
    return own;
}

/// dict[key] as a new reference: null when missing, and null with an error
/// set when the lookup fails.
Ref dict_entry(PyObject* dict, Name key) noexcept {
    PyObject* value = nullptr;
    (void)compat::dict_get_ref(dict, name(key), &value);
    return Ref::steal(value);
}

/// Moves the dictionary entry `value` from `from` to `to`.
bool move_entry(PyObject* dict, const Ref& value, Name from, Name to) noexcept {
    return PyDict_SetItem(dict, name(to), value.get()) == 0 &&
           PyDict_DelItem(dict, name(from)) == 0;
}

/// Moves the refusing __reduce_cython__ / __setstate_cython__ entries to
/// __reduce__ / __setstate__ while the type still inherits object's. The
/// move is made only when pickling would otherwise fall back to object's
/// protocol: no __getstate__ but object's, object's __reduce_ex__, and a
/// __reduce__ that is object's or already the refusal (a second run). A type
/// that brings its own pickling is left alone. __setstate__ is replaced only
/// when missing or already the refusal. Any lookup that fails, or an entry
/// that should be there and is not, is "Unable to initialize pickling".
bool setup_pickling(PyTypeObject* type) noexcept {
    PyObject* dict = type->tp_dict;
    auto fail = [&]() noexcept {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                         type->tp_name);
        return false;
    };
    // Strong references throughout: the lookups must not lose their objects
    // to a thread that changes a dictionary meanwhile.
    Ref getstate = Ref::steal(compat::type_lookup_ref(type, name(Name::__getstate__)));
    Ref objects_getstate =
        Ref::steal(compat::type_lookup_ref(&PyBaseObject_Type, name(Name::__getstate__)));
    if (getstate && getstate.get() != objects_getstate.get()) return true;
    bool reduce_ex_is_objects = false;
    if (!lookup_attr(type, Name::__reduce_ex__, &reduce_ex_is_objects)) return fail();
    if (!reduce_ex_is_objects) return true;
    bool reduce_is_objects = false;
    Ref reduce = lookup_attr(type, Name::__reduce__, &reduce_is_objects);
    if (!reduce) return fail();
    if (!reduce_is_objects && !has_name(reduce.get(), Name::__reduce_cython__)) return true;

    // A second run after a failed import finds the entries already moved.
    Ref reduce_cython = dict_entry(dict, Name::__reduce_cython__);
    if (reduce_cython) {
        if (!move_entry(dict, reduce_cython, Name::__reduce_cython__, Name::__reduce__)) return fail();
    } else if (reduce_is_objects || PyErr_Occurred()) {
        return fail();
    }
    Ref setstate = dict_entry(dict, Name::__setstate__);
    if (!setstate && PyErr_Occurred()) return fail();
    if (!setstate || has_name(setstate.get(), Name::__setstate_cython__)) {
        Ref setstate_cython = dict_entry(dict, Name::__setstate_cython__);
        if (setstate_cython) {
            if (!move_entry(dict, setstate_cython, Name::__setstate_cython__, Name::__setstate__))
                return fail();
        } else if (!setstate || PyErr_Occurred()) {
            return fail();
        }
    }
    PyType_Modified(type);
    return true;
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// The row behind entry `i` of a type's own method table: row `i`, or from
/// kMaxRows on the pickling refusals.
constexpr const MethodRow& entry_row(const TypeSpec& spec, std::size_t i) noexcept {
    return i < kMaxRows ? spec.rows[i] : pickling_refusals[i - kMaxRows];
}

/// Entry `I` of `Spec`'s own method table, bound with the signature that the
/// module body made before readying the type.
template <TypeSpec& Spec, std::size_t I>
PyObject* table_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return call_row(entry_row(Spec, I), Spec.entries->entry_signatures[I], Spec.entry_traces[I],
                    self, args, nargs, kwnames);
}

template <TypeSpec& Spec, std::size_t... I>
constexpr std::array<FastEntry, sizeof...(I)> table_entries(std::index_sequence<I...>) noexcept {
    return {table_entry<Spec, I>...};
}

PyMethodDef table_row(const MethodRow& row, FastEntry entry) noexcept {
    return PyMethodDef{row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                       METH_FASTCALL | METH_KEYWORDS | (row.class_method ? METH_CLASS : 0), row.doc};
}

/// Makes what `spec`'s type needs before it is readied (see TypeEntries),
/// unless an earlier import made it: all of it or, on failure, none.
bool make_entries(TypeSpec& spec, const FastEntry* fast) noexcept {
    if (spec.entries.has_value()) return true;
    TypeEntries made = {};
    // The type's own method table: every row with a body, then the pickling
    // refusals; each entry's signature under the entry's index.
    std::size_t n = 0;
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        if (i < kMaxRows && (i >= spec.rows.size() || !spec.rows[i].body)) continue;
        const MethodRow& row = entry_row(spec, i);
        if (!make_signature(row.name, row.params, kMaxParams, &made.entry_signatures[i]))
            return false;
        made.entry_names[i] = trace_name(spec.type, row.name);
        made.method_table[n++] = table_row(row, fast[i]);
    }
    made.method_table[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    made.constructor_name = trace_name(spec.type, "__cinit__");
    if (spec.constructor.name &&
        !make_signature("__cinit__", &spec.constructor, 1, &made.constructor))
        return false;
    const TypeEntries& entries = spec.entries.emplace(std::move(made));
    // Named by the texts in their place for good; still before any call can
    // reach the type's entries.
    spec.constructor_trace.function = entries.constructor_name.text;
    spec.constructor_trace.filename = spec.source;
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        spec.entry_traces[i].function = entries.entry_names[i].text;
        spec.entry_traces[i].filename = spec.source;
    }
    return true;
}

/// Readies one type: its method table, the interpreter's readiness, its
/// typed table capsule, its module attribute and its pickling refusal.
bool ready_type(PyObject* ns, TypeSpec& spec, const FastEntry* fast) noexcept {
    PyTypeObject* type = spec.type;
    if (!make_entries(spec, fast)) return false;
    if (!(type->tp_flags & Py_TPFLAGS_READY)) type->tp_methods = spec.entries->method_table;
    if (PyType_Ready(type) < 0) return false;
    if (spec.vtable) {
        // Unnamed, as Cython's cimport reads it; the context tells native
        // consumers the table's size (corlune_import() checks it).
        Ref capsule = Ref::steal(PyCapsule_New(spec.vtable, nullptr, nullptr));
        if (!capsule || PyCapsule_SetContext(capsule.get(), &spec.vtable_info) < 0 ||
            PyDict_SetItem(type->tp_dict, name(Name::__pyx_vtable__), capsule.get()) < 0)
            return false;
    }
    if (PyDict_SetItemString(ns, class_name_of(type),
                             reinterpret_cast<PyObject*>(type)) < 0)
        return false;
    return setup_pickling(type);
}

template <TypeSpec& Spec>
bool ready(PyObject* ns) noexcept {
    static constexpr auto entries =
        table_entries<Spec>(std::make_index_sequence<kMaxRows + kPicklingRefusals>{});
    return ready_type(ns, Spec, entries.data());
}

/// The module's extension types, in the order the module body readies them
/// and installs their methods.
template <TypeSpec&... Specs>
struct TypeList {
    static bool ready_all(PyObject* ns) noexcept { return (ready<Specs>(ns) && ...); }
    static constexpr std::array<TypeSpec*, sizeof...(Specs)> specs = {&Specs...};
    static constexpr std::size_t size = sizeof...(Specs);
};

using ModuleTypes = TypeList<atomic_counter_spec, atomic_pointer_spec, lockfree_stack_spec,
                             lockfree_statistics_spec, performance_timer_spec>;

/// Installs one method table in row order: the method object of each row,
/// or for an alias the object its target name holds at that moment. Each
/// row's object is made once, into its slot of `made`, and a body that runs
/// again after a failed one installs it again: on a free-threaded build
/// method objects are immortal, so objects made anew would never be freed.
/// Bodies run one at a time (claim_body orders them), so the slots are read
/// and written plainly.
bool install_rows(PyObject* dict, const TypeRows& rows, PyTypeObject* owner,
                  const char* class_name, const char* source,
                  StaticRef (&made)[kMaxRows]) noexcept {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MethodRow& row = rows[i];
        if (row.class_method) continue;  // its table entry is already in place
        Ref obj;
        if (row.body == nullptr) {
            PyObject* found = nullptr;
            const int has = compat::dict_get_string_ref(dict, row.alias_of, &found);
            if (has < 0) return false;
            if (has == 0) {
                PyErr_Format(PyExc_KeyError, "%s", row.alias_of);
                return false;
            }
            obj = Ref::steal(found);
        } else {
            if (made[i].get() == nullptr) {
                Ref method = Ref::steal(new_method(row, owner, class_name, source));
                if (!method) return false;
                (void)made[i].replace(std::move(method));  // was empty
            }
            obj = Ref::borrow(made[i].get());
        }
        if (PyDict_SetItemString(dict, row.name, obj.get()) < 0) return false;
        if (owner) PyType_Modified(owner);
    }
    return true;
}

bool bind_global(PyObject* ns, Name n, PyObject* value) noexcept {
    return value && PyDict_SetItem(ns, name(n), value) == 0;
}

/// from typing import Optional, TypeVar, Generic
bool import_typing(PyObject* ns) noexcept {
    const Name wanted[] = {Name::Optional, Name::TypeVar, Name::Generic};
    Ref typing = Ref::steal(PyImport_GetModule(name(Name::typing)));
    if (!typing && PyErr_Occurred()) return false;
    bool complete = typing && typing.get() != Py_None;
    for (Name n : wanted) {
        if (!complete) break;
        PyObject* attr = nullptr;
        // A missing attribute is 0 without an exception.
        const int has = compat::get_optional_attr(typing.get(), name(n), &attr);
        Py_XDECREF(attr);
        if (has < 0) return false;
        complete = has == 1;
    }
    if (!complete) {
        Ref fromlist = Ref::steal(PyTuple_Pack(3, name(Name::Optional), name(Name::TypeVar),
                                               name(Name::Generic)));
        if (!fromlist) return false;
        typing = Ref::steal(PyImport_ImportModuleLevelObject(name(Name::typing), ns,
                                                             constant(ModuleConst::empty_dict), fromlist.get(), 0));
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

/// The plain class AtomicCounterWrapper, built by type() from its functions.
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
    if (!install_rows(namespace_.get(), wrapper_rows, nullptr, "AtomicCounterWrapper",
                      wrapper_source, g_wrapper_methods))
        return false;
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return false;
    PyObject* args[3] = {name(Name::AtomicCounterWrapper), bases.get(), namespace_.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
    return bind_global(ns, Name::AtomicCounterWrapper, cls.get());
}

/// The module body, in the order its effects are visible; false with an
/// exception set.
bool run_body(PyObject* module, PyObject* ns) noexcept {
    // Warn when the running interpreter is not the one the module was built for.
    const unsigned long runtime = Py_Version;
    if ((runtime >> 16) != ((PY_VERSION_HEX >> 16) & 0xFFFF)) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match",
                      static_cast<int>(runtime >> 24), static_cast<int>((runtime >> 16) & 0xFF));
        if (PyErr_WarnEx(nullptr, message, 1) < 0) return false;
    }
    // Register under the full dotted name.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = nullptr;
    const int registered = compat::dict_get_string_ref(modules, kModuleName, &existing);
    Py_XDECREF(existing);
    if (registered < 0) PyErr_Clear();  // looked up as PyDict_GetItemString does
    if (registered <= 0 && PyDict_SetItemString(modules, kModuleName, module) < 0) return false;
    // Types are ready before their method objects go into their dictionaries.
    if (!ModuleTypes::ready_all(ns)) return false;
    // The standard modules the method bodies and constructors use.
    if (!bind_global(ns, Name::threading, import_module(Name::threading).get())) return false;
    if (!bind_global(ns, Name::time, import_module(Name::time).get())) return false;
    if (!import_typing(ns)) return false;
    // Method objects, type by type, in row order.
    for (TypeSpec* spec : ModuleTypes::specs) {
        const char* class_name = class_name_of(spec->type);
        if (!install_rows(spec->type->tp_dict, spec->rows, spec->type, class_name,
                          spec->source, spec->methods))
            return false;
    }
    // The facade class, whose functions are plain (self counted).
    if (!create_wrapper(ns)) return false;
    // The module's logger and its one load message.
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
    // The flags bound last, so a failed import leaves them unbound.
    if (!bind_global(ns, Name::CYTHON_ATOMICS_AVAILABLE, Py_True)) return false;
    Ref test = Ref::steal(PyDict_New());
    return bind_global(ns, Name::__test__, test.get());
}

/// What the body needs that is made once per process: the interned names,
/// the method-object type and every type's constants.
bool prepare() noexcept {
    std::array<ConstantSet, ModuleTypes::size> constants;
    for (std::size_t i = 0; i < ModuleTypes::size; ++i)
        constants[i] = ModuleTypes::specs[i]->constants;
    return intern_names() && ready_method_type() && make_constants(constants);
}

int module_exec(PyObject* module) noexcept {
    const int claimed = claim_body(module);
    if (claimed <= 0) return claimed;
    const bool prepared = prepare();
    if (prepared && run_body(module, PyModule_GetDict(module))) return 0;
    if (prepared) add_traceback(g_init_trace);
    body_failed();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Every shared field has a lock or atomics of its own (see common/,
    // statistics.cpp and object_slot_and_stack.cpp), so a free-threaded
    // interpreter may keep the GIL off.
    CORLUNE_MODULE_GIL_SLOT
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
