/*
 * Builds the application shell once the loop is ready. setup registers the engine manager, the
 * sync monitor and the window state with the App, then installs the application menu and the tray.
 * It passes the tray's status and pause items to the monitor, starts the update task, and starts
 * both task pools last. The menu listeners and the window, run and second-launch handlers turn
 * platform events into calls on the window, monitor and engine modules. quit and the Exit run
 * event both stop the engine for good, and quit then asks the loop to exit with status 0.
 */
#include "startup/setup.h"

#include <filesystem>
#include <memory>

#include "autoupdate/autoupdate.h"
#include "browse/import.h"
#include "monitor/monitor.h"
#include "startup/fatal.h"
#include "startup/tray_image.h"
#include "support/log.h"
#include "syncthing/events.h"
#include "syncthing/manager.h"
#include "tokens/tokens.h"
#include "window/window.h"

namespace korvanel {

namespace {

using platform::MenuEntry;
using platform::MenuItemPtr;

// Wraps a created menu item; entry below builds the kinds that carry no item of their own, such as
// separators and the standard edit actions.
MenuEntry item(MenuItemPtr menu_item) { return MenuEntry{MenuEntry::Kind::Item, std::move(menu_item)}; }
MenuEntry entry(MenuEntry::Kind kind) { return MenuEntry{kind, nullptr}; }

// The tray's own items, so that its handler can tell an enabled item from a disabled one:
// the desktop's menu protocol lets a client click a disabled item.
struct TrayItems {
    MenuItemPtr status;
    MenuItemPtr open;
    MenuItemPtr toggle_pause;
    MenuItemPtr quit;

