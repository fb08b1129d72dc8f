/*
 * Reads a whole regular file in 4 KiB chunks and gives nothing rather than a partial or oversized
 * result.
 */
#include "support/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unique_fd.h"

namespace korvanel {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // Opening a pipe for reading would wait for a writer; without blocking it does not.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    // fstat checks the descriptor that is then read, so a folder or pipe is refused even if the
    // path changes in between.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // The limit is checked before appending, so a file of exactly limit bytes is accepted and
        // one byte more is refused.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace korvanel
