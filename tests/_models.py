"""Models of what the module computes, shared by the property tests and the
fuzzer's models: what a signed 64-bit parameter, an `int`-annotated parameter
and an integer-checked result make of any object, the type name the
interpreter prints in C-level messages, and what the statistics record's
direct recording path and snapshot make of their inputs.
"""

import warnings

from _helpers import MAX64, MIN64, wrap64
from _stat_names import STAT_NAMES

HEAPTYPE = 1 << 9


def tp_name(t):
    """The type name as the interpreter prints it in C-level messages; a
    model class names the type it stands for in `_fz_tp_name`."""
    own = t.__dict__.get("_fz_tp_name")
    if own:
        return own
    if t.__flags__ & HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return "%s.%s" % (t.__module__, t.__name__)


DEPRECATION = (
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


def convert64(x):
    """Signed 64-bit conversion: the value of an int, otherwise the type's __int__."""
    if isinstance(x, int):
        value = int.__int__(x)
    else:
        convert = None
        for k in type(x).__mro__:
            if "__int__" in k.__dict__:
                convert = k.__dict__["__int__"]
                break
        if convert is None:
            raise TypeError("an integer is required")
        r = convert(x)
        if type(r) is not int:
            if not isinstance(r, int):
                raise TypeError("__int__ returned non-int (type %.200s)" % tp_name(type(r)))
            warnings.warn(DEPRECATION % tp_name(type(r)), DeprecationWarning, stacklevel=1)
        value = int.__int__(r)
    if not MIN64 <= value <= MAX64:
        raise OverflowError("Python int too large to convert to C long")
    return value


def is_number(x):
    t = type(x)
    return any(hasattr(t, m) for m in ("__index__", "__int__", "__float__")) or isinstance(x, complex)


def int_check(x, parameter):
    if type(x) is int:
        return x
    if is_number(x):
        return int(x)
    raise TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                    % (parameter, "int", tp_name(type(x))))


def checked_int(r):
    if r is None or type(r) is int:
        return r
    if is_number(r):
        return int(r)
    raise TypeError("Expected %.200s, got %.200s" % ("int", tp_name(type(r))))


# ---------------------------------------------------------------------------
# The statistics record

# The twelve statistics by index, in field order.
TA, TD, CA, BA, BR, PA, PB, BU, FA, AP, AT, DT = range(12)


def record_allocation_words(w, size, bucketed, padding, time_ns):
    """The direct recording path on the internal words `w`: wrapping sums,
    then each peak raised to its current value."""
    w[TA] = wrap64(w[TA] + 1)
    w[CA] = wrap64(w[CA] + 1)
    w[BA] = wrap64(w[BA] + size)
    i = BU if bucketed else FA
    w[i] = wrap64(w[i] + 1)
    if padding > 0:
        w[AP] = wrap64(w[AP] + padding)
    if time_ns > 0:
        w[AT] = wrap64(w[AT] + time_ns)
    w[PA] = max(w[PA], w[CA])
    w[PB] = max(w[PB], w[BA])


def record_deallocation_words(w, size, time_ns):
    w[TD] = wrap64(w[TD] + 1)
    w[CA] = wrap64(w[CA] - 1)
    w[BA] = wrap64(w[BA] - size)
    if time_ns > 0:
        w[DT] = wrap64(w[DT] + time_ns)


def snapshot_of(v, positive=lambda x: x > 0):
    """The snapshot of the twelve loaded values `v`. `positive(x)` tests a
    loaded total against zero; it is asked in the order the record asks."""
    total, deallocs = v[TA], v[TD]
    ratio = v[BU] / total * 100.0 if positive(total) else 0.0
    avg_alloc = v[AT] / total if positive(total) else 0.0
    avg_dealloc = v[DT] / deallocs if positive(deallocs) else 0.0
    snapshot = {name: v[i] for i, name in enumerate(STAT_NAMES[:9])}
    snapshot["bucketed_allocation_ratio"] = format(ratio, ".1f") + "%"
    snapshot["alignment_padding_bytes"] = v[AP]
    snapshot["average_allocation_time_ns"] = avg_alloc
    snapshot["average_deallocation_time_ns"] = avg_dealloc
    snapshot["allocation_mode"] = "lock-free C11 atomics"
    return snapshot
