"""The twelve statistics of LockFreeStatistics, in field order: the public
counter attributes, the internal words (with a leading underscore) and most
snapshot keys."""

STAT_NAMES = (
    "total_allocations",
    "total_deallocations",
    "current_allocations",
    "bytes_allocated",
    "bytes_reserved",
    "peak_allocations",
    "peak_bytes_allocated",
    "bucketed_allocations",
    "fallback_allocations",
    "alignment_padding_bytes",
    "total_allocation_time_ns",
    "total_deallocation_time_ns",
)
