#pragma once

// The sync-status monitor's shared state: the latest overview of the synced folder and
// the two tray items it rewrites. Set-up creates it with the initial overview.

#include <cstdint>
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
}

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

class SyncMonitor {
public:
    explicit SyncMonitor(Clock::SteadyPoint started) : m_started(started) {}

    Overview snapshot() const;
    void store(Overview overview);

    void set_tray_status_item(platform::MenuItemPtr item);
    void set_tray_toggle_item(platform::MenuItemPtr item);
    platform::MenuItemPtr status_item() const;
    platform::MenuItemPtr toggle_item() const;

    // When the monitor was created (set-up), not when the engine started.
    Clock::SteadyPoint started() const { return m_started; }

private:
    mutable std::mutex m_last_mutex;
    Overview m_last;
    mutable std::mutex m_status_mutex;
    platform::MenuItemPtr m_status_item;
    mutable std::mutex m_toggle_mutex;
    platform::MenuItemPtr m_toggle_item;
    const Clock::SteadyPoint m_started;
};

// Pauses or resumes the synced folder in the engine.
Status toggle_pause(App& app);

}  // namespace korvanel::monitor
