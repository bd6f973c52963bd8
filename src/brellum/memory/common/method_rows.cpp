// The pickling refusals that end every type's method table, and a row run as
// an entry of that table.
#include "method_rows.hpp"

namespace corlune {

namespace {

PyObject* refuse_pickling(PyObject*, const Call&) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

}  // namespace

const MethodRow pickling_refusals[kPicklingRefusals] = {
    {.name = "__reduce_cython__", .body = refuse_pickling},
    {.name = "__setstate_cython__", .body = refuse_pickling, .params = {{"__pyx_state"}}},
};

PyObject* call_row(const MethodRow& row, const Signature& sig, TraceEntry& trace,
                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    PyObject* argv[kMaxParams];
    PyObject* result = nullptr;
    if (bind(sig, args, nargs, kwnames, argv)) result = row.body(self, Call{argv, &trace, &sig});
    if (result == nullptr) add_traceback(trace);
    return result;
}

}  // namespace corlune
