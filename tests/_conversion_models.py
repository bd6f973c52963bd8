"""Models of the module's argument and result conversions, shared by the
property tests and the fuzzer's models: what a signed 64-bit parameter, an
`int`-annotated parameter and an integer-checked result make of any object,
and the type name the interpreter prints in C-level messages.
"""

import warnings

MIN64 = -(2**63)
MAX64 = 2**63 - 1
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
