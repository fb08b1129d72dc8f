#pragma once

// Plain readings of the Documents folder and the system's release for the headless
// platform: the user's "user-dirs.dirs" and "os-release" read as text, at fixed places.
// The desktop platform asks GLib instead; tests compare the two.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace korvanel::platform::fake {

// The Documents folder named by XDG_DOCUMENTS_DIR in "user-dirs.dirs" (as written by
// xdg-user-dirs), given that file's text and the home folder; none when the file does
// not name one.
std::optional<std::filesystem::path> documents_dir_from(std::string_view user_dirs, const std::filesystem::path& home);

// The user's Documents folder: "user-dirs.dirs" in $XDG_CONFIG_HOME (or ~/.config), else
// ~/Documents. The folder need not exist.
Result<std::filesystem::path> documents_dir();

// The release number from an os-release text (VERSION_ID), else the kernel release.
std::string os_version_from(std::string_view os_release, std::string_view kernel_release);
std::string os_version();

}  // namespace korvanel::platform::fake
