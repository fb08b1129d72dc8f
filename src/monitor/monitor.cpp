#include "monitor/monitor.h"

#include "app.h"
#include "syncthing/manager.h"

namespace korvanel::monitor {

std::string_view state_name(SyncState state) {
    switch (state) {
        case SyncState::NotSetUp: return "notSetUp";
        case SyncState::Starting: return "starting";
        case SyncState::Paused: return "paused";
        case SyncState::Connecting: return "connecting";
        case SyncState::Offline: return "offline";
        case SyncState::Problems: return "problems";
        case SyncState::Syncing: return "syncing";
        case SyncState::UpToDate: return "upToDate";
    }
    return "starting";
}

namespace {
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }
}  // namespace

OrderedJson Overview::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["state"] = state_name(state);
    out["toDownload"] = to_download;
    out["toUpload"] = to_upload;
    out["problems"] = problems;
    out["currentFile"] = optional_text(current_file);
    out["folderPath"] = optional_text(folder_path);
    out["folderId"] = optional_text(folder_id);
    out["checkedAt"] = checked_at;
    return out;
}

Overview SyncMonitor::snapshot() const {
    std::lock_guard lock(m_last_mutex);
    return m_last;
}

void SyncMonitor::store(Overview overview) {
    std::lock_guard lock(m_last_mutex);
    m_last = std::move(overview);
}

void SyncMonitor::set_tray_status_item(platform::MenuItemPtr item) {
    std::lock_guard lock(m_status_mutex);
    m_status_item = std::move(item);
}

void SyncMonitor::set_tray_toggle_item(platform::MenuItemPtr item) {
    std::lock_guard lock(m_toggle_mutex);
    m_toggle_item = std::move(item);
}

platform::MenuItemPtr SyncMonitor::status_item() const {
    std::lock_guard lock(m_status_mutex);
    return m_status_item;
}

platform::MenuItemPtr SyncMonitor::toggle_item() const {
    std::lock_guard lock(m_toggle_mutex);
    return m_toggle_item;
}

Status toggle_pause(App& app) {
    if (!app.state<syncthing::SyncthingManager>()) return fail("Syncthing not managed");
    // This build's engine manager never starts an engine, so the folder cannot be reached.
    return fail("syncthing unreachable: not started");
}

}  // namespace korvanel::monitor
