/*
 * Builds the listing of one synced directory with a sync state per item. list_folder looks up the
 * folder, resolves the page path inside it, gathers the engine's exceptions and, unless the folder
 * is paused, a per-file check, then hands everything to list_directory. That walks the disk, gives
 * each entry a state from the exceptions, appends the incoming items announced for the same
 * prefix, settles up to max_file_checks unknown files through check_file, and sorts with
 * sort_entries. check_file decides with same_json on the local and global version vectors, then
 * with the server's entry in the availability list.
 */
#include "browse/listing.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unordered_set>

#include <fmt/format.h>

#include "browse/paths.h"
#include "browse/text.h"
#include "support/percent.h"

namespace korvanel::browse {

OrderedJson Entry::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["name"] = name;
    out["path"] = path;
    out["isDir"] = is_dir;
    out["size"] = size;
    out["modifiedMs"] = modified_ms;
    out["incoming"] = incoming;
    out["local"] = local.to_json();
    return out;
}

OrderedJson to_json(const std::vector<Entry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const Entry& entry : entries) out.push_back(entry.to_json());
    return out;
}

// Every dot name is dropped, which also removes the "." and ".." entries that readdir returns.
bool hidden_name(std::string_view name) {
    return (!name.empty() && name.front() == '.') || name == "Thumbs.db" || name == "desktop.ini";
}

