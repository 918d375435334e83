// The default window icon: the 32 x 32 application icon as RGBA pixels.
#pragma once

#include <cstdint>
#include <span>

namespace corvantis::app {

inline constexpr int kWindowIconSize = 32;

// 4096 bytes, row by row, non-premultiplied.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace corvantis::app
