# Cython declarations of brellum.memory.corlune's extension types.
#
#     from brellum.memory.corlune cimport AtomicCounter, LockFreeStatistics
#
# The file is installed next to the extension module. Put the directory that
# holds `brellum/` (site-packages) on Cython's include path (`cython -I DIR`,
# or `include_path=[DIR]` for cythonize); the namespace packages need no
# `__init__.pxd`.
#
# What is ABI. The module is written in C++, not Cython, so this file is a
# hand-kept description of its binary interface (the C headers in
# `include/corlune/` describe the same, and the test suite checks the three
# against each other and against the module):
#
# - Field order and field types. The fields of each class below are the
#   instance layout, in order. Cython checks only the total size at import
#   (against tp_basicsize): declarations larger than the type fail the
#   import, smaller ones only warn unless warnings are errors, and a swapped
#   or mistyped field of the same size goes unnoticed. Never add, drop,
#   reorder or retype a field.
# - Table order. AtomicCounter and LockFreeStatistics publish a typed
#   operation table (`__pyx_vtable__`). Cython calls its entries by position,
#   in the order in which the cdef methods are declared, not by name: two
#   swapped declarations call the wrong operation without a word. The
#   methods below are in table order; keep them so.
# - Every entry is `noexcept nogil`: none takes the interpreter lock or
#   raises. Without `noexcept` Cython would check for a pending exception
#   after every call, taking the interpreter lock to do so.
# - The optional amount of _c_increment and _c_decrement is passed as Cython
#   passes optional arguments: a pointer to {count given, delta}, NULL when
#   the call gives none (the amount is then 1).
#
# The internal 64-bit words (AtomicCounter._value, the twelve underscored
# words of LockFreeStatistics, LockFreeStack._size_counter) are changed by
# other threads with atomic instructions while you read them. Read them only
# through `atomic_load` / `counter_value` below, never as plain fields, and
# never write them: the operations are the only writers.
#
# The entries need no interpreter lock: call them from any thread, for
# example inside `with nogil:` or from threads of your own, as long as a
# strong reference keeps the object alive. `c._c_increment()` reads the
# instance's table pointer and then the entry at every call; in a hot loop
# over one object, fetch the table once outside the loop
# (`cdef AtomicCounterTable *t = counter_table(c)`, then `t._c_increment(c,
# NULL)`). The table read from an instance honours a Cython subclass that
# overrides an entry.
#
# The public attributes of LockFreeStatistics are ordinary Python objects
# (AtomicCounters unless Python code replaced them) and need the interpreter
# lock, like any object field. On a free-threaded build another thread may
# replace one while you read it: read them as Python attributes
# (`getattr(stats, "current_allocations")`), which take a strong reference,
# or inside `with cython.critical_section(stats):`. A module that cimports
# these declarations keeps the GIL off there only when it says it may:
# `# cython: freethreading_compatible=True`.
#
# AtomicPointer, LockFreeStack and PerformanceTimer have no typed table; they
# are declared so that variables can be typed with them and Cython classes can
# derive from them. Their fields are guarded by the object's lock or belong to
# its Python methods: do not touch them from outside.

from cpython.object cimport PyObject
from libc.stdint cimport int64_t, uint64_t


cdef extern from *:
    """
    #include <stdint.h>
    /* A sequentially consistent load of a word that other threads change
       with atomic instructions: the cimporting module's own copy of the
       load the module makes internally. */
    static inline int64_t corlune_atomic_load(const int64_t *word) {
        return __atomic_load_n(word, __ATOMIC_SEQ_CST);
    }
    /* The typed-table pointer that follows the object header. */
    typedef struct { PyObject_HEAD void *table; } corlune_with_table;
    static inline void *corlune_table_of(void *obj) {
        return ((corlune_with_table *)obj)->table;
    }
    """
    int64_t corlune_atomic_load(const int64_t *word) noexcept nogil
    void *corlune_table_of(void *obj) noexcept nogil


cdef class AtomicCounter
cdef class LockFreeStatistics


# The option record of _c_increment and _c_decrement, as a table fetched with
# counter_table() takes it: count 0 or less (or NULL) means an amount of 1.
ctypedef struct DeltaArgs:
    int n_given
    int64_t delta


