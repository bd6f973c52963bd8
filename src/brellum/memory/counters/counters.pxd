# Cython declarations of brellum.memory.counters.ShardedCounter.
#
#     from brellum.memory.counters cimport ShardedCounter, sharded_counter
#     from brellum.memory.counters cimport corlune_ShardedCounter_add, corlune_ShardedCounter_load
#
#     cdef corlune_ShardedCounter *c = sharded_counter(counter)   # with the GIL
#     with nogil:
#         corlune_ShardedCounter_add(c, 1)
#
# Installed next to the extension module; put the directory that holds
# `brellum/` (site-packages) on Cython's include path, and the module's
# `include/` folder (next to this file) on the C compiler's.
#
# The instance layout is the header's struct (corlune/sharded_counter.h):
# Cython checks its size against the type's at import. Its fields are the
# module's: go through the two operations, which need no interpreter lock.
# Keep a strong reference to the counter while other threads use it.

from libc.stdint cimport int64_t

cdef extern from "corlune/sharded_counter.h":
    ctypedef struct corlune_ShardedCounter:
        pass

    ctypedef class brellum.memory.counters.ShardedCounter [object corlune_ShardedCounter]:
        pass

    # Adds delta (wrapping modulo 2**64) to the calling thread's shard.
    void corlune_ShardedCounter_add(corlune_ShardedCounter *self, int64_t delta) noexcept nogil
    # The sum of the shards (see the header for what it promises during adds).
    int64_t corlune_ShardedCounter_load(const corlune_ShardedCounter *self) noexcept nogil
    # 1 when obj is a ShardedCounter or an instance of a subclass.
    int corlune_ShardedCounter_Check(object obj)


cdef inline corlune_ShardedCounter *sharded_counter(ShardedCounter counter) noexcept:
    """The counter's native view, for the operations above."""
    return <corlune_ShardedCounter *><void *>counter
