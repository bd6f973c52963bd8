// Allocation statistics: LockFreeStatistics, its two recording families,
// peak updates, snapshot and reset.
#include "counter_ops.hpp"

#include "corlune/lockfree_statistics.h"

#include <array>
#include <utility>

namespace corlune {
namespace {

constexpr const char kSource[] = "statistics.cpp";
constexpr const char kCinitTrace[] = "brellum.memory.corlune.LockFreeStatistics.__cinit__";
constexpr const char kResetTrace[] = "brellum.memory.corlune.LockFreeStatistics.reset";
constexpr const char kUpdatePeaksTrace[] =
    "brellum.memory.corlune.LockFreeStatistics._update_peaks";

using Stats = corlune_LockFreeStatistics;

extern PyTypeObject LockFreeStatisticsType;

inline Stats* as_stats(PyObject* o) noexcept { return reinterpret_cast<Stats*>(o); }

constexpr std::size_t kStatCount = 12;

/// The twelve public counters, in field order.
inline PyObject** public_counters(Stats* s) noexcept { return &s->total_allocations; }
/// The twelve internal words, in field order.
inline std::int64_t* internal_words(Stats* s) noexcept { return &s->_total_allocations; }

static_assert(offsetof(Stats, total_deallocation_time_ns) ==
              offsetof(Stats, total_allocations) + (kStatCount - 1) * sizeof(PyObject*));
static_assert(offsetof(Stats, _total_deallocation_time_ns) ==
              offsetof(Stats, _total_allocations) + (kStatCount - 1) * sizeof(std::int64_t));

enum Stat : std::size_t {
    total_allocations,
    total_deallocations,
    current_allocations,
    bytes_allocated,
    bytes_reserved,
    peak_allocations,
    peak_bytes_allocated,
    bucketed_allocations,
    fallback_allocations,
    alignment_padding_bytes,
    total_allocation_time_ns,
    total_deallocation_time_ns,
};

/// The public counter `stat` as it is now, held for the call about to be made.
inline Ref counter(PyObject* self, Stat stat) noexcept {
    return Ref::borrow(public_counters(as_stats(self))[stat]);
}

/// `<stat>.increment(amount)` or `.decrement(amount)` with the result
/// discarded; a null amount calls the method without argument.
bool counter_add(PyObject* self, Stat stat, Name method, PyObject* amount) noexcept {
    Ref c = counter(self, stat);
    std::int64_t delta = 1;
    if (corlune_AtomicCounter* own = own_counter(c.get());
        own && (amount == nullptr || exact_int64(amount, &delta))) {
        (void)word_fetch_add(own, method == Name::decrement ? wrap_neg(delta) : delta);
        return true;
    }
    PyObject* r = amount ? call_method1(c.get(), method, amount) : call_method0(c.get(), method);
    Py_XDECREF(r);
    return r != nullptr;
}

/// `<stat>.load()`, new reference.
PyObject* counter_value(PyObject* self, Stat stat) noexcept {
    Ref c = counter(self, stat);
    if (corlune_AtomicCounter* own = own_counter(c.get())) return int64_result(word_load(own));
    return call_method0(c.get(), Name::load);
}

/// `<stat>.compare_and_swap(expected, desired)`, new reference.
PyObject* counter_swap(PyObject* self, Stat stat, PyObject* expected, PyObject* desired) noexcept {
    Ref c = counter(self, stat);
    std::int64_t e, d;
    if (corlune_AtomicCounter* own = own_counter(c.get());
        own && exact_int64(expected, &e) && exact_int64(desired, &d))
        return PyBool_FromLong(word_cas(own, e, d));
    return call_method2(c.get(), Name::compare_and_swap, expected, desired);
}

/// Python `a > 0`, taken for its truth; -1 with the error set.
int greater_than_zero(PyObject* a) noexcept {
    Ref r = Ref::steal(PyObject_RichCompare(a, g_const.int_zero, Py_GT));
    return r ? truth(r.get()) : -1;
}

// ---------------------------------------------------------------------------
// Atomic words

inline void atomic_add(std::int64_t* word, std::int64_t delta) noexcept {
    (void)__atomic_fetch_add(word, delta, __ATOMIC_SEQ_CST);
}

/// Raises `*peak` to `current` unless it is already at least that high.
void raise_peak(std::int64_t* peak, std::int64_t current) noexcept {
    std::int64_t seen = __atomic_load_n(peak, __ATOMIC_SEQ_CST);
    while (seen < current) {
        // On failure `seen` is refreshed with the value another thread stored.
        if (__atomic_compare_exchange_n(peak, &seen, current, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return;
    }
}

void update_peak_allocations(Stats* self, std::int64_t current) {
    raise_peak(&self->_peak_allocations, current);
}

void update_peak_bytes(Stats* self, std::int64_t current) {
    raise_peak(&self->_peak_bytes_allocated, current);
}

corlune_LockFreeStatistics_VTable stats_vtable = {update_peak_allocations, update_peak_bytes};

// ---------------------------------------------------------------------------
// Construction, teardown, cyclic GC

void stats_dealloc(PyObject* self) noexcept;

PyObject* stats_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Stats* s = as_stats(self.get());
    s->__pyx_vtab = &stats_vtable;
    s->_update_lock = Py_NewRef(Py_None);
    for (std::size_t i = 0; i < kStatCount; ++i) {
        public_counters(s)[i] = Py_NewRef(Py_None);
        internal_words(s)[i] = 0;  // not shared yet
    }
    Ref lock = new_lock();
    if (!lock) {
        self.reset();
        add_traceback(kCinitTrace, kSource);
        return nullptr;
    }
    Py_SETREF(s->_update_lock, lock.release());
    for (std::size_t i = 0; i < kStatCount; ++i) {
        PyObject* c =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounterType), g_const.int_zero);
        if (!c) {
            self.reset();
            add_traceback(kCinitTrace, kSource);
            return nullptr;
        }
        Py_SETREF(public_counters(s)[i], c);
    }
    return self.release();
}

int stats_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Stats* s = as_stats(self);
    Py_VISIT(s->_update_lock);
    for (std::size_t i = 0; i < kStatCount; ++i) Py_VISIT(public_counters(s)[i]);
    return 0;
}

