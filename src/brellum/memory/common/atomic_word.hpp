// Atomic operations on the module's 64-bit words and published pointers.
// The module's own code names the compiler's atomic builtins here and
// nowhere else. The installed headers (corlune/vtable.h) and the Cython
// declarations keep their own few for consumers, who never see this file;
// they make the same operations with the same orders.
//
// Ordering contract: every operation on a counter word (an AtomicCounter's
// value, a statistics record's internal words, a stack's size) is
// sequentially consistent. That is what the typed tables and the installed
// headers promise native callers, and what a Python caller observes: all
// threads see all word operations in one order that agrees with each
// thread's program order. Do not weaken it for a word anyone else may read,
// even where one caller would not notice. The only weaker orders are the
// ones named below, each for a field that no counter contract covers.
#pragma once

#include <cstdint>
#include <type_traits>

namespace corlune::word {

template <class T>
concept Word = std::is_integral_v<T> || std::is_pointer_v<T>;

template <Word T>
inline T load(const T* w) noexcept {
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

template <Word T>
inline void store(T* w, T value) noexcept {
    __atomic_store_n(w, value, __ATOMIC_SEQ_CST);
}

/// Stores `value` and returns what the word held.
template <Word T>
inline T exchange(T* w, T value) noexcept {
    return __atomic_exchange_n(w, value, __ATOMIC_SEQ_CST);
}

/// Adds `delta` (wrapping) and returns the value before the addition.
template <Word T>
    requires std::is_integral_v<T>
inline T fetch_add(T* w, T delta) noexcept {
    return __atomic_fetch_add(w, delta, __ATOMIC_SEQ_CST);
}

/// Adds `delta` (wrapping), result unused.
template <Word T>
    requires std::is_integral_v<T>
inline void add(T* w, T delta) noexcept {
    (void)__atomic_fetch_add(w, delta, __ATOMIC_SEQ_CST);
}

/// Stores `desired` if the word holds `*expected`; otherwise `*expected`
/// becomes what it holds. Never fails spuriously.
template <Word T>
inline bool compare_exchange(T* w, T* expected, T desired) noexcept {
    return __atomic_compare_exchange_n(w, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

/// Raises the word to `level` unless it already is at least that high: the
/// peak loop. Each failed swap sees the value another thread stored and
/// starts from it, so the loop ends once the word is at `level` or above.
inline void raise_to_at_least(std::int64_t* w, std::int64_t level) noexcept {
    std::int64_t seen = load(w);
    while (seen < level)
        if (compare_exchange(w, &seen, level)) return;
}

// ---------------------------------------------------------------------------
// Weaker orders, each for one kind of field.

/// A field read and written whole, that orders nothing else (a timer's start
/// reading, a type pointer compared for identity): a reader sees one store
/// or another, never a mix of two.
template <Word T>
inline T load_relaxed(const T* w) noexcept {
    return __atomic_load_n(w, __ATOMIC_RELAXED);
}

template <Word T>
inline void store_relaxed(T* w, T value) noexcept {
    __atomic_store_n(w, value, __ATOMIC_RELAXED);
}

/// A pointer published once (interned names, a method's code object): the
/// reader that sees it also sees the object it points to fully made.
template <class T>
inline T* load_published(T* const* slot) noexcept {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

/// Publishes `made` in an empty `*slot`; returns what the slot holds after
/// the call: `made` when this call published it, else the earlier winner.
template <class T>
inline T* publish(T** slot, T* made) noexcept {
    T* expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made;
    return expected;
}

}  // namespace corlune::word
