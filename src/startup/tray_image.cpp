/*
 * Embeds the tray image's bytes at compile time from an included file and exposes them as a
 * read-only span over static storage.
 */
#include "startup/tray_image.h"

namespace korvanel {

namespace {
constexpr std::uint8_t tray_png_bytes[] = {
#include "startup/tray_png.inc"
};
}  // namespace

std::span<const std::uint8_t> tray_png() { return tray_png_bytes; }

}  // namespace korvanel
