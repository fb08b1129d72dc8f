#pragma once

// Small file helpers shared by the suites that build trees in temporary folders.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvanel::test {

// Writes a file with its parent folders.
inline void touch(const std::filesystem::path& path, std::string_view content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace korvanel::test
