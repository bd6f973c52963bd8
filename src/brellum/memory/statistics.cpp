// Allocation statistics: LockFreeStatistics, its two recording families,
// peak updates, snapshot and reset.
#include "counter_ops.hpp"

#include "atomic_word.hpp"
#include "binding.hpp"
#include "lock_section.hpp"
#include "method_rows.hpp"
#include "module_state.hpp"
#include "object_section.hpp"
#include "python_calls.hpp"

#include "corlune/lockfree_statistics.h"

#include <array>
#include <iterator>
#include <utility>

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

using Stats = corlune_LockFreeStatistics;

extern PyTypeObject LockFreeStatisticsType;

inline Stats* as_stats(PyObject* o) noexcept { return reinterpret_cast<Stats*>(o); }

#define CORLUNE_STAT_ONE(n) +1
constexpr std::size_t kStatCount = 0 CORLUNE_STATISTICS(CORLUNE_STAT_ONE);
#undef CORLUNE_STAT_ONE

/// The twelve public counters, in field order.
inline PyObject** public_counters(Stats* s) noexcept { return &s->total_allocations; }
/// The twelve internal words, in field order.
inline std::int64_t* internal_words(Stats* s) noexcept { return &s->_total_allocations; }

enum Stat : std::size_t {
#define CORLUNE_STAT_ENUM(n) n,
    CORLUNE_STATISTICS(CORLUNE_STAT_ENUM)
#undef CORLUNE_STAT_ENUM
};

