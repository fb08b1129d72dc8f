/*
 * Carries out the desktop file commands on items of the synced folder. Each path is resolved
 * against the root read at that moment, then handed to the platform to open or reveal it, or held
 * and moved to the trash. Resolution errors pass through unchanged, and a platform call that
 * answers false becomes a fixed failure text.
 */
#include "browse/files.h"

#include "browse/beneath.h"
#include "browse/trash.h"
#include "support/log.h"

namespace korvanel::browse {

Result<std::filesystem::path> resolve_now(const RootNow& root, std::string_view rel) {
    auto folder = root();
    if (!folder) return fail(std::string(no_folder_text));
    return resolve(*folder, rel);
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

Result<std::uint64_t> delete_files(const RootNow& root, const std::vector<std::string>& paths) {
    std::vector<HeldItem> items;
    items.reserve(paths.size());
    for (const std::string& path : paths) {
        // The root is read again for each path, so a folder that goes unset part way stops the
        // call before anything is trashed.
        auto folder = root();
        if (!folder) return fail(std::string(no_folder_text));
        auto item = hold_item(*folder, path);
        if (!item) return std::move(item).take_error();
        items.push_back(std::move(*item));
    }
    // This runs only after every path is held, so one non-file anywhere in the list (say ["a.txt",
    // "dir"]) means nothing is trashed.
    for (const HeldItem& item : items)
        if (!item.regular) return fail(std::string(only_files_delete_text));
    // A failure here leaves the earlier items already in the trash, and no count is answered.
    for (const HeldItem& item : items) {
        if (auto trashed = move_to_trash(item); !trashed) {
            log::warn(log::target::commands, "delete {} file(s): {}", items.size(), trashed.error());
            return fail(std::string(delete_failed_text));
        }
    }
    // An empty list holds nothing and answers 0.
    return static_cast<std::uint64_t>(items.size());
}

}  // namespace korvanel::browse
