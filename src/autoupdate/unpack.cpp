#include "autoupdate/unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.h"
#include "support/unique_fd.h"

namespace korvanel::autoupdate {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

struct Reader {
    int fd = -1;
    off_t offset = 0;
    std::vector<char> buffer = std::vector<char>(256 * 1024);
};

la_ssize_t read_archive(archive* a, void* client, const void** data) {
    auto* reader = static_cast<Reader*>(client);
    for (;;) {
        ssize_t n = ::pread(reader->fd, reader->buffer.data(), reader->buffer.size(), reader->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "read archive: %s", std::strerror(errno));
            return -1;
        }
        reader->offset += n;
        *data = reader->buffer.data();
        return n;
    }
}

std::string errno_text(int error) { return std::strerror(error); }

// Splits an entry path into its parts, dropping empty and "." parts. Absolute paths and
// ".." parts are refused; an empty result is the archive's root folder.
Result<std::vector<std::string>> entry_parts(std::string_view path) {
    if (path.empty()) return fail("archive entry with an empty name");
    if (path.front() == '/') return fail(fmt::format("archive entry {} has an absolute path", path));
    std::vector<std::string> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part == "..") return fail(fmt::format("archive entry {} leads out of the archive", path));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link may only climb with leading ".." parts, no higher than its own folder, and
// then descend. Links met while descending obey the same rule themselves, so by
// induction every link resolves inside the tree. A ".." after a descending part would
// make the outcome depend on whether that part is itself a link, so it is refused.
// Gives the level of the folder the link climbs to (0 is the archive's root).
std::optional<std::size_t> link_level(std::string_view target, std::size_t link_depth) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    std::size_t climbs = 0;
    bool descended = false;
    while (!target.empty()) {
        std::size_t slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (descended) return std::nullopt;
            ++climbs;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    if (climbs > link_depth) return std::nullopt;
    return link_depth - climbs;
}

// Opens (creating when missing) each folder of `parts` below `root`, never following a
// link: a path that would pass through a link is refused.
Result<UniqueFd> open_parent(int root, const std::vector<std::string>& parts, std::string_view path) {
    UniqueFd current(::dup(root));
    if (!current.valid()) return fail(fmt::format("dup: {}", errno_text(errno)));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return fail(fmt::format("create folder for {}: {}", path, errno_text(errno)));
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ELOOP || errno == ENOTDIR)
                return fail(fmt::format("archive entry {} passes through a link or a file", path));
            return fail(fmt::format("open folder for {}: {}", path, errno_text(errno)));
        }
        current = std::move(next);
    }
    return current;
}

Status write_file(archive* a, int parent, const std::string& name, std::string_view path, mode_t mode,
                  la_int64_t declared_size) {
    UniqueFd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        if (errno == EEXIST) return fail(fmt::format("archive entry {} appears twice", path));
        return fail(fmt::format("create {}: {}", path, errno_text(errno)));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(fmt::format("read {}: {}", path, archive_error_string(a)));
        if (offset < 0 || static_cast<la_int64_t>(size) > declared_size - offset)
            return fail(fmt::format("archive entry {} is longer than it says", path));
        const char* bytes = static_cast<const char*>(block);
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = ::pwrite(out.get(), bytes + done, size - done, static_cast<off_t>(offset) + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("write {}: {}", path, errno_text(errno)));
            }
            done += static_cast<std::size_t>(w);
        }
    }
    // Sparse entries skip their holes; the size makes a trailing hole real.
    if (::ftruncate(out.get(), static_cast<off_t>(declared_size)) != 0)
        return fail(fmt::format("write {}: {}", path, errno_text(errno)));
    if (::fchmod(out.get(), mode) != 0) return fail(fmt::format("chmod {}: {}", path, errno_text(errno)));
    return ok();
}

