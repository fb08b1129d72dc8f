#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

// Path rules of the synced tree: how a path is written when it leaves the program, how a
// path the page sends back becomes a local path that certainly lies inside the folder,
// and how a free name is chosen. Nothing here keeps state.
namespace korvanel::browse {

namespace fs = std::filesystem;

inline constexpr std::string_view no_folder_text = "No hi ha cap carpeta configurada";
inline constexpr std::string_view folder_missing_text = "No es troba la carpeta";
inline constexpr std::string_view invalid_path_text = "Camí no vàlid";
inline constexpr std::string_view item_gone_text = "Aquest element ja no és en aquest ordinador";
inline constexpr std::string_view not_a_folder_text = "No és una carpeta";

// "/" followed by the path relative to the folder, forward slashes, NFC. Leading slashes
// collapse into one; a trailing or doubled slash inside stays. Never fails.
std::string server_path(std::string_view rel);

// Resolves a page path (either slash, leading "/" optional, empty parts skipped) inside
// the folder root: the answer is canonical, exists, and lies inside the canonical root.
// A symbolic link is followed, so one pointing outside the folder is refused.
Result<fs::path> resolve(const fs::path& root, std::string_view rel);

// An item of the tree as moves and deletions act on it. `target` is what `resolve`
// answers; `item` names the entry itself: when the last part is a symbolic link, `item`
// is the link (in its canonical parent folder), so renaming or trashing it never touches
// what the link points to.
struct ResolvedItem {
    fs::path item;
    fs::path target;
};

// Like `resolve`, and in addition the parent folders of the item must lie inside the
// root: a path that only reaches the folder again by way of a link outside is refused.
Result<ResolvedItem> resolve_item(const fs::path& root, std::string_view rel);

// A folder that moves and imports write into: `resolve_item`'s checks, answered as the
// canonical folder.
Result<fs::path> resolve_destination(const fs::path& root, std::string_view rel);

// Splits a file name for numbering: "a.b.txt" → ("a.b", ".txt"), ".hidden" → (".hidden",
// ""), "name." → ("name", ".").
std::pair<std::string, std::string> split_name(std::string_view name);

// True when something, even a dangling symbolic link, exists at the path. A failing query
// counts as free.
bool path_taken(const fs::path& path);

// The first free path for `name` in `dir`: the name itself, then "stem (2).ext",
// "stem (3).ext", … Existence is tested without following links, so a dangling link is
// never taken for a free name. Never fails.
fs::path unique_target(const fs::path& dir, std::string_view name);

// As above, also skipping candidates that `reserved` says are taken.
fs::path unique_target(const fs::path& dir, std::string_view name,
                       const std::function<bool(const fs::path&)>& reserved);

// What a path names, following links; false when it cannot be queried.
bool names_directory(const fs::path& path);
bool names_regular_file(const fs::path& path);

// The last component of a local path as text, invalid UTF-8 replaced by U+FFFD.
std::string file_name_text(const fs::path& path);

// A system error number as a short English text.
std::string errno_text(int error);

}  // namespace korvanel::browse