int stats_clear(PyObject* self) noexcept {
    Stats* s = as_stats(self);
    Py_SETREF(s->_update_lock, Py_NewRef(Py_None));
    for (std::size_t i = 0; i < kStatCount; ++i)
        Py_SETREF(public_counters(s)[i], Py_NewRef(Py_None));
    return 0;
}

void stats_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_finalize && !PyObject_GC_IsFinalized(self) && type->tp_dealloc == stats_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    // Records chained through their public attributes nest without bound.
    Py_TRASHCAN_BEGIN(self, stats_dealloc)
    Stats* s = as_stats(self);
    Py_CLEAR(s->_update_lock);
    for (std::size_t i = 0; i < kStatCount; ++i) Py_CLEAR(public_counters(s)[i]);
    type->tp_free(self);
    Py_TRASHCAN_END
}

// ---------------------------------------------------------------------------
// Public attributes: any object may be stored; deleting stores None.

template <std::size_t I>
PyObject* get_counter(PyObject* self, void*) noexcept {
    return Py_NewRef(public_counters(as_stats(self))[I]);
}

template <std::size_t I>
int set_counter(PyObject* self, PyObject* value, void*) noexcept {
    Py_SETREF(public_counters(as_stats(self))[I], Py_NewRef(value ? value : Py_None));
    return 0;
}

template <std::size_t... I>
constexpr auto make_getset(std::index_sequence<I...>) {
    return std::array<PyGetSetDef, kStatCount + 1>{{
        {nullptr, get_counter<I>, set_counter<I>, nullptr, nullptr}...,
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    }};
}

constexpr const char* kStatText[kStatCount] = {
    "total_allocations",    "total_deallocations",     "current_allocations",
    "bytes_allocated",      "bytes_reserved",          "peak_allocations",
    "peak_bytes_allocated", "bucketed_allocations",    "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
};

std::array<PyGetSetDef, kStatCount + 1> stats_getset = [] {
    auto table = make_getset(std::make_index_sequence<kStatCount>{});
    for (std::size_t i = 0; i < kStatCount; ++i) table[i].name = kStatText[i];
    return table;
}();

