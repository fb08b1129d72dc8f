#pragma once

// How the engine sees one folder, for the page: a coarse state, how complete the local
// copy is, the bytes still needed, the folder's size and its paused flag.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {

struct FolderStatus {
    std::string state = "unknown";  // "paused", "idle", "error", "syncing", "scanning", "unknown"
    double completion = 100.0;      // percent, one decimal
    std::uint64_t need_bytes = 0;
    std::uint64_t global_bytes = 0;
    bool paused = false;

    // {"state":…,"completion":…,"needBytes":…,"globalBytes":…,"paused":…}; the completion
    // always carries a fraction part (100.0, not 100).
    OrderedJson to_json() const;
};

// The engine's folder state text as one of the coarse states (a paused folder is
// "paused" whatever the engine says).
std::string_view coarse_state(const Json& engine_state, bool paused);

// Percent in sync, rounded to one decimal (halves away from zero); 100 for an empty folder.
double completion_percent(std::uint64_t global_bytes, std::uint64_t need_bytes);

// The status and configuration answers read into a FolderStatus (never fails).
FolderStatus read_folder_status(const Json& status, const Json& config);

// GET "/rest/db/status?folder=…" (its failure is the answer, e.g. "syncthing returned 404
// Not Found" for a folder the engine does not know), then the folder's configuration for
// its paused flag (a failure there only means "not paused").
Result<FolderStatus> folder_status(SyncthingManager& manager, std::string_view folder_id);

}  // namespace korvanel::syncthing
