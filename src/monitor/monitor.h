#pragma once

// The sync-status monitor: what the engine reports about the synced folder (the first
// folder of its configuration) turned into one small record, the overview, which the
// page shows in its status footer and the tray shows as its status line; and pausing
// and resuming that folder. The monitor only reads from the engine, through requests
// that never restart it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/result.h"

namespace korvanel {
class App;
class CommandTable;
}  // namespace korvanel

namespace korvanel::monitor {

// The order is part of the contract: the tray's pause item is enabled for every state
// after `Starting`.
enum class SyncState { NotSetUp, Starting, Paused, Connecting, Offline, Problems, Syncing, UpToDate };

// "notSetUp", "starting", "paused", "connecting", "offline", "problems", "syncing", "upToDate".
std::string_view state_name(SyncState state);

struct Overview {
    SyncState state = SyncState::Starting;
    std::uint64_t to_download = 0;
    std::uint64_t to_upload = 0;
    std::uint64_t problems = 0;
    std::optional<std::string> current_file;
    std::optional<std::string> folder_path;
    std::optional<std::string> folder_id;
    std::uint64_t checked_at = 0;  // milliseconds since 1970

    // {"state":…,"toDownload":…,"toUpload":…,"problems":…,"currentFile":…,"folderPath":…,
    // "folderId":…,"checkedAt":…}
    OrderedJson to_json() const;
    bool operator==(const Overview&) const = default;
};

// The synced folder as the other parts need it: the first folder of the engine's
// configuration.
struct FolderInfo {
    std::string id;
    std::string path;
    // The first device of the folder other than this one: the server's engine.
    std::optional<std::string> server_device;
    bool paused = false;
};

class SyncMonitor {
public:
    explicit SyncMonitor(Clock::SteadyPoint started) : m_started(started) {}

    // A copy of the last overview.
    Overview snapshot() const;
    void store(Overview overview);
    // Stores the overview; answers whether what the tray shows of it (state, items to
    // download, problems) differs from the overview it replaced.
    bool replace(Overview overview);

    void set_tray_status_item(platform::MenuItemPtr item);
    void set_tray_toggle_item(platform::MenuItemPtr item);
    platform::MenuItemPtr status_item() const;
    platform::MenuItemPtr toggle_item() const;

    // When the monitor was created (set-up), not when the engine started.
    Clock::SteadyPoint started() const { return m_started; }

    // Stores the overview (as `replace`) and hands it on to `deliver` with the answer of
    // `replace`, before any later overview is stored. Two overlapping refreshes thus
    // reach the page and the tray in the order they were stored, and neither is left
    // showing the older one.
    void publish(Overview overview, const std::function<void(const Overview&, bool tray_changed)>& deliver);

private:
    mutable std::mutex m_last_mutex;
    Overview m_last;
    mutable std::mutex m_status_mutex;
    platform::MenuItemPtr m_status_item;
    mutable std::mutex m_toggle_mutex;
    platform::MenuItemPtr m_toggle_item;
    std::mutex m_publish_mutex;
    const Clock::SteadyPoint m_started;
};

// The engine's first folder, or none when it has none. At most two read-only requests.
Result<std::optional<FolderInfo>> folder_info(App& app);
// As `folder_info`, retried every 250 ms for up to 15 s (on the application's clock)
// while the engine cannot be reached; any other outcome is answered at once.
Result<std::optional<FolderInfo>> folder_info_ready(App& app);

// The overview as the engine reports it now: at most six read-only requests.
Result<Overview> compute(App& app, const SyncMonitor& monitor, const std::optional<std::string>& current_file);
// Recomputes the overview (the `starting` record when the engine cannot tell), stores
// it, sends it to the page as "sync:overview" and rewrites the tray when the state, the
// items to download or the problems changed. Never fails.
void refresh(App& app, const std::optional<std::string>& current_file);

// The status line of an overview: "Tot al dia", "1 fitxer amb problemes", …
std::string status_text(const Overview& overview);
// Writes the overview into the tray's tooltip, status line and pause item.
void update_tray(App& app, SyncMonitor& monitor, const Overview& overview);

// Pauses or resumes the synced folder in the engine, then refreshes the overview.
// Failures: "Syncthing not managed", "No hi ha cap carpeta configurada", or the engine
// request's text.
Status toggle_pause(App& app);

// "sync_overview".
void register_commands(CommandTable& table);

}  // namespace korvanel::monitor
