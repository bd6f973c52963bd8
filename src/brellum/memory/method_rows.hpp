// Method rows and type specs: what each type file declares, and what the
// module body (module.cpp) makes from it: the method objects, the aliases,
// the type's own method table, its constructor's signature and constants.
#pragma once

#include "compat.hpp"

#include "binding.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "python_calls.hpp"
#include "ref.hpp"

#include "corlune/vtable.h"

#include <cstddef>
#include <span>

namespace corlune {

using Body = PyObject* (*)(PyObject* self, const Call& call);
/// A body that takes a positional call as it comes, `nargs` already within
/// the signature's arity: what the body does after binding, without the
/// binder.
using Positional = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

/// The body of a row whose work is its positional body: a bound call
/// passes it every parameter, defaults filled in.
template <Positional positional>
PyObject* through_positional(PyObject* self, const Call& call) noexcept {
    return positional(self, call.args, call.sig->nparams);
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
    Positional positional = nullptr;  // for calls without keywords, if set
    // Bound to the class, as a classmethod is: its entry in the type's own
    // table stays a class method descriptor, and no method object replaces it.
    bool class_method = false;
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
inline constexpr std::size_t kMaxEntries = kMaxRows + kPicklingRefusals;

/// A type's method rows; a table longer than kMaxRows fails to compile.
struct TypeRows : std::span<const MethodRow> {
    template <std::size_t N>
    constexpr TypeRows(const MethodRow (&rows)[N]) noexcept : std::span<const MethodRow>(rows) {
        static_assert(N <= kMaxRows, "more method rows than a type's table has entries: raise kMaxRows");
    }
};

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
    std::span<const ConstantRow> constants = {};  // made before the first body runs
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

/// Readies the method-object type; false with an exception set.
bool ready_method_type() noexcept;

/// Creates a method object for `row`; `owner` is the class for class-bound
/// methods and null for plain functions. New reference.
PyObject* new_method(const MethodRow& row, PyTypeObject* owner, const char* class_name,
                     const char* source) noexcept;

/// The two pickling refusals, at the end of every type's method table.
extern const MethodRow pickling_refusals[kPicklingRefusals];

/// Runs `row` as its entry in `spec`'s own method table: binds with `sig`,
/// calls the body and adds the traceback entry `trace` on failure. The module
/// body installs method objects over these entries.
PyObject* call_row(const MethodRow& row, const Signature& sig, TraceEntry& trace,
                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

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
