// Module state: everything the module keeps between calls, made at import
// and read from any thread. Names and constants are made once per process
// and kept to its end; the namespace and the module object change only
// under the state's lock.
#include "module_state.hpp"

#include "common/atomic_word.hpp"
#include "common/shared_state.hpp"

#include <iterator>
#include <utility>

namespace corlune {

ModuleState g_module_state;

namespace {

ModuleState& state() noexcept { return g_module_state; }

const char* const kNameText[] = {
#define CORLUNE_NAME_TEXT(n) #n,
    CORLUNE_NAMES(CORLUNE_NAME_TEXT)
#undef CORLUNE_NAME_TEXT
};
static_assert(std::size(kNameText) == kNameCount);

PyObject* make_empty_dict() noexcept { return PyDict_New(); }

}  // namespace

constinit Constants<ModuleConst> g_module_constants({
    {ModuleConst::empty_dict, make_empty_dict},
});

bool intern_names() noexcept {
    if (!make_shared_state()) return false;
    // Each name is published once: a thread that loses the race for a slot
    // releases its own string and uses the one already there.
    for (std::size_t i = 0; i < kNameCount; ++i) {
        if (state().names[i].load_published() != nullptr) continue;
        Ref made = Ref::steal(PyUnicode_InternFromString(kNameText[i]));
        if (!made) return false;
        (void)state().names[i].publish(std::move(made));
    }
    return true;
}

bool claim_interpreter() noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return false;
    // One compare-and-swap: two interpreters creating the module at once
    // cannot both own it.
    std::int64_t owner = -1;
    if (word::compare_exchange(&state().owner_interpreter, &owner, id) || owner == id) return true;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return false;
}

Ref existing_module() noexcept {
    compat::MutexHold hold(state().lock);
    return Ref::borrow(state().module.get());
}

int claim_body(PyObject* module) noexcept {
    // With threads importing at once, exactly one runs the body and the
    // others see it taken.
    Ref previous_ns;  // released once the lock is left: it may run finalisers
    {
        compat::MutexHold hold(state().lock);
        if (PyObject* claimed = state().module.get()) {
            if (claimed == module) return 0;
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'corlune' has already been imported. Re-initialisation is "
                            "not supported.");
            return -1;
        }
        (void)state().module.replace(Ref::borrow(module));  // was empty
        previous_ns = state().ns.replace(Ref::borrow(PyModule_GetDict(module)));
    }
    return 1;
}

void body_failed() noexcept {
    // The namespace stays: objects made during the failed body still find
    // their globals in it.
    Ref failed;
    {
        compat::MutexHold hold(state().lock);
        failed = state().module.replace(Ref());
    }
}

bool make_constants(std::span<const ConstantSet> type_constants) noexcept {
    if (constant(ModuleConst::empty_dict) != nullptr) return true;  // an earlier import made them
    // Only the thread running the body gets here, before any method can run.
    // A failure releases what was made, and a later import tries again.
    auto make_all = [](const ConstantSet& set) noexcept {
        for (std::size_t i = 0; i < set.makers.size(); ++i) {
            Ref made = Ref::steal(set.makers[i]());
            if (!made) return false;
            (void)set.slots[i].replace(std::move(made));  // was empty
        }
        return true;
    };
    auto clear_all = [](const ConstantSet& set) noexcept {
        for (StaticRef& slot : set.slots) (void)slot.replace(Ref());
    };
    const ConstantSet own = g_module_constants.set();
    bool made = make_all(own);
    for (std::size_t i = 0; made && i < type_constants.size(); ++i) made = make_all(type_constants[i]);
    if (made) return true;
    clear_all(own);
    for (const ConstantSet& set : type_constants) clear_all(set);
    return false;
}

const char host::module_name[] = CORLUNE_MODULE_NAME;

Ref host::module_namespace() noexcept {
    compat::MutexHold hold(state().lock);
    return Ref::borrow(state().ns.get());
}

Ref module_global(Name n) noexcept {
    PyObject* key = name(n);
    PyObject* value = nullptr;
    if (Ref ns = module_namespace()) {
        const int found = compat::dict_get_ref(ns.get(), key, &value);
        if (found != 0) return Ref::steal(value);  // found, or null with the error
    }
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        const int found = compat::dict_get_ref(builtins, key, &value);
        if (found != 0) return Ref::steal(value);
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
    Ref ns = module_namespace();
    return Ref::steal(PyImport_ImportModuleLevelObject(key, ns.get(), constant(ModuleConst::empty_dict),
                                                       nullptr, 0));
}

Ref new_lock() noexcept {
    Ref threading = module_global(Name::threading);
    if (!threading) return Ref();
    Ref factory = Ref::steal(PyObject_GetAttr(threading.get(), name(Name::Lock)));
    if (!factory) return Ref();
    return Ref::steal(PyObject_CallNoArgs(factory.get()));
}

}  // namespace corlune