# AtomicCounter's table as a struct of entry points, in table order.
ctypedef struct AtomicCounterTable:
    int64_t (*_c_load)(AtomicCounter self) noexcept nogil
    void (*_c_store)(AtomicCounter self, int64_t value) noexcept nogil
    int64_t (*_c_increment)(AtomicCounter self, const DeltaArgs *args) noexcept nogil
    int64_t (*_c_decrement)(AtomicCounter self, const DeltaArgs *args) noexcept nogil
    bint (*_c_compare_and_swap)(AtomicCounter self, int64_t expected, int64_t new_value) noexcept nogil
    int64_t (*_c_fetch_and_add)(AtomicCounter self, int64_t delta) noexcept nogil


# LockFreeStatistics' table as a struct of entry points, in table order.
ctypedef struct LockFreeStatisticsTable:
    void (*_update_peak_allocations)(LockFreeStatistics self, int64_t current) noexcept nogil
    void (*_update_peak_bytes)(LockFreeStatistics self, int64_t current) noexcept nogil


cdef class AtomicCounter:
    cdef int64_t _value

    # The typed table, in table order.
    cdef int64_t _c_load(self) noexcept nogil
    cdef void _c_store(self, int64_t value) noexcept nogil
    cdef int64_t _c_increment(self, int64_t delta=*) noexcept nogil
    cdef int64_t _c_decrement(self, int64_t delta=*) noexcept nogil
    cdef bint _c_compare_and_swap(self, int64_t expected, int64_t new_value) noexcept nogil
    cdef int64_t _c_fetch_and_add(self, int64_t delta) noexcept nogil


cdef class LockFreeStatistics:
    # Internal words: read with atomic_load() only.
    cdef int64_t _total_allocations
    cdef int64_t _total_deallocations
    cdef int64_t _current_allocations
    cdef int64_t _bytes_allocated
    cdef int64_t _bytes_reserved
    cdef int64_t _peak_allocations
    cdef int64_t _peak_bytes_allocated
    cdef int64_t _bucketed_allocations
    cdef int64_t _fallback_allocations
    cdef int64_t _alignment_padding_bytes
    cdef int64_t _total_allocation_time_ns
    cdef int64_t _total_deallocation_time_ns
    cdef object _update_lock
    # Public counters: any object Python code stored (None when deleted).
    cdef object total_allocations
    cdef object total_deallocations
    cdef object current_allocations
    cdef object bytes_allocated
    cdef object bytes_reserved
    cdef object peak_allocations
    cdef object peak_bytes_allocated
    cdef object bucketed_allocations
    cdef object fallback_allocations
    cdef object alignment_padding_bytes
    cdef object total_allocation_time_ns
    cdef object total_deallocation_time_ns

    # The typed table, in table order.
    cdef void _update_peak_allocations(self, int64_t current) noexcept nogil
    cdef void _update_peak_bytes(self, int64_t current) noexcept nogil


# One record per stacked item, owned by the stack.
cdef struct LockFreeNode:
    PyObject *data
    LockFreeNode *next
    uint64_t version


cdef class AtomicPointer:
    cdef PyObject *_ptr       # NULL when empty; guarded by _lock
    cdef uint64_t _version    # guarded by _lock
    cdef object _lock


cdef class LockFreeStack:
    cdef LockFreeNode *_head  # guarded by _lock
    cdef int64_t _size_counter
    cdef object _lock


cdef class PerformanceTimer:
    cdef int64_t _start_time_ns


# --------------------------------------------------------------------------
# Atomic reads of the internal words and typed tables


cdef inline int64_t atomic_load(const int64_t *word) noexcept nogil:
    """A sequentially consistent load of an internal word, for example
    `atomic_load(&stats._peak_bytes_allocated)`."""
    return corlune_atomic_load(word)


cdef inline int64_t counter_value(AtomicCounter c) noexcept nogil:
    """The counter's word, read as _c_load reads it but without the call."""
    return corlune_atomic_load(&c._value)


cdef inline AtomicCounterTable *counter_table(AtomicCounter c) noexcept nogil:
    """The table the instance dispatches through (its class's)."""
    return <AtomicCounterTable *>corlune_table_of(<void *>c)


cdef inline LockFreeStatisticsTable *statistics_table(LockFreeStatistics s) noexcept nogil:
    """The table the instance dispatches through (its class's)."""
    return <LockFreeStatisticsTable *>corlune_table_of(<void *>s)
