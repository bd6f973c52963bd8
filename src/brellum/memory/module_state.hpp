// Module state: the interned names, the constant objects, the module's
// namespace and object, and the interpreter that owns the module. One
// struct, created and filled by module_state.cpp, read through the
// functions below.
#pragma once

#include "common/compat.hpp"

#include "common/host.hpp"
#include "common/python_calls.hpp"
#include "common/ref.hpp"
#include "names.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corlune {

/// The constant objects the method bodies use, made once per process when
/// the module body first runs. The shared ones are made by the module state;
/// each type declares its own in its TypeSpec.
enum class Const : std::uint8_t {
    empty_dict,       // locals for absolute imports
    int_zero,         // 0
    int_one,          // 1
    float_1e3,        // 1000.0
    float_1e6,        // 1e6
    float_100,        // 100.0
    percent,          // "%"
    format_1f,        // ".1f"
    allocation_mode,  // "lock-free C11 atomics"
    snapshot,         // the snapshot's keys in order, every value None
    count_
};

inline constexpr std::size_t kConstCount = static_cast<std::size_t>(Const::count_);

/// One constant and how it is made (a new reference, or null with an error).
struct ConstantRow {
    Const slot;
    PyObject* (*make)() noexcept;
};

struct ModuleState {
    StaticRef names[kNameCount];       // each published once
    StaticRef constants[kConstCount];  // all set together, before any method runs
    compat::Mutex lock;                // guards module and ns
    StaticRef module;                  // the one module object once its body started
    StaticRef ns;                      // the namespace of the most recent body
    std::int64_t owner_interpreter = -1;  // claimed once, by compare-and-swap
};

/// Written only by module_state.cpp; read through the functions below.
extern ModuleState g_module_state;

/// The interned string for a name (borrowed); exists once the module object
/// has been created.
inline PyObject* name(Name n) noexcept {
    return g_module_state.names[static_cast<std::size_t>(n)].get();
}

/// A constant object (borrowed); exists once the module body has started.
inline PyObject* constant(Const c) noexcept {
    return g_module_state.constants[static_cast<std::size_t>(c)].get();
}

/// Calls by name with the module's interned names.
inline PyObject* call_method0(PyObject* obj, Name method) noexcept {
    return call_method0(obj, name(method));
}
inline PyObject* call_method1(PyObject* obj, Name method, PyObject* arg) noexcept {
    return call_method1(obj, name(method), arg);
}
inline PyObject* call_method2(PyObject* obj, Name method, PyObject* a, PyObject* b) noexcept {
    return call_method2(obj, name(method), a, b);
}

// Import: made in this order by the module's create and exec slots.

/// Makes the interned names that are still missing, the shared layer's
/// among them; true when all exist.
bool intern_names() noexcept;
/// Claims the module for the running interpreter; ImportError for another.
bool claim_interpreter() noexcept;
/// The module object whose body has started, or null.
Ref existing_module() noexcept;
/// Claims the module body for `module`: 1 when this call should run it, 0
/// when `module` already ran it, -1 with RuntimeError for another module.
/// Makes `module`'s dictionary the namespace.
int claim_body(PyObject* module) noexcept;
/// Gives the claim up after a failed body, so that a retry runs it again.
void body_failed() noexcept;
/// Makes the shared constants and every row of `type_constants` unless an
/// earlier import made them: all of them or none.
bool make_constants(std::span<const std::span<const ConstantRow>> type_constants) noexcept;

// Reads of the namespace, from any thread.

/// The namespace of the most recent module body (null before the first),
/// kept until a later body replaces it, so that objects made during a failed
/// import can still find their globals. New reference. This is the shared
/// layer's host::module_namespace, defined by module_state.cpp.
using host::module_namespace;
/// A module global by name, falling back to the builtins; NameError when missing.
Ref module_global(Name n) noexcept;
/// `import <name>` as an absolute import statement in the module would do it.
Ref import_module(Name n) noexcept;
/// A new lock from the module's `threading.Lock`.
Ref new_lock() noexcept;

}  // namespace corlune