// The installed header's fields follow the list: each statistic's word and
// attribute lie that many elements past the first of their run, so both
// runs are indexed by Stat.
#define CORLUNE_STAT_OFFSETS(n)                                                              \
    static_assert(offsetof(Stats, _##n) ==                                                   \
                  offsetof(Stats, _total_allocations) + n * sizeof(std::int64_t));           \
    static_assert(offsetof(Stats, n) == offsetof(Stats, total_allocations) + n * sizeof(PyObject*));
CORLUNE_STATISTICS(CORLUNE_STAT_OFFSETS)
#undef CORLUNE_STAT_OFFSETS

/// The interned name of a statistic: the statistics are contiguous in the names.
constexpr Name stat_name(Stat stat) noexcept {
    return static_cast<Name>(static_cast<std::size_t>(Name::total_allocations) + stat);
}
static_assert(stat_name(total_deallocation_time_ns) == Name::total_deallocation_time_ns);

/// The public counter `stat` as it is now, held for the call about to be
/// made: taken under the record's critical section, since another thread may
/// be replacing the attribute.
inline Ref counter(PyObject* self, Stat stat) noexcept {
    return load_field(self, &public_counters(as_stats(self))[stat]);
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
    Ref r = Ref::steal(amount ? call_method1(c.get(), method, amount) : call_method0(c.get(), method));
    return static_cast<bool>(r);
}

/// `<stat>.load()`, new reference.
PyObject* counter_value(PyObject* self, Stat stat) noexcept {
    Ref c = counter(self, stat);
    if (corlune_AtomicCounter* own = own_counter(c.get())) return PyLong_FromLongLong(word_load(own));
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
    Ref r = Ref::steal(PyObject_RichCompare(a, constant(Const::int_zero), Py_GT));
    return r ? truth(r.get()) : -1;
}

// ---------------------------------------------------------------------------
// Atomic words (atomic_word.hpp: every one sequentially consistent)

inline void atomic_add(std::int64_t* word, std::int64_t delta) noexcept { word::add(word, delta); }

/// The most counters one event takes: record_allocation's six steps and two peaks.
constexpr std::size_t kMostTaken = 8;

/// The public counters that one recording event steps on, taken from their
/// attributes in step order while the interpreter lock is held, and held until
/// the event is over. When every one of them is exactly the module's own
/// AtomicCounter, the event makes all its steps on their words in one release
/// of the interpreter lock instead of one release per step: each step is
/// still one atomic instruction on its word, in the order the calls by name
/// make them, and other threads run meanwhile. That is the run in which no
/// other thread's Python code comes between two steps; an attribute another
/// thread replaces while the steps run counts as replaced after the event.
/// Otherwise the event makes its calls by name, step by step.
class OwnWords {
public:
    /// Opens the record's critical section: the counters an event steps on
    /// are read together, as one state of the attributes.
    explicit OwnWords(PyObject* self) noexcept
        : fields_(public_counters(as_stats(self))), section_(self) {}

    /// The word of the counter in the attribute `stat`, or null when that
    /// counter is not own.
    std::int64_t* take(Stat stat) noexcept {
        if (taken_ == std::size(held_)) all_own_ = false;  // more than any event takes
        if (!all_own_) return nullptr;
        held_[taken_] = Ref::borrow(fields_[stat]);
        corlune_AtomicCounter* own = own_counter(held_[taken_++].get());
        all_own_ = own != nullptr;
        return own ? &own->_value : nullptr;
    }

    /// Ends the section. True when every counter taken is own; otherwise
    /// lets them go at once, so that the calls by name meet the reference
    /// counts they would have.
    bool all_own() noexcept {
        section_.end();
        if (!all_own_)
            for (std::size_t i = 0; i < taken_; ++i) held_[i].reset();
        return all_own_;
    }

private:
    PyObject* const* fields_;
    Ref held_[kMostTaken];
    std::size_t taken_ = 0;
    bool all_own_ = true;
    ObjectSection section_;  // declared last: ends before the counters go
};

void update_peak_allocations(Stats* self, std::int64_t current) {
    word::raise_to_at_least(&self->_peak_allocations, current);
}

void update_peak_bytes(Stats* self, std::int64_t current) {
    word::raise_to_at_least(&self->_peak_bytes_allocated, current);
}

corlune_LockFreeStatistics_VTable stats_vtable = {update_peak_allocations, update_peak_bytes};

// ---------------------------------------------------------------------------
// Construction, teardown, cyclic GC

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
    if (!give_lock(self, &s->_update_lock, lockfree_statistics_spec)) return nullptr;
    for (std::size_t i = 0; i < kStatCount; ++i) {
        PyObject* c =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounterType), constant(Const::int_zero));
        if (!c) {
            self.reset();
            constructor_failed(lockfree_statistics_spec);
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

// Records chained through their public attributes nest without bound.
void stats_release(PyObject* self) noexcept {
    Stats* s = as_stats(self);
    Py_CLEAR(s->_update_lock);
    for (std::size_t i = 0; i < kStatCount; ++i) Py_CLEAR(public_counters(s)[i]);
}

// ---------------------------------------------------------------------------
// Public attributes: any object may be stored; deleting stores None.

template <std::size_t I>
PyObject* get_counter(PyObject* self, void*) noexcept {
    return counter(self, static_cast<Stat>(I)).release();
}

template <std::size_t I>
int set_counter(PyObject* self, PyObject* value, void*) noexcept {
    // The replaced counter is released after the critical section, as its
    // finaliser may read the record.
    Ref replaced = exchange_field(self, &public_counters(as_stats(self))[I],
                                  Ref::borrow(value ? value : Py_None));
    return 0;
}

template <std::size_t... I>
constexpr auto make_getset(std::index_sequence<I...>) {
    return std::array<PyGetSetDef, kStatCount + 1>{{
        {nullptr, get_counter<I>, set_counter<I>, nullptr, nullptr}...,
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    }};
}

constexpr const char* kStatText[] = {
#define CORLUNE_STAT_TEXT(n) #n,
    CORLUNE_STATISTICS(CORLUNE_STAT_TEXT)
#undef CORLUNE_STAT_TEXT
};
static_assert(std::size(kStatText) == kStatCount);

std::array<PyGetSetDef, kStatCount + 1> stats_getset = [] {
    auto table = make_getset(std::make_index_sequence<kStatCount>{});
    for (std::size_t i = 0; i < kStatCount; ++i) table[i].name = kStatText[i];
    return table;
}();

// ---------------------------------------------------------------------------
// Native path: internal words with the interpreter lock released, then the
// three public counters: in the same release when they are own, else by name.


/// The arguments of an allocation event after the int() checks and the truth
/// test, in parameter order (both recording families take the same four).
struct AllocationArgs {
    Ref size;
    int bucketed = 0;
    Ref padding;
    Ref time_ns;

    bool convert(const Call& call) noexcept {
        size = int_arg(call, 0);
        if (!size) return false;
        bucketed = truth(call.args[1]);
        if (bucketed < 0) return false;
        padding = int_arg(call, 2);
        if (!padding) return false;
        time_ns = int_arg(call, 3);
        return static_cast<bool>(time_ns);
    }
};

/// The arguments of a deallocation event after the int() checks.
struct DeallocationArgs {
    Ref size;
    Ref time_ns;

    bool convert(const Call& call) noexcept {
        size = int_arg(call, 0);
        if (!size) return false;
        time_ns = int_arg(call, 1);
        return static_cast<bool>(time_ns);
    }
};

/// The public side of a direct recording event when its counters are not all
/// the module's own: `total` incremented, then the current count and the
/// bytes stepped by `step` (by one and by `size`), each a call by name.
PyObject* public_steps_by_name(PyObject* self, Stat total, Name step, std::int64_t size) noexcept {
    if (!counter_add(self, total, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, step, nullptr))
        return nullptr;
    Ref amount = Ref::steal(PyLong_FromLongLong(size));
    if (!amount || !counter_add(self, bytes_allocated, step, amount.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* native_record_allocation(PyObject* self, const Call& call) {
    AllocationArgs a;
    if (!a.convert(call)) return nullptr;
    std::int64_t size64, padding64, time64;
    if (!to_int64(a.size.get(), &size64) || !to_int64(a.padding.get(), &padding64) ||
        !to_int64(a.time_ns.get(), &time64))
        return nullptr;

    // The three public increments join the release when their counters are own.
    OwnWords own(self);
    std::int64_t* total = own.take(total_allocations);
    std::int64_t* current = own.take(current_allocations);
    std::int64_t* bytes = own.take(bytes_allocated);
    const bool publics_too = own.all_own();
    Stats* s = as_stats(self);
    compat::without_gil([&] {
        atomic_add(&s->_total_allocations, 1);
        const std::int64_t allocs_level =
            wrap_add(word::fetch_add(&s->_current_allocations, std::int64_t{1}), 1);
        const std::int64_t bytes_level =
            wrap_add(word::fetch_add(&s->_bytes_allocated, size64), size64);
        atomic_add(a.bucketed ? &s->_bucketed_allocations : &s->_fallback_allocations, 1);
        if (padding64 > 0) atomic_add(&s->_alignment_padding_bytes, padding64);
        if (time64 > 0) atomic_add(&s->_total_allocation_time_ns, time64);
        s->__pyx_vtab->_update_peak_allocations(s, allocs_level);
        s->__pyx_vtab->_update_peak_bytes(s, bytes_level);
        if (publics_too) {
            atomic_add(total, 1);
            atomic_add(current, 1);
            atomic_add(bytes, size64);
        }
    });
    if (publics_too) Py_RETURN_NONE;
    return public_steps_by_name(self, total_allocations, Name::increment, size64);
}

PyObject* native_record_deallocation(PyObject* self, const Call& call) {
    DeallocationArgs a;
    if (!a.convert(call)) return nullptr;
    std::int64_t size64, time64;
    if (!to_int64(a.size.get(), &size64) || !to_int64(a.time_ns.get(), &time64)) return nullptr;

    OwnWords own(self);
    std::int64_t* total = own.take(total_deallocations);
    std::int64_t* current = own.take(current_allocations);
    std::int64_t* bytes = own.take(bytes_allocated);
    const bool publics_too = own.all_own();
    Stats* s = as_stats(self);
    compat::without_gil([&] {
        atomic_add(&s->_total_deallocations, 1);
        atomic_add(&s->_current_allocations, -1);
        atomic_add(&s->_bytes_allocated, wrap_neg(size64));
        if (time64 > 0) atomic_add(&s->_total_deallocation_time_ns, time64);
        if (publics_too) {
            atomic_add(total, 1);
            atomic_add(current, -1);
            atomic_add(bytes, wrap_neg(size64));
        }
    });
    if (publics_too) Py_RETURN_NONE;
    return public_steps_by_name(self, total_deallocations, Name::decrement, size64);
}

// ---------------------------------------------------------------------------
// Counter path: every step a method call on a public counter, by name, or all
// steps in one release when the counters are own.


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

/// Both loops of _update_peaks in one release, when both peaks are own and
/// both levels exact ints that fit 64 bits (so that `<=` compares the values).
/// False, with nothing done, otherwise.
bool raise_peaks_in_one_release(PyObject* self, PyObject* allocs, PyObject* bytes) noexcept {
    std::int64_t allocs64, bytes64;
    if (!exact_int64(allocs, &allocs64) || !exact_int64(bytes, &bytes64)) return false;
    OwnWords own(self);
    std::int64_t* peak_allocs = own.take(peak_allocations);
    std::int64_t* peak_bytes = own.take(peak_bytes_allocated);
    if (!own.all_own()) return false;
    compat::without_gil([&] {
        word::raise_to_at_least(peak_allocs, allocs64);
        word::raise_to_at_least(peak_bytes, bytes64);
    });
    return true;
}

constexpr Param kUpdatePeaksParams[] = {{"current_allocs", "int"}, {"current_bytes", "int"}};

/// The work of _update_peaks once its arguments are bound.
bool update_peaks_with(PyObject* self, PyObject* current_allocs, PyObject* current_bytes) noexcept {
    Ref allocs = to_int_param(current_allocs, kUpdatePeaksParams[0].name);
    if (!allocs) return false;
    Ref bytes = to_int_param(current_bytes, kUpdatePeaksParams[1].name);
    if (!bytes) return false;
    if (raise_peaks_in_one_release(self, allocs.get(), bytes.get())) return true;
    return raise_public_peak(self, peak_allocations, allocs.get()) &&
           raise_public_peak(self, peak_bytes_allocated, bytes.get());
}

/// `if amount > 0: <stat>.increment(amount)`
bool increment_if_positive(PyObject* self, Stat stat, PyObject* amount) noexcept {
    const int positive = greater_than_zero(amount);
    if (positive < 0) return false;
    return !positive || counter_add(self, stat, Name::increment, amount);
}

/// record_allocation in one release, when a call of _update_peaks by name
/// would reach the type's own, every amount is an exact int that fits 64 bits
/// (so that `> 0` compares the value) and every counter the event steps on is
/// own. False, with nothing done, otherwise.
bool allocate_in_one_release(PyObject* self, PyObject* size, int bucketed, PyObject* padding,
                             PyObject* time_ns) noexcept {
    std::int64_t size64, padding64, time64;
    if (!Py_IS_TYPE(self, &LockFreeStatisticsType) || !exact_int64(size, &size64) ||
        !exact_int64(padding, &padding64) || !exact_int64(time_ns, &time64))
        return false;
    OwnWords own(self);
    std::int64_t* total = own.take(total_allocations);
    std::int64_t* current = own.take(current_allocations);
    std::int64_t* bytes = own.take(bytes_allocated);
    std::int64_t* kind = own.take(bucketed ? bucketed_allocations : fallback_allocations);
    std::int64_t* pad = padding64 > 0 ? own.take(alignment_padding_bytes) : nullptr;
    std::int64_t* spent = time64 > 0 ? own.take(total_allocation_time_ns) : nullptr;
    std::int64_t* peak_allocs = own.take(peak_allocations);
    std::int64_t* peak_bytes = own.take(peak_bytes_allocated);
    if (!own.all_own()) return false;
    compat::without_gil([&] {
        atomic_add(total, 1);
        atomic_add(current, 1);
        atomic_add(bytes, size64);
        atomic_add(kind, 1);
        if (pad) atomic_add(pad, padding64);
        if (spent) atomic_add(spent, time64);
        const std::int64_t allocs_level = word::load(current);
        const std::int64_t bytes_level = word::load(bytes);
        word::raise_to_at_least(peak_allocs, allocs_level);
        word::raise_to_at_least(peak_bytes, bytes_level);
    });
    return true;
}

/// record_deallocation in one release, when every amount is an exact int that
/// fits 64 bits and every counter the event steps on is own. False, with
/// nothing done, otherwise.
bool deallocate_in_one_release(PyObject* self, PyObject* size, PyObject* time_ns) noexcept {
    std::int64_t size64, time64;
    if (!exact_int64(size, &size64) || !exact_int64(time_ns, &time64)) return false;
    OwnWords own(self);
    std::int64_t* total = own.take(total_deallocations);
    std::int64_t* current = own.take(current_allocations);
    std::int64_t* bytes = own.take(bytes_allocated);
    std::int64_t* spent = time64 > 0 ? own.take(total_deallocation_time_ns) : nullptr;
    if (!own.all_own()) return false;
    compat::without_gil([&] {
        atomic_add(total, 1);
        atomic_add(current, -1);
        atomic_add(bytes, wrap_neg(size64));
        if (spent) atomic_add(spent, time64);
    });
    return true;
}

PyObject* record_allocation(PyObject* self, const Call& call) {
    AllocationArgs a;
    if (!a.convert(call)) return nullptr;

    if (allocate_in_one_release(self, a.size.get(), a.bucketed, a.padding.get(), a.time_ns.get()))
        Py_RETURN_NONE;
    if (!counter_add(self, total_allocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::increment, nullptr) ||
        !counter_add(self, bytes_allocated, Name::increment, a.size.get()) ||
        !counter_add(self, a.bucketed ? bucketed_allocations : fallback_allocations, Name::increment,
                     nullptr) ||
        !increment_if_positive(self, alignment_padding_bytes, a.padding.get()) ||
        !increment_if_positive(self, total_allocation_time_ns, a.time_ns.get()))
        return nullptr;
    Ref allocs = Ref::steal(counter_value(self, current_allocations));
    if (!allocs) return nullptr;
    Ref bytes = Ref::steal(counter_value(self, bytes_allocated));
    if (!bytes) return nullptr;
    if (Py_IS_TYPE(self, &LockFreeStatisticsType)) {
        // The type is immutable, so its own _update_peaks is what the call
        // by name would reach: run it here, with its traceback entry.
        if (!update_peaks_with(self, allocs.get(), bytes.get())) {
            add_traceback(trace_name(&LockFreeStatisticsType, "_update_peaks").text, kSource);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    Ref done = Ref::steal(call_method2(self, Name::_update_peaks, allocs.get(), bytes.get()));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* record_deallocation(PyObject* self, const Call& call) {
    DeallocationArgs a;
    if (!a.convert(call)) return nullptr;

    if (deallocate_in_one_release(self, a.size.get(), a.time_ns.get())) Py_RETURN_NONE;
    if (!counter_add(self, total_deallocations, Name::increment, nullptr) ||
        !counter_add(self, current_allocations, Name::decrement, nullptr) ||
        !counter_add(self, bytes_allocated, Name::decrement, a.size.get()) ||
        !increment_if_positive(self, total_deallocation_time_ns, a.time_ns.get()))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* update_peaks(PyObject* self, const Call& call) {
    if (!update_peaks_with(self, call.args[0], call.args[1])) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Snapshot and reset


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
    Ref formatted = Ref::steal(PyObject_Format(ratio, constant(Const::format_1f)));
    if (!formatted) return Ref();
    return Ref::steal(PyUnicode_Concat(formatted.get(), constant(Const::percent)));
}

/// Holds the twelve public counters; true when all are the module's own, so
/// that their words can be used in one stretch without the interpreter lock.
bool hold_counters(PyObject* self, Ref (&held)[kStatCount], corlune_AtomicCounter* (&own)[kStatCount]) noexcept {
    // All twelve in one critical section: one attribute set, as it was at one moment.
    PyObject** fields = public_counters(as_stats(self));
    {
        ObjectSection section(self);
        for (std::size_t i = 0; i < kStatCount; ++i) held[i] = Ref::borrow(fields[i]);
    }
    bool all_own = true;
    for (std::size_t i = 0; i < kStatCount; ++i) {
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
        compat::without_gil([&] {
            for (std::size_t i = 0; i < kStatCount; ++i)
                words[i] = word::load(&own[i]->_value);
        });
        for (std::size_t i = 0; i < kStatCount; ++i) {
            values[i] = Ref::steal(PyLong_FromLongLong(words[i]));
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

/// The snapshot's keys, in the order of its entries.
constexpr Name kSnapshotKeys[kSnapshotSize] = {
    stat_name(total_allocations),    stat_name(total_deallocations),
    stat_name(current_allocations),  stat_name(bytes_allocated),
    stat_name(bytes_reserved),       stat_name(peak_allocations),
    stat_name(peak_bytes_allocated), stat_name(bucketed_allocations),
    stat_name(fallback_allocations), Name::bucketed_allocation_ratio,
    stat_name(alignment_padding_bytes), Name::average_allocation_time_ns,
    Name::average_deallocation_time_ns, Name::allocation_mode,
};

/// The snapshot template: a dict presized for the snapshot, its keys in
/// order, every value None. New reference.
PyObject* new_snapshot_template() noexcept {
    Ref t = Ref::steal(_PyDict_NewPresized(kSnapshotSize));
    if (!t) return nullptr;
    for (Name key : kSnapshotKeys)
        if (PyDict_SetItem(t.get(), name(key), Py_None) < 0) return nullptr;
    return t.release();
}

PyObject* get_snapshot(PyObject* self, const Call&) {
    Ref v[kStatCount];
    if (!load_all(self, v)) return nullptr;
    Ref ratio = ratio_or_zero(v[bucketed_allocations].get(), v[total_allocations].get(),
                              constant(Const::float_100));
    if (!ratio) return nullptr;
    Ref avg_alloc =
        ratio_or_zero(v[total_allocation_time_ns].get(), v[total_allocations].get(), nullptr);
    if (!avg_alloc) return nullptr;
    Ref avg_dealloc =
        ratio_or_zero(v[total_deallocation_time_ns].get(), v[total_deallocations].get(), nullptr);
    if (!avg_dealloc) return nullptr;
    Ref ratio_text = percent_text(ratio.get());
    if (!ratio_text) return nullptr;

    PyObject* const values[kSnapshotSize] = {
        v[total_allocations].get(),    v[total_deallocations].get(),
        v[current_allocations].get(),  v[bytes_allocated].get(),
        v[bytes_reserved].get(),       v[peak_allocations].get(),
        v[peak_bytes_allocated].get(), v[bucketed_allocations].get(),
        v[fallback_allocations].get(), ratio_text.get(),
        v[alignment_padding_bytes].get(), avg_alloc.get(),
        avg_dealloc.get(),             constant(Const::allocation_mode),
    };
    // A copy of the template is cheaper than fourteen insertions, and
    // replacing its values keeps its key order and size.
    Ref snapshot = Ref::steal(PyDict_Copy(constant(Const::snapshot)));
    if (!snapshot) return nullptr;
    for (std::size_t i = 0; i < kSnapshotSize; ++i)
        if (PyDict_SetItem(snapshot.get(), name(kSnapshotKeys[i]), values[i]) < 0) return nullptr;
    return snapshot.release();
}

PyObject* reset(PyObject* self, const Call& call) {
    Stats* s = as_stats(self);
    Ref lock = Ref::borrow(s->_update_lock);
    // Every reference taken inside the lock (the counters called and what
    // their store() returned) lives out here and is released only after the
    // lock is left: releasing one may run a finaliser, which may reset too.
    // The own words are cleared with the interpreter lock released while the
    // record's lock is held. That cannot deadlock: a thread waiting for the
    // record's lock waits in its acquire() with the interpreter lock
    // released, and the words' clearing takes no lock at all.
    Ref held[kStatCount];
    Ref called[kStatCount];
    Ref results[kStatCount];
    const int done = critical_section(lock.get(), call, [&]() noexcept {
        for (std::size_t i = 0; i < kStatCount; ++i)
            (void)word::exchange(&internal_words(s)[i], std::int64_t{0});
        corlune_AtomicCounter* own[kStatCount];
        if (hold_counters(self, held, own)) {
            compat::without_gil([&] {
                for (std::size_t i = 0; i < kStatCount; ++i)
                    (void)word::exchange(&own[i]->_value, std::int64_t{0});
            });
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
            results[i] = Ref::steal(call_method1(called[i].get(), Name::store, constant(Const::int_zero)));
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
    {"record_allocation", native_record_allocation,
     {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int", Default::zero},
      {"time_ns", "int", Default::zero}},
     nullptr, kNativeAllocDoc},
    {"record_deallocation", native_record_deallocation,
     {{"size", "int"}, {"time_ns", "int", Default::zero}}, nullptr, kNativeDeallocDoc},
    alias("py_record_allocation", "record_allocation"),
    alias("py_record_deallocation", "record_deallocation"),
    {"_update_peaks", update_peaks, {kUpdatePeaksParams[0], kUpdatePeaksParams[1]}, "None",
     kUpdatePeaksDoc},
    {"record_allocation", record_allocation,
     {{"size", "int"}, {"is_bucketed", "bool", Default::true_}, {"padding", "int", Default::zero},
      {"time_ns", "int", Default::zero}},
     "None", kAllocDoc},
    {"record_deallocation", record_deallocation,
     {{"size", "int"}, {"time_ns", "int", Default::zero}}, "None", kDeallocDoc},
    {"get_snapshot", get_snapshot, {}, "dict", kSnapshotDoc},
    {"reset", reset, {}, nullptr, "Reset all statistics to zero."},
};

PyTypeObject LockFreeStatisticsType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = CORLUNE_TYPE_NAME("LockFreeStatistics"),
    .tp_basicsize = sizeof(Stats),
    .tp_dealloc = nested_dealloc<stats_release>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kStatsDoc,
    .tp_traverse = stats_traverse,
    .tp_clear = stats_clear,
    .tp_getset = stats_getset.data(),
    .tp_new = stats_new,
};

PyObject* make_float_100() noexcept { return PyFloat_FromDouble(100.0); }
PyObject* make_percent() noexcept { return PyUnicode_InternFromString("%"); }
PyObject* make_format_1f() noexcept { return PyUnicode_InternFromString(".1f"); }
PyObject* make_allocation_mode() noexcept { return PyUnicode_InternFromString("lock-free C11 atomics"); }

constexpr ConstantRow kStatsConstants[] = {
    {Const::float_100, make_float_100},
    {Const::percent, make_percent},
    {Const::format_1f, make_format_1f},
    {Const::allocation_mode, make_allocation_mode},
    {Const::snapshot, new_snapshot_template},
};

}  // namespace

TypeSpec lockfree_statistics_spec = {
    .type = &LockFreeStatisticsType,
    .source = kSource,
    .rows = kStatsRows,
    .vtable = &stats_vtable,
    .vtable_info = {sizeof stats_vtable},
    .constants = kStatsConstants,
};

}  // namespace corlune
