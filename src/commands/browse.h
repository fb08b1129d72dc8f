#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/listing.h"
#include "browse/moves.h"
#include "monitor/monitor.h"
#include "support/result.h"

namespace korvanel {
class App;
class CommandTable;
}  // namespace korvanel

// The synced-folder browser's commands. The listing and the import take the folder from
// the engine's configuration; the moves and the file commands take it from the sync
// monitor's last overview, and answer "No hi ha cap carpeta configurada" until the
// monitor has recorded one.
namespace korvanel::commands {

// `browse::resolve` with the root taken from the monitor's last overview.
Result<std::filesystem::path> resolve_in_folder(const monitor::SyncMonitor& monitor, std::string_view rel);

Result<std::vector<browse::Entry>> list_folder(App& app, std::string_view path);
Result<std::vector<std::string>> import_files(App& app, std::string_view into, const std::vector<std::string>& sources);

Result<std::vector<browse::MovePlan>> plan_moves(const monitor::SyncMonitor& monitor,
                                                 const std::vector<std::string>& paths, std::string_view into);
Result<std::uint64_t> execute_moves(const monitor::SyncMonitor& monitor, const std::vector<browse::MovePlan>& plan);

Status open_sync_folder(App& app, const monitor::SyncMonitor& monitor, const std::optional<std::string>& path);
Status open_synced_file(App& app, const monitor::SyncMonitor& monitor, std::string_view path);
Status reveal_synced_file(App& app, const monitor::SyncMonitor& monitor, std::string_view path);
Result<std::uint64_t> delete_synced_files(const monitor::SyncMonitor& monitor, const std::vector<std::string>& paths);

// "list_folder" and "import_files" run as tasks; the other six answer within the call.
void register_browse_commands(CommandTable& table);

}  // namespace korvanel::commands
