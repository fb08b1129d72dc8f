#pragma once

#include <cstdint>
#include <filesystem>

#include "support/result.h"
#include "support/unique_fd.h"

namespace korvanel::autoupdate {

// An unnamed temporary file: it has no path that another program could open or swap,
// and it disappears with its last descriptor, also when the process dies. Move-only.
class TempFile {
public:
    // Creates the file in `dir` (O_TMPFILE where the file system has it, else a random
    // name that is unlinked at once).
    static Result<TempFile> create(const std::filesystem::path& dir);

    TempFile() = default;

    int fd() const { return m_fd.get(); }
    bool valid() const { return m_fd.valid(); }
    // Current size in bytes, or 0 when it cannot be read.
    std::uint64_t size() const;

private:
    explicit TempFile(int fd) : m_fd(fd) {}
    UniqueFd m_fd;
};

}  // namespace korvanel::autoupdate
