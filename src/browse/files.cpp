#include "browse/files.h"

#include "support/log.h"

namespace korvanel::browse {

Result<std::filesystem::path> resolve_now(const RootNow& root, std::string_view rel) {
    auto folder = root();
    if (!folder) return fail(std::string(no_folder_text));
    return resolve(*folder, rel);
}

Result<ResolvedItem> resolve_item_now(const RootNow& root, std::string_view rel) {
    auto folder = root();
    if (!folder) return fail(std::string(no_folder_text));
    return resolve_item(*folder, rel);
}

namespace {

// The opener receives the real local path (not a text copy of it), so a name that is not
// valid UTF-8 still opens the item it names.
Status open_resolved(platform::Platform& platform, const RootNow& root, std::string_view path,
                     std::string_view failure) {
    auto resolved = resolve_now(root, path);
    if (!resolved) return std::move(resolved).take_error();
    if (!platform.open_path(*resolved)) return fail(std::string(failure));
    return ok();
}

}  // namespace

Status open_folder(platform::Platform& platform, const RootNow& root, const std::optional<std::string>& path) {
    return open_resolved(platform, root, path ? std::string_view(*path) : std::string_view(), open_folder_failed_text);
}

Status open_file(platform::Platform& platform, const RootNow& root, std::string_view path) {
    return open_resolved(platform, root, path, open_file_failed_text);
}

Status reveal_file(platform::Platform& platform, const RootNow& root, std::string_view path) {
    auto resolved = resolve_now(root, path);
    if (!resolved) return std::move(resolved).take_error();
    if (!platform.reveal(*resolved)) return fail(std::string(reveal_failed_text));
    return ok();
}

Result<std::uint64_t> delete_files(platform::Platform& platform, const RootNow& root,
                                   const std::vector<std::string>& paths) {
    std::vector<ResolvedItem> items;
    items.reserve(paths.size());
    for (const std::string& path : paths) {
        auto item = resolve_item_now(root, path);
        if (!item) return std::move(item).take_error();
        items.push_back(std::move(*item));
    }
    std::vector<std::filesystem::path> doomed;
    doomed.reserve(items.size());
    for (const ResolvedItem& item : items) {
        if (!names_regular_file(item.target)) return fail(std::string(only_files_delete_text));
        doomed.push_back(item.item);
    }
    if (doomed.empty()) return std::uint64_t{0};
    if (auto trashed = platform.trash(doomed); !trashed) {
        log::warn(log::target::commands, "delete {} file(s): {}", doomed.size(), trashed.error());
        return fail(std::string(delete_failed_text));
    }
    return static_cast<std::uint64_t>(doomed.size());
}

}  // namespace korvanel::browse
