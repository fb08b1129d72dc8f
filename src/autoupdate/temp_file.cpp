/*
 * Creates the updater's unnamed temporary file and reads its size. `create` first asks for an
 * O_TMPFILE file in `dir`; when the file system refuses that flag, it makes a named file with
 * mkostemp and unlinks it at once, so both paths give a descriptor with no lasting name.
 */
#include "autoupdate/temp_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvanel::autoupdate {

Result<TempFile> TempFile::create(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd);
    // Some file systems (and old kernels) lack O_TMPFILE; a named file unlinked at once
    // comes closest.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(fmt::format("create temporary file in {}: {}", dir.string(), std::strerror(errno)));
    // mkostemp replaces the six X's in place, so `name` must be a writable buffer.
    std::string name = (dir / ".korvanel-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("create temporary file in {}: {}", dir.string(), std::strerror(errno)));
    ::unlink(name.c_str());
    return TempFile(fd);
}

std::uint64_t TempFile::size() const {
    struct stat st {};
    // An empty TempFile and a failed fstat both give 0, the same as an empty file.
    if (!m_fd.valid() || ::fstat(m_fd.get(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace korvanel::autoupdate
