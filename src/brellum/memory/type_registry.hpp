// The type registry: each type's TypeSpec (its rows, constructor,
// constants and typed table), what the module body makes from it, the
// lifecycle helpers the types share, and the list of the module's types.
#pragma once

#include "common/compat.hpp"

#include "common/binding.hpp"
#include "common/method_rows.hpp"
#include "common/python_calls.hpp"
#include "common/ref.hpp"
#include "module_state.hpp"
#include "names.hpp"

#include "corlune/vtable.h"

#include <cstddef>
#include <span>

namespace corlune {

/// What the module body makes for a type before readying it, so that no
/// entry is made while other threads may already call the type.
struct TypeEntries {
    Signature constructor;
    TraceName constructor_name;               // "<tp_name>.__cinit__"
    PyMethodDef method_table[kMaxEntries + 1];
    Signature entry_signatures[kMaxEntries];  // per entry index (row, then refusal)
    TraceName entry_names[kMaxEntries];       // likewise
};

/// Everything the module body needs to ready one extension type.
struct TypeSpec {
    PyTypeObject* type;
    const char* source;            // file name of traceback entries
    TypeRows rows;
    void* vtable = nullptr;        // published as __pyx_vtable__ when set
    corlune_TableInfo vtable_info = {};  // the capsule's context: the table's size
    Param constructor = {};        // the one constructor parameter, if any
    ConstantSet constants = {};    // the type's own, made before the first body runs
    Forever<TypeEntries> entries = {};            // made by the module body
    // Traceback entries, named by `entries` once it is made.
    TraceEntry constructor_trace = {};
    TraceEntry entry_traces[kMaxEntries] = {};    // per entry index
    // The method object made for each row (none for an alias), kept for the
    // process: a body that runs again after a failed one installs these
    // instead of making new ones. Written by the module body only.
    StaticRef methods[kMaxRows] = {};
};

/// Binds the arguments of a type call for `spec`'s constructor; on failure
/// adds the constructor's traceback entry. False with the error set.
bool bind_constructor(TypeSpec& spec, PyObject* args, PyObject* kwds, PyObject** out) noexcept;

/// Adds the constructor's traceback entry to the pending exception.
void constructor_failed(TypeSpec& spec) noexcept;

/// Replaces the None in a new object's lock `field` by a new lock from the
/// module's `threading.Lock`. On failure releases the object (its
/// deallocation gives back what it holds), adds the constructor's traceback
/// entry and returns false.
bool give_lock(Ref& self, PyObject** field, TypeSpec& spec) noexcept;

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

// The five extension types (module.cpp lists them in the order it readies them).
extern TypeSpec atomic_counter_spec;
extern TypeSpec atomic_pointer_spec;
extern TypeSpec lockfree_stack_spec;
extern TypeSpec lockfree_statistics_spec;
extern TypeSpec performance_timer_spec;

// The plain class built from functions by the module body.
extern const TypeRows wrapper_rows;
extern const char* const wrapper_source;  // file name of its traceback entries
extern PyTypeObject AtomicCounterType;

}  // namespace corlune