Status unpack_entry(archive* a, archive_entry* entry, int root, const UnpackLimits& limits,
                    UnpackSummary& summary) {
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return fail("archive entry with an unreadable name");
    std::string_view path(raw_path);
    auto parts = entry_parts(path);
    if (!parts) return std::move(parts).take_error();
    if (archive_entry_hardlink(entry)) return fail(fmt::format("archive entry {} is a hard link", path));

    mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
        // The archive's own root ("./"): nothing to create.
        if (type == AE_IFDIR) return ok();
        return fail(fmt::format("archive entry {} has no name", path));
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fail(fmt::format("archive entry {} is not a file, folder or link", path));

    auto parent = open_parent(root, *parts, path);
    if (!parent) return std::move(parent).take_error();
    const std::string& name = parts->back();
    // No set-id bits, nothing writable by others; the owner can always read and write.
    mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;

    if (type == AE_IFDIR) {
        mode |= 0700;
        if (::mkdirat(parent->get(), name.c_str(), mode) != 0) {
            if (errno != EEXIST) return fail(fmt::format("create folder {}: {}", path, errno_text(errno)));
            struct stat st {};
            if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                return fail(fmt::format("archive entry {} appears twice", path));
        }
        if (::fchmodat(parent->get(), name.c_str(), mode, 0) != 0)
            return fail(fmt::format("chmod {}: {}", path, errno_text(errno)));
        return ok();
    }

    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        auto level = target ? link_level(target, parts->size() - 1) : std::nullopt;
        if (!level) return fail(fmt::format("archive entry {} is a link that leads out of the archive", path));
        summary.highest_link_level = std::min(summary.highest_link_level.value_or(*level), *level);
        if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
            if (errno == EEXIST) return fail(fmt::format("archive entry {} appears twice", path));
            return fail(fmt::format("create link {}: {}", path, errno_text(errno)));
        }
        return ok();
    }

    la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - summary.bytes)
        return fail(fmt::format("update archive unpacks to more than {} bytes", limits.max_bytes));
    summary.bytes += static_cast<std::uint64_t>(size);
    return write_file(a, parent->get(), name, path, mode, size);
}

bool is_executable_file(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR); }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder, "." and ".." left out. The folder's descriptor stays open.
std::optional<std::vector<std::string>> names_in(int dir) {
    UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy.get()));
    if (!listing) return std::nullopt;
    copy.release();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) return std::nullopt;
    return names;
}

// Removes the folder `name` of the open folder `parent` with everything in it. Each folder
// is opened without following a link and emptied through its descriptor; a link inside
// is removed as the link it is, never followed.
bool remove_tree_at(int parent, const std::string& name) {
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    auto names = names_in(dir.get());
    if (!names) return false;
    bool whole = true;
    for (const std::string& child : *names) {
        struct stat st {};
        if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            whole = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            whole = remove_tree_at(dir.get(), child) && whole;
        else if (::unlinkat(dir.get(), child.c_str(), 0) != 0)
            whole = false;
    }
    return whole && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string staging_pattern(const fs::path& install) {
    // fmt rather than `"." + name`: GCC 12 reports a one-character literal in front of a
    // std::string as a memcpy overlap (-Wrestrict false positive, GCC bug 105329).
    return (install.parent_path() / fmt::format(".{}.update-XXXXXX", install.filename().string())).string();
}

}  // namespace

Result<UnpackSummary> unpack_archive(int archive_fd, const fs::path& into, const UnpackLimits& limits) {
    UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return fail(fmt::format("open {}: {}", into.string(), errno_text(errno)));

    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return fail("cannot create an archive reader");
    // Named filters only: "all" would include filters that run outside programs.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    Reader reader;
    reader.fd = archive_fd;
    if (archive_read_open(a.get(), &reader, nullptr, read_archive, nullptr) != ARCHIVE_OK)
        return fail(fmt::format("update archive: {}", archive_error_string(a.get())));

    UnpackSummary summary;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(fmt::format("update archive: {}", archive_error_string(a.get())));
        if (++summary.entries > limits.max_entries)
            return fail(fmt::format("update archive holds more than {} entries", limits.max_entries));
        if (auto status = unpack_entry(a.get(), entry, root.get(), limits, summary); !status)
            return fail("update archive refused: " + status.error());
    }
    if (summary.entries == 0) return fail("update archive is empty");
    return summary;
}

