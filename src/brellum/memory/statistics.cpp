// Allocation statistics: LockFreeStatistics, its recording events, peak
// updates, snapshot and reset. Each recording event is one list of steps,
// made either on words in one release of the interpreter lock or by name on
// the public counters, so that both paths make the same steps in one order.
#include "counter_ops.hpp"

#include "common/atomic_word.hpp"
#include "common/binding.hpp"
#include "common/lock_section.hpp"
#include "type_registry.hpp"
#include "module_state.hpp"
#include "common/critical_section.hpp"
#include "common/python_calls.hpp"
#include "common/shared_state.hpp"

#include "corlune/lockfree_statistics.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

namespace corlune {
namespace {

constexpr const char* kSource = CORLUNE_SOURCE_NAME;

using Stats = corlune_LockFreeStatistics;

extern PyTypeObject LockFreeStatisticsType;

/// The entry of _update_peaks when a recorder runs it without the call by name.
constinit TraceEntry g_update_peaks_trace = {CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME "._update_peaks",
                                             kSource};

inline Stats* as_stats(PyObject* o) noexcept { return reinterpret_cast<Stats*>(o); }

/// The type's constant objects, made by the module body (Constants).
enum class Const : std::uint8_t {
    float_100,        // 100.0
    percent,          // "%"
    format_1f,        // ".1f"
    allocation_mode,  // "lock-free C11 atomics"
    snapshot,         // the snapshot templates: dicts of its keys in order, every value None
    count_
};

PyObject* new_snapshot_template() noexcept;
PyObject* make_float_100() noexcept { return PyFloat_FromDouble(100.0); }
PyObject* make_percent() noexcept { return PyUnicode_InternFromString("%"); }
PyObject* make_format_1f() noexcept { return PyUnicode_InternFromString(".1f"); }
PyObject* make_allocation_mode() noexcept { return PyUnicode_InternFromString("lock-free C11 atomics"); }

constinit Constants<Const> g_constants({
    {Const::float_100, make_float_100},
    {Const::percent, make_percent},
    {Const::format_1f, make_format_1f},
    {Const::allocation_mode, make_allocation_mode},
    {Const::snapshot, new_snapshot_template},
});

inline PyObject* constant(Const c) noexcept { return g_constants[c]; }

enum Stat : std::size_t {
#define CORLUNE_STAT_ENUM(n) n,
    CORLUNE_STATISTICS(CORLUNE_STAT_ENUM)
#undef CORLUNE_STAT_ENUM
    kStatCount
};

/// The twelve public counters, in field order.
inline PyObject** public_counters(Stats* s) noexcept { return &s->total_allocations; }
/// The twelve internal words, in field order.
inline std::int64_t* internal_words(Stats* s) noexcept { return &s->_total_allocations; }
/// Every object field: the update lock, then the public counters.
inline PyObject** object_fields(Stats* s) noexcept { return &s->_update_lock; }
constexpr std::size_t kObjectFields = 1 + kStatCount;
static_assert(offsetof(Stats, total_allocations) == offsetof(Stats, _update_lock) + sizeof(PyObject*));

// Both runs of fields are indexed by Stat: each statistic's word and
// attribute lie that many elements past the first of their run.
#define CORLUNE_STAT_OFFSETS(n)                                                              \
    static_assert(offsetof(Stats, _##n) == offsetof(Stats, _total_allocations) + n * sizeof(std::int64_t)); \
    static_assert(offsetof(Stats, n) == offsetof(Stats, total_allocations) + n * sizeof(PyObject*));
CORLUNE_STATISTICS(CORLUNE_STAT_OFFSETS)
#undef CORLUNE_STAT_OFFSETS

/// The interned name of a statistic: the statistics are contiguous in the names.
constexpr Name stat_name(Stat stat) noexcept {
    return static_cast<Name>(static_cast<std::size_t>(Name::total_allocations) + stat);
}
static_assert(stat_name(total_deallocation_time_ns) == Name::total_deallocation_time_ns);

/// The public counter `stat` as it is now, a new reference held for the
/// call about to be made: taken under the record's critical section, since
/// another thread may be replacing the attribute.
inline Ref counter(PyObject* self, Stat stat) noexcept {
    return load_field(self, &public_counters(as_stats(self))[stat]);
}

/// Python `a > 0`, taken for its truth; -1 with the error set.
int greater_than_zero(PyObject* a) noexcept {
    Ref r = Ref::steal(PyObject_RichCompare(a, shared_int(SharedInt::zero), Py_GT));
    return r ? truth(r.get()) : -1;
}

// ---------------------------------------------------------------------------
// Recording events

/// What a step adds: one, or one of the event's int arguments.
struct Amount {
    enum Kind : std::uint8_t { one, size, padding, time_ns, count };
};

/// When a step is made: always, when its amount > 0, when is_bucketed is true or false.
enum class When : std::uint8_t { always, positive, bucketed, not_bucketed };

/// One step: `method` (increment or decrement) on the counter `stat` by
/// `amount`, when `when` holds.
struct Step { Stat stat; Name method; Amount::Kind amount; When when; };

/// A peak step: the counter `peak` raised to the level of `level_of`;
/// `entry` is the typed table's entry that raises the internal peak.
using PeakEntry = decltype(&corlune_LockFreeStatistics_VTable::_update_peak_allocations);
struct Peak { Stat peak; Stat level_of; PeakEntry entry; };

/// The peaks, in the order _update_peaks raises them and takes their levels.
constexpr Peak kPeaks[] = {
    {peak_allocations, current_allocations, &corlune_LockFreeStatistics_VTable::_update_peak_allocations},
    {peak_bytes_allocated, bytes_allocated, &corlune_LockFreeStatistics_VTable::_update_peak_bytes},
};
constexpr std::size_t kPeakCount = std::size(kPeaks);
constexpr Param kUpdatePeaksParams[kPeakCount] = {{"current_allocs", "int"}, {"current_bytes", "int"}};

/// An event's parameter: one of its amounts, or the truth of is_bucketed.
constexpr Amount::Kind kIsBucketed = Amount::count;

/// A recording event: its parameters and its steps in order, then, when
/// `peaks`, the peak steps of kPeaks (every level read, then every peak
/// raised, in order). The native recorders make every step on the record's
/// internal words, and the first `mirrored` steps on the public counters too.
struct Event {
    std::span<const Amount::Kind> params;
    std::span<const Step> steps;
    bool peaks = false;
    std::size_t mirrored = 0;
};

constexpr Amount::Kind kAllocationParams[] = {Amount::size, kIsBucketed, Amount::padding, Amount::time_ns};
constexpr Step kAllocationSteps[] = {
    {total_allocations,        Name::increment, Amount::one,     When::always},
    {current_allocations,      Name::increment, Amount::one,     When::always},
    {bytes_allocated,          Name::increment, Amount::size,    When::always},
    {bucketed_allocations,     Name::increment, Amount::one,     When::bucketed},
    {fallback_allocations,     Name::increment, Amount::one,     When::not_bucketed},
    {alignment_padding_bytes,  Name::increment, Amount::padding, When::positive},
    {total_allocation_time_ns, Name::increment, Amount::time_ns, When::positive},
};

constexpr Amount::Kind kDeallocationParams[] = {Amount::size, Amount::time_ns};
constexpr Step kDeallocationSteps[] = {
    {total_deallocations,        Name::increment, Amount::one,     When::always},
    {current_allocations,        Name::decrement, Amount::one,     When::always},
    {bytes_allocated,            Name::decrement, Amount::size,    When::always},
    {total_deallocation_time_ns, Name::increment, Amount::time_ns, When::positive},
};

constexpr Event kAllocation{kAllocationParams, kAllocationSteps, true, 3};
constexpr Event kDeallocation{kDeallocationParams, kDeallocationSteps, false, 3};

/// The amounts of one event but `one`. `object` holds the int()-converted
/// arguments (null where the event has none), `value` their 64-bit values
/// once converted. The calls by name pass the objects; with `fresh_objects`
/// they pass new ints made from the values instead, each made when its step
/// comes.
struct Amounts {
    Ref objects[Amount::count - 1];
    std::int64_t values[Amount::count - 1] = {};
    int bucketed = 0;
    bool fresh_objects = false;

    Ref& object(Amount::Kind k) noexcept { return objects[k - 1]; }
    const Ref& object(Amount::Kind k) const noexcept { return objects[k - 1]; }
    std::int64_t& value(Amount::Kind k) noexcept { return values[k - 1]; }
    std::int64_t value(Amount::Kind k) const noexcept { return k == Amount::one ? 1 : values[k - 1]; }
};

// The functions below that take an Event are inlined into the recorders,
// each of which passes one of the constant events: the compiler then knows
// every step and unrolls the loops into straight code.

/// The int() checks and the truth test of the arguments of `e`, in
/// parameter order, stopping at the first that fails.
[[gnu::always_inline]] inline bool bind_amounts(const Event& e, const Call& call, Amounts& a) noexcept {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < e.params.size(); ++i) {
        const Amount::Kind k = e.params[i];
        if (k == kIsBucketed) {
            a.bucketed = truth(call.args[i]);
            if (a.bucketed < 0) return false;
        } else {
            a.object(k).fill(int_arg(call, i));
            if (!a.object(k)) return false;
        }
    }
    return true;
}

/// How amount_values reads an int: to_int64 (an error past 64 bits), or
/// exact_int64 (false, no error, unless an exact int within 64 bits).
enum class Read : bool { converting, exact_only };

/// The 64-bit values of the amounts of `e`, in parameter order.
[[gnu::always_inline]] inline bool amount_values(const Event& e, Amounts& a, Read read) noexcept {
#pragma GCC unroll 4
    for (Amount::Kind k : e.params) {
        if (k == kIsBucketed) continue;
        PyObject* o = a.object(k).get();
        if (!(read == Read::exact_only ? exact_int64(o, &a.value(k)) : to_int64(o, &a.value(k)))) return false;
    }
    return true;
}

/// The most counters an event takes: one per step and per peak, at most
/// (the native recorders' public steps are a part of their list).
constexpr std::size_t counters_taken(const Event& e) noexcept {
    return e.steps.size() + (e.peaks ? kPeakCount : 0);
}
constexpr std::size_t kMostTaken =
    std::max({counters_taken(kAllocation), counters_taken(kDeallocation), kPeakCount});

/// Whether a step is made, judged on the values.
[[gnu::always_inline]] inline bool holds(const Step& st, const Amounts& a) noexcept {
    return st.when == When::always || (st.when == When::positive && a.value(st.amount) > 0) ||
           (st.when == When::bucketed && a.bucketed) || (st.when == When::not_bucketed && !a.bucketed);
}

// ---------------------------------------------------------------------------
// Steps on words: each one atomic addition, made without the interpreter lock

constexpr std::size_t kMostSteps = std::max(kAllocation.steps.size(), kDeallocation.steps.size());

/// The public counters' words of one event: per step (null for a step that
/// does not hold) and per peak.
struct CounterWords {
    std::int64_t* step[kMostSteps];
    std::int64_t* peak[kPeakCount];
};

/// Whether every peak's level is the counter of a step of `e` made always.
constexpr bool levels_always_stepped(const Event& e) noexcept {
    for (const Peak& p : kPeaks)
        if (std::none_of(e.steps.begin(), e.steps.end(),
                         [&](const Step& st) { return st.stat == p.level_of && st.when == When::always; }))
            return false;
    return true;
}
static_assert(levels_always_stepped(kAllocation), "record_allocation's peaks are levels it steps");

/// Adds the step's amount to `target` (subtracts it for a decrement) and
/// returns the value the addition left.
[[gnu::always_inline]] inline std::int64_t add_step(std::int64_t* target, const Step& st, const Amounts& a) noexcept {
    const std::int64_t v = a.value(st.amount);
    const std::int64_t d = st.method == Name::decrement ? wrap_neg(v) : v;
    return wrap_add(word::fetch_add(target, d), d);
}

/// The steps of `e` that hold on the record's own internal words, in list
/// order; then its peaks, each raised to the value its level's step left,
/// through the record's typed table (a compiled subclass may override it).
[[gnu::always_inline]] inline void steps_on_record(const Event& e, const Amounts& a, Stats* record) noexcept {
    std::int64_t level[kPeakCount] = {};
#pragma GCC unroll 16
    for (const Step& st : e.steps) {
        if (!holds(st, a)) continue;
        const std::int64_t left = add_step(&internal_words(record)[st.stat], st, a);
        for (std::size_t j = 0; j < kPeakCount; ++j)
            if (kPeaks[j].level_of == st.stat) level[j] = left;
    }
    if (!e.peaks) return;
    for (std::size_t j = 0; j < kPeakCount; ++j) (record->__pyx_vtab->*kPeaks[j].entry)(record, level[j]);
}

/// The steps of `e` that hold on the public counters' words `w`, in list
/// order; then its peaks, each raised to its level's word as loaded after the
/// last step, as the calls by name load() it.
[[gnu::always_inline]] inline void steps_on_counters(const Event& e, const Amounts& a, const CounterWords& w) noexcept {
    std::int64_t* level_word[kPeakCount] = {};
    std::size_t i = 0;
#pragma GCC unroll 16
    for (const Step& st : e.steps) {
        std::int64_t* target = w.step[i++];  // null when the step does not hold
        if (st.when != When::always && !target) continue;
        (void)add_step(target, st, a);
        for (std::size_t j = 0; j < kPeakCount; ++j)
            if (kPeaks[j].level_of == st.stat) level_word[j] = target;
    }
    if (!e.peaks) return;
    for (std::size_t j = 0; j < kPeakCount; ++j) word::raise_to_at_least(w.peak[j], word::load(level_word[j]));
}

/// The public counters that one event steps on, taken from their attributes
/// in step order, in one critical section of the record (one state of the
/// attributes), and held until the event is over. When all are exactly the
/// module's own AtomicCounter, the event makes its steps on their words in
/// one release of the interpreter lock: each still one atomic instruction,
/// in the order of the calls by name, as in a run where no other thread's
/// Python code comes between two steps; an attribute replaced meanwhile
/// counts as replaced after the event.
class OwnWords {
public:
    explicit OwnWords(PyObject* self) noexcept
        : fields_(public_counters(as_stats(self))), section_(self) {}

    /// Takes the counters of the steps of `e` that hold, then the peaks',
    /// until one is not own. A template on the event: with the event a
    /// parameter the compiler leaves this loop rolled, which costs the
    /// benchmark row "record_deallocation(64)" about 20 instructions per call
    /// (callgrind), a tenth of its time against the floor (1.01 to 1.11).
    template <const Event& e>
    [[gnu::always_inline]] void take(const Amounts& a) noexcept {
        std::int64_t** word = words_.step;
#pragma GCC unroll 16
        for (const Step& st : e.steps) *word++ = holds(st, a) ? take(st.stat) : nullptr;
        if (e.peaks) take_peaks();
    }
    void take_peaks() noexcept {
        for (std::size_t i = 0; i < kPeakCount; ++i) words_.peak[i] = take(kPeaks[i].peak);
    }

    /// Ends the section. True when every counter taken is own; otherwise
    /// lets them go at once, so that the calls by name meet the reference
    /// counts they would have.
    bool all_own() noexcept {
        section_.end();
        if (!all_own_)
            held_.clear();
        return all_own_;
    }

    const CounterWords& words() const noexcept { return words_; }

private:
    /// The word of the counter in the attribute `stat`, or null once one is not own.
    std::int64_t* take(Stat stat) noexcept {
        if (!all_own_) return nullptr;
        // A new reference, ours until the event ends.
        corlune_AtomicCounter* own = own_counter(held_.add(fields_[stat]));
        all_own_ = own != nullptr;
        return own ? &own->_value : nullptr;
    }

    PyObject* const* fields_;
    HeldRefs<kMostTaken> held_;
    bool all_own_ = true;
    CounterWords words_;
    CriticalSection section_;  // declared last: ends before the counters go
};
/// The counters of `e`'s steps taken into `own` (OwnWords::take).
template <const Event& e>
void take_counters(OwnWords& own, const Amounts& a) noexcept {
    own.take<e>(a);
}
using TakeCounters = void (*)(OwnWords&, const Amounts&) noexcept;

static_assert(kMostTaken == counters_taken(kAllocation) && kMostTaken <= kStatCount,
              "record_allocation's steps and peaks are the most counters an event takes");

/// `e` in one release on the public counters' words. Taken only when every
/// amount is an exact int that fits 64 bits (so that a step's `> 0` compares
/// the value as Python's `>` would), every counter the event steps on is the
/// module's own, and, for an event that raises the peaks, `self` is exactly
/// LockFreeStatistics (the type is immutable, so a call of _update_peaks by
/// name would reach its own). False, with nothing done, otherwise.
[[gnu::always_inline]] inline bool public_in_one_release(const Event& e, TakeCounters take, PyObject* self,
                                                          Amounts& a) noexcept {
    if ((e.peaks && !Py_IS_TYPE(self, &LockFreeStatisticsType)) || !amount_values(e, a, Read::exact_only)) return false;
    OwnWords own(self);
    take(own, a);
    if (!own.all_own()) return false;
    compat::without_gil([&] { steps_on_counters(e, a, own.words()); });
    return true;
}

/// _update_peaks in one release, when every level is an exact int that fits
/// 64 bits (so that `<=` compares the values) and both peaks are own.
/// False, with nothing done, otherwise.
bool peaks_in_one_release(PyObject* self, const Ref (&level)[kPeakCount]) noexcept {
    std::int64_t value[kPeakCount];
    for (std::size_t i = 0; i < kPeakCount; ++i)
        if (!exact_int64(level[i].get(), &value[i])) return false;
    OwnWords own(self);
    own.take_peaks();
    if (!own.all_own()) return false;
    compat::without_gil([&] {
        for (std::size_t i = 0; i < kPeakCount; ++i) word::raise_to_at_least(own.words().peak[i], value[i]);
    });
    return true;
}

// ---------------------------------------------------------------------------
// Steps by name: every step a method call on a public counter, each
// counter read from its attribute when its turn comes

/// Raises the public counter `stat` to `level` by load and compare_and_swap,
/// retrying while another thread moved it in between.
[[gnu::noinline]] bool raise_public_peak(PyObject* self, Stat stat, PyObject* level) noexcept {
    for (;;) {
        Ref peak = Ref::steal(load_by_name(counter(self, stat).get()));
        if (!peak) return false;
        Ref not_higher = Ref::steal(PyObject_RichCompare(level, peak.get(), Py_LE));
        if (!not_higher) return false;
        const int done = truth(not_higher.get());
        if (done) return done > 0;
        Ref swapped = Ref::steal(compare_and_swap_by_name(counter(self, stat).get(), peak.get(), level));
        if (!swapped) return false;
        const int ok = truth(swapped.get());
        if (ok) return ok > 0;
    }
}

/// The work of _update_peaks once its arguments are bound, one per peak.
bool update_peaks_with(PyObject* self, PyObject* const* given) noexcept {
    Ref level[kPeakCount];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kPeakCount; ++i) {
        level[i].fill(to_int_param(given[i], kUpdatePeaksParams[i].name));
        if (!level[i]) return false;
    }
    if (peaks_in_one_release(self, level)) return true;
    for (std::size_t i = 0; i < kPeakCount; ++i)
        if (!raise_public_peak(self, kPeaks[i].peak, level[i].get())) return false;
    return true;
}

/// `self._update_peaks(*level)`.
bool call_update_peaks(PyObject* self, const Ref (&level)[kPeakCount]) noexcept {
    static_assert(kPeakCount == 2, "_update_peaks takes one level per peak");
    if (!Py_IS_TYPE(self, &LockFreeStatisticsType))
        return static_cast<bool>(
            Ref::steal(call_method2(self, Name::_update_peaks, level[0].get(), level[1].get())));
    // The type is immutable, so its own _update_peaks is what the call by
    // name would reach: run it here, with its traceback entry.
    PyObject* const given[kPeakCount] = {level[0].get(), level[1].get()};
    if (update_peaks_with(self, given)) return true;
    add_traceback(g_update_peaks_trace);
    return false;
}

/// One step by name: an amount of one calls the method without argument.
[[gnu::always_inline]] inline bool step_by_name(PyObject* self, const Step& st, const Amounts& a) noexcept {
    Ref made;
    if (st.amount != Amount::one && a.fresh_objects &&
        !(made = Ref::steal(PyLong_FromLongLong(a.value(st.amount)))))
        return false;
    PyObject* amount = st.amount == Amount::one ? nullptr : made ? made.get() : a.object(st.amount).get();
    return add_by_name(counter(self, st.stat).get(), st.method, amount);
}

/// `e` by name, step by step; then each peak's level is load()ed from its
/// counter, in order, and _update_peaks is called with them. A template on
/// the event, the one left in the recorders: with the event a parameter its
/// steps stay a loop over the table, which costs the benchmark row
/// "record_allocation(64), subclass" (every step by name) about 160
/// instructions per call, some 2.5% of it (callgrind).
template <const Event& e>
[[gnu::noinline]] bool run_by_name(PyObject* self, const Amounts& a) noexcept {
#pragma GCC unroll 16
    for (const Step& st : e.steps) {
        // `amount > 0` is Python's `>` on the int()-converted object.
        const int go = st.when == When::positive && !a.fresh_objects
                           ? greater_than_zero(a.object(st.amount).get())
                           : holds(st, a);
        if (go < 0 || (go && !step_by_name(self, st, a))) return false;
    }
    if (!e.peaks) return true;
    Ref level[kPeakCount];
    for (std::size_t i = 0; i < kPeakCount; ++i) {
        level[i] = Ref::steal(load_by_name(counter(self, kPeaks[i].level_of).get()));
        if (!level[i]) return false;
    }
    return call_update_peaks(self, level);
}

// ---------------------------------------------------------------------------
// The recorders

/// The native recorders (py_record_*): every step and peak of `e` on the
/// record's internal words with the interpreter lock released, then the
/// steps of `mirror` (the first of e's) on the public counters: in the same
/// release when they are all own, else by name after it, passing new ints.
/// `take` and `by_name` are made for `mirror`.
[[gnu::always_inline]] inline PyObject* record_native(const Event& e, const Event& mirror, TakeCounters take,
                                                      bool (*by_name)(PyObject*, const Amounts&) noexcept,
                                                      PyObject* self, const Call& call) noexcept {
    Amounts a;
    if (!bind_amounts(e, call, a) || !amount_values(e, a, Read::converting)) return nullptr;
    a.fresh_objects = true;  // the calls by name pass new ints of the 64-bit values
    OwnWords own(self);
    take(own, a);
    const bool publics_too = own.all_own();
    compat::without_gil([&] {
        steps_on_record(e, a, as_stats(self));
        if (publics_too) steps_on_counters(mirror, a, own.words());
    });
    if (publics_too || by_name(self, a)) Py_RETURN_NONE;
    return nullptr;
}

/// The counter path (record_*): `e` on the public counters, in one release
/// when it may be, else by name; `take` and `by_name` are made for `e`.
[[gnu::always_inline]] inline PyObject* record_on_counters(const Event& e, TakeCounters take,
                                                           bool (*by_name)(PyObject*, const Amounts&) noexcept,
                                                           PyObject* self, const Call& call) noexcept {
    Amounts a;
    if (!bind_amounts(e, call, a)) return nullptr;
    if (public_in_one_release(e, take, self, a) || by_name(self, a)) Py_RETURN_NONE;
    return nullptr;
}

// The public steps the native recorders mirror.
constexpr Event kAllocationMirror{{}, kAllocation.steps.first(kAllocation.mirrored)};
constexpr Event kDeallocationMirror{{}, kDeallocation.steps.first(kDeallocation.mirrored)};
static_assert(counters_taken(kAllocation) <= kMostTaken && counters_taken(kDeallocation) <= kMostTaken);

PyObject* py_record_allocation(PyObject* self, const Call& call) {
    return record_native(kAllocation, kAllocationMirror, take_counters<kAllocationMirror>,
                         run_by_name<kAllocationMirror>, self, call);
}

PyObject* py_record_deallocation(PyObject* self, const Call& call) {
    return record_native(kDeallocation, kDeallocationMirror, take_counters<kDeallocationMirror>,
                         run_by_name<kDeallocationMirror>, self, call);
}

PyObject* record_allocation(PyObject* self, const Call& call) {
    return record_on_counters(kAllocation, take_counters<kAllocation>, run_by_name<kAllocation>, self, call);
}

PyObject* record_deallocation(PyObject* self, const Call& call) {
    return record_on_counters(kDeallocation, take_counters<kDeallocation>, run_by_name<kDeallocation>, self,
                              call);
}

PyObject* update_peaks(PyObject* self, const Call& call) {
    if (!update_peaks_with(self, call.args)) return nullptr;
    Py_RETURN_NONE;
}

/// The typed table's entries: raise the internal peak `peak` to `current`
/// when it is lower.
template <Stat peak>
void update_internal_peak(Stats* self, std::int64_t current) {
    word::raise_to_at_least(&internal_words(self)[peak], current);
}

corlune_LockFreeStatistics_VTable stats_vtable = {update_internal_peak<peak_allocations>,
                                                  update_internal_peak<peak_bytes_allocated>};

// ---------------------------------------------------------------------------
// Construction, teardown, cyclic GC

PyObject* stats_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Stats* s = as_stats(self.get());
    s->__pyx_vtab = &stats_vtable;
    for (std::size_t i = 0; i < kStatCount; ++i) internal_words(s)[i] = 0;  // not shared yet
    for (std::size_t i = 0; i < kObjectFields; ++i) object_fields(s)[i] = Py_NewRef(Py_None);
    if (!give_lock(self, &s->_update_lock, lockfree_statistics_spec)) return nullptr;
    for (std::size_t i = 0; i < kStatCount; ++i) {
        PyObject* c =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounterType), shared_int(SharedInt::zero));
        if (!c) {
            self.reset();  // its deallocation gives back the counters made so far
            constructor_failed(lockfree_statistics_spec);
            return nullptr;
        }
        Py_SETREF(public_counters(s)[i], c);  // the field takes the new reference
    }
    return self.release();
}

