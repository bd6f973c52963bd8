// Method rows: how a type file declares its methods, one row each, and what
// the module body makes from a row: a method object, an alias, an entry of
// the type's own method table.
#pragma once

#include "compat.hpp"

#include "binding.hpp"
#include "python_calls.hpp"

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

/// The two pickling refusals, at the end of every type's method table.
extern const MethodRow pickling_refusals[kPicklingRefusals];

/// Runs `row` as its entry in its type's own method table: binds with `sig`,
/// calls the body and adds the traceback entry `trace` on failure. The module
/// body installs method objects over these entries.
PyObject* call_row(const MethodRow& row, const Signature& sig, TraceEntry& trace,
                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

}  // namespace corlune
