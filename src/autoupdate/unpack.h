#pragma once

// Unpacking an update archive (tar, optionally gzip-compressed) and putting it in place
// of the install folder.
//
// Every entry is checked before it is written, and it is written only inside a fresh
// temporary folder beside the install folder: paths must be relative and must not
// climb ("..") or pass through a link; only files, folders and symbolic links are
// accepted (no hard links, devices, fifos or sockets); a link must be relative and
// resolve inside the unpacked tree; no entry may replace an earlier one. Modes lose
// set-id bits and group/other write. A refused archive leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace korvanel::autoupdate {

// The names a bundle must hold: our executable and the engine beside it.
inline constexpr const char* executable_name = "korvanel-sync";
inline constexpr const char* engine_name = "syncthing";

struct UnpackLimits {
    // Total declared size of the files, which bounds what a small archive can expand to.
    std::uint64_t max_bytes = std::uint64_t{4} << 30;
    std::size_t max_entries = 100'000;
};

struct UnpackSummary {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    // The highest folder that any link resolves into, counted in levels below the
    // archive's root (0 is the root itself); none when the archive holds no link.
    std::optional<std::size_t> highest_link_level;
};

// Unpacks the archive read from `archive_fd` (from offset 0, with pread) into the
// existing, empty folder `into`. On failure `into` may hold part of the archive; the
// caller removes it.
Result<UnpackSummary> unpack_archive(int archive_fd, const std::filesystem::path& into,
                                     const UnpackLimits& limits = {});

// Checks that `root` holds a bundle: a regular executable file "korvanel-sync" and an
// executable "syncthing" (a file, or a link to one inside the bundle).
Status check_bundle(const std::filesystem::path& root);

// Unpacks beside `install_dir`, checks the bundle, exchanges it with `install_dir` in one
// atomic step and removes the previous bundle. The archive's content may also sit in a
// single top-level folder. Gives the path of the installed executable. Staging folders
// left beside it by interrupted installs are removed first.
Result<std::filesystem::path> install_bundle(int archive_fd, const std::filesystem::path& install_dir,
                                             const UnpackLimits& limits = {});

// Whether `name` is one of the staging folder names that install_bundle gives beside an
// install folder called `install_name` (".NAME.update-" and six letters or digits).
bool is_staging_name(std::string_view name, std::string_view install_name);

// Removes the staging folders that installs cut short (a kill, a crash, a power cut)
// left beside `install_dir`: only real folders of that name owned by this user, each
// emptied through descriptors without following any link; links, files and other users'
// folders of that name stay. Gives how many went. Must not run beside an install in
// progress.
std::size_t remove_leftover_staging(const std::filesystem::path& install_dir);

}  // namespace korvanel::autoupdate
