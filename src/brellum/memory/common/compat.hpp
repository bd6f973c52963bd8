// The C API calls that differ between the interpreters the modules support
// (CPython 3.12, 3.13 and free-threaded 3.13), with a branch for each version
// that differs. Everything version- or build-specific lives here, so that the
// rest is written once against these names; the one exception is the
// object's critical section, which is nothing on builds with the GIL and has
// a header of its own (critical_section.hpp). The 3.14 and 3.15 branches
// follow those versions' documented calls; neither is on the supported list
// until an interpreter of it can be tested.
//
// Private and unstable API still used, and its public replacement:
// - _PyObject_LookupAttr (3.12): PyObject_GetOptionalAttr from 3.13, used there.
// - _PyType_Lookup (3.12) and _PyType_LookupRef (3.13): none yet; a lookup
//   along the MRO without descriptors applied, as the `with` statement makes.
// - a dict's keys table read and its values written in place (3.12, 3.13;
//   str_key_entries below): none; PyDict_SetItem looks each key up again.
//   Later versions take PyDict_SetItem until their layout is checked.
// - _Py_UNOWNED_TID, _Py_IMMORTAL_REFCNT_LOCAL (free-threaded 3.13):
//   PyUnstable_Object_EnableDeferredRefcount from 3.14, PyUnstable_SetImmortal
//   from 3.15, used there.
// - the ob_type field read as a relaxed atomic (free-threaded 3.13): Py_TYPE
//   from 3.14, used there.
// - PyUnstable_Long_IsCompact, PyUnstable_Long_CompactValue (3.12 on; the
//   unstable tier, public but free to change in a feature release): the
//   fast path of reading a small int.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "atomic_word.hpp"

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

/// Makes a new GC object that lives as long as the process untouched by the
/// reference counts of the threads that call it, on a free-threaded build;
/// on builds with the GIL it is tracked as any other. Every call of a method
/// raises and drops the reference count of the method object; without the
/// GIL that count is a contended atomic shared by all threads unless the
/// interpreter skips it. 3.13 exports no call for that, so there the object
/// is made immortal (and left untracked) by setting the fields as
/// Py_SET_REFCNT sets them when a count overflows on the owning thread, as
/// 3.13 makes its own functions immortal once a second thread starts. 3.14
/// defers the counts of its functions instead, and offers that to extension
/// objects; 3.15 offers immortality itself. `op` must be new, owned by this
/// thread and not yet seen by another one.
inline void track_or_immortalize(PyObject* op) noexcept {
#if !defined(Py_GIL_DISABLED)
    PyObject_GC_Track(op);
#elif PY_VERSION_HEX >= 0x030F0000
    // An object the call refuses is tracked and counted as any other.
    if (PyUnstable_SetImmortal(op) == 0) PyObject_GC_Track(op);
#elif PY_VERSION_HEX >= 0x030E0000
    // Deferred counts need a tracked object; the collector frees it.
    PyObject_GC_Track(op);
    (void)PyUnstable_Object_EnableDeferredRefcount(op);
#else
    op->ob_tid = _Py_UNOWNED_TID;
    op->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    op->ob_ref_shared = 0;
#endif
}

/// Py_TYPE(op) for an object whose class another thread may assign at the
/// same moment. 3.14's Py_TYPE reads the field as a relaxed atomic on a
/// free-threaded build; 3.13's is a plain read, a data race there, so the
/// same relaxed read is made here.
inline PyTypeObject* type_of_shared(PyObject* op) noexcept {
#if PY_VERSION_HEX >= 0x030E0000 || !defined(Py_GIL_DISABLED)
    return Py_TYPE(op);
#else
    return word::load_relaxed(&op->ob_type);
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

/// The entries of a dict whose keys are all str: {key, value} pairs in
/// insertion order, after the keys table's header and its hash index.
/// CPython 3.12 and 3.13 (with or without the GIL) lay that table out alike:
/// a 32-byte header (refcount; log2 of the slot count, of the index bytes,
/// and the table kind; version, usable and entry counts), then the index,
/// then the entries. No public call writes a value in place, and every
/// PyDict_SetItem looks its key up again (and on a free-threaded build locks
/// the dict), which costs a snapshot more than everything else it does.
struct StrKeyEntry {
    PyObject* key;
    PyObject* value;
};

/// The entries of `dict` when its table is laid out as above with exactly
/// `n` str entries and at most 128 slots; null otherwise.
inline StrKeyEntry* str_key_entries(PyObject* dict, Py_ssize_t n) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values != nullptr || d->ma_used != n) return nullptr;
    auto* table = reinterpret_cast<unsigned char*>(d->ma_keys);
    const unsigned log2_slots = table[8], log2_index_bytes = table[9], kind = table[10];
    static_assert(sizeof(Py_ssize_t) == 8, "the table header is laid out for 64-bit builds");
    Py_ssize_t table_refs, entry_count;
    __builtin_memcpy(&table_refs, table, sizeof table_refs);
    __builtin_memcpy(&entry_count, table + 24, sizeof entry_count);
    // A table of this dict's alone; one byte of index per slot below 256
    // slots; kind 1 is "every key a str".
    if (table_refs != 1 || kind != 1 || log2_slots < 3 || log2_slots > 7 || log2_index_bytes != log2_slots ||
        entry_count != n)
        return nullptr;
    return reinterpret_cast<StrKeyEntry*>(table + 32 + (std::size_t{1} << log2_index_bytes));
#else
    (void)dict;
    (void)n;
    return nullptr;
#endif
}

/// A new dict of `n` entries, keys[i]: values[i] in that order, made as a
/// copy of `model`, which holds exactly those keys in that order, every
/// value None. The copy is this call's alone until it returns, so its values
/// are written in place where its table is laid out as str_key_entries()
/// expects and holds the keys expected; else through PyDict_SetItem.
inline PyObject* dict_of(PyObject* model, PyObject* const* keys, PyObject* const* values,
                         Py_ssize_t n) noexcept {
    PyObject* d = PyDict_Copy(model);
    if (d == nullptr) return nullptr;
    StrKeyEntry* entries = str_key_entries(d, n);
    bool in_place = entries != nullptr;
    for (Py_ssize_t i = 0; in_place && i < n; ++i)
        in_place = entries[i].key == keys[i] && entries[i].value == Py_None;
    if (in_place) {
        // None is immortal: overwriting it needs no release. The copy of a
        // dict of strs and None is untracked by the collector, as it may
        // stay while every value is of a type the collector does not track.
        bool track = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            entries[i].value = Py_NewRef(values[i]);
            track = track || PyObject_IS_GC(values[i]);
        }
        if (track && !PyObject_GC_IsTracked(d)) PyObject_GC_Track(d);
        return d;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(d, keys[i], values[i]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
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
