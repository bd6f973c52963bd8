// The C API calls that differ between the interpreters the modules support
// (CPython 3.12, 3.13 and free-threaded 3.13). Everything version- or
// build-specific lives here, so that the rest is written once against these
// names; the one exception is the object's critical section, which is
// nothing on builds with the GIL and has a header of its own
// (critical_section.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corlune::compat {

/// True on a free-threaded build, where no interpreter lock serialises
/// Python threads and shared fields need locks or atomics of their own.
#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// ---------------------------------------------------------------------------
// The process mutex

/// A process-wide mutex for module state written at import. On builds with
/// the GIL the interpreter lock already orders those writes, and 3.12 has no
/// public mutex, so it does nothing there.
class Mutex {
public:
    void lock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Lock(&m_);
#endif
    }
    void unlock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Unlock(&m_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    PyMutex m_ = {0};
#endif
};

/// Holds a Mutex for a scope.
class MutexHold {
public:
    explicit MutexHold(Mutex& m) noexcept : m_(m) { m_.lock(); }
    ~MutexHold() { m_.unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& m_;
};

// ---------------------------------------------------------------------------
// Releasing the interpreter lock around native work

/// Runs `work()` with the interpreter lock released and returns its result.
/// `work` must not touch Python objects: only words it reaches through
/// pointers taken beforehand, with a few atomic instructions and no waiting.
///
/// A free-threaded build has no interpreter lock to give up: releasing it
/// there detaches the thread and attaches it again (two changes of the
/// thread's state and a check for a pending stop-the-world pause), which
/// costs many times the instructions it surrounds and lets no other thread
/// run that did not already. An attached thread delays a pause by no more
/// than those few instructions, so there `work()` runs attached.
template <class Work>
inline auto without_gil(Work&& work) noexcept {
    if constexpr (kFreeThreaded) {
        return work();
    } else {
        PyThreadState* saved = PyEval_SaveThread();
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            PyEval_RestoreThread(saved);
        } else {
            auto result = work();
            PyEval_RestoreThread(saved);
            return result;
        }
    }
}

// ---------------------------------------------------------------------------
// Objects that every thread's calls go through

/// Makes a new GC object that lives as long as the process, and leaves it
/// untracked, on a free-threaded build; on builds with the GIL it is tracked
/// as any other. Every call of a method raises and drops the reference count
/// of the method object; without the GIL that count is a contended atomic
/// shared by all threads unless the object is immortal, whose counts are
/// never written. CPython treats its own functions the same way once a
/// second thread starts. 3.13 exports no call for it, so the fields are set
/// as Py_SET_REFCNT sets them when a count overflows on the owning thread:
/// `op` must be new, owned by this thread and not yet seen by another one.
inline void track_or_immortalize(PyObject* op) noexcept {
#ifdef Py_GIL_DISABLED
    op->ob_tid = _Py_UNOWNED_TID;
    op->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    op->ob_ref_shared = 0;
#else
    PyObject_GC_Track(op);
#endif
}

// ---------------------------------------------------------------------------
// Lookups that hand back a strong reference. The borrowed forms are not safe
// on a free-threaded build: another thread may drop the entry, and with it
// the object, before the caller takes its reference.

/// dict[key] as a new reference in *out: 1 found, 0 missing, -1 error.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject* v = PyDict_GetItemWithError(dict, key);
    *out = Py_XNewRef(v);
    if (v) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

/// dict[key] for a C string key, as dict_get_ref.
inline int dict_get_string_ref(PyObject* dict, const char* key, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemStringRef(dict, key, out);
#else
    *out = nullptr;
    PyObject* k = PyUnicode_FromString(key);
    if (k == nullptr) return -1;
    const int found = dict_get_ref(dict, k, out);
    Py_DECREF(k);
    return found;
#endif
}

/// The attribute `name` of `type` found along its MRO, without descriptors
/// applied, as a new reference; null (and no error) when missing.
inline PyObject* type_lookup_ref(PyTypeObject* type, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyType_LookupRef(type, name);
#else
    return Py_XNewRef(_PyType_Lookup(type, name));
#endif
}

/// obj.name into *out (new reference): 1 found, 0 missing (no exception
/// left), -1 error. 3.13 made the call public.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// ---------------------------------------------------------------------------
// Dictionaries

#ifdef Py_GIL_DISABLED
extern "C" PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset,
                                       PyObject* const* values, Py_ssize_t values_offset,
                                       Py_ssize_t length);
#endif

/// A new dict of `n` entries, keys[i]: values[i] in that order; the keys are
/// those of `model`, in its order, so that with the GIL a copy of `model`
/// with its values replaced is the cheapest way to make it. On a
/// free-threaded build every insertion into a dict locks it, shared or not,
/// so there the dict is made in one go, as the interpreter makes a `{...}`
/// display.
inline PyObject* dict_of(PyObject* model, PyObject* const* keys, PyObject* const* values,
                         Py_ssize_t n) noexcept {
#ifdef Py_GIL_DISABLED
    (void)model;
    return _PyDict_FromItems(keys, 1, values, 1, n);
#else
    PyObject* d = PyDict_Copy(model);
    if (d == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(d, keys[i], values[i]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
#endif
}

// ---------------------------------------------------------------------------
// tracemalloc: CPython 3.12's tracemalloc.h declares PyTraceMalloc_Track and
// _Untrack without C linkage, so C++ would look for mangled names; these two
// declarations bind the interpreter's C symbols on every version.
extern "C" {
int trace_track(unsigned int domain, std::uintptr_t ptr, std::size_t size) noexcept
    __asm__("PyTraceMalloc_Track");
int trace_untrack(unsigned int domain, std::uintptr_t ptr) noexcept __asm__("PyTraceMalloc_Untrack");
}

}  // namespace corlune::compat

/// The module slot that tells a free-threaded interpreter to keep the GIL
/// off when the module loads; absent from builds with the GIL.
#ifdef Py_GIL_DISABLED
#define CORLUNE_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define CORLUNE_MODULE_GIL_SLOT
#endif
