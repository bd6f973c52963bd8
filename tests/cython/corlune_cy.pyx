# cython: language_level=3
# cython: freethreading_compatible=True
"""A Cython consumer of brellum.memory.corlune, written as a user would write
one: it cimports the installed declarations and calls the typed tables from
POSIX threads of its own, without the interpreter lock.

tests/test_cython.py builds it against the installed package and checks
from Python what the threads did.
"""

from libc.stdint cimport int64_t
from libc.stdlib cimport calloc, free
from cpython.object cimport PyObject

from brellum.memory.corlune cimport (
    AtomicCounter,
    AtomicCounterTable,
    AtomicPointer,
    DeltaArgs,
    LockFreeStack,
    LockFreeStatistics,
    LockFreeStatisticsTable,
    PerformanceTimer,
    atomic_load,
    counter_table,
    counter_value,
    statistics_table,
)


cdef extern from "<pthread.h>" nogil:
    ctypedef unsigned long pthread_t
    int pthread_create(pthread_t *thread, const void *attr, void *(*start)(void *) noexcept nogil,
                       void *arg)
    int pthread_join(pthread_t thread, void **result)


cdef extern from *:
    """
    static inline int64_t cy_fetch_add(int64_t *word, int64_t delta) {
        return __atomic_fetch_add(word, delta, __ATOMIC_SEQ_CST);
    }
    static inline int cy_gate_open(const int *gate) {
        return __atomic_load_n(gate, __ATOMIC_ACQUIRE);
    }
    static inline void cy_open_gate(int *gate) { __atomic_store_n(gate, 1, __ATOMIC_RELEASE); }
    """
    int64_t cy_fetch_add(int64_t *word, int64_t delta) noexcept nogil
    int cy_gate_open(const int *gate) noexcept nogil
    void cy_open_gate(int *gate) noexcept nogil


# --------------------------------------------------------------------------
# Native threads

cdef enum Entry:
    INCREMENT
    INCREMENT_BY
    DECREMENT
    DECREMENT_BY
    FETCH_AND_ADD
    CAS_LOOP
    STORE_LOAD
    PEAKS

ENTRIES = {
    "increment": INCREMENT,
    "increment_by": INCREMENT_BY,
    "decrement": DECREMENT,
    "decrement_by": DECREMENT_BY,
    "fetch_and_add": FETCH_AND_ADD,
    "compare_and_swap": CAS_LOOP,
    "store_load": STORE_LOAD,
}


ctypedef struct Job:
    void *obj            # borrowed: the caller holds the object until the join
    Entry entry
    bint fetched         # through the table fetched once, not method calls
    int index            # thread number
    int iterations
    int64_t delta
    const int64_t *levels  # PEAKS: this thread's levels to offer
    int64_t *out         # one result per iteration
    int64_t misses       # PEAKS: calls after which the peak read lower
    const int *gate


cdef void counter_calls(AtomicCounter c, Job *job) noexcept nogil:
    cdef int i
    cdef int64_t seen, mine
    for i in range(job.iterations):
        if job.entry == INCREMENT:
            job.out[i] = c._c_increment()
        elif job.entry == INCREMENT_BY:
            job.out[i] = c._c_increment(job.delta)
        elif job.entry == DECREMENT:
            job.out[i] = c._c_decrement()
        elif job.entry == DECREMENT_BY:
            job.out[i] = c._c_decrement(job.delta)
        elif job.entry == FETCH_AND_ADD:
            job.out[i] = c._c_fetch_and_add(job.delta)
        elif job.entry == CAS_LOOP:
            seen = c._c_load()
            while not c._c_compare_and_swap(seen, seen + job.delta):
                seen = c._c_load()
            job.out[i] = seen + job.delta
        else:  # STORE_LOAD: store a value of this thread's own, load any
            mine = (<int64_t>(job.index + 1) << 32) | i
            c._c_store(mine)
            job.out[i] = c._c_load()


cdef void counter_table_calls(AtomicCounter c, Job *job) noexcept nogil:
    cdef AtomicCounterTable *t = counter_table(c)
    cdef DeltaArgs amount
    amount.n_given = 1
    amount.delta = job.delta
    # The table's entries take the record as const: a read-only one passes
    # as it is (the C compiler, warnings as errors, would refuse otherwise).
    cdef const DeltaArgs *record = &amount
    cdef int i
    cdef int64_t seen, mine
    for i in range(job.iterations):
        if job.entry == INCREMENT:
            job.out[i] = t._c_increment(c, NULL)
        elif job.entry == INCREMENT_BY:
            job.out[i] = t._c_increment(c, record)
        elif job.entry == DECREMENT:
            job.out[i] = t._c_decrement(c, NULL)
        elif job.entry == DECREMENT_BY:
            job.out[i] = t._c_decrement(c, record)
        elif job.entry == FETCH_AND_ADD:
            job.out[i] = t._c_fetch_and_add(c, job.delta)
        elif job.entry == CAS_LOOP:
            seen = t._c_load(c)
            while not t._c_compare_and_swap(c, seen, seen + job.delta):
                seen = t._c_load(c)
            job.out[i] = seen + job.delta
        else:
            mine = (<int64_t>(job.index + 1) << 32) | i
            t._c_store(c, mine)
            job.out[i] = t._c_load(c)


