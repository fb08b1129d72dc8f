#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "browse/paths.h"
#include "support/result.h"
#include "support/unique_fd.h"

// Acting inside the synced tree through folder descriptors. A path check alone does not
// hold: another process can swap a checked folder for a link to somewhere else before
// the action goes by the same path again. So every folder that an import, a move or a
// deletion acts in is opened beneath the folder root without following any link, and the
// action then names its item relative to that descriptor.
namespace korvanel::browse {

namespace fs = std::filesystem;

// Opens the folder `rel` (plain components, no "." or "..") beneath the open folder `dir`
// as a directory, following no symbolic link on the way and never leaving `dir`. An empty
// `rel` opens `dir` itself again. On failure the descriptor is empty and errno says why.
UniqueFd open_folder_beneath(int dir, const fs::path& rel);

// The same one component at a time (O_NOFOLLOW | O_DIRECTORY at each step), for kernels
// without openat2.
UniqueFd open_folder_by_components(int dir, const fs::path& rel);

// A folder of the tree, held open: moves and imports write into it. The descriptor is a
// path descriptor (O_PATH): it names the folder for *at calls but cannot read it, so
// whatever lists a folder opens it for reading itself.
struct HeldFolder {
    UniqueFd fd;
    fs::path path;  // canonical, as it was checked
};

// An entry of the tree, held by the folder that holds it. When the entry is a symbolic
// link, the link itself is what is held, never what it points to.
struct HeldItem {
    UniqueFd parent;
    fs::path parent_path;  // canonical, as it was checked
    std::string name;      // the entry's name in `parent`
    fs::path target;       // what the page path resolves to (links followed)
    struct stat entry {};  // the entry itself, links not followed
    bool regular = false;  // the entry, or the file a link of it leads to, is a regular file

    fs::path path() const { return parent_path / name; }
};

// `resolve_destination`'s checks, then the folder held open. A destination that is not a
// folder is answered with "No és una carpeta"; a folder that changed into a link or
// vanished after the check is refused as a path leaving the tree or a gone item.
Result<HeldFolder> hold_folder(const fs::path& root, std::string_view rel);

// `resolve_item`'s checks, then the item's folder held open and the entry looked at
// through it.
Result<HeldItem> hold_item(const fs::path& root, std::string_view rel);

// True when an entry (even a dangling link) called `name` exists in the open folder.
bool taken_in(int dir, const std::string& name);

// The first free name for `name` in the open folder: the name, then "stem (2).ext", …
// `reserved` can rule out more candidates.
template <typename Reserved>
std::string unique_name_in(int dir, std::string_view name, Reserved&& reserved);

// "stem (n)extension".
std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view extension);

template <typename Reserved>
std::string unique_name_in(int dir, std::string_view name, Reserved&& reserved) {
    std::string candidate(name);
    if (!taken_in(dir, candidate) && !reserved(candidate)) return candidate;
    auto [stem, extension] = split_name(name);
    for (std::uint64_t n = 2;; ++n) {
        candidate = numbered_name(stem, n, extension);
        if (!taken_in(dir, candidate) && !reserved(candidate)) return candidate;
    }
}

}  // namespace korvanel::browse
