// The module's names: its dotted name, the type names made from it, the
// names of its traceback entries, and the list of interned names (made by
// the module state; see module_state.hpp for name()).
#pragma once

#include "common/compat.hpp"

#include "common/python_calls.hpp"

#include "corlune/vtable.h"  // CORLUNE_MODULE_NAME, CORLUNE_TYPE_NAME: one spelling for module and headers

#include <cstddef>
#include <cstdint>

namespace corlune {

// The tp_name of each of the module's types is CORLUNE_TYPE_NAME(class): the
// module's name, a dot and the class name, which the module body reads back
// with class_name_of().

inline constexpr char kModuleName[] = CORLUNE_MODULE_NAME;

/// The class name in a tp_name made by CORLUNE_TYPE_NAME.
inline const char* class_name_of(const PyTypeObject* type) noexcept {
    return type->tp_name + sizeof kModuleName;
}

// ---------------------------------------------------------------------------
// Traceback entries

/// The entry the module body's failure adds.
inline constexpr char kInitTrace[] = "init " CORLUNE_MODULE_NAME;

/// The name of the traceback entry of `member` of one of the module's types.
inline TraceName trace_name(const PyTypeObject* type, const char* member) noexcept {
    return trace_name(class_name_of(type), member);
}

// ---------------------------------------------------------------------------
// Interned names

/// The twelve statistics of LockFreeStatistics in field order: the names of
/// its internal words (with a leading underscore), its public attributes and
/// most snapshot keys.
#define CORLUNE_STATISTICS(X)                                                  \
    X(total_allocations) X(total_deallocations) X(current_allocations)         \
    X(bytes_allocated) X(bytes_reserved) X(peak_allocations)                   \
    X(peak_bytes_allocated) X(bucketed_allocations) X(fallback_allocations)    \
    X(alignment_padding_bytes) X(total_allocation_time_ns)                     \
    X(total_deallocation_time_ns)

/// The names the module interns; the shared layer interns its own few
/// (common/shared_state.hpp).
#define CORLUNE_NAMES(X)                                                       \
    /* methods called by name */                                               \
    X(load) X(store) X(increment) X(decrement) X(compare_and_swap)             \
    X(py_load) X(py_store) X(py_increment) X(py_decrement)                     \
    X(py_compare_and_swap) X(py_fetch_and_add) X(_update_peaks)                \
    X(elapsed_ns) X(perf_counter_ns) X(getLogger) X(info) X(Lock)              \
    /* attributes and module names */                                         \
    X(_counter) X(threading) X(time) X(typing) X(logging) X(logger)            \
    X(Optional) X(TypeVar) X(Generic) X(AtomicCounterWrapper)                  \
    X(CYTHON_ATOMICS_AVAILABLE) X(__test__) X(__name__) X(__module__)          \
    X(__qualname__) X(__doc__) X(__loader__) X(__file__)                       \
    X(__package__) X(__path__) X(__reduce__) X(__reduce_ex__)                  \
    X(__reduce_cython__) X(__setstate__) X(__setstate_cython__)                \
    X(__getstate__) X(__pyx_vtable__)                                          \
    /* the statistics, then the other snapshot keys */                         \
    CORLUNE_STATISTICS(X)                                                      \
    X(bucketed_allocation_ratio) X(average_allocation_time_ns)                 \
    X(average_deallocation_time_ns) X(allocation_mode)

enum class Name : std::uint16_t {
#define CORLUNE_NAME_ENUM(n) n,
    CORLUNE_NAMES(CORLUNE_NAME_ENUM)
#undef CORLUNE_NAME_ENUM
    count_
};

inline constexpr std::size_t kNameCount = static_cast<std::size_t>(Name::count_);

}  // namespace corlune
