#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/exceptions.h"
#include "support/json.h"
#include "support/result.h"

// Listing one folder of the synced tree with a sync state per item: what lies on disk,
// plus what the engine announces for that folder but has not brought yet.
namespace korvanel::browse {

struct Entry {
    std::string name;
    std::string path;  // server form
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    bool incoming = false;
    LocalState local;

    // {"name", "path", "isDir", "size", "modifiedMs", "incoming", "local"} in this order.
    OrderedJson to_json() const;
};

OrderedJson to_json(const std::vector<Entry>& entries);

// The synced folder as the listing needs it from the engine's configuration.
struct FolderRef {
    std::string id;
    std::filesystem::path path;
    std::optional<std::string> server_device;
    bool paused = false;
};

// What a listing needs from the engine side. The application's implementation goes
// through the engine manager and the sync monitor; tests script it.
class ListingSource {
public:
    virtual ~ListingSource() = default;
    // The engine's first folder, nothing when none is configured, or an error text.
    // Waits (bounded) while the engine cannot be reached.
    virtual Result<std::optional<FolderRef>> folder() = 0;
    // A read-only engine request that never restarts the engine.
    virtual Result<Json> peek(const std::string& path) = 0;
    // The state of items the server still needs: waitingUpload while syncing is paused
    // or offline, uploading otherwise.
    virtual LocalState upload_state() = 0;
};

inline constexpr std::string_view unreadable_folder_text = "No s'ha pogut llegir la carpeta";

// At most this many files are settled one by one when the engine's view is incomplete.
inline constexpr std::size_t max_file_checks = 300;

// Settles one file against the engine's record of it. Never fails: a failed request
// gives unknown.
LocalState check_file(const Peek& peek, std::string_view folder_id, const std::optional<std::string>& server_device,
                      std::string_view path, LocalState upload);

using FileCheck = std::function<LocalState(const std::string& path)>;

// Lists the directory `dir` (already resolved) whose listing prefix is `prefix` (the
// server form without trailing "/"; empty for the folder root), merges the incoming
// items, settles unknown files with `check` when the view is incomplete, and sorts.
Result<std::vector<Entry>> list_directory(const std::filesystem::path& dir, std::string_view prefix,
                                          const Exceptions& exceptions, LocalState upload, const FileCheck& check);

// The whole listing of a page path.
Result<std::vector<Entry>> list_folder(ListingSource& source, std::string_view path);

// Directories first, then by the lower-cased name byte by byte; stable.
void sort_entries(std::vector<Entry>& entries);

// True for names that are never listed: hidden names and the two system clutter files.
bool hidden_name(std::string_view name);

// Equality of engine version vectors: integers and floating-point numbers never equal
// each other, unlike nlohmann's comparison.
bool same_json(const Json& a, const Json& b);

}  // namespace korvanel::browse