cdef void peak_calls(LockFreeStatistics s, Job *job) noexcept nogil:
    cdef LockFreeStatisticsTable *t = statistics_table(s)
    cdef int i
    cdef int64_t level
    for i in range(job.iterations):
        level = job.levels[i]
        if job.fetched:
            t._update_peak_allocations(s, level)
            t._update_peak_bytes(s, 2 * level)
        else:
            s._update_peak_allocations(level)
            s._update_peak_bytes(2 * level)
        # A peak never reads below a level this thread has offered.
        if atomic_load(&s._peak_allocations) < level or atomic_load(&s._peak_bytes_allocated) < 2 * level:
            job.misses += 1


cdef void *thread_main(void *arg) noexcept nogil:
    cdef Job *job = <Job *>arg
    while not cy_gate_open(job.gate):
        pass
    if job.entry == PEAKS:
        peak_calls(<LockFreeStatistics>job.obj, job)
    elif job.fetched:
        counter_table_calls(<AtomicCounter>job.obj, job)
    else:
        counter_calls(<AtomicCounter>job.obj, job)
    return NULL


cdef int run_threads(Job *jobs, int threads, int *gate) noexcept nogil:
    """Starts one thread per job, opens the gate once all run, joins them.
    Returns the number of threads that could not be started."""
    cdef pthread_t *handles = <pthread_t *>calloc(threads, sizeof(pthread_t))
    cdef int started = 0, i
    if handles == NULL:
        return threads
    for i in range(threads):
        if pthread_create(&handles[i], NULL, thread_main, &jobs[i]) != 0:
            break
        started += 1
    cy_open_gate(gate)
    for i in range(started):
        pthread_join(handles[i], NULL)
    free(handles)
    return threads - started


cdef Job *new_jobs(object obj, Entry entry, int threads, int iterations, int64_t delta, bint fetched,
                   int *gate) except NULL:
    cdef Job *jobs = <Job *>calloc(threads, sizeof(Job))
    cdef int i
    if jobs == NULL:
        raise MemoryError()
    for i in range(threads):
        jobs[i].obj = <void *>obj
        jobs[i].entry = entry
        jobs[i].fetched = fetched
        jobs[i].index = i
        jobs[i].iterations = iterations
        jobs[i].delta = delta
        jobs[i].gate = gate
        jobs[i].out = <int64_t *>calloc(max(iterations, 1), sizeof(int64_t))
        if jobs[i].out == NULL:
            free_jobs(jobs, threads)
            raise MemoryError()
    return jobs


cdef void free_jobs(Job *jobs, int threads) noexcept:
    cdef int i
    for i in range(threads):
        free(jobs[i].out)
    free(jobs)


def counter_run(AtomicCounter counter not None, str entry, int threads, int iterations,
                int64_t delta=1, bint fetched=False):
    """`threads` native threads each make `iterations` calls of `entry` on
    `counter`; returns every call's result, one list per thread."""
    cdef int gate = 0, failed, i, k
    cdef Job *jobs = new_jobs(counter, ENTRIES[entry], threads, iterations, delta, fetched, &gate)
    try:
        with nogil:
            failed = run_threads(jobs, threads, &gate)
        if failed:
            raise RuntimeError(f"{failed} of {threads} threads did not start")
        return [[jobs[i].out[k] for k in range(iterations)] for i in range(threads)]
    finally:
        free_jobs(jobs, threads)


def peaks_run(LockFreeStatistics stats not None, levels, int threads, bint fetched=False):
    """Thread t offers levels[t::threads] to the allocation peak and twice
    each to the byte peak; returns the number of calls after which a peak
    read lower than the level just offered."""
    cdef int n = len(levels) // threads
    cdef int gate = 0, failed, i, k
    cdef int64_t misses = 0
    cdef Job *jobs = new_jobs(stats, PEAKS, threads, n, 0, fetched, &gate)
    try:
        for i in range(threads):
            for k in range(n):
                jobs[i].out[k] = levels[k * threads + i]
            jobs[i].levels = jobs[i].out
        with nogil:
            failed = run_threads(jobs, threads, &gate)
        if failed:
            raise RuntimeError(f"{failed} of {threads} threads did not start")
        for i in range(threads):
            misses += jobs[i].misses
        return misses
    finally:
        free_jobs(jobs, threads)


