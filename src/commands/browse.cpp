/*
 * Implements the folder browser's commands as thin wrappers that find the folder root and hand the
 * work to the browse functions. The listing and the import ask the engine for its folder through
 * engine_folder. The moves and the file commands read the root from the sync monitor's snapshot.
 * register_browse_commands binds eight names to handlers. Each handler reads its keys in order,
 * returns the first failure unchanged, and shapes the answer as JSON.
 */
#include "commands/browse.h"

#include "browse/files.h"
#include "browse/import.h"
#include "browse/paths.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "syncthing/manager.h"

namespace korvanel::commands {

namespace {

// The answer given by list_folder and import_files when the application holds no SyncthingManager.
constexpr std::string_view no_engine_text = "Syncthing no disponible";

// The returned function reads the snapshot each time it is called, so it sees a folder recorded
// later. It holds the monitor by reference, so the monitor must outlive it.
browse::RootNow root_of(const monitor::SyncMonitor& monitor) {
    return [&monitor]() -> std::optional<std::filesystem::path> {
        auto path = monitor.snapshot().folder_path;
        if (!path) return std::nullopt;
        return std::filesystem::path(*path);
    };
}

// The engine's first folder as the monitor looks it up, waiting up to 15 s while the
// engine cannot be reached.
Result<std::optional<browse::FolderRef>> engine_folder(App& app) {
    // There are three outcomes: the lookup's error passes on; a successful lookup with no folder
    // gives an empty optional, not a failure; otherwise id, path, server device and paused are
    // copied into a FolderRef.
    auto found = monitor::folder_info_ready(app);
    if (!found) return std::move(found).take_error();
    if (!*found) return std::optional<browse::FolderRef>{};
    const monitor::FolderInfo& info = **found;
    return std::optional<browse::FolderRef>{browse::FolderRef{info.id, info.path, info.server_device, info.paused}};
}

// The engine side of a listing in the running application.
class AppListingSource final : public browse::ListingSource {
public:
    // Keeps references only. list_folder builds the source on its own stack, where both app and
    // manager outlive it.
    AppListingSource(App& app, syncthing::SyncthingManager& manager) : m_app(app), m_manager(manager) {}

