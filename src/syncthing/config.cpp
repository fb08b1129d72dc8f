/*
 * Builds the engine's REST paths and request bodies, and sends each configuration change through
 * SyncthingManager::send. Most calls keep only whether the request succeeded, passing any error on
 * unchanged. Whole entries from device_entry and folder_entry go out with PUT, while a rename or a
 * path change goes out with PATCH carrying a single key. Calls that need this device's id ask
 * manager.my_id() first and send nothing when it fails. The two readers keep only the fields they
 * need and read missing or mistyped fields as empty or false.
 */
#include "syncthing/config.h"

#include <fmt/format.h>

#include "support/percent.h"

namespace korvanel::syncthing {

// Encoding keeps an outside id within its one path segment.
std::string folder_config_path(std::string_view folder_id) {
    return fmt::format("/rest/config/folders/{}", percent_encode(folder_id));
}

std::string device_config_path(std::string_view device_id) {
    return fmt::format("/rest/config/devices/{}", percent_encode(device_id));
}

// The id here is a query value, so encoding keeps it a single parameter.
std::string ignores_path(std::string_view folder_id) {
    return fmt::format("/rest/db/ignores?folder={}", percent_encode(folder_id));
}

Json device_entry(std::string_view device_id, std::string_view name, const std::vector<std::string>& addresses) {
    Json list = Json::array();
    // An empty list becomes ["dynamic"]. Given addresses are copied in order, duplicates included.
    if (addresses.empty()) {
        list.push_back("dynamic");
    } else {
        for (const std::string& address : addresses) list.push_back(address);
    }
    Json entry = Json::object();
    entry["addresses"] = std::move(list);
    entry["deviceID"] = device_id;
    // Every call writes the device as an introducer; no parameter changes this.
    entry["introducer"] = true;
    entry["name"] = name;
    return entry;
}

Json folder_entry(std::string_view folder_id, std::string_view label, std::string_view path, std::string_view my_id,
                  std::string_view server_device_id) {
    Json devices = Json::array();
    // When my_id equals server_device_id the same id is listed twice, since nothing here compares
    // them.
    devices.push_back(Json{{"deviceID", my_id}});
    devices.push_back(Json{{"deviceID", server_device_id}});
    Json entry = Json::object();
    entry["devices"] = std::move(devices);
    // Fixed at 1 for every folder written through this function.
    entry["fsWatcherDelayS"] = 1;
    entry["id"] = folder_id;
    entry["label"] = label;
    entry["path"] = path;
    entry["type"] = "sendreceive";
    return entry;
}

namespace {

// Only the success of a request matters; its parsed answer is dropped.
Status done(Result<Json> answer) {
    // The error is moved out as it came, so callers see the request's own text.
    if (!answer) return std::move(answer).take_error();
    return ok();
}

}  // namespace

Status set_my_name(SyncthingManager& manager, std::string_view name) {
    // The id is asked for on every call; nothing here caches it.
    auto id = manager.my_id();
    if (!id) return std::move(id).take_error();
    // PATCH carries only "name", so the device's other settings are not part of the request.
    return done(manager.send(Method::Patch, device_config_path(*id), Json{{"name", name}}));
}

Status add_server_device(SyncthingManager& manager, std::string_view device_id, std::string_view name,
                         const std::vector<std::string>& addresses) {
    // The whole entry from device_entry is sent; nothing already configured for that device is
    // read first.
    return done(manager.send(Method::Put, device_config_path(device_id), device_entry(device_id, name, addresses)));
}

Status upsert_folder(SyncthingManager& manager, std::string_view folder_id, std::string_view label,
                     std::string_view path, std::string_view server_device_id) {
    auto id = manager.my_id();
    if (!id) return std::move(id).take_error();
    return done(manager.send(Method::Put, folder_config_path(folder_id),
                             folder_entry(folder_id, label, path, *id, server_device_id)));
}

Status set_folder_path(SyncthingManager& manager, std::string_view folder_id, std::string_view path) {
    // Only "path" is sent; the folder's devices, label and type are not in the body.
    return done(manager.send(Method::Patch, folder_config_path(folder_id), Json{{"path", path}}));
}

Status remove_folder(SyncthingManager& manager, std::string_view folder_id) {
    // No body: the folder is named only by the path.
    return done(manager.send(Method::Delete, folder_config_path(folder_id)));
}

Result<std::vector<std::string>> get_ignores(SyncthingManager& manager, std::string_view folder_id) {
    auto answer = manager.send(Method::Get, ignores_path(folder_id));
    if (!answer) return std::move(answer).take_error();
    std::vector<std::string> patterns;
    // A missing or non-array "ignore" gives an empty list, not an error. Items that are not
    // strings are skipped, so ["a", 3, "b"] gives {"a", "b"}.
    const Json* list = json_field(*answer, "ignore");
    if (list && list->is_array()) {
        for (const Json& item : *list)
            if (item.is_string()) patterns.push_back(item.get<std::string>());
    }
    return patterns;
}

Status set_ignores(SyncthingManager& manager, std::string_view folder_id, const std::vector<std::string>& patterns) {
    Json list = Json::array();
    for (const std::string& pattern : patterns) list.push_back(pattern);
    // An empty vector still sends {"ignore": []}, clearing the folder's patterns.
    auto answer = manager.send(Method::Post, ignores_path(folder_id), Json{{"ignore", std::move(list)}});
    if (!answer) return std::move(answer).take_error();
    // A rejected pattern is still answered with 200; leaving it unreported would tell
    // the page that the patterns were saved while the folder has stopped.
    std::string rejected = json_text(*answer, "error");
    // An empty "error" text, or no "error" at all as json_text reads it, counts as success.
    if (!rejected.empty()) return fail(std::move(rejected));
    return ok();
}

bool connected_in(const Json& connections, std::string_view device_id) {
    const Json* all = json_field(connections, "connections");
    if (!all || !all->is_object()) return false;
    // Exact key lookup: an id differing only in case is not found.
    auto it = all->find(device_id);
    if (it == all->end()) return false;
    const Json* connected = json_field(*it, "connected");
    // Only a boolean true counts: a number 1 or the string "true" gives false.
    return connected && connected->is_boolean() && connected->get<bool>();
}

Result<bool> is_connected_to(SyncthingManager& manager, std::string_view device_id) {
    // A failed request is an error, kept apart from a device that is simply not connected.
    auto answer = manager.send(Method::Get, "/rest/system/connections");
    if (!answer) return std::move(answer).take_error();
    return connected_in(*answer, device_id);
}

}  // namespace korvanel::syncthing