# --------------------------------------------------------------------------
# Fields read through the declarations

INTERNAL_WORDS = (
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
    "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
    "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
    "total_deallocation_time_ns",
)


def internal_words(LockFreeStatistics s not None):
    """The twelve internal words, by atomic loads."""
    cdef int64_t w[12]
    with nogil:
        w[0] = atomic_load(&s._total_allocations)
        w[1] = atomic_load(&s._total_deallocations)
        w[2] = atomic_load(&s._current_allocations)
        w[3] = atomic_load(&s._bytes_allocated)
        w[4] = atomic_load(&s._bytes_reserved)
        w[5] = atomic_load(&s._peak_allocations)
        w[6] = atomic_load(&s._peak_bytes_allocated)
        w[7] = atomic_load(&s._bucketed_allocations)
        w[8] = atomic_load(&s._fallback_allocations)
        w[9] = atomic_load(&s._alignment_padding_bytes)
        w[10] = atomic_load(&s._total_allocation_time_ns)
        w[11] = atomic_load(&s._total_deallocation_time_ns)
    return {name: w[i] for i, name in enumerate(INTERNAL_WORDS)}


def public_fields(LockFreeStatistics s not None):
    """The lock and the twelve public attributes, read as fields."""
    return {
        "_update_lock": s._update_lock,
        "total_allocations": s.total_allocations,
        "total_deallocations": s.total_deallocations,
        "current_allocations": s.current_allocations,
        "bytes_allocated": s.bytes_allocated,
        "bytes_reserved": s.bytes_reserved,
        "peak_allocations": s.peak_allocations,
        "peak_bytes_allocated": s.peak_bytes_allocated,
        "bucketed_allocations": s.bucketed_allocations,
        "fallback_allocations": s.fallback_allocations,
        "alignment_padding_bytes": s.alignment_padding_bytes,
        "total_allocation_time_ns": s.total_allocation_time_ns,
        "total_deallocation_time_ns": s.total_deallocation_time_ns,
    }


def counter_word(AtomicCounter c not None):
    return counter_value(c)


def table_addresses(AtomicCounter c not None, LockFreeStatistics s not None):
    """Where the two instances' tables are."""
    return <size_t>counter_table(c), <size_t>statistics_table(s)


def slot_fields(AtomicPointer p not None):
    return (<object>p._ptr if p._ptr != NULL else None), p._version, p._lock


def stack_fields(LockFreeStack s not None):
    items = []
    node = s._head
    while node != NULL:
        items.append(<object>node.data)
        node = node.next
    return items, atomic_load(&s._size_counter), s._lock


def timer_start(PerformanceTimer t not None):
    return t._start_time_ns


# --------------------------------------------------------------------------
# Cython subclasses: an extra field each; the two with tables override one entry

freed = {"TallyCounter": 0, "PeakLog": 0, "TaggedSlot": 0, "TaggedStack": 0, "LapTimer": 0}


cdef class TallyCounter(AtomicCounter):
    """Counts the table increments it serves; each adds ten times the amount."""
    cdef int64_t calls
    cdef public object tag

    cdef int64_t _c_increment(self, int64_t delta=1) noexcept nogil:
        cy_fetch_add(&self.calls, 1)
        return AtomicCounter._c_increment(self, 10 * delta)

    @property
    def table_calls(self):
        return self.calls

    def __dealloc__(self):
        freed["TallyCounter"] += 1


cdef class PeakLog(LockFreeStatistics):
    """Counts the byte levels offered through its table."""
    cdef int64_t byte_offers
    cdef public object tag

    cdef void _update_peak_bytes(self, int64_t current) noexcept nogil:
        cy_fetch_add(&self.byte_offers, 1)
        LockFreeStatistics._update_peak_bytes(self, current)

    @property
    def offers(self):
        return self.byte_offers

    def __dealloc__(self):
        freed["PeakLog"] += 1


cdef class TaggedSlot(AtomicPointer):
    cdef public object tag

    def __dealloc__(self):
        freed["TaggedSlot"] += 1


cdef class TaggedStack(LockFreeStack):
    cdef public object tag

    def depth(self):
        return atomic_load(&self._size_counter)

    def __dealloc__(self):
        freed["TaggedStack"] += 1


cdef class LapTimer(PerformanceTimer):
    cdef int64_t laps
    cdef public object tag

    def lap(self):
        self.laps += 1
        return self.laps, self._start_time_ns

    def __dealloc__(self):
        freed["LapTimer"] += 1
