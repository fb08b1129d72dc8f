#include "browse/beneath.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvanel::browse {

namespace {

// A held folder is only ever named as the folder of other calls (openat, fstatat,
// renameat2, linkat, unlinkat, mkdirat), never read: a path descriptor needs no read
// permission, so a folder that may be written and searched but not listed still takes
// moves and copies, as it does for `mv`.
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Kernels before 5.6 lack openat2.
std::atomic<bool> g_no_openat2{false};

}  // namespace

UniqueFd open_folder_by_components(int dir, const fs::path& rel) {
    UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (const fs::path& part : rel) {
        if (!current) return current;
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            errno = EXDEV;
            return UniqueFd();
        }
        current = UniqueFd(::openat(current.get(), part.c_str(), folder_flags | O_NOFOLLOW));
    }
    return current;
}

namespace {

Error refused_after_check(int error) {
    if (error == ENOENT) return fail(std::string(item_gone_text));
    return fail(std::string(invalid_path_text));
}

// The canonical root and the canonical item below it, as the path rules checked them, and
// the root held open.
Result<UniqueFd> open_root(const fs::path& canonical_root) {
    UniqueFd fd(::open(canonical_root.c_str(), folder_flags));
    if (!fd) return fail(std::string(folder_missing_text));
    return fd;
}

Result<fs::path> canonical_folder(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return fail(std::string(folder_missing_text));
    return canonical;
}

Result<HeldFolder> hold_canonical_folder(const fs::path& root, const fs::path& folder) {
    auto root_fd = open_root(root);
    if (!root_fd) return std::move(root_fd).take_error();
    UniqueFd fd = open_folder_beneath(root_fd->get(), folder.lexically_relative(root));
    if (!fd) return refused_after_check(errno);
    return HeldFolder{std::move(fd), folder};
}

}  // namespace

UniqueFd open_folder_beneath(int dir, const fs::path& rel) {
    if (rel.empty() || rel == ".") return UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    // Only plain names: a ".." that stays beneath would still name another folder than
    // the one that was checked.
    for (const fs::path& part : rel) {
        if (part == "." || part == "..") {
            errno = EXDEV;
            return UniqueFd();
        }
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = folder_flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != ENOSYS) return UniqueFd();
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_folder_by_components(dir, rel);
}

Result<HeldFolder> hold_folder(const fs::path& root, std::string_view rel) {
    auto canonical_root = canonical_folder(root);
    if (!canonical_root) return std::move(canonical_root).take_error();
    auto folder = resolve_destination(*canonical_root, rel);
    if (!folder) return std::move(folder).take_error();
    if (!names_directory(*folder)) return fail(std::string(not_a_folder_text));
    return hold_canonical_folder(*canonical_root, *folder);
}

Result<HeldItem> hold_item(const fs::path& root, std::string_view rel) {
    auto canonical = canonical_folder(root);
    if (!canonical) return std::move(canonical).take_error();
    const fs::path& canonical_root = *canonical;
    auto item = resolve_item(canonical_root, rel);
    if (!item) return std::move(item).take_error();
    // The root itself is held as "." in itself: a folder, never acted on as an item.
    const bool is_root = item->item == canonical_root;
    auto parent = hold_canonical_folder(canonical_root, is_root ? canonical_root : item->item.parent_path());
    if (!parent) return std::move(parent).take_error();

    HeldItem held;
    held.parent = std::move(parent->fd);
    held.parent_path = std::move(parent->path);
    held.name = is_root ? std::string(".") : item->item.filename().native();
    held.target = std::move(item->target);
    if (::fstatat(held.parent.get(), held.name.c_str(), &held.entry, AT_SYMLINK_NOFOLLOW) != 0)
        return refused_after_check(errno);
    // A link counts by what it leads to, as the page sees it; the action still takes the
    // link itself.
    held.regular = S_ISLNK(held.entry.st_mode) ? names_regular_file(held.target) : S_ISREG(held.entry.st_mode);
    return held;
}

bool taken_in(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view extension) {
    return fmt::format("{} ({}){}", stem, n, extension);
}

}  // namespace korvanel::browse
