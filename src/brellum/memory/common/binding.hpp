// Declaring parameters, binding call arguments to them, and converting the
// bound arguments. Method bodies have the METH_FASTCALL | METH_KEYWORDS
// signature and bind their arguments with bind() against a Signature.
#pragma once

#include "compat.hpp"

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace corlune {

/// What a parameter takes when it is not given; `required` has no default.
enum class Default : std::uint8_t { required, none, zero, one, true_ };

/// One parameter as a method row declares it. Required parameters come first.
struct Param {
    const char* name;
    const char* annotation = nullptr;  // its entry in __annotations__, if any
    Default fallback = Default::required;
};

inline constexpr std::size_t kMaxParams = 4;

/// The parameters of one callable, as the binder uses them: the names are
/// interned strings, looked up by identity before equality.
struct Signature {
    const char* name = nullptr;  // callable name used in argument errors
    std::uint8_t nparams = 0;
    std::uint8_t nrequired = 0;
    Ref names[kMaxParams];                // interned, owned
    PyObject* fallbacks[kMaxParams] = {};  // defaults: module constants, borrowed; null when required
};

struct TraceEntry;  // python_calls.hpp

/// What a method body is called with, its arguments already bound.
struct Call {
    PyObject* const* args;  // one per declared parameter, defaults filled in (borrowed)
    TraceEntry* trace;      // the operation's traceback entry
    const Signature* sig;   // the parameters, for messages that name one
};

/// Makes the signature of up to `count` declared parameters (to the first
/// without a name), interning their names. False with an exception set, and
/// `sig` unchanged.
bool make_signature(const char* name, const Param* params, std::size_t count,
                    Signature* sig) noexcept;

namespace detail {
bool bind_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) noexcept;
bool bind_dict(const Signature& sig, PyObject* args, PyObject* kwds,
               PyObject** out) noexcept;
}  // namespace detail

/// Binds vectorcall arguments to `out[0..nparams)` (borrowed), with missing
/// optional parameters taking their defaults. False with TypeError set.
inline bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) noexcept {
    // The fast path: positionals only, as many as the signature allows.
    if (kwnames == nullptr && nargs >= sig.nrequired && nargs <= sig.nparams) {
        // One fixed-size pass, each slot a positional or its default: a copy
        // of `nargs` pointers would be compiled to a string move, whose
        // start-up costs more than the few pointers it moves.
#pragma GCC unroll 4
        for (std::size_t i = 0; i < kMaxParams; ++i)
            out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : sig.fallbacks[i];
        return true;
    }
    return detail::bind_slow(sig, args, nargs, kwnames, out);
}

/// Binds constructor arguments given as a tuple and a dict (either may be null).
inline bool bind(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** out) noexcept {
    return detail::bind_dict(sig, args, kwds, out);
}

// ---------------------------------------------------------------------------
// Conversions

namespace detail {
bool to_int64_slow(PyObject* o, std::int64_t* out) noexcept;
Ref to_int_param_slow(PyObject* o, const char* param) noexcept;
}  // namespace detail

/// Signed 64-bit conversion: ints (bool and subclasses included) by value,
/// other objects through their type's __int__; false with the error set.
inline bool to_int64(PyObject* o, std::int64_t* out) noexcept {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        *out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
        return true;
    }
    return detail::to_int64_slow(o, out);
}

/// The int() check of an `int`-annotated parameter named `param`: an exact
/// int as it is, another number through int(), anything else refused.
inline Ref to_int_param(PyObject* o, const char* param) noexcept {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    return detail::to_int_param_slow(o, param);
}

/// The integer check on a result: None and exact ints pass, other numbers go
/// through int(), anything else raises "Expected int, got <type>". Consumes `r`.
PyObject* checked_int_result(Ref r) noexcept;

/// The truth test of a `bool` parameter: -1 with the error set when it raises.
inline int truth(PyObject* o) noexcept {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

/// Two's-complement wrap-around arithmetic on counter words.
constexpr std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrap_neg(std::int64_t a) noexcept {
    return static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(a));
}

/// The int() check of argument `i` of a call, by its parameter's name.
inline Ref int_arg(const Call& call, std::size_t i) noexcept {
    PyObject* o = call.args[i];
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    return detail::to_int_param_slow(o, PyUnicode_AsUTF8(call.sig->names[i].get()));
}

}  // namespace corlune