int stats_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    for (std::size_t i = 0; i < kObjectFields; ++i) Py_VISIT(object_fields(as_stats(self))[i]);
    return 0;
}

int stats_clear(PyObject* self) noexcept {
    for (std::size_t i = 0; i < kObjectFields; ++i)
        Py_SETREF(object_fields(as_stats(self))[i], Py_NewRef(Py_None));
    return 0;
}

// Records chained through their public attributes nest without bound.
void stats_release(PyObject* self) noexcept {
    for (std::size_t i = 0; i < kObjectFields; ++i) Py_CLEAR(object_fields(as_stats(self))[i]);
}

// ---------------------------------------------------------------------------
// Public attributes: any object may be stored; deleting stores None.

template <Stat I>
PyObject* get_counter(PyObject* self, void*) noexcept {
    return counter(self, I).release();  // the new reference goes to the caller
}

template <Stat I>
int set_counter(PyObject* self, PyObject* value, void*) noexcept {
    // The field takes a new reference to the value. The replaced counter is
    // released after the critical section, as its finaliser may read the record.
    Ref replaced = exchange_field(self, &public_counters(as_stats(self))[I],
                                  Ref::borrow(value ? value : Py_None));
    return 0;
}

PyGetSetDef stats_getset[] = {
#define CORLUNE_STAT_GETSET(n) {#n, get_counter<n>, set_counter<n>, nullptr, nullptr},
    CORLUNE_STATISTICS(CORLUNE_STAT_GETSET)
#undef CORLUNE_STAT_GETSET
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
        // ASCII digits, a sign, a point, "inf" or "nan": the text is made
        // from them and the sign directly, without a format string to parse.
        const std::size_t n = std::strlen(digits);
        Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n + 1), 127));
        if (text) {
            char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
            // A loop, not memcpy: libc's memcpy is a newer symbol version
            // (GLIBC_2.14) than anything else the module needs, and would
            // narrow the wheel's manylinux tag.
            for (std::size_t i = 0; i < n; ++i) out[i] = digits[i];
            out[n] = '%';
        }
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
        CriticalSection section(self);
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
            for (std::size_t i = 0; i < kStatCount; ++i) words[i] = word::load(&own[i]->_value);
        });
        for (std::size_t i = 0; i < kStatCount; ++i) {
            values[i].fill(Ref::steal(PyLong_FromLongLong(words[i])));
            if (!values[i]) return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < kStatCount; ++i) {
        values[i] = Ref::steal(load_by_name(counter(self, static_cast<Stat>(i)).get()));
        if (!values[i]) return false;
    }
    return true;
}

