#pragma once

// Reading the small state files the program keeps for itself (the relaunch marker, the
// window geometry) without letting a damaged one stop the program.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvanel {

// The whole content of a regular file of at most `limit` bytes; nothing when the file is
// missing, is no regular file (a folder, a pipe), is larger, or cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace korvanel
