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

/// Makes one constant object: a new reference, or null with an error set.
using ConstantMaker = PyObject* (*)() noexcept;

/// The constants of one owner (the module, or one type) as the module body
/// makes them: a maker and a slot each.
struct ConstantSet {
    std::span<const ConstantMaker> makers;
    std::span<StaticRef> slots;
};

namespace detail {
// Never defined: the table of Constants calls it only when a row is out of
// place, which a constant expression cannot do, so that fails to compile.
void constant_row_out_of_order() noexcept;
}  // namespace detail

/// The constant objects of one owner, listed by the enumeration `E` (ending
/// in count_) and made once per process, when the module body first runs,
/// before any method can read them. The table gives one maker per
/// enumerator, in the enumeration's order, so that a constant without its
/// maker fails to compile.
template <class E>
class Constants {
public:
    static constexpr std::size_t kCount = static_cast<std::size_t>(E::count_);
    struct Row {
        E slot;
        ConstantMaker make;
    };

    template <std::size_t N>
    consteval Constants(const Row (&rows)[N]) noexcept {
        static_assert(N == kCount, "one row per constant");
        for (std::size_t i = 0; i < N; ++i) {
            if (rows[i].slot != static_cast<E>(i)) detail::constant_row_out_of_order();
            makers_[i] = rows[i].make;
        }
    }
    Constants(const Constants&) = delete;
    Constants& operator=(const Constants&) = delete;

    /// The constant (borrowed).
    PyObject* operator[](E c) const noexcept { return slots_[static_cast<std::size_t>(c)].get(); }
    constexpr ConstantSet set() noexcept { return {makers_, slots_}; }

private:
    ConstantMaker makers_[kCount] = {};
    StaticRef slots_[kCount];
};

#ifdef Py_GIL_DISABLED
/// What PerformanceTimer keeps to read the clock without lookups on a
/// free-threaded build (timer.cpp says how and when).
struct ClockState {
    std::uint64_t generation = 0;  // bumped by every watched change
    std::uint64_t valid = 0;       // generation + 1 while the direct read holds
    std::uint64_t refused = 0;     // generation + 1 when the lookups found another clock
    int watcher = -1;              // set once, under watch_lock
    StaticRef time_module;         // set once, under watch_lock
    compat::Mutex watch_lock;
};
#endif

struct ModuleState {
    StaticRef names[kNameCount];       // each published once
    compat::Mutex lock;                // guards module and ns
    StaticRef module;                  // the one module object once its body started
    StaticRef ns;                      // the namespace of the most recent body
    std::int64_t owner_interpreter = -1;  // claimed once, by compare-and-swap
#ifdef Py_GIL_DISABLED
    ClockState clock;
#endif
};

/// Written only by module_state.cpp (but for `clock`, which timer.cpp
/// keeps); read through the functions below.
extern ModuleState g_module_state;

/// The interned string for a name (borrowed); exists once the module object
/// has been created.
inline PyObject* name(Name n) noexcept {
    return g_module_state.names[static_cast<std::size_t>(n)].get();
}

/// The module's own constants.
enum class ModuleConst : std::uint8_t {
    empty_dict,  // locals for absolute imports
    count_
};
extern constinit Constants<ModuleConst> g_module_constants;

inline PyObject* constant(ModuleConst c) noexcept { return g_module_constants[c]; }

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
/// Makes the module's constants and every one of `type_constants` unless an
/// earlier import made them: all of them or none.
bool make_constants(std::span<const ConstantSet> type_constants) noexcept;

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