/// One snapshot entry: its key and where its value comes from.
struct SnapshotRow {
    // The load() of `stat`; `stat` / `per` (0.0 unless per > 0); that ratio
    // times 100 as format(r, ".1f") + "%"; the allocation mode text.
    enum Kind : std::uint8_t { statistic, ratio, percent, mode };
    Name key;
    Kind kind;
    Stat stat = total_allocations;
    Stat per = total_allocations;
};

constexpr SnapshotRow statistic_row(Stat s) noexcept { return {stat_name(s), SnapshotRow::statistic, s}; }

/// The snapshot's entries, in order.
constexpr SnapshotRow kSnapshot[] = {
    statistic_row(total_allocations),    statistic_row(total_deallocations),
    statistic_row(current_allocations),  statistic_row(bytes_allocated),
    statistic_row(bytes_reserved),       statistic_row(peak_allocations),
    statistic_row(peak_bytes_allocated), statistic_row(bucketed_allocations),
    statistic_row(fallback_allocations),
    {Name::bucketed_allocation_ratio, SnapshotRow::percent, bucketed_allocations, total_allocations},
    statistic_row(alignment_padding_bytes),
    {Name::average_allocation_time_ns, SnapshotRow::ratio, total_allocation_time_ns, total_allocations},
    {Name::average_deallocation_time_ns, SnapshotRow::ratio, total_deallocation_time_ns,
     total_deallocations},
    {Name::allocation_mode, SnapshotRow::mode},
};
constexpr std::size_t kSnapshotSize = std::size(kSnapshot);

