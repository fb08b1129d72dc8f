/*
 * Turns the engine's folder status and folder configuration into the FolderStatus summary the page
 * shows: a coarse state, a completion percentage, byte counts and the paused flag. folder_status
 * sends two requests, and only the first one must succeed. read_folder_status accepts any Json and
 * reads missing or mistyped fields as zero, false or "unknown". The state and completion are
 * derived from the counts and the flag after these have been read.
 */
#include "syncthing/folder_status.h"

#include <cmath>

#include <fmt/format.h>

#include "support/percent.h"
#include "syncthing/config.h"

namespace korvanel::syncthing {

OrderedJson FolderStatus::to_json() const {
    // Keys come out in the order they are set here.
    OrderedJson out = OrderedJson::object();
    out["state"] = state;
    out["completion"] = completion;
    out["needBytes"] = need_bytes;
    out["globalBytes"] = global_bytes;
    out["paused"] = paused;
    return out;
}

std::string_view coarse_state(const Json& engine_state, bool paused) {
    // Paused wins over whatever state the engine reports.
    if (paused) return "paused";
    if (!engine_state.is_string()) return "unknown";
    const std::string& text = engine_state.get_ref<const std::string&>();
    if (text == "idle") return "idle";
    if (text == "error") return "error";
    if (text == "syncing" || text == "sync-waiting" || text == "sync-preparing") return "syncing";
    if (text == "scanning" || text == "scan-waiting") return "scanning";
    // Any other string, such as a state not listed above, also becomes "unknown".
    return "unknown";
}

double completion_percent(std::uint64_t global_bytes, std::uint64_t need_bytes) {
    // A folder with no bytes at all counts as complete.
    if (global_bytes == 0) return 100.0;
    // A need larger than the total clamps done to 0, giving 0.0 rather than a negative percentage.
    std::uint64_t done = need_bytes > global_bytes ? 0 : global_bytes - need_bytes;
    // Per mille first, rounded half away from zero, so that 62.5 per mille shows as 6.3.
    double per_mille = static_cast<double>(done) / static_cast<double>(global_bytes) * 100.0 * 10.0;
    // Global 3 and need 1: done 2, per mille 666.67, rounded to 667, giving 66.7.
    return std::round(per_mille) / 10.0;
}

namespace {

// A count that is a non-negative integer, else 0 (fractions and negatives are not counts).
std::uint64_t count(const Json& object, const char* key) {
    const Json* value = json_field(object, key);
    if (!value) return 0;
    // A fraction such as 2.5, a negative such as -3, or a string all count as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

FolderStatus read_folder_status(const Json& status, const Json& config) {
    FolderStatus out;
    out.global_bytes = count(status, "globalBytes");
    out.need_bytes = count(status, "needBytes");
    out.paused = json_flag(config, "paused");
    const Json* state = json_field(status, "state");
    // A missing state is read as null, which gives "unknown" unless the folder is paused.
    out.state = std::string(coarse_state(state ? *state : Json(), out.paused));
    out.completion = completion_percent(out.global_bytes, out.need_bytes);
    return out;
}

Result<FolderStatus> folder_status(SyncthingManager& manager, std::string_view folder_id) {
    auto status = manager.send(Method::Get, fmt::format("/rest/db/status?folder={}", percent_encode(folder_id)));
    if (!status) return std::move(status).take_error();
    // Sent only after the status succeeded. A failed config request is not reported; the flags are
    // then read from an empty Json.
    auto config = manager.send(Method::Get, folder_config_path(folder_id));
    return read_folder_status(*status, config ? *config : Json());
}

}  // namespace korvanel::syncthing
