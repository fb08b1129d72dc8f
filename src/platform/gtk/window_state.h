#pragma once

// The saved geometry of the window, kept in ".window-state.json" in the configuration
// folder. Visibility is never saved: whether the window shows is decided by each run.

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace korvanel::platform::gtk {

struct WindowGeometry {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool decorations = true;
    bool fullscreen = false;

    bool operator==(const WindowGeometry&) const = default;
};

inline constexpr const char* window_state_file_name = ".window-state.json";

// The file's text: one object per window label.
std::string window_state_text(const std::string& label, const WindowGeometry& geometry);
// Reads the entry of `label`; nothing when the text is not a usable record for it.
// Sizes below `min_width` × `min_height` are raised to them.
std::optional<WindowGeometry> parse_window_state(const std::string& text, const std::string& label, int min_width,
                                                 int min_height);

std::optional<WindowGeometry> load_window_state(const std::filesystem::path& file, const std::string& label,
                                                int min_width, int min_height);
// Writes through a temporary file and a rename, so a crash never leaves half a file.
Status save_window_state(const std::filesystem::path& file, const std::string& label, const WindowGeometry& geometry);

}  // namespace korvanel::platform::gtk
