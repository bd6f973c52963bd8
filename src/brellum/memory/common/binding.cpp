// Binding call arguments to declared parameters, and the conversions of the
// bound arguments.
#include "binding.hpp"

#include "shared_state.hpp"

#include <utility>

namespace corlune {

namespace detail {
namespace {

// Expects `given` to lie outside min..max. With min 1 and max 3, 0 given reads "at least 1
// positional argument" and 4 given reads "at most 3 positional arguments". When min equals max
// both branches pick the same number, so only the wording changes to "exactly".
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
    // May be null when the call has no keywords; `each` then never touches `values`.
    PyObject* names;
    PyObject* const* values;

    // Calls `f(name, value)` for each keyword until one call returns false, and passes that false
    // on. bind_general relies on this to stop at the first bad keyword with its error still set.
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
        // PyDict_Next hands out borrowed references, so the values bound from here live only as
        // long as the dict keeps them.
        while (PyDict_Next(dict, &pos, &k, &v))
            if (!f(k, v)) return false;
        return true;
    }
};

/// Whether `key` names parameter `param`; -1 with an error set.
int same_name(PyObject* param, PyObject* key) noexcept {
    // Both arguments must already be str objects, since the length macro does not check. The
    // caller tests `key` before coming here.
    if (param == key) return 1;
    if (PyUnicode_GET_LENGTH(param) != PyUnicode_GET_LENGTH(key)) return 0;
    int cmp = PyUnicode_Compare(param, key);
    // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error indicator
    // tells them apart.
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
    // Null marks an empty parameter for all the steps below, so every slot is written here. `out`
    // needs room for nparams entries, and what it receives are borrowed references.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const bool matched = kw.each([&](PyObject* key, PyObject* value) noexcept {
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            // Signature names are interned, so a keyword that is the same interned string matches
            // without comparing characters. Filled slots are skipped here, which leaves duplicates
            // to the string pass below.
            if (out[i] == nullptr && sig.names[i].get() == key) {
                out[i] = value;
                return true;
            }
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            const int same = same_name(sig.names[i].get(), key);
            if (same < 0) return false;
            if (!same) continue;
            // For parameters (a, b), one positional plus a=5 lands here: slot 0 is already filled,
            // so the identity pass skipped it and the string comparison finds the clash.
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
    // Slots below nrequired are known to be filled by now, so only the optional tail can still be
    // empty.
    for (Py_ssize_t i = sig.nrequired; i < nparams; ++i)
        if (out[i] == nullptr) out[i] = sig.fallbacks[i];
    return true;
}

}  // namespace

[[gnu::noinline]] bool bind_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** out) noexcept {
    // In the vectorcall layout the keyword values follow the positionals in the same array.
    // `nargs` must be the plain count, with the arguments-offset flag already removed, or this
    // address would be wrong.
    return bind_general(sig, args, nargs, VectorKeywords{kwnames, args + nargs}, out);
}

[[gnu::noinline]] bool bind_dict(const Signature& sig, PyObject* args, PyObject* kwds,
                                 PyObject** out) noexcept {
    // The address of the first item lets a tuple be read like a vectorcall array. A null `args`
    // gives a count of 0, so the null pointer is never read.
    PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    return bind_general(sig, items, nargs, DictKeywords{kwds}, out);
}

}  // namespace detail

namespace {

// Returns a pointer without taking a reference for None and True. Null for `required` is never
// handed out as a default, because binding reads fallbacks only from nrequired onwards.
PyObject* default_object(Default d) noexcept {
    switch (d) {
        case Default::required: return nullptr;
        case Default::none: return Py_None;
        case Default::zero: return shared_int(SharedInt::zero);
        case Default::one: return shared_int(SharedInt::one);
        case Default::true_: return Py_True;
    }
    return nullptr;
}

}  // namespace

// Reads the table up to `count` entries or the first one with a null name. The result is built in
// a local and moved out at the end, so a failure leaves `*sig` untouched. Only the pointer `name`
// is kept, so the string must outlive the signature.
bool make_signature(const char* name, const Param* params, std::size_t count,
                    Signature* sig) noexcept {
    Signature made;
    made.name = name;
    for (std::size_t i = 0; i < count && params[i].name; ++i) {
        // Interning is what makes the identity match in bind_general possible.
        made.names[i] = Ref::steal(PyUnicode_InternFromString(params[i].name));
        if (!made.names[i]) return false;  // `made` releases the names it has
        const Default d = params[i].fallback;
        made.fallbacks[i] = default_object(d);
        made.nparams = static_cast<std::uint8_t>(i + 1);
        // nrequired ends up as the position of the last required parameter. Required, none, one
        // gives 1 of 3; required, none, required gives 3, so the middle default would never apply.
        if (d == Default::required) made.nrequired = made.nparams;
    }
    *sig = std::move(made);
    return true;
}


namespace detail {

// ===========================================================================
// Conversions

bool to_int64_slow(PyObject* o, std::int64_t* out) noexcept {
    // Owns the result of the conversion until the value has been read, since `o` is redirected to
    // it below.
    Ref converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        // Only the nb_int slot counts, so a type that offers just __index__ is refused. A float
        // has the slot and is truncated: 3.7 becomes 3.
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(o));
        if (!converted) {
            // Makes sure a null result never leaves here without an exception set.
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
            // A negative return means the warning filter turned the warning into an exception, so
            // the conversion must fail. Otherwise the subclass instance is used as it is.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return "
                                 "an instance of a strict subclass of int is deprecated, and may "
                                 "be removed in a future version of Python.",
                                 Py_TYPE(r)->tp_name) < 0)
                return false;
        }
        o = r;
    }
    // -1 is also a valid value, so the error indicator decides. An int too large for a long raises
    // OverflowError and `*out` stays unwritten.
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

/// The int() check past its exact-int case.
Ref to_int_param_slow(PyObject* o, const char* param) noexcept {
    // The check comes first because PyNumber_Long would also parse text: the str "12" must be a
    // type error, not 12. An empty Ref means an error is set.
    if (PyNumber_Check(o)) return Ref::steal(PyNumber_Long(o));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, "int", Py_TYPE(o)->tp_name);
    return Ref();
}

}  // namespace detail

// Takes over the reference in `r` and returns a new one, or null with an error set. None and exact
// ints pass through unchanged; other numbers are converted, so True comes back as the plain int 1.
PyObject* checked_int_result(Ref r) noexcept {
    // An empty `r` is taken as a failure already reported, so no new error is raised here.
    if (!r) return nullptr;
    PyObject* o = r.get();
    if (o == Py_None || PyLong_CheckExact(o)) return r.release();
    if (PyNumber_Check(o)) return PyNumber_Long(o);
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(o)->tp_name);
    return nullptr;
}

}  // namespace corlune
