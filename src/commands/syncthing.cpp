/*
 * Registers the commands that act on the Syncthing engine, plus the pause toggle. add_st wraps a
 * body as a task that first fetches the SyncthingManager under the key "st". Each body reads its
 * own keys, calls a syncthing function or a manager method, and turns a Status into a null answer
 * through null_or. st_open_gui is the only one registered as a call. It asks the manager for the
 * panel's URL and hands that to the platform to open.
 */
#include "commands/syncthing.h"

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "monitor/monitor.h"
#include "syncthing/config.h"
#include "syncthing/folder_status.h"

namespace korvanel::commands {

using syncthing::SyncthingManager;

// A failure to get the URL passes on unchanged. A failure to open it is prefixed with a fixed
// Catalan text before the platform's message.
Status st_open_gui(App& app, SyncthingManager& st) {
    auto url = st.gui_url();
    if (!url) return std::move(url).take_error();
    if (auto opened = app.platform().open_url(*url); !opened)
        return fail(fmt::format("obre el panell de Syncthing: {}", opened.error()));
    return ok();
}

namespace {

using Answer = Result<OrderedJson>;

// Takes the Status by value so its error can be moved into the answer. Success answers null JSON.
Answer null_or(Status status) {
    if (!status) return std::move(status).take_error();
    return OrderedJson();
}

// Adds a task command that takes the engine manager (as `st`) before the page's keys.
template <class Body>
void add_st(CommandTable& table, const char* name, Body body) {
    // The body is captured by value, so the lambda given to add_st lives on inside the table. The
    // manager is fetched before the body reads any key, so a missing manager is reported first.
    table.add(name, Runs::Task, [body](App& app, const Args& args) -> Answer {
        auto st = args.state<SyncthingManager>(app, "st");
        if (!st) return std::move(st).take_error();
        return body(app, **st, args);
    });
}

}  // namespace

void register_syncthing_commands(CommandTable& table) {
    // Registered directly because add_st always makes a task. It looks up "st" in the same way.
    table.add("st_open_gui", Runs::Call, [](App& app, const Args& args) -> Answer {
        auto st = args.state<SyncthingManager>(app, "st");
        if (!st) return std::move(st).take_error();
        return null_or(st_open_gui(app, **st));
    });

    // Needs no key beyond the manager.
    add_st(table, "st_ensure_running",
           [](App&, SyncthingManager& st, const Args&) -> Answer { return null_or(st.ensure_running()); });

    add_st(table, "st_my_id", [](App&, SyncthingManager& st, const Args&) -> Answer {
        auto id = st.my_id();
        if (!id) return std::move(id).take_error();
        return OrderedJson(*id);
    });

    add_st(table, "st_set_device_name", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto name = args.text("name");
        if (!name) return std::move(name).take_error();
        return null_or(syncthing::set_my_name(st, *name));
    });

    // Reads deviceId, name and addresses in that order. The first key that cannot be read stops
    // the command before the engine is called.
    add_st(table, "st_add_server_device", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto device_id = args.text("deviceId");
        if (!device_id) return std::move(device_id).take_error();
        auto name = args.text("name");
        if (!name) return std::move(name).take_error();
        auto addresses = args.texts("addresses");
        if (!addresses) return std::move(addresses).take_error();
        return null_or(syncthing::add_server_device(st, *device_id, *name, *addresses));
    });

    // All four keys must read as text before upsert_folder runs.
    add_st(table, "st_upsert_folder", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto label = args.text("label");
        if (!label) return std::move(label).take_error();
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        auto server = args.text("serverDeviceId");
        if (!server) return std::move(server).take_error();
        return null_or(syncthing::upsert_folder(st, *folder_id, *label, *path, *server));
    });

    add_st(table, "st_set_folder_path", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto path = args.text("path");
        if (!path) return std::move(path).take_error();
        return null_or(syncthing::set_folder_path(st, *folder_id, *path));
    });

    // Calls the manager's own method rather than a function in syncthing.
    add_st(table, "st_set_folder_paused", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto paused = args.flag("paused");
        if (!paused) return std::move(paused).take_error();
        return null_or(st.set_folder_paused(*folder_id, *paused));
    });

    add_st(table, "st_remove_folder", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        return null_or(syncthing::remove_folder(st, *folder_id));
    });

    add_st(table, "st_get_ignores", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto patterns = syncthing::get_ignores(st, *folder_id);
        if (!patterns) return std::move(patterns).take_error();
        // The answer starts as an empty JSON array, so a folder with no patterns answers [] rather
        // than null.
        OrderedJson out = OrderedJson::array();
        for (std::string& pattern : *patterns) out.push_back(std::move(pattern));
        return out;
    });

    add_st(table, "st_set_ignores", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto patterns = args.texts("patterns");
        if (!patterns) return std::move(patterns).take_error();
        return null_or(syncthing::set_ignores(st, *folder_id, *patterns));
    });

    add_st(table, "st_is_connected_to", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto device_id = args.text("deviceId");
        if (!device_id) return std::move(device_id).take_error();
        // The connection check answers as a JSON value instead of going through null_or.
        auto connected = syncthing::is_connected_to(st, *device_id);
        if (!connected) return std::move(connected).take_error();
        return OrderedJson(*connected);
    });

    add_st(table, "st_folder_status", [](App&, SyncthingManager& st, const Args& args) -> Answer {
        auto folder_id = args.text("folderId");
        if (!folder_id) return std::move(folder_id).take_error();
        auto status = syncthing::folder_status(st, *folder_id);
        if (!status) return std::move(status).take_error();
        // The answer takes the status object's own JSON shape.
        return status->to_json();
    });

    // Needs no manager: it runs monitor::toggle_pause on the application as a task and answers
    // null on success.
    table.add("sync_toggle_pause", Runs::Task,
              [](App& app, const Args&) -> Answer { return null_or(monitor::toggle_pause(app)); });
}

}  // namespace korvanel::commands
