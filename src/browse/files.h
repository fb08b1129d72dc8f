#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/paths.h"
#include "platform/platform.h"
#include "support/result.h"

// Opening, revealing and deleting items of the synced folder through the desktop. Every
// page path is resolved inside the folder first, so nothing outside it is ever opened,
// shown or deleted.
namespace korvanel::browse {

// The folder root as the file commands see it at this moment (the sync monitor's last
// recorded folder), or nothing while none is recorded.
using RootNow = std::function<std::optional<std::filesystem::path>()>;

// `resolve` against the current root; "No hi ha cap carpeta configurada" without one.
Result<std::filesystem::path> resolve_now(const RootNow& root, std::string_view rel);

inline constexpr std::string_view open_folder_failed_text = "No s'ha pogut obrir la carpeta";
inline constexpr std::string_view open_file_failed_text = "No s'ha pogut obrir el fitxer";
inline constexpr std::string_view reveal_failed_text = "No s'ha pogut mostrar el fitxer";
inline constexpr std::string_view only_files_delete_text = "Només es poden eliminar fitxers";
inline constexpr std::string_view delete_failed_text = "No s'han pogut eliminar els fitxers";

// Opens the folder (no path: the root), or whatever item the path names, with its default
// application.
Status open_folder(platform::Platform& platform, const RootNow& root, const std::optional<std::string>& path);
Status open_file(platform::Platform& platform, const RootNow& root, std::string_view path);
Status reveal_file(platform::Platform& platform, const RootNow& root, std::string_view path);

// Checks every item (inside the folder, a regular file) before any is touched, then moves
// them to the trash one after the other, each out of the folder it was checked in, so
// that nothing swapped into the path meanwhile can go instead. A link is trashed as the
// link. Answers the count.
Result<std::uint64_t> delete_files(const RootNow& root, const std::vector<std::string>& paths);

}  // namespace korvanel::browse