// Integers of either signedness compare by value, while an integer never equals a floating-point
// number. Objects compare key by key in any order. Every other type falls back to nlohmann's own
// ==. Example: unsigned 5 and signed 5 are equal; signed -1 and unsigned 18446744073709551615 are
// not, because the negative is refused before the cast.
bool same_json(const Json& a, const Json& b) {
    auto integer = [](const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
    if (integer(a) || integer(b)) {
        if (!integer(a) || !integer(b)) return false;
        // Compare through signedness: a negative never equals an unsigned value.
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // Exactly one side is unsigned here; the signed side is tested for a negative before the
        // cast so that it cannot wrap around into a match.
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_json(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !same_json(*it, *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

LocalState check_file(const Peek& peek, std::string_view folder_id, const std::optional<std::string>& server_device,
                      std::string_view path, LocalState upload) {
    // Leading slashes are stripped for the query: "/docs/a.txt" becomes "docs/a.txt", and a path
    // of only slashes becomes "".
    std::size_t start = path.find_first_not_of('/');
    std::string_view rel = start == std::string_view::npos ? std::string_view() : path.substr(start);
    auto answer = peek(fmt::format("/rest/db/file?folder={}&file={}", percent_encode(folder_id), percent_encode(rel)));
    if (!answer) return LocalState::of(LocalState::Kind::Unknown);

    auto version = [&](const char* side) -> const Json* {
        const Json* record = json_field(*answer, side);
        if (!record || !record->is_object()) return nullptr;
        return json_field(*record, "version");
    };
    const Json* local = version("local");
    const Json* global = version("global");
    // A version present on one side only counts as a difference, so the file is reported as
    // Queued.
    bool equal = (!local && !global) || (local && global && same_json(*local, *global));
    if (!equal) return LocalState::of(LocalState::Kind::Queued);
    // Without a server device to look for, agreement of local and global versions is enough to
    // call the file Synced.
    if (!server_device) return LocalState::of(LocalState::Kind::Synced);

    // Synced only when the server device is listed as holding the file; a missing or malformed
    // availability list gives the caller's upload state.
    const Json* availability = json_field(*answer, "availability");
    if (availability && availability->is_array()) {
        for (const Json& device : *availability) {
            const Json* id = json_field(device, "id");
            if (id && id->is_string() && id->get<std::string>() == *server_device)
                return LocalState::of(LocalState::Kind::Synced);
        }
    }
    return upload;
}

// Each key is lower-cased once rather than in every comparison, and entries are moved out and
// back, not copied.
void sort_entries(std::vector<Entry>& entries) {
    struct Keyed {
        std::string key;
        Entry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (Entry& entry : entries) keyed.push_back({lowercase(entry.name), std::move(entry)});
    // std::string compares as unsigned bytes, which is the UTF-8 byte order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // A directory sorts before a file. Example: file "b", directory "Z" and file "A" come out
        // as "Z", "A", "b".
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;
    });
    entries.clear();
    for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Times before the epoch give 0. Example: 1 s and 500000000 ns give 1500.
std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace

Result<std::vector<Entry>> list_directory(const std::filesystem::path& dir, std::string_view prefix,
                                          const Exceptions& ex, LocalState upload, const FileCheck& check) {
    // A failure to open the directory, for any reason, is reported with the single
    // unreadable-folder text.
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return fail(std::string(unreadable_folder_text));
    const int dir_fd = ::dirfd(handle.get());

    std::vector<Entry> entries;
    std::unordered_set<std::string> listed;

    // Items on disk, in the order the file system gives them. readdir answers null both
    // at the end and on a read error; either ends the walk.
    while (struct dirent* ent = ::readdir(handle.get())) {
        // The normalized name is used for matching and display, while fstatat below still gets the
        // raw on-disk name, which may differ from it.
        std::string name = nfc(ent->d_name);
        if (hidden_name(name)) continue;
        struct stat st {};
        // The link itself is examined, so a link to a folder is listed as a file. An item that
        // vanished since readdir is skipped.
        if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;

        Entry entry;
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.path = fmt::format("{}/{}", prefix, name);
        // A conflict copy shows Conflict whatever the exceptions say, for files and folders alike.
        if (name.find(".sync-conflict-") != std::string::npos) {
            entry.local = LocalState::of(LocalState::Kind::Conflict);
        } else if (!entry.is_dir) {
            // A file missing from the exceptions is Synced, unless the engine's view is
            // incomplete; then it is Unknown and left for the checks below.
            auto state = ex.state_of(entry.path, upload);
            entry.local = state ? *state
                                : LocalState::of(ex.incomplete ? LocalState::Kind::Unknown : LocalState::Kind::Synced);
        } else if (auto own = ex.errors.find(entry.path); own != ex.errors.end()) {
            entry.local = LocalState::error(own->second);
        } else {
            entry.local = ex.state_under(entry.path, upload);
        }
        entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        entry.modified_ms = modified_ms(st);
        entry.name = std::move(name);
        // The recorded paths let add_incoming skip items already on disk, as well as an item that
        // appears in both engine sets.
        listed.insert(entry.path);
        entries.push_back(std::move(entry));
    }

    // Items the engine announces for this folder that are not on disk yet.
    auto add_incoming = [&](const PathSet& set, LocalState::Kind kind) {
        for (const std::string& path : set.items()) {
            std::size_t slash = path.rfind('/');
            std::string_view parent =
                slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
            if (parent != prefix) continue;
            if (listed.count(path)) continue;
            std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            if (hidden_name(name)) continue;
            listed.insert(path);
            Entry entry;
            entry.name = std::move(name);
            entry.path = path;
            entry.is_dir = ex.directories.contains(path);
            entry.incoming = true;
            entry.local = LocalState::of(kind);
            entries.push_back(std::move(entry));
        }
    };
    // Downloading is merged before Queued, so an item found in both sets shows as Downloading.
    add_incoming(ex.downloading, LocalState::Kind::Downloading);
    add_incoming(ex.queued, LocalState::Kind::Queued);

    // check is empty for a paused folder. Incoming entries never hold Unknown, so only disk files
    // are checked, in disk order, and a listing sends at most max_file_checks requests.
    if (ex.incomplete && check) {
        std::size_t tried = 0;
        for (Entry& entry : entries) {
            if (entry.is_dir || entry.local.kind != LocalState::Kind::Unknown) continue;
            if (tried == max_file_checks) break;
            ++tried;
            entry.local = check(entry.path);
        }
    }

    sort_entries(entries);
    return entries;
}

Result<std::vector<Entry>> list_folder(ListingSource& source, std::string_view path) {
    auto folder = source.folder();
    // A lookup error passes through unchanged; having no folder configured is a separate failure.
    if (!folder) return std::move(folder).take_error();
    if (!*folder) return fail(std::string(no_folder_text));
    const FolderRef& ref = **folder;

    auto dir = resolve(ref.path, path);
    if (!dir) return std::move(dir).take_error();

    // The root "/" becomes "" and "docs/" becomes "/docs", which is the prefix form list_directory
    // expects.
    std::string prefix = server_path(path);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

    LocalState upload = source.upload_state();
    // Both lambdas capture locals and source by reference; this is sound because they are used
    // only inside the list_directory call below.
    Peek peek = [&source](const std::string& request) { return source.peek(request); };
    Exceptions ex = exceptions(peek, ref.id, ref.server_device);
    // The engine answers a paused folder's file records with 404 like its need lists, so
    // asking for them one by one could only fail.
    FileCheck check;
    if (!ref.paused) {
        check = [&](const std::string& file) { return check_file(peek, ref.id, ref.server_device, file, upload); };
    }
    return list_directory(*dir, prefix, ex, upload, check);
}

}  // namespace korvanel::browse