/// How many copies of the snapshot template there are. Each snapshot is a
/// copy of one, and a copy locks its model on a free-threaded build: with
/// one model for all threads, eight threads taking snapshots of their own
/// records ran slower than two. There each thread copies a model of its own
/// (threads past the count share them); with the GIL one suffices.
constexpr std::uint32_t kSnapshotModels = compat::kFreeThreaded ? 32 : 1;

/// The snapshot's keys in order, every value None. Made by insertion into
/// an empty dict, so that its table is of the str-keys kind whose copies
/// get_snapshot() fills in place (a presized dict keeps the general kind).
Ref new_snapshot_model() noexcept {
    Ref t = Ref::steal(PyDict_New());
    if (!t) return Ref();
    for (const SnapshotRow& row : kSnapshot)
        if (PyDict_SetItem(t.get(), name(row.key), Py_None) < 0) return Ref();
    return t;
}

/// The snapshot templates: a tuple of kSnapshotModels equal dicts. New reference.
PyObject* new_snapshot_template() noexcept {
    Ref models = Ref::steal(PyTuple_New(kSnapshotModels));
    if (!models) return nullptr;
    for (std::uint32_t i = 0; i < kSnapshotModels; ++i) {
        Ref model = new_snapshot_model();
        if (!model) return nullptr;
        PyTuple_SET_ITEM(models.get(), i, model.release());
    }
    return models.release();
}