Status check_bundle(const fs::path& root) {
    struct stat st {};
    fs::path executable = root / executable_name;
    if (::lstat(executable.c_str(), &st) != 0 || !is_executable_file(st))
        return fail(fmt::format("update archive holds no executable {}", executable_name));
    fs::path engine = root / engine_name;
    // The engine may be a link to a file elsewhere in the bundle; links were checked to
    // stay inside while unpacking.
    if (::stat(engine.c_str(), &st) != 0 || !is_executable_file(st))
        return fail(fmt::format("update archive holds no executable {}", engine_name));
    return ok();
}

Result<fs::path> install_bundle(int archive_fd, const fs::path& install_dir, const UnpackLimits& limits) {
    std::error_code ec;
    // The real folder is swapped, not a link that points at it.
    fs::path install = fs::canonical(install_dir, ec);
    struct stat install_stat {};
    if (ec || ::stat(install.c_str(), &install_stat) != 0 || !S_ISDIR(install_stat.st_mode))
        return fail(fmt::format("install folder {} is missing", install_dir.string()));
    // What an install cut short left would otherwise stay there for good.
    remove_leftover_staging(install);

    // Beside the install folder, so that the exchange stays within one file system.
    std::string pattern = staging_pattern(install);
    if (!::mkdtemp(pattern.data()))
        return fail(fmt::format("create a folder beside {}: {}", install.string(), errno_text(errno)));
    fs::path staging = pattern;
    auto discard = [&] { fs::remove_all(staging, ec); };

    auto summary = unpack_archive(archive_fd, staging, limits);
    if (!summary) {
        discard();
        return std::move(summary).take_error();
    }

    // Archives made from a folder carry it as their single top-level entry.
    fs::path root = staging;
    struct stat st {};
    if (::lstat((staging / executable_name).c_str(), &st) != 0) {
        std::vector<fs::path> children;
        for (const auto& child : fs::directory_iterator(staging, ec)) children.push_back(child.path());
        if (children.size() == 1 && ::lstat(children[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            root = children[0];
    }
    // Links were checked against the archive's root; with a top-level folder as the
    // bundle, a link that reaches the archive's root would point beside the install folder.
    if (root != staging && summary->highest_link_level.value_or(1) < 1) {
        discard();
        return fail("update archive refused: a link leads out of the bundle folder");
    }
    if (auto status = check_bundle(root); !status) {
        discard();
        return std::move(status).take_error();
    }

    // The new folder takes the old one's permissions (the temporary folder is owner-only),
    // and its content reaches the disk before it becomes the install folder.
    if (::chmod(root.c_str(), install_stat.st_mode & 07777) != 0) {
        int error = errno;
        discard();
        return fail(fmt::format("chmod {}: {}", root.string(), errno_text(error)));
    }
    {
        UniqueFd sync_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sync_fd.valid()) ::syncfs(sync_fd.get());
    }

    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        discard();
        return fail(fmt::format("replace {}: {}", install.string(), errno_text(error)));
    }

    // After the exchange the previous bundle sits where the new one was unpacked.
    fs::remove_all(staging, ec);
    if (ec) log::warn(log::target::autoupdate, "update: cannot remove {}: {}", staging.string(), ec.message());
    return install / executable_name;
}

bool is_staging_name(std::string_view name, std::string_view install_name) {
    const std::string prefix = fmt::format(".{}.update-", install_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    // mkdtemp's six characters are letters and digits.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::size_t remove_leftover_staging(const fs::path& install_dir) {
    std::error_code ec;
    const fs::path install = fs::canonical(install_dir, ec);
    if (ec) return 0;
    const fs::path parent = install.parent_path();
    const std::string install_name = install.filename().string();
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    auto names = names_in(dir.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!is_staging_name(name, install_name)) continue;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (remove_tree_at(dir.get(), name)) {
            ++removed;
            log::info(log::target::autoupdate, "update: removed {} left by an interrupted install",
                      (parent / name).string());
        } else {
            log::warn(log::target::autoupdate, "update: cannot remove {}: {}", (parent / name).string(),
                      errno_text(errno));
        }
    }
    return removed;
}

}  // namespace korvanel::autoupdate
