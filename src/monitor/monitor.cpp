/*
 * Computes a sync overview of the engine's first configured folder from its REST answers, stores
 * it in a SyncMonitor and pushes it to the page and the tray. refresh builds the overview through
 * compute and falls back to a bare Starting overview when a required read fails. publish then
 * swaps it in and, under one lock, emits the page event and updates the tray only when the fields
 * the tray shows changed. toggle_pause flips the folder's paused flag through the manager and then
 * refreshes. The tray menu items are attached separately, each behind its own mutex.
 */
#include "monitor/monitor.h"

#include <chrono>

#include <fmt/format.h>

#include "core/app.h"
#include "core/dispatcher.h"
#include "support/percent.h"
#include "syncthing/config.h"
#include "syncthing/manager.h"

namespace korvanel::monitor {

using syncthing::SyncthingManager;

// These camelCase names are the state values the page receives through Overview::to_json.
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
    // Reached only for a value outside the enum's named cases.
    return "starting";
}

namespace {

OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

// What the tray shows of an overview.
bool same_for_tray(const Overview& a, const Overview& b) {
    // Upload count, current file, paths and time are ignored, so a change in only these leaves the
    // tray alone.
    return a.state == b.state && a.to_download == b.to_download && a.problems == b.problems;
}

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

// --- SyncMonitor ----------------------------------------------------------------------

Overview SyncMonitor::snapshot() const {
    std::lock_guard lock(m_last_mutex);
    return m_last;
}

void SyncMonitor::store(Overview overview) {
    std::lock_guard lock(m_last_mutex);
    m_last = std::move(overview);
}

bool SyncMonitor::replace(Overview overview) {
    std::lock_guard lock(m_last_mutex);
    // Compared against the previous overview under the same lock that replaces it, so each change
    // is reported once.
    bool changed = !same_for_tray(m_last, overview);
    m_last = std::move(overview);
    return changed;
}

void SyncMonitor::publish(Overview overview, const std::function<void(const Overview&, bool)>& deliver) {
    // Held through both replace and deliver, so concurrent publishes deliver in the same order
    // they were stored and the last one delivered is the one kept.
    std::lock_guard order(m_publish_mutex);
    bool changed = replace(overview);
    deliver(overview, changed);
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

// --- Reading the engine ---------------------------------------------------------------

namespace {

Result<Json> peek(App& app, std::string_view path) {
    auto manager = app.state<SyncthingManager>();
    if (!manager) return fail("Syncthing not managed");
    return manager->peek(path);
}

// A count that is a non-negative integer, else 0.
std::uint64_t count_of(const Json* value) {
    // Null, negative integers, floats and strings all count as 0; for example, -3 gives 0 and 7
    // gives 7.
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

std::uint64_t millis_since_epoch(Clock::SystemPoint now) {
    auto since = now.time_since_epoch();
    // A clock before the epoch reports 0 rather than wrapping to a huge unsigned value.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Overview bare(SyncState state, Clock& clock) {
    Overview out;
    out.state = state;
    out.checked_at = millis_since_epoch(clock.system_now());
    return out;
}

}  // namespace

Result<std::optional<FolderInfo>> folder_info(App& app) {
    auto folders = peek(app, "/rest/config/folders");
    if (!folders) return std::move(folders).take_error();
    // A non-array answer or an empty list means no folder is set up, which is a success with no
    // value, not a failure.
    if (!folders->is_array() || folders->empty()) return std::optional<FolderInfo>{};
    auto status = peek(app, "/rest/system/status");
    if (!status) return std::move(status).take_error();
    // This device's own id, used to skip itself in the folder's device list.
    const std::string my_id = json_text(*status, "myID");

    // Only the first folder is considered; any others are ignored.
    const Json& first = folders->front();
    FolderInfo info;
    info.id = json_text(first, "id");
    info.path = json_text(first, "path");
    info.paused = json_flag(first, "paused");
    const Json* devices = json_field(first, "devices");
    if (devices && devices->is_array()) {
        for (const Json& device : *devices) {
            const Json* id = json_field(device, "deviceID");
            if (!id || !id->is_string()) continue;
            // The first listed device other than this one becomes the server device; with none,
            // server_device stays empty.
            if (id->get_ref<const std::string&>() == my_id) continue;
            info.server_device = id->get<std::string>();
            break;
        }
    }
    return std::optional<FolderInfo>{std::move(info)};
}

Result<std::optional<FolderInfo>> folder_info_ready(App& app) {
    Clock& clock = app.clock();
    // Retries every 250 ms for up to 15 s while the engine is unreachable; a success, any other
    // failure or the deadline ends the loop with that result.
    const auto deadline = clock.steady_now() + std::chrono::seconds(15);
    for (;;) {
        auto info = folder_info(app);
        if (info || !syncthing::is_unreachable(info.error()) || clock.steady_now() >= deadline) return info;
        clock.sleep_for(std::chrono::milliseconds(250));
    }
}

Result<Overview> compute(App& app, const SyncMonitor& monitor, const std::optional<std::string>& current_file) {
    Clock& clock = app.clock();
    auto found = folder_info(app);
    if (!found) return std::move(found).take_error();
    if (!*found) return bare(SyncState::NotSetUp, clock);
    const FolderInfo& folder = **found;
    const std::string folder_query = percent_encode(folder.id);

    auto status = peek(app, fmt::format("/rest/db/status?folder={}", folder_query));
    if (!status) return std::move(status).take_error();
    Overview out;
    // When the status lacks needTotalItems, needFiles is counted instead.
    if (const Json* total = json_field(*status, "needTotalItems"))
        out.to_download = count_of(total);
    else
        out.to_download = count_of(json_field(*status, "needFiles"));

    bool connected = false;
    if (folder.server_device) {
        auto connections = peek(app, "/rest/system/connections");
        if (!connections) return std::move(connections).take_error();
        connected = syncthing::connected_in(*connections, *folder.server_device);
        auto completion = peek(app, fmt::format("/rest/db/completion?folder={}&device={}", folder_query,
                                                percent_encode(*folder.server_device)));
        // A failed completion read is ignored and leaves to_upload at 0, whereas a failed
        // connections read fails the whole overview.
        if (completion) out.to_upload = count_of(json_field(*completion, "needItems"));
    }

    auto errors = peek(app, fmt::format("/rest/folder/errors?folder={}", folder_query));
    // A failed folder-errors read is likewise ignored, leaving problems at 0.
    if (errors) {
        const Json* list = json_field(*errors, "errors");
        if (list && list->is_array()) out.problems = list->size();
    }
    // A folder that the engine has stopped (its marker or path missing, an invalid
    // ignore pattern) lists no errors at all; counting it as a problem keeps the
    // overview from saying that all is well while nothing syncs.
    if (json_text(*status, "state") == "error" && out.problems == 0) out.problems = 1;

    // Precedence: paused beats everything, then a missing connection, then problems, then whether
    // anything is left to transfer. A folder without a server device is never connected, so it
    // reads Connecting at first and Offline later.
    if (folder.paused) {
        out.state = SyncState::Paused;
    } else if (!connected) {
        // Measured from monitor.started(); 4 s after start gives Connecting, 12 s gives Offline.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - monitor.started());
        out.state = elapsed < std::chrono::seconds(10) ? SyncState::Connecting : SyncState::Offline;
    } else if (out.problems > 0) {
        out.state = SyncState::Problems;
    } else if (out.to_download == 0 && out.to_upload == 0) {
        out.state = SyncState::UpToDate;
    } else {
        out.state = SyncState::Syncing;
    }
    out.current_file = current_file;
    out.folder_path = folder.path;
    out.folder_id = folder.id;
    out.checked_at = millis_since_epoch(clock.system_now());
    return out;
}

void refresh(App& app, const std::optional<std::string>& current_file) {
    auto monitor = app.state<SyncMonitor>();
    // Without a monitor or a manager, nothing is computed or emitted.
    if (!monitor || !app.state<SyncthingManager>()) return;
    auto computed = compute(app, *monitor, current_file);
    // Any read failure, including an unreachable engine, is shown as Starting rather than as an
    // error.
    Overview overview = computed ? std::move(*computed) : bare(SyncState::Starting, app.clock());
    monitor->publish(std::move(overview), [&](const Overview& stored, bool tray_changed) {
        (void)app.platform().emit("sync:overview", stored.to_json());
        if (tray_changed) update_tray(app, *monitor, stored);
    });
}

// --- Tray -----------------------------------------------------------------------------

std::string status_text(const Overview& overview) {
    switch (overview.state) {
        case SyncState::NotSetUp: return "Pendent de configurar";
        case SyncState::Starting: return "Iniciant…";
        case SyncState::Paused: return "En pausa";
        case SyncState::Connecting: return "Connectant…";
        case SyncState::Offline: return "Sense connexió";
        case SyncState::Problems:
            // Singular text only for exactly one problem; 3 gives "3 fitxers amb problemes".
            return overview.problems == 1 ? std::string("1 fitxer amb problemes")
                                          : fmt::format("{} fitxers amb problemes", overview.problems);
        case SyncState::Syncing: return "Sincronitzant";
        case SyncState::UpToDate: return "Tot al dia";
    }
    return "Iniciant…";
}

void update_tray(App& app, SyncMonitor& monitor, const Overview& overview) {
    const std::string text = status_text(overview);
    if (auto tray = app.platform().tray("main")) tray->set_tooltip(fmt::format("Korvanel Sync · {}", text));
    if (auto item = monitor.status_item()) item->set_text(text);
    if (auto item = monitor.toggle_item()) {
        item->set_text(overview.state == SyncState::Paused ? "Reprèn la sincronització" : "Posa en pausa");
        // Compares enum values, so the toggle is enabled only for states ordered after Starting in
        // SyncState.
        item->set_enabled(overview.state > SyncState::Starting);
    }
}

// --- Pause and resume -------------------------------------------------------------------

Status toggle_pause(App& app) {
    auto manager = app.state<SyncthingManager>();
    if (!manager) return fail("Syncthing not managed");
    // Uses the waiting read, so a pause requested while the engine is still coming up still finds
    // the folder.
    auto found = folder_info_ready(app);
    if (!found) return std::move(found).take_error();
    if (!*found) return fail("No hi ha cap carpeta configurada");
    // The flag as the engine has it now, not as the last overview showed it.
    const FolderInfo& folder = **found;
    // Sends the inverse of the engine's current flag; a manager failure is returned as is and no
    // refresh happens.
    if (auto set = manager->set_folder_paused(folder.id, !folder.paused); !set) return set;
    // Refreshes at once, with no current file, so the page and tray show the new state straight
    // away.
    refresh(app, std::nullopt);
    return ok();
}

void register_commands(CommandTable& table) {
    table.add("sync_overview", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto monitor = args.state<SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        // Answers the last stored overview without asking the engine.
        return (*monitor)->snapshot().to_json();
    });
}

}  // namespace korvanel::monitor