/// The running thread's snapshot template (borrowed): threads take them in
/// the order of their first snapshot.
PyObject* snapshot_model() noexcept {
    if constexpr (kSnapshotModels == 1) {
        return PyTuple_GET_ITEM(constant(Const::snapshot), 0);
    } else {
        static std::uint32_t next_model = 0;
        // Initial-exec: a fixed offset from the thread pointer, four bytes of
        // the static TLS that the loader keeps for modules loaded later; the
        // general model would make the module need the loader's
        // __tls_get_addr, a shared library besides libc.
        static thread_local std::uint32_t model_plus_one __attribute__((tls_model("initial-exec"))) = 0;
        if (model_plus_one == 0) model_plus_one = word::fetch_add(&next_model, 1u) % kSnapshotModels + 1;
        return PyTuple_GET_ITEM(constant(Const::snapshot), model_plus_one - 1);
    }
}

/// Whether a snapshot entry is computed from two statistics.
constexpr bool computed(const SnapshotRow& row) noexcept {
    return row.kind == SnapshotRow::ratio || row.kind == SnapshotRow::percent;
}

PyObject* get_snapshot(PyObject* self, const Call&) {
    Ref v[kStatCount];
    if (!load_all(self, v)) return nullptr;
    // Every ratio in entry order, then the texts of the percentages, which
    // take their ratio's place.
    Ref value[kSnapshotSize];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kSnapshotSize; ++i) {
        const SnapshotRow& row = kSnapshot[i];
        if (computed(row) &&
            !(value[i] = ratio_or_zero(v[row.stat].get(), v[row.per].get(),
                                       row.kind == SnapshotRow::percent ? constant(Const::float_100) : nullptr)))
            return nullptr;
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kSnapshotSize; ++i)
        if (kSnapshot[i].kind == SnapshotRow::percent && !(value[i] = percent_text(value[i].get())))
            return nullptr;
    PyObject* keys[kSnapshotSize];
    PyObject* entries[kSnapshotSize];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kSnapshotSize; ++i) {
        const SnapshotRow& row = kSnapshot[i];
        keys[i] = name(row.key);
        entries[i] = row.kind == SnapshotRow::statistic ? v[row.stat].get()
                     : computed(row)                    ? value[i].get()
                                                        : constant(Const::allocation_mode);
    }
    // A copy of the template with its values replaced: its key order and
    // size, without fourteen insertions.
    return compat::dict_of(snapshot_model(), keys, entries, kSnapshotSize);
}

