#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

// What the engine says is not in step in the synced folder, gathered once per listing:
// its need list, the server's need list and the folder's errors, keyed by server-form
// path. Everything else in the folder is taken to be in step.
namespace korvanel::browse {

// A read-only GET of a path (with query) under the engine's REST interface: the parsed
// body or an error text. It never restarts the engine.
using Peek = std::function<Result<Json>(const std::string& path)>;

enum class ErrorKind { TooLong, InvalidName, Permission, InUse, DiskFull, Other };

std::string_view error_kind_code(ErrorKind kind);
// Classifies an engine error message by what its lower-cased text contains.
ErrorKind error_kind(std::string_view message);

struct LocalState {
    enum class Kind { Synced, Downloading, Queued, Uploading, WaitingUpload, Conflict, Error, Unknown };

    Kind kind = Kind::Unknown;
    ErrorKind reason = ErrorKind::Other;  // only meaningful for Kind::Error

    static LocalState of(Kind kind) { return LocalState{kind, ErrorKind::Other}; }
    static LocalState error(ErrorKind reason) { return LocalState{Kind::Error, reason}; }

    std::string_view kind_name() const;
    // {"kind": …} or, for an error, {"kind": "error", "reason": …}.
    OrderedJson to_json() const;

    bool operator==(const LocalState& other) const {
        return kind == other.kind && (kind != Kind::Error || reason == other.reason);
    }
};

// A set of paths that also remembers the order in which they arrived, so that incoming
// items are listed in the engine's order.
class PathSet {
public:
    bool insert(std::string path);
    bool contains(const std::string& path) const { return m_set.count(path) != 0; }
    bool any_below(std::string_view prefix) const;
    const std::vector<std::string>& items() const { return m_order; }
    std::size_t size() const { return m_order.size(); }
    bool empty() const { return m_order.empty(); }

private:
    std::vector<std::string> m_order;
    std::unordered_set<std::string> m_set;
};

struct Exceptions {
    PathSet downloading;
    PathSet queued;
    PathSet directories;
    PathSet to_upload;
    std::unordered_map<std::string, ErrorKind> errors;
    // The need list was not read, or a list filled its page: paths may be missing.
    bool incomplete = false;

    // A file's state, or nothing when the engine names it nowhere.
    std::optional<LocalState> state_of(const std::string& path, LocalState upload) const;
    // A directory's state from everything below it.
    LocalState state_under(std::string_view path, LocalState upload) const;
};

// One page of each need list; a full page means the digest may be incomplete.
inline constexpr std::size_t page_size = 2000;

// Asks the engine for its need list, the server's need list (when the server device is
// known) and the folder errors, one after another. Never fails.
Exceptions exceptions(const Peek& peek, std::string_view folder_id, const std::optional<std::string>& server_device);

// The named items of an engine list, as (server-form path, is a directory), in order.
std::vector<std::pair<std::string, bool>> names(const Json* list);

}  // namespace korvanel::browse
