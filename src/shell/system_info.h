#pragma once

// The small facts about this computer that the page asks the shell for. None of them
// reads a file that the page names: the only files read are the user's own folder
// settings and the system's release description, at fixed places.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace korvanel::shell {

// The Documents folder named by XDG_DOCUMENTS_DIR in "user-dirs.dirs" (as written by
// xdg-user-dirs), given that file's text and the home folder; none when the file does
// not name one.
std::optional<std::filesystem::path> documents_dir_from(std::string_view user_dirs, const std::filesystem::path& home);

// The user's Documents folder: "user-dirs.dirs" in $XDG_CONFIG_HOME (or ~/.config), else
// ~/Documents. The folder need not exist.
Result<std::filesystem::path> documents_dir();

// Joins path parts in order; an absolute part starts the path afresh. Text only: nothing
// on disk is looked at.
std::string path_join(const std::vector<std::string>& parts);

// The computer's host name, or none when the system gives an empty one.
std::optional<std::string> hostname();

// The release number from an os-release text (VERSION_ID), else the kernel release.
std::string os_version_from(std::string_view os_release, std::string_view kernel_release);
std::string os_version();

}  // namespace korvanel::shell