// ---------------------------------------------------------------------------
// Native path: internal words with the interpreter lock released, then the
// three public counters by name.

const Signature kNativeAllocSig{
    "record_allocation", 4, 2, {Name::size, Name::is_bucketed, Name::padding, Name::time_ns}};
const Signature kNativeDeallocSig{"record_deallocation", 2, 1, {Name::size, Name::time_ns}};

/// The `int` rule for an optional parameter (0 when not given).
inline Ref int_param_or_zero(PyObject* arg, Name param) noexcept {
    return arg ? to_int_param(arg, param) : Ref::borrow(g_const.int_zero);
}

PyObject* native_record_allocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    PyObject* argv[4];
    if (!bind(kNativeAllocSig, args, nargs, kwnames, argv)) return nullptr;
    Ref size = to_int_param(argv[0], Name::size);
    if (!size) return nullptr;
    const int bucketed = truth(argv[1]);
    if (bucketed < 0) return nullptr;
    Ref padding = int_param_or_zero(argv[2], Name::padding);
    if (!padding) return nullptr;
    Ref time_ns = int_param_or_zero(argv[3], Name::time_ns);
    if (!time_ns) return nullptr;
    std::int64_t size64, padding64, time64;
    if (!to_int64(size.get(), &size64) || !to_int64(padding.get(), &padding64) ||
        !to_int64(time_ns.get(), &time64))
        return nullptr;

    Stats* s = as_stats(self);
    Py_BEGIN_ALLOW_THREADS
    atomic_add(&s->_total_allocations, 1);
    const std::int64_t allocs =
        wrap_add(__atomic_fetch_add(&s->_current_allocations, 1, __ATOMIC_SEQ_CST), 1);
    const std::int64_t bytes =
        wrap_add(__atomic_fetch_add(&s->_bytes_allocated, size64, __ATOMIC_SEQ_CST), size64);
    atomic_add(bucketed ? &s->_bucketed_allocations : &s->_fallback_allocations, 1);
    if (padding64 > 0) atomic_add(&s->_alignment_padding_bytes, padding64);
    if (time64 > 0) atomic_add(&s->_total_allocation_time_ns, time64);
    s->__pyx_vtab->_update_peak_allocations(s, allocs);
    s->__pyx_vtab->_update_peak_bytes(s, bytes);
    Py_END_ALLOW_THREADS

    if (!counter_add(self, total_allocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::increment, nullptr))
        return nullptr;
    Ref amount = Ref::steal(int64_result(size64));
    if (!amount || !counter_add(self, bytes_allocated, Name::increment, amount.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* native_record_deallocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* argv[2];
    if (!bind(kNativeDeallocSig, args, nargs, kwnames, argv)) return nullptr;
    Ref size = to_int_param(argv[0], Name::size);
    if (!size) return nullptr;
    Ref time_ns = int_param_or_zero(argv[1], Name::time_ns);
    if (!time_ns) return nullptr;
    std::int64_t size64, time64;
    if (!to_int64(size.get(), &size64) || !to_int64(time_ns.get(), &time64)) return nullptr;

    Stats* s = as_stats(self);
    Py_BEGIN_ALLOW_THREADS
    atomic_add(&s->_total_deallocations, 1);
    atomic_add(&s->_current_allocations, -1);
    atomic_add(&s->_bytes_allocated, wrap_neg(size64));
    if (time64 > 0) atomic_add(&s->_total_deallocation_time_ns, time64);
    Py_END_ALLOW_THREADS

    if (!counter_add(self, total_deallocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::decrement, nullptr))
        return nullptr;
    Ref amount = Ref::steal(int64_result(size64));
    if (!amount || !counter_add(self, bytes_allocated, Name::decrement, amount.get())) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Counter path: every step a method call on a public counter, by name.

const Signature kAllocSig{
    "record_allocation", 4, 1, {Name::size, Name::is_bucketed, Name::padding, Name::time_ns}};
const Signature kDeallocSig{"record_deallocation", 2, 1, {Name::size, Name::time_ns}};
const Signature kUpdatePeaksSig{"_update_peaks", 2, 2, {Name::current_allocs, Name::current_bytes}};

/// Raises the public counter `stat` to `level` by load and compare_and_swap,
/// retrying while another thread moved it in between.
bool raise_public_peak(PyObject* self, Stat stat, PyObject* level) noexcept {
    for (;;) {
        Ref peak = Ref::steal(counter_value(self, stat));
        if (!peak) return false;
        Ref not_higher = Ref::steal(PyObject_RichCompare(level, peak.get(), Py_LE));
        if (!not_higher) return false;
        const int done = truth(not_higher.get());
        if (done) return done > 0;
        Ref swapped = Ref::steal(counter_swap(self, stat, peak.get(), level));
        if (!swapped) return false;
        const int ok = truth(swapped.get());
        if (ok) return ok > 0;
    }
}

/// The work of _update_peaks once its arguments are bound.
bool update_peaks_with(PyObject* self, PyObject* current_allocs, PyObject* current_bytes) noexcept {
    Ref allocs = to_int_param(current_allocs, Name::current_allocs);
    if (!allocs) return false;
    Ref bytes = to_int_param(current_bytes, Name::current_bytes);
    if (!bytes) return false;
    return raise_public_peak(self, peak_allocations, allocs.get()) &&
           raise_public_peak(self, peak_bytes_allocated, bytes.get());
}

/// `if amount > 0: <stat>.increment(amount)`
bool increment_if_positive(PyObject* self, Stat stat, PyObject* amount) noexcept {
    const int positive = greater_than_zero(amount);
    if (positive < 0) return false;
    return !positive || counter_add(self, stat, Name::increment, amount);
}

PyObject* record_allocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* argv[4];
    if (!bind(kAllocSig, args, nargs, kwnames, argv)) return nullptr;
    Ref size = to_int_param(argv[0], Name::size);
    if (!size) return nullptr;
    const int bucketed = argv[1] ? truth(argv[1]) : 1;
    if (bucketed < 0) return nullptr;
    Ref padding = int_param_or_zero(argv[2], Name::padding);
    if (!padding) return nullptr;
    Ref time_ns = int_param_or_zero(argv[3], Name::time_ns);
    if (!time_ns) return nullptr;

    if (!counter_add(self, total_allocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::increment, nullptr) ||
        !counter_add(self, bytes_allocated, Name::increment, size.get()) ||
        !counter_add(self, bucketed ? bucketed_allocations : fallback_allocations, Name::increment,
                     nullptr) ||
        !increment_if_positive(self, alignment_padding_bytes, padding.get()) ||
        !increment_if_positive(self, total_allocation_time_ns, time_ns.get()))
        return nullptr;
    Ref allocs = Ref::steal(counter_value(self, current_allocations));
    if (!allocs) return nullptr;
    Ref bytes = Ref::steal(counter_value(self, bytes_allocated));
    if (!bytes) return nullptr;
    if (Py_IS_TYPE(self, &LockFreeStatisticsType)) {
        // The type is immutable, so its own _update_peaks is what the call
        // by name would reach: run it here, with its traceback entry.
        if (!update_peaks_with(self, allocs.get(), bytes.get())) {
            add_traceback(kUpdatePeaksTrace, kSource);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    Ref done = Ref::steal(call_method2(self, Name::_update_peaks, allocs.get(), bytes.get()));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* record_deallocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* argv[2];
    if (!bind(kDeallocSig, args, nargs, kwnames, argv)) return nullptr;
    Ref size = to_int_param(argv[0], Name::size);
    if (!size) return nullptr;
    Ref time_ns = int_param_or_zero(argv[1], Name::time_ns);
    if (!time_ns) return nullptr;

    if (!counter_add(self, total_deallocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::decrement, nullptr) ||
        !counter_add(self, bytes_allocated, Name::decrement, size.get()) ||
        !increment_if_positive(self, total_deallocation_time_ns, time_ns.get()))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* update_peaks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argv[2];
    if (!bind(kUpdatePeaksSig, args, nargs, kwnames, argv) ||
        !update_peaks_with(self, argv[0], argv[1]))
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Snapshot and reset

const Signature kSnapshotSig{"get_snapshot", 0, 0, {}};
const Signature kResetSig{"reset", 0, 0, {}};

/// `numerator / denominator * scale` if denominator > 0, else 0.0; `scale`
/// may be null for none.
Ref ratio_or_zero(PyObject* numerator, PyObject* denominator, PyObject* scale) noexcept {
    // Exact ints below 2**53 are exact doubles, and one IEEE division of them
    // is correctly rounded, as int true division is.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    std::int64_t n, d;
    if (exact_int64(numerator, &n) && exact_int64(denominator, &d) && n > -kExact && n < kExact &&
        d < kExact) {
        if (d <= 0) return Ref::steal(PyFloat_FromDouble(0.0));
        double r = static_cast<double>(n) / static_cast<double>(d);
        if (scale) r *= PyFloat_AS_DOUBLE(scale);
        return Ref::steal(PyFloat_FromDouble(r));
    }
    const int positive = greater_than_zero(denominator);
    if (positive < 0) return Ref();
    if (!positive) return Ref::steal(PyFloat_FromDouble(0.0));
    Ref r = Ref::steal(PyNumber_TrueDivide(numerator, denominator));
    if (!r || !scale) return r;
    return Ref::steal(PyNumber_Multiply(r.get(), scale));
}

/// format(ratio, ".1f") + "%".
Ref percent_text(PyObject* ratio) noexcept {
    if (PyFloat_CheckExact(ratio)) {
        // The conversion float.__format__ makes for ".1f", without its parsing.
        char* digits = PyOS_double_to_string(PyFloat_AS_DOUBLE(ratio), 'f', 1, 0, nullptr);
        if (!digits) return Ref();
        Ref text = Ref::steal(PyUnicode_FromFormat("%s%%", digits));
        PyMem_Free(digits);
        return text;
    }
    Ref formatted = Ref::steal(PyObject_Format(ratio, g_const.format_1f));
    if (!formatted) return Ref();
    return Ref::steal(PyUnicode_Concat(formatted.get(), g_const.percent));
}

/// Holds the twelve public counters; true when all are the module's own, so
/// that their words can be used in one stretch without the interpreter lock.
bool hold_counters(PyObject* self, Ref (&held)[kStatCount], corlune_AtomicCounter* (&own)[kStatCount]) noexcept {
    bool all_own = true;
    for (std::size_t i = 0; i < kStatCount; ++i) {
        held[i] = counter(self, static_cast<Stat>(i));
        own[i] = own_counter(held[i].get());
        all_own = all_own && own[i];
    }
    return all_own;
}

/// `<stat>.load()` for the twelve public counters in field order.
bool load_all(PyObject* self, Ref (&values)[kStatCount]) noexcept {
    Ref held[kStatCount];
    corlune_AtomicCounter* own[kStatCount];
    if (hold_counters(self, held, own)) {
        std::int64_t words[kStatCount];
        Py_BEGIN_ALLOW_THREADS
        for (std::size_t i = 0; i < kStatCount; ++i)
            words[i] = __atomic_load_n(&own[i]->_value, __ATOMIC_SEQ_CST);
        Py_END_ALLOW_THREADS
        for (std::size_t i = 0; i < kStatCount; ++i) {
            values[i] = Ref::steal(int64_result(words[i]));
            if (!values[i]) return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < kStatCount; ++i) {
        values[i] = Ref::steal(counter_value(self, static_cast<Stat>(i)));
        if (!values[i]) return false;
    }
    return true;
}

constexpr std::size_t kSnapshotSize = 14;

struct Entry {
    Name key;
    PyObject* value;
};

/// A new dict with room for the snapshot's entries and its keys in order: a
/// copy of a template made once, which is cheaper than fourteen insertions.
Ref new_snapshot(const Entry (&entries)[kSnapshotSize]) noexcept {
    static PyObject* template_ = nullptr;
    if (template_ == nullptr) {
        Ref t = Ref::steal(_PyDict_NewPresized(kSnapshotSize));
        if (!t) return Ref();
        for (const Entry& e : entries)
            if (PyDict_SetItem(t.get(), name(e.key), Py_None) < 0) return Ref();
        template_ = t.release();
    }
    return Ref::steal(PyDict_Copy(template_));
}

PyObject* get_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_none(kSnapshotSig, args, nargs, kwnames)) return nullptr;
    Ref v[kStatCount];
    if (!load_all(self, v)) return nullptr;
    Ref ratio = ratio_or_zero(v[bucketed_allocations].get(), v[total_allocations].get(),
                              g_const.float_100);
    if (!ratio) return nullptr;
    Ref avg_alloc =
        ratio_or_zero(v[total_allocation_time_ns].get(), v[total_allocations].get(), nullptr);
    if (!avg_alloc) return nullptr;
    Ref avg_dealloc =
        ratio_or_zero(v[total_deallocation_time_ns].get(), v[total_deallocations].get(), nullptr);
    if (!avg_dealloc) return nullptr;
    Ref ratio_text = percent_text(ratio.get());
    if (!ratio_text) return nullptr;

    const Entry entries[kSnapshotSize] = {
        {Name::total_allocations, v[total_allocations].get()},
        {Name::total_deallocations, v[total_deallocations].get()},
        {Name::current_allocations, v[current_allocations].get()},
        {Name::bytes_allocated, v[bytes_allocated].get()},
        {Name::bytes_reserved, v[bytes_reserved].get()},
        {Name::peak_allocations, v[peak_allocations].get()},
        {Name::peak_bytes_allocated, v[peak_bytes_allocated].get()},
        {Name::bucketed_allocations, v[bucketed_allocations].get()},
        {Name::fallback_allocations, v[fallback_allocations].get()},
        {Name::bucketed_allocation_ratio, ratio_text.get()},
        {Name::alignment_padding_bytes, v[alignment_padding_bytes].get()},
        {Name::average_allocation_time_ns, avg_alloc.get()},
        {Name::average_deallocation_time_ns, avg_dealloc.get()},
        {Name::allocation_mode, g_const.allocation_mode},
    };
    Ref snapshot = new_snapshot(entries);
    if (!snapshot) return nullptr;
    // Replacing the template's values keeps its key order and size.
    for (const Entry& e : entries)
        if (PyDict_SetItem(snapshot.get(), name(e.key), e.value) < 0) return nullptr;
    return snapshot.release();
}

PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_none(kResetSig, args, nargs, kwnames)) return nullptr;
    Stats* s = as_stats(self);
    Ref lock = Ref::borrow(s->_update_lock);
    // Every reference taken inside the lock (the counters called and what
    // their store() returned) lives out here and is released only after the
    // lock is left: releasing one may run a finaliser, which may reset too.
    Ref held[kStatCount];
    Ref called[kStatCount];
    Ref results[kStatCount];
    const int done = critical_section(lock.get(), kResetTrace, kSource, [&]() noexcept {
        for (std::size_t i = 0; i < kStatCount; ++i)
            (void)__atomic_exchange_n(&internal_words(s)[i], 0, __ATOMIC_SEQ_CST);
        corlune_AtomicCounter* own[kStatCount];
        if (hold_counters(self, held, own)) {
            Py_BEGIN_ALLOW_THREADS
            for (std::size_t i = 0; i < kStatCount; ++i)
                (void)__atomic_exchange_n(&own[i]->_value, 0, __ATOMIC_SEQ_CST);
            Py_END_ALLOW_THREADS
            return true;
        }
        // Each counter is read as its turn comes: an earlier store may have
        // replaced a later attribute.
        for (std::size_t i = 0; i < kStatCount; ++i) {
            called[i] = counter(self, static_cast<Stat>(i));
            if (corlune_AtomicCounter* c = own_counter(called[i].get())) {
                word_exchange(c, 0);
                continue;
            }
            results[i] = Ref::steal(call_method1(called[i].get(), Name::store, g_const.int_zero));
            if (!results[i]) return false;
        }
        return true;
    });
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Method table

constexpr const char kStatsDoc[] =
    "LockFreeStatistics(*args, **kwargs)\n--\n\n"  // text signature; not part of __doc__
    "\n"
    "    Lock-free statistics collection using atomic counters.\n"
    "\n"
    "    All update operations are lock-free using C11 atomics.\n"
    "    Snapshot operation uses minimal locking only for complex calculations.\n"
    "\n"
    "    Performance:\n"
    "    - record_allocation(): <100ns (vs 2-3\u03bcs with locks)\n"
    "    - get_snapshot(): <500ns\n"
    "    ";

constexpr const char kNativeAllocDoc[] =
    "\n"
    "        Record allocation event.\n"
    "\n"
    "        Updates both internal atomics and public AtomicCounter instances.\n"
    "        ";

constexpr const char kNativeDeallocDoc[] =
    "\n"
    "        Record deallocation event.\n"
    "\n"
    "        Updates both internal atomics and public AtomicCounter instances.\n"
    "        ";

constexpr const char kUpdatePeaksDoc[] =
    "\n"
    "        Update peak values using compare-and-swap.\n"
    "        Python wrapper for internal cdef methods.\n"
    "\n"
    "        Args:\n"
    "            current_allocs: Current allocation count\n"
    "            current_bytes: Current bytes allocated\n"
    "        ";

constexpr const char kAllocDoc[] =
    "\n"
    "        Record an allocation event.\n"
    "\n"
    "        Args:\n"
    "            size: Size of allocation in bytes\n"
    "            is_bucketed: Whether allocation came from bucketed pool\n"
    "            padding: Alignment padding bytes used\n"
    "            time_ns: Time taken for allocation in nanoseconds\n"
    "        ";

constexpr const char kDeallocDoc[] =
    "\n"
    "        Record a deallocation event.\n"
    "\n"
    "        Args:\n"
    "            size: Size of deallocation in bytes\n"
    "            time_ns: Time taken for deallocation in nanoseconds\n"
    "        ";

constexpr const char kSnapshotDoc[] =
    "\n"
    "        Get atomic snapshot of statistics.\n"
    "\n"
    "        Returns:\n"
    "            Dictionary with all statistics\n"
    "        ";

// The first definitions of record_allocation / record_deallocation (the
// native path) stay reachable only through the py_* aliases taken before the
// counter-path definitions replace them.
const MethodRow kStatsRows[] = {
    {"record_allocation", native_record_allocation, &kNativeAllocSig, kNativeAllocDoc,
     {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"}},
     Defaults::zero_zero, nullptr},
    {"record_deallocation", native_record_deallocation, &kNativeDeallocSig, kNativeDeallocDoc,
     {{"size", "int"}, {"time_ns", "int"}}, Defaults::zero, nullptr},
    {"py_record_allocation", nullptr, nullptr, nullptr, {}, Defaults::none, "record_allocation"},
    {"py_record_deallocation", nullptr, nullptr, nullptr, {}, Defaults::none, "record_deallocation"},
    {"_update_peaks", update_peaks, &kUpdatePeaksSig, kUpdatePeaksDoc,
     {{"current_allocs", "int"}, {"current_bytes", "int"}, {"return", "None"}}, Defaults::none,
     nullptr},
    {"record_allocation", record_allocation, &kAllocSig, kAllocDoc,
     {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"},
      {"return", "None"}},
     Defaults::true_zero_zero, nullptr},
    {"record_deallocation", record_deallocation, &kDeallocSig, kDeallocDoc,
     {{"size", "int"}, {"time_ns", "int"}, {"return", "None"}}, Defaults::zero, nullptr},
    {"get_snapshot", get_snapshot, &kSnapshotSig, kSnapshotDoc, {{"return", "dict"}},
     Defaults::none, nullptr},
    {"reset", reset, &kResetSig, "Reset all statistics to zero.", {}, Defaults::none, nullptr},
};

CORLUNE_PICKLING_REFUSALS(stats, "brellum.memory.corlune.LockFreeStatistics")

PyMethodDef stats_method_table[std::size(kStatsRows) + 3];

PyTypeObject LockFreeStatisticsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brellum.memory.corlune.LockFreeStatistics",
    .tp_basicsize = sizeof(Stats),
    .tp_dealloc = stats_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kStatsDoc,
    .tp_traverse = stats_traverse,
    .tp_clear = stats_clear,
    .tp_getset = stats_getset.data(),
    .tp_new = stats_new,
};

}  // namespace

TypeSpec lockfree_statistics_spec = {
    &LockFreeStatisticsType, kSource,           kStatsRows,          std::size(kStatsRows),
    &stats_vtable,           stats_method_table, stats_reduce_cython, stats_setstate_cython,
};

}  // namespace corlune
