#pragma once

#include <cstdint>
#include <span>

namespace korvanel {

// The tray glyph as embedded in the program: a 40 x 40 PNG, black on a transparent
// ground, shown as a template image (icons/tray.png).
std::span<const std::uint8_t> tray_png();

}  // namespace korvanel
