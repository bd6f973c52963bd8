// The few objects the shared layer itself uses on every call: the interned
// names of the `with` protocol and of a method's first parameter, and the
// default integers. Made once per process when a module is created, before
// any method can run, and kept to the end of the process.
#pragma once

#include "compat.hpp"

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace corlune {

enum class SharedName : std::uint8_t { self, enter, exit, count_ };
enum class SharedInt : std::uint8_t { zero, one, count_ };

/// Makes whatever is still missing; false with an exception set. Every
/// module that links the layer calls it from its create step.
bool make_shared_state() noexcept;

namespace detail {
extern StaticRef g_shared_names[static_cast<std::size_t>(SharedName::count_)];  // each published once
extern StaticRef g_shared_ints[static_cast<std::size_t>(SharedInt::count_)];    // likewise
}  // namespace detail

/// The interned string (borrowed).
inline PyObject* shared_name(SharedName n) noexcept {
    return detail::g_shared_names[static_cast<std::size_t>(n)].get();
}

/// The integer object (borrowed).
inline PyObject* shared_int(SharedInt i) noexcept {
    return detail::g_shared_ints[static_cast<std::size_t>(i)].get();
}

}  // namespace corlune