PyObject* reset(PyObject* self, const Call& call) {
    Stats* s = as_stats(self);
    Ref lock = Ref::borrow(s->_update_lock);
    // Every reference taken inside the lock (the counters called and what
    // their store() returned) lives out here and is released only after the
    // lock is left: releasing one may run a finaliser, which may reset too.
    Ref held[kStatCount];
    Ref called[kStatCount];
    Ref results[kStatCount];
    const int done = lock_section(lock.get(), call, [&]() noexcept {
        for (std::size_t i = 0; i < kStatCount; ++i)
            (void)word::exchange(&internal_words(s)[i], std::int64_t{0});
        corlune_AtomicCounter* own[kStatCount];
        if (hold_counters(self, held, own)) {
            // The record's lock stays held while the interpreter lock is
            // released. That cannot deadlock: meanwhile this thread only
            // exchanges words, and then waits for nothing but the interpreter
            // lock, which no waiter for the record's lock keeps from it: a
            // threading lock's acquire() blocks with the interpreter lock
            // released, and a lock made in Python waits in Python code, which
            // gives the interpreter lock up at every switch interval. On a
            // free-threaded build the exchanges run attached and wait for
            // nothing.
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
            results[i] = Ref::steal(store_by_name(called[i].get(), shared_int(SharedInt::zero)));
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
    "\n    Lock-free statistics collection using atomic counters.\n\n"
    "    All update operations are lock-free using C11 atomics.\n"
    "    Snapshot operation uses minimal locking only for complex calculations.\n\n"
    "    Performance:\n"
    "    - record_allocation(): <100ns (vs 2-3\u03bcs with locks)\n"
    "    - get_snapshot(): <500ns\n    ";

constexpr const char kNativeAllocDoc[] =
    "\n        Record allocation event.\n\n"
    "        Updates both internal atomics and public AtomicCounter instances.\n        ";

constexpr const char kNativeDeallocDoc[] =
    "\n        Record deallocation event.\n\n"
    "        Updates both internal atomics and public AtomicCounter instances.\n        ";

constexpr const char kUpdatePeaksDoc[] =
    "\n        Update peak values using compare-and-swap.\n"
    "        Python wrapper for internal cdef methods.\n\n"
    "        Args:\n"
    "            current_allocs: Current allocation count\n"
    "            current_bytes: Current bytes allocated\n        ";

constexpr const char kAllocDoc[] =
    "\n        Record an allocation event.\n\n"
    "        Args:\n"
    "            size: Size of allocation in bytes\n"
    "            is_bucketed: Whether allocation came from bucketed pool\n"
    "            padding: Alignment padding bytes used\n"
    "            time_ns: Time taken for allocation in nanoseconds\n        ";

constexpr const char kDeallocDoc[] =
    "\n        Record a deallocation event.\n\n"
    "        Args:\n"
    "            size: Size of deallocation in bytes\n"
    "            time_ns: Time taken for deallocation in nanoseconds\n        ";

constexpr const char kSnapshotDoc[] =
    "\n        Get atomic snapshot of statistics.\n\n"
    "        Returns:\n"
    "            Dictionary with all statistics\n        ";

// The first definitions of record_allocation / record_deallocation (the
// native path) stay reachable only through the py_* aliases taken before the
// counter-path definitions replace them.
const MethodRow kStatsRows[] = {
    {"record_allocation", py_record_allocation,
     {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int", Default::zero},
      {"time_ns", "int", Default::zero}},
     nullptr, kNativeAllocDoc},
    {"record_deallocation", py_record_deallocation,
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
    .tp_name = CORLUNE_LOCKFREE_STATISTICS_TYPE_NAME,
    .tp_basicsize = sizeof(Stats),
    .tp_dealloc = nested_dealloc<stats_release>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kStatsDoc,
    .tp_traverse = stats_traverse,
    .tp_clear = stats_clear,
    .tp_getset = stats_getset,
    .tp_new = stats_new,
};

}  // namespace

TypeSpec lockfree_statistics_spec = {
    .type = &LockFreeStatisticsType,
    .source = kSource,
    .rows = kStatsRows,
    .vtable = &stats_vtable,
    .vtable_info = {sizeof stats_vtable},
    .constants = g_constants.set(),
};

}  // namespace corlune
