#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/beneath.h"
#include "browse/listing.h"
#include "support/result.h"
#include "support/tasks.h"

// Copying outside files into a folder of the synced tree. Each copy is written as an
// unnamed file of the folder (or, where the file system offers none, under a temporary
// name that the engine treats as its own temporary file), so the engine never carries a
// half-written copy to the server; it appears under its free name only when complete,
// never replacing anything. Nothing is ever written through a link.
namespace korvanel::browse {

// Copies under way. An update install restarts the program, which would cut a copy
// short, so it waits while this is not zero.
std::size_t imports_in_progress();

// Counts one import as under way for as long as it lives.
class ImportGuard {
public:
    ImportGuard();
    ~ImportGuard();
    ImportGuard(const ImportGuard&) = delete;
    ImportGuard& operator=(const ImportGuard&) = delete;
};

// The copying step, on the calling thread (with a few threads beside it for many files):
// every source that names a regular file by an absolute path (symbolic links followed) is
// copied into the held folder under the first free name; folders, missing paths, relative
// paths and any other kind of item are skipped without a word. The outcome is that of a
// copy one source after another: the copies are made side by side but named strictly in
// source order, so sources of one name get their numbers in their order, and the step
// stops at the first failed copy, keeping the copies of every source before it and
// leaving none of a later one (copies of later sources already made or under way are
// dropped). Answers the names given to the copies.
//
// Unnamed: each copy is an unnamed file of the folder until it is named, where the file
// system offers such files (most local ones do; FAT and many network file systems do
// not), else a temporary name. TemporaryName: always a temporary name.
//
// A source that changes while it is read is copied again; one that changes during that
// second copy too fails the step ("No s'ha pogut copiar {}: " with EAGAIN's text), and no
// copy of it is left. `observer`, when set, hears the bytes copied so far of the current
// source after each block (tests change a source at a known point with it); with one, the
// sources are copied one at a time on the calling thread.
enum class CopyMode { Unnamed, TemporaryName };
using CopyObserver = std::function<void(std::uint64_t copied)>;
Result<std::vector<std::string>> copy_into(const HeldFolder& dest, const std::vector<std::string>& sources,
                                           CopyMode mode = CopyMode::Unnamed, CopyObserver observer = {});

// The most bytes one step of a copy moves; the observer is told after each.
inline constexpr std::size_t copy_block_bytes = std::size_t{8} << 20;

// The synced folder from the engine's configuration (waits while it cannot be reached).
using FolderLookup = std::function<Result<std::optional<FolderRef>>()>;

// The whole import: folder lookup, destination checks, then the copying step on the
// pool for blocking work, waited for here.
Result<std::vector<std::string>> import_files(const FolderLookup& folder, TaskPool& blocking, std::string_view into,
                                              const std::vector<std::string>& sources);

// The prefix that marks a temporary copy; the engine never scans such names.
inline constexpr std::string_view temporary_prefix = ".syncthing.korvanel-import-";

}  // namespace korvanel::browse
