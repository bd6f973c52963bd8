# Type information for brellum.memory.counters.
#
# Arguments are ints, or objects with __index__, within the signed 64-bit
# range (SupportsIndex); floats are refused. Every parameter can be passed
# by position or by keyword under its own name.

from typing import SupportsIndex

from typing_extensions import Self, disjoint_base

@disjoint_base
class ShardedCounter:
    # A counter that many threads add to at once without contending; load()
    # sums the shards (exact once the adds are done; during adds a value
    # between the sums before and after them). Pickles and copies by value.
    def __new__(cls, initial_value: SupportsIndex = 0) -> Self: ...
    def increment(self, delta: SupportsIndex = 1) -> None: ...
    def decrement(self, delta: SupportsIndex = 1) -> None: ...
    def load(self) -> int: ...
    def reset(self) -> int: ...
    def __reduce__(self) -> tuple[type[Self], tuple[int]] | tuple[type[Self], tuple[int], object]: ...
