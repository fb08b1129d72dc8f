#include "browse/trash.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/xdg.h"

namespace korvanel::browse {

namespace {

// Trash folders are only named in *at calls, never read: path descriptors, which need
// no read permission (the folders above a synced folder may be searchable only).
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A trash folder: its "files" and "info" folders held open, and where the entries' paths
// are counted from (empty for the home trash, whose info files hold absolute paths).
struct TrashFolder {
    UniqueFd files;
    UniqueFd info;
    fs::path top;
};

Error failed(std::string_view what, const fs::path& path, int error) {
    return fail(fmt::format("{} {}: {}", what, path.string(), errno_text(error)));
}

// Opens (making it first when missing, owner-only) a folder inside an open folder; a
// link in its place is refused.
UniqueFd open_or_make(int dir, const char* name) {
    if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return UniqueFd();
    return UniqueFd(::openat(dir, name, folder_flags));
}

Result<TrashFolder> trash_in(UniqueFd dir, const fs::path& path, fs::path top) {
    if (!dir) return failed("open trash", path, errno);
    TrashFolder trash;
    trash.files = open_or_make(dir.get(), "files");
    if (!trash.files) return failed("open trash", path / "files", errno);
    trash.info = open_or_make(dir.get(), "info");
    if (!trash.info) return failed("open trash", path / "info", errno);
    trash.top = std::move(top);
    return trash;
}

// The top of the file system that holds the entry's folder, found by going up through
// ".." from the held folder (never by path), and its path.
Result<std::pair<UniqueFd, fs::path>> file_system_top(const HeldItem& item) {
    UniqueFd current(::fcntl(item.parent.get(), F_DUPFD_CLOEXEC, 0));
    fs::path path = item.parent_path;
    struct stat here {};
    if (!current || ::fstat(current.get(), &here) != 0) return failed("open", path, errno);
    for (;;) {
        UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || ::fstat(up.get(), &above) != 0) return failed("open", path.parent_path(), errno);
        if (above.st_dev != item.entry.st_dev || (above.st_ino == here.st_ino && above.st_dev == here.st_dev))
            return std::pair{std::move(current), std::move(path)};
        current = std::move(up);
        here = above;
        path = path.parent_path();
    }
}

// The trash for an entry on another file system than the home folder's: ".Trash/<uid>"
// when the top holds a real ".Trash" folder with the sticky bit, else ".Trash-<uid>".
Result<TrashFolder> top_trash(const HeldItem& item) {
    auto top = file_system_top(item);
    if (!top) return std::move(top).take_error();
    auto& [top_fd, top_path] = *top;
    const std::string uid = std::to_string(::getuid());
    struct stat shared {};
    if (::fstatat(top_fd.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX)) {
        UniqueFd dot_trash(::openat(top_fd.get(), ".Trash", folder_flags));
        if (dot_trash) {
            UniqueFd mine = open_or_make(dot_trash.get(), uid.c_str());
            if (mine) return trash_in(std::move(mine), top_path / ".Trash" / uid, top_path);
        }
    }
    const std::string own = ".Trash-" + uid;
    UniqueFd mine = open_or_make(top_fd.get(), own.c_str());
    struct stat st {};
    if (mine && (::fstat(mine.get(), &st) != 0 || st.st_uid != ::getuid())) {
        errno = EPERM;
        mine.reset();
    }
    return trash_in(std::move(mine), top_path / own, top_path);
}

Result<TrashFolder> trash_for(const HeldItem& item) {
    auto data = platform::xdg::base(platform::xdg::Kind::Data);
    if (!data) return std::move(data).take_error();
    const fs::path home = *data / "Trash";
    std::error_code ec;
    fs::create_directories(*data, ec);
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return failed("make trash", home, errno);
    UniqueFd dir(::open(home.c_str(), folder_flags));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return failed("open trash", home, errno);
    if (st.st_dev == item.entry.st_dev) return trash_in(std::move(dir), home, fs::path());
    return top_trash(item);
}

// Every byte but the unreserved ones and "/" as %XX, as file URIs write paths.
std::string escaped(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string info_text(const fs::path& original) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped(original.native()), date);
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Status move_to_trash(const HeldItem& item) {
    const fs::path path = item.path();
    // Only the entry that was checked goes: another one put in its place in the meantime
    // is left alone.
    struct stat now {};
    if (::fstatat(item.parent.get(), item.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return failed("trash", path, errno);
    if (now.st_dev != item.entry.st_dev || now.st_ino != item.entry.st_ino)
        return fail(fmt::format("trash {}: the item changed since it was checked", path.string()));

    auto trash = trash_for(item);
    if (!trash) return std::move(trash).take_error();
    const std::string text = info_text(trash->top.empty() ? path : path.lexically_relative(trash->top));

    auto [stem, extension] = split_name(item.name);
    for (std::uint64_t n = 1;; ++n) {
        const std::string name = n == 1 ? item.name : numbered_name(stem, n, extension);
        if (taken_in(trash->files.get(), name)) continue;
        const std::string info_name = name + ".trashinfo";
        UniqueFd info(::openat(trash->info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (!info) {
            if (errno == EEXIST) continue;
            return failed("write trash info for", path, errno);
        }
        if (!write_all(info.get(), text) || ::close(info.release()) != 0) {
            const int error = errno;
            ::unlinkat(trash->info.get(), info_name.c_str(), 0);
            return failed("write trash info for", path, error);
        }
        if (::renameat2(item.parent.get(), item.name.c_str(), trash->files.get(), name.c_str(), RENAME_NOREPLACE) ==
            0)
            return ok();
        const int error = errno;
        ::unlinkat(trash->info.get(), info_name.c_str(), 0);
        if (error != EEXIST) return failed("trash", path, error);
    }
}

}  // namespace korvanel::browse
