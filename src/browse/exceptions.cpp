/*
 * Condenses three engine REST replies into an Exceptions record that the listing code then queries
 * path by path. exceptions sends the need, remote-need and folder-errors requests through the
 * caller's Peek, turns each list into server-form paths with names, and fills ordered PathSets and
 * an error map. A failed need request or a full page marks the record incomplete instead of
 * failing. state_of answers for one file and state_under for everything beneath a folder; both
 * check errors first, then downloads, the queue and uploads. LocalState::to_json turns the answer
 * into JSON.
 */
#include "browse/exceptions.h"

#include <array>

#include <fmt/format.h>

#include "browse/paths.h"
#include "browse/text.h"
#include "support/percent.h"

namespace korvanel::browse {

std::string_view error_kind_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::TooLong: return "tooLong";
        case ErrorKind::InvalidName: return "invalidName";
        case ErrorKind::Permission: return "permission";
        case ErrorKind::InUse: return "inUse";
        case ErrorKind::DiskFull: return "diskFull";
        // Other falls through to the shared return, so any value without a case also gives
        // "other".
        case ErrorKind::Other: break;
    }
    return "other";
}

ErrorKind error_kind(std::string_view message) {
    struct Rule {
        ErrorKind kind;
        std::vector<std::string_view> needles;
    };
    // Rules are tried in array order and the first needle found decides: "name too long; invalid"
    // gives TooLong, not InvalidName.
    static const std::array<Rule, 5> rules{{
        {ErrorKind::TooLong, {"too long"}},
        {ErrorKind::InvalidName, {"invalid", "not allowed", "reserved"}},
        {ErrorKind::Permission, {"permission denied", "access is denied", "operation not permitted"}},
        {ErrorKind::InUse, {"used by another process", "being used", "locked"}},
        {ErrorKind::DiskFull, {"no space", "not enough space", "disk full"}},
    }};
    // The needles are lower-case, so matching ignores the message's case: "Permission Denied"
    // gives Permission.
    std::string lower = lowercase(message);
    for (const Rule& rule : rules)
        for (std::string_view needle : rule.needles)
            if (lower.find(needle) != std::string::npos) return rule.kind;
    return ErrorKind::Other;
}

std::string_view LocalState::kind_name() const {
    switch (kind) {
        case Kind::Synced: return "synced";
        case Kind::Downloading: return "downloading";
        case Kind::Queued: return "queued";
        case Kind::Uploading: return "uploading";
        case Kind::WaitingUpload: return "waitingUpload";
        case Kind::Conflict: return "conflict";
        case Kind::Error: return "error";
        case Kind::Unknown: break;
    }
    return "unknown";
}

OrderedJson LocalState::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["kind"] = kind_name();
    if (kind == Kind::Error) out["reason"] = error_kind_code(reason);
    return out;
}

bool PathSet::insert(std::string path) {
    // A duplicate returns false and keeps its first position in the order.
    if (!m_set.insert(path).second) return false;
    m_order.push_back(std::move(path));
    return true;
}

bool PathSet::any_below(std::string_view prefix) const {
    // A plain byte-prefix test over every stored path; callers pass a prefix ending in "/", so
    // "docs/" matches "docs/a" but not "docsx/a".
    for (const std::string& path : m_order)
        if (path.size() >= prefix.size() && std::string_view(path).substr(0, prefix.size()) == prefix) return true;
    return false;
}

std::optional<LocalState> Exceptions::state_of(const std::string& path, LocalState upload) const {
    // Errors outrank the other lists, then downloading, queued and upload, so a path found in
    // several lists shows the first of these.
    if (auto it = errors.find(path); it != errors.end()) return LocalState::error(it->second);
    if (downloading.contains(path)) return LocalState::of(LocalState::Kind::Downloading);
    if (queued.contains(path)) return LocalState::of(LocalState::Kind::Queued);
    // The caller chooses which state a pending upload shows as.
    if (to_upload.contains(path)) return upload;
    return std::nullopt;
}