    Result<std::optional<browse::FolderRef>> folder() override { return engine_folder(m_app); }
    Result<Json> peek(const std::string& path) override { return m_manager.peek(path); }
    // With no monitor state the answer is Uploading. A Paused or Offline snapshot gives
    // WaitingUpload, and every other state gives Uploading.
    browse::LocalState upload_state() override {
        using Kind = browse::LocalState::Kind;
        auto monitor = m_app.state<monitor::SyncMonitor>();
        if (!monitor) return browse::LocalState::of(Kind::Uploading);
        auto state = monitor->snapshot().state;
        bool held = state == monitor::SyncState::Paused || state == monitor::SyncState::Offline;
        return browse::LocalState::of(held ? Kind::WaitingUpload : Kind::Uploading);
    }

private:
    App& m_app;
    syncthing::SyncthingManager& m_manager;
};

// A successful Status becomes a null JSON answer; a failed one passes its error text on.
Result<OrderedJson> done(const Status& status) {
    if (!status) return fail(status.error());
    return OrderedJson();
}

}  // namespace

Result<std::filesystem::path> resolve_in_folder(const monitor::SyncMonitor& monitor, std::string_view rel) {
    return browse::resolve_now(root_of(monitor), rel);
}

Result<std::vector<browse::Entry>> list_folder(App& app, std::string_view path) {
    auto manager = app.state<syncthing::SyncthingManager>();
    if (!manager) return fail(std::string(no_engine_text));
    AppListingSource source(app, *manager);
    return browse::list_folder(source, path);
}

Result<std::vector<std::string>> import_files(App& app, std::string_view into,
                                              const std::vector<std::string>& sources) {
    auto manager = app.state<syncthing::SyncthingManager>();
    if (!manager) return fail(std::string(no_engine_text));
    // The lookup asks the engine each time it is called, instead of capturing one folder here.
    browse::FolderLookup lookup = [&app] { return engine_folder(app); };
    return browse::import_files(lookup, app.blocking(), into, sources);
}

Result<std::vector<browse::MovePlan>> plan_moves(const monitor::SyncMonitor& monitor,
                                                 const std::vector<std::string>& paths, std::string_view into) {
    // Unlike root_of, the root is read once and stays fixed for the whole plan. With no recorded
    // folder the answer is the no-folder text.
    auto root = monitor.snapshot().folder_path;
    if (!root) return fail(std::string(browse::no_folder_text));
    return browse::plan_moves(*root, paths, into);
}

Result<std::uint64_t> execute_moves(const monitor::SyncMonitor& monitor, const std::vector<browse::MovePlan>& plan) {
    // The root is read from the monitor again when the plan runs, not carried over from
    // plan_moves.
    auto root = monitor.snapshot().folder_path;
    if (!root) return fail(std::string(browse::no_folder_text));
    return browse::execute_moves(*root, plan);
}

Status open_sync_folder(App& app, const monitor::SyncMonitor& monitor, const std::optional<std::string>& path) {
    return browse::open_folder(app.platform(), root_of(monitor), path);
}

Status open_synced_file(App& app, const monitor::SyncMonitor& monitor, std::string_view path) {
    return browse::open_file(app.platform(), root_of(monitor), path);
}

Status reveal_synced_file(App& app, const monitor::SyncMonitor& monitor, std::string_view path) {
    return browse::reveal_file(app.platform(), root_of(monitor), path);
}

Result<std::uint64_t> delete_synced_files(const monitor::SyncMonitor& monitor, const std::vector<std::string>& paths) {
    return browse::delete_files(root_of(monitor), paths);
}

// list_folder and import_files register as Runs::Task; the other six are Runs::Call.
void register_browse_commands(CommandTable& table) {
    table.add("list_folder", Runs::Task, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        auto entries = list_folder(app, *path);
        if (!entries) return std::move(entries).take_error();
        return browse::to_json(*entries);
    });
    table.add("import_files", Runs::Task, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto into = args.text("into");
        if (!into) return std::move(into).take_error();
        auto sources = args.texts("sources");
        if (!sources) return std::move(sources).take_error();
        auto names = import_files(app, *into, *sources);
        if (!names) return std::move(names).take_error();
        return OrderedJson(*names);
    });
    table.add("plan_moves", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto paths = args.texts("paths");
        if (!paths) return std::move(paths).take_error();
        auto into = args.text("into");
        if (!into) return std::move(into).take_error();
        // The monitor is looked up after the arguments, so a bad argument is reported before a
        // missing monitor.
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        auto plan = plan_moves(**monitor, *paths, *into);
        if (!plan) return std::move(plan).take_error();
        return browse::to_json(*plan);
    });
    table.add("execute_moves", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto raw = args.value("plan");
        if (!raw) return std::move(raw).take_error();
        auto plan = browse::move_plans_from_json(*raw);
        // A plan that cannot be parsed is reported through args.invalid under the key "plan".
        // Other read failures pass through as they are.
        if (!plan) return args.invalid("plan", plan.error());
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        auto count = execute_moves(**monitor, *plan);
        if (!count) return std::move(count).take_error();
        return OrderedJson(*count);
    });
    table.add("delete_synced_files", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto paths = args.texts("paths");
        if (!paths) return std::move(paths).take_error();
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        auto count = delete_synced_files(**monitor, *paths);
        if (!count) return std::move(count).take_error();
        return OrderedJson(*count);
    });
    table.add("open_sync_folder", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        // The path is read as an optional text, matching open_sync_folder's optional parameter.
        // Only a failed read stops the command.
        auto path = args.optional_text("path");
        if (!path) return std::move(path).take_error();
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        return done(open_sync_folder(app, **monitor, *path));
    });
    table.add("open_synced_file", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        return done(open_synced_file(app, **monitor, *path));
    });
    table.add("reveal_synced_file", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        auto monitor = args.state<monitor::SyncMonitor>(app, "monitor");
        if (!monitor) return std::move(monitor).take_error();
        return done(reveal_synced_file(app, **monitor, *path));
    });
}

}  // namespace korvanel::commands
