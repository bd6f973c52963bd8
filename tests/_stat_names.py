"""The twelve statistics of LockFreeStatistics, in field order: the public
counter attributes, the internal words (with a leading underscore) and most
snapshot keys; the fourteen snapshot keys, in the snapshot's order; and the
parameter names of the record's methods."""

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

# The snapshot: the first nine statistics, the ratio, the padding, two
# averages in place of the two time sums, and the mode.
SNAPSHOT_KEYS = STAT_NAMES[:9] + (
    "bucketed_allocation_ratio",
    "alignment_padding_bytes",
    "average_allocation_time_ns",
    "average_deallocation_time_ns",
    "allocation_mode",
)

# Each method's parameters after self, in order.
METHOD_PARAMETERS = {
    "record_allocation": ("size", "is_bucketed", "padding", "time_ns"),
    "py_record_allocation": ("size", "is_bucketed", "padding", "time_ns"),
    "record_deallocation": ("size", "time_ns"),
    "py_record_deallocation": ("size", "time_ns"),
    "_update_peaks": ("current_allocs", "current_bytes"),
    "get_snapshot": (),
    "reset": (),
}