    // Compares the id with each of the four items in turn. An id belonging to none of them, such
    // as one sent by the application menu, gives null.
    const MenuItemPtr* find(const std::string& id) const {
        for (const MenuItemPtr* item : {&status, &open, &toggle_pause, &quit})
            if ((*item)->id() == id) return item;
        return nullptr;
    }
};

Status install_app_menu(App& app) {
    platform::Platform& platform = app.platform();
    auto hide_app = platform.new_menu_item("hide_app", "Tanca la finestra de Korvanel Sync", true, "CmdOrCtrl+Q");
    if (!hide_app) return std::move(hide_app).take_error();
    auto quit_item = platform.new_menu_item("quit", "Surt i atura la sincronització", true, std::nullopt);
    if (!quit_item) return std::move(quit_item).take_error();
    auto close_window = platform.new_menu_item("close_window", "Tanca la finestra", true, "CmdOrCtrl+W");
    if (!close_window) return std::move(close_window).take_error();

    std::vector<platform::Submenu> menu;
    menu.push_back({"Korvanel Sync", {item(*hide_app), entry(MenuEntry::Kind::Separator), item(*quit_item)}});
    menu.push_back({"Edita",
                    {entry(MenuEntry::Kind::Undo), entry(MenuEntry::Kind::Redo), entry(MenuEntry::Kind::Separator),
                     entry(MenuEntry::Kind::Cut), entry(MenuEntry::Kind::Copy), entry(MenuEntry::Kind::Paste),
                     entry(MenuEntry::Kind::SelectAll)}});
    menu.push_back({"Finestra", {entry(MenuEntry::Kind::Minimize), item(*close_window)}});
    // A failed install returns before the listener is added, so a menu that was never installed
    // gets no click handler.
    if (auto installed = platform.set_app_menu(std::move(menu)); !installed) return installed;
    // The listener keeps app by reference; run_with keeps the App alive for the whole of the loop,
    // which is where listeners run.
    platform.add_menu_listener([&app](const std::string& id) { on_app_menu(app, id); });
    return ok();
}

Result<TrayItems> make_tray_items(platform::Platform& platform) {
    TrayItems items;
    // The status and pause items are created with false, while open and quit pass true.
    // on_tray_menu ignores clicks on items that are not enabled.
    auto status = platform.new_menu_item("status", "Iniciant…", false, std::nullopt);
    if (!status) return std::move(status).take_error();
    auto open = platform.new_menu_item("open", "Obre Korvanel Sync", true, std::nullopt);
    if (!open) return std::move(open).take_error();
    auto toggle = platform.new_menu_item("toggle_pause", "Posa en pausa", false, std::nullopt);
    if (!toggle) return std::move(toggle).take_error();
    auto quit_item = platform.new_menu_item("quit", "Surt (atura la sincronització)", true, std::nullopt);
    if (!quit_item) return std::move(quit_item).take_error();
    // All four items must be created; the first failure is returned and the items already made are
    // dropped.
    return TrayItems{*status, *open, *toggle, *quit_item};
}

void on_tray_menu(App& app, const TrayItems& items, const std::string& id) {
    const MenuItemPtr* clicked = items.find(id);
    // Ignores unknown ids and disabled items, so a client that clicks the disabled status or pause
    // item triggers nothing.
    if (!clicked || !(*clicked)->enabled()) return;
    if (id == "toggle_pause") {
        // The pause toggle runs on the task pool rather than on the thread that delivers the
        // click, and its failure is only logged.
        app.tasks().spawn([&app] {
            if (auto toggled = monitor::toggle_pause(app); !toggled)
                log::warn(log::target::lib, "tray pause/resume failed: {}", toggled.error());
        });
    } else if (id == "open") {
        window::show_main(app);
    } else if (id == "quit") {
        quit(app);
    }
}

}  // namespace

void quit(App& app) {
    // The stop is skipped when no manager has been registered, for instance when quit runs before
    // setup got that far.
    if (auto manager = app.state<syncthing::SyncthingManager>()) manager->stop(syncthing::StopMode::for_good);
    app.platform().request_exit(0);
}

void on_app_menu(App& app, const std::string& id) {
    if (id == "quit")
        quit(app);
    else if (id == "hide_app" || id == "close_window")
        window::hide_main(app);
}

void on_window_event(App& app, platform::Window& window, platform::WindowEvent event) {
    // Only the window labelled "main" is handled; events from any other window are ignored.
    if (window.label() != "main") return;
    switch (event) {
        case platform::WindowEvent::CloseRequested:
            // The close is vetoed by not destroying the window: closing only hides it.
            window::hide_main(app);
            break;
        case platform::WindowEvent::FocusGained:
            // Gaining focus touches the window state, if one is registered.
            if (auto state = app.state<window::WindowState>()) state->touch();
            break;
        default: break;
    }
}

void on_run_event(App& app, platform::RunEvent event) {
    switch (event) {
        case platform::RunEvent::Exit:
            // Stops the engine on every loop exit, whether or not quit has already stopped it.
            if (auto manager = app.state<syncthing::SyncthingManager>())
                manager->stop(syncthing::StopMode::for_good);
            break;
        case platform::RunEvent::Reopen: window::show_main(app); break;
        default: break;
    }
}

void on_second_launch(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    (void)cwd;
    // A second launch with window::minimized_arg anywhere in its arguments leaves the window as it
    // is; any other second launch shows the main window.
    for (const std::string& arg : args)
        if (arg == window::minimized_arg) return;
    window::show_main(app);
}

Status setup(App& app) {
    platform::Platform& platform = app.platform();
    const Context& context = app.context();

    // Tokens are initialised with the product identifier before anything else in setup.
    tokens::init(context.identifier);

    auto data = platform.data_dir();
    // An unresolvable data directory ends the process, whereas menu and tray failures below are
    // returned to the setup hook, which makes them fatal there.
    if (!data) fatal("resolve app data dir", data.error());

    const std::filesystem::path install_dir = platform.install_dir();
    // The engine's data lives under the data directory and its program under the install
    // directory, each in a "syncthing" subdirectory.
    auto manager = syncthing::SyncthingManager::create(*data / "syncthing", install_dir / "syncthing");
    // The event task starts the first time the engine is made ready, not here.
    syncthing::start_event_task_when_ready(*manager, [&app] {
        syncthing::spawn_event_loop(app, [&app](const std::optional<std::string>& current_file) {
            monitor::refresh(app, current_file);
        });
    });
    app.manage(std::move(manager));
    // The monitor takes the current steady time as its starting point.
    app.manage(std::make_shared<monitor::SyncMonitor>(app.clock().steady_now()));

    const window::LaunchMode launch = window::launch_mode_from_args(*data, platform.args(), app.clock());
    log::info(log::target::lib, "launch: {}", launch.to_string());
    app.manage(std::make_shared<window::WindowState>(launch, app.clock()));

    (void)platform.set_activation_policy(platform::ActivationPolicy::Accessory);

    if (auto installed = install_app_menu(app); !installed) return installed;

    auto items = make_tray_items(platform);
    if (!items) return std::move(items).take_error();
    // Gives the monitor the same item objects the tray shows, so changes the monitor makes appear
    // in the tray menu.
    if (auto monitor = app.state<monitor::SyncMonitor>()) {
        monitor->set_tray_status_item(items->status);
        monitor->set_tray_toggle_item(items->toggle_pause);
    }

    const auto png = tray_png();
    // decode_png takes an owned byte vector, so the embedded span is copied into one.
    auto image = platform.decode_png(std::vector<std::uint8_t>(png.begin(), png.end()));
    // An icon that cannot be decoded is fatal, whereas a failure to create the tray is returned.
    if (!image) fatal("tray icon", image.error());
    platform::TraySpec tray;
    tray.id = tray_id;
    tray.icon = std::move(*image);
    tray.icon_is_template = true;
    tray.tooltip = context.product_name;
    tray.menu = {item(items->status), entry(MenuEntry::Kind::Separator), item(items->open),
                 item(items->toggle_pause), entry(MenuEntry::Kind::Separator), item(items->quit)};
    if (auto created = platform.create_tray(std::move(tray)); !created) return std::move(created).take_error();
    platform.add_menu_listener(
        [&app, items = std::move(*items)](const std::string& id) { on_tray_menu(app, items, id); });

    autoupdate::set_install_hooks(app, install_hooks(app));
    autoupdate::spawn(app);
    autoupdate::remove_leftovers_soon(app, install_dir);
    // The pools' threads start now, while the web process starts and this thread waits for
    // its first request: the first command would start them on its way to the first screen.
    app.tasks().start();
    // Both pools are started only after the menus, the tray and the update task are in place.
    app.blocking().start();
    return ok();
}

autoupdate::InstallHooks install_hooks(App& app) {
    // Each hook keeps app by reference, except the imports check, which asks the browse module
    // directly.
    return {
        .user_busy = [&app] { return window::ui_busy(app); },
        .imports_running = [] { return browse::imports_in_progress(); },
        .write_relaunch_marker = [&app] { window::write_relaunch_marker(app); },
        .clear_relaunch_marker = [&app] { window::clear_relaunch_marker(app); },
    };
}

}  // namespace korvanel
