#include "app/icon.h"

namespace corvantis::app {

namespace {

// icons/32x32.rgba, the decoded pixels of icons/32x32.png, as bytes.
constexpr std::uint8_t kWindowIcon[] = {
#include "app/window_icon.inc"
};

static_assert(sizeof kWindowIcon == kWindowIconSize * kWindowIconSize * 4);

}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon; }

}  // namespace corvantis::app
