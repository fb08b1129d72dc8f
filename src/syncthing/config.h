#pragma once

// The engine configuration requests that the page drives: this device's name, the
// server's device, the shared folder, its ignore patterns and the peer connection
// check. Each goes through the manager's restarting request and fails with that
// request's text unchanged. Request bodies are plain Json, so their keys go out in
// ascending byte order.

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {

// "/rest/config/folders/{id}", "/rest/config/devices/{id}", "/rest/db/ignores?folder={id}",
// the id percent-encoded: ids come from outside (the page, the web API).
std::string folder_config_path(std::string_view folder_id);
std::string device_config_path(std::string_view device_id);
std::string ignores_path(std::string_view folder_id);

// The server's device as it is written whole: {"addresses", "deviceID", "introducer",
// "name"}; no address given means "dynamic".
Json device_entry(std::string_view device_id, std::string_view name, const std::vector<std::string>& addresses);
// The shared folder as it is written whole: {"devices", "fsWatcherDelayS", "id",
// "label", "path", "type"}, this device first in "devices".
Json folder_entry(std::string_view folder_id, std::string_view label, std::string_view path,
                  std::string_view my_id, std::string_view server_device_id);

// Renames the device that `my_id` names (never one given from outside).
Status set_my_name(SyncthingManager& manager, std::string_view name);
Status add_server_device(SyncthingManager& manager, std::string_view device_id, std::string_view name,
                         const std::vector<std::string>& addresses);
// Asks for this device's id first; when that fails nothing is written.
Status upsert_folder(SyncthingManager& manager, std::string_view folder_id, std::string_view label,
                     std::string_view path, std::string_view server_device_id);
Status set_folder_path(SyncthingManager& manager, std::string_view folder_id, std::string_view path);
Status remove_folder(SyncthingManager& manager, std::string_view folder_id);
// The folder's patterns; the text items of "ignore" in order, nothing else.
Result<std::vector<std::string>> get_ignores(SyncthingManager& manager, std::string_view folder_id);
// Replaces the folder's patterns, unchanged and in order. The engine accepts an invalid
// pattern with status 200 and reports it in "error" (and stops the folder): that text is
// the failure.
Status set_ignores(SyncthingManager& manager, std::string_view folder_id, const std::vector<std::string>& patterns);
// True only when the engine lists the device (exact id) with "connected" true.
Result<bool> is_connected_to(SyncthingManager& manager, std::string_view device_id);

// What an answer of "/rest/system/connections" says about one device.
bool connected_in(const Json& connections, std::string_view device_id);

}  // namespace korvanel::syncthing
