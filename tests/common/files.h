#pragma once

// Small file helpers shared by the suites that build trees in temporary folders.

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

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

// Reads a file of a process under /proc. The process may end while it is read: the read then
// fails with ESRCH, which a read through an ifstream's buffer throws for; here it only cuts
// the text short.
inline std::string read_process_file(const std::filesystem::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace korvanel::test
