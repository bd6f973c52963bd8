# Test-only Cython consumer of brellum.memory.counters (counters.pxd): adds
# without the interpreter lock through the header's inline add, and a cdef
# class laid out on top of ShardedCounter. tests/test_sharded_counter_native.py
# builds it against the installed declarations and headers.
# cython: language_level=3
# cython: freethreading_compatible=True

from libc.stdint cimport int64_t

from brellum.memory.counters cimport (ShardedCounter, corlune_ShardedCounter, corlune_ShardedCounter_add,
                                      corlune_ShardedCounter_Check, corlune_ShardedCounter_load, sharded_counter)


def add_without_the_gil(ShardedCounter counter, long n, int64_t delta):
    """Adds delta n times with the interpreter lock released; returns the load."""
    cdef corlune_ShardedCounter *c = sharded_counter(counter)
    cdef long i
    cdef int64_t seen
    with nogil:
        for i in range(n):
            corlune_ShardedCounter_add(c, delta)
        seen = corlune_ShardedCounter_load(c)
    return seen


def is_counter(obj):
    return corlune_ShardedCounter_Check(obj) == 1


cdef class Tagged(ShardedCounter):
    """A compiled subclass with a field of its own after the counter's."""
    cdef public int tag