LocalState Exceptions::state_under(std::string_view path, LocalState upload) const {
    // Trailing slashes are trimmed and exactly one is added back: "docs//" gives the prefix
    // "docs/", and a path made only of slashes gives "/".
    std::size_t end = path.find_last_not_of('/');
    std::string prefix(end == std::string_view::npos ? std::string_view() : path.substr(0, end + 1));
    prefix += '/';
    // The error map is unordered, so with several errors below a folder, the kind returned is
    // whichever one the map yields first.
    for (const auto& [error_path, kind] : errors)
        if (error_path.compare(0, prefix.size(), prefix) == 0) return LocalState::error(kind);
    if (downloading.any_below(prefix)) return LocalState::of(LocalState::Kind::Downloading);
    if (queued.any_below(prefix)) return LocalState::of(LocalState::Kind::Queued);
    if (to_upload.any_below(prefix)) return upload;
    // With nothing found below, an incomplete digest cannot vouch for the folder, so the folder
    // shows Unknown rather than Synced.
    return LocalState::of(incomplete ? LocalState::Kind::Unknown : LocalState::Kind::Synced);
}

std::vector<std::pair<std::string, bool>> names(const Json* list) {
    std::vector<std::pair<std::string, bool>> out;
    if (!list || !list->is_array()) return out;
    for (const Json& item : *list) {
        const Json* name = json_field(item, "name");
        // Items without a string name are skipped.
        if (!name || !name->is_string()) continue;
        bool directory = false;
        if (const Json* type = json_field(item, "type"))
            directory = lowercase(dump_compact(*type)).find("directory") != std::string::npos;
        out.emplace_back(server_path(name->get<std::string>()), directory);
    }
    return out;
}

Exceptions exceptions(const Peek& peek, std::string_view folder_id_text,
                      const std::optional<std::string>& server_device) {
    Exceptions ex;
    // Ids reach the engine's configuration from the web API; encoding leaves ordinary ids
    // (letters, digits, "-") unchanged and keeps any other from changing the query.
    const std::string folder_id = percent_encode(folder_id_text);

    // Only the first page is requested, and page_size is also the count that marks the digest
    // incomplete.
    auto need = peek(fmt::format("/rest/db/need?folder={}&page=1&perpage={}", folder_id, page_size));
    if (!need) {
        ex.incomplete = true;
    } else {
        std::size_t count = 0;
        // count adds up the items of all three lists, so together they can fill a page and set
        // incomplete.
        auto take = [&](const char* member, PathSet& into) {
            for (auto& [path, directory] : names(json_field(*need, member))) {
                ++count;
                // Directory flags are recorded only from the need list; those in the remote list
                // are dropped.
                if (directory) ex.directories.insert(path);
                into.insert(std::move(path));
            }
        };
        take("progress", ex.downloading);
        take("queued", ex.queued);
        // Items of the "rest" list are counted as queued as well.
        take("rest", ex.queued);
        if (count >= page_size) ex.incomplete = true;
    }

    // Without a known server device, no upload state is gathered at all.
    if (server_device) {
        auto remote = peek(fmt::format("/rest/db/remoteneed?folder={}&device={}&page=1&perpage={}", folder_id,
                                       percent_encode(*server_device), page_size));
        // A failed remote request leaves to_upload empty and does not set incomplete.
        if (remote) {
            auto files = names(json_field(*remote, "files"));
            if (files.size() >= page_size) ex.incomplete = true;
            for (auto& [path, directory] : files) ex.to_upload.insert(std::move(path));
        }
    }

    auto errors = peek(fmt::format("/rest/folder/errors?folder={}", folder_id));
    // A failed errors request leaves the error map empty.
    if (errors) {
        const Json* list = json_field(*errors, "errors");
        if (list && list->is_array()) {
            for (const Json& item : *list) {
                const Json* path = json_field(item, "path");
                if (!path || !path->is_string()) continue;
                // A later entry for the same path overwrites the earlier kind.
                ex.errors[server_path(path->get<std::string>())] = error_kind(json_text(item, "error"));
            }
        }
    }
    return ex;
}

}  // namespace korvanel::browse
