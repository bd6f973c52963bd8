// The shared layer's own objects: made by the first module creation that
// finds them missing, published once each so that threads creating modules
// at the same time keep one object per slot.
#include "shared_state.hpp"

#include <iterator>
#include <utility>

namespace corlune {

namespace detail {
StaticRef g_shared_names[static_cast<std::size_t>(SharedName::count_)];
StaticRef g_shared_ints[static_cast<std::size_t>(SharedInt::count_)];
}  // namespace detail

namespace {

constexpr const char* kSharedNameText[] = {"self", "__enter__", "__exit__"};
static_assert(std::size(kSharedNameText) == static_cast<std::size_t>(SharedName::count_));

constexpr long kSharedIntValue[] = {0, 1};
static_assert(std::size(kSharedIntValue) == static_cast<std::size_t>(SharedInt::count_));

/// Publishes what `make(i)` returns into each empty slot of `slots`.
template <std::size_t N, class Make>
bool fill(StaticRef (&slots)[N], Make&& make) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (slots[i].load_published() != nullptr) continue;
        Ref made = Ref::steal(make(i));
        if (!made) return false;
        (void)slots[i].publish(std::move(made));  // a loser's object is released
    }
    return true;
}

}  // namespace

bool make_shared_state() noexcept {
    return fill(detail::g_shared_names,
                [](std::size_t i) noexcept { return PyUnicode_InternFromString(kSharedNameText[i]); }) &&
           fill(detail::g_shared_ints,
                [](std::size_t i) noexcept { return PyLong_FromLong(kSharedIntValue[i]); });
}

}  // namespace corlune
