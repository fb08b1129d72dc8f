/*
 * Implements the desktop Platform on GTK and GLib. The constructor records arguments, working
 * folder and executable; build starts the registered services in order and initialises GTK, and
 * run installs the hooks, creates the window, starts the page load, runs the set-up hook and then
 * the GLib main loop. Other threads hand work to the main thread through post and m_queue, while
 * the window pointer is atomic and listeners, trays and the restart target each sit behind their
 * own mutex. Exit is asked for through an atomic flag from any thread; begin_exit runs the exit
 * events and quits the loop, and finish flushes everything and ends the process by _exit or by
 * exec'ing a restart target. build must come before run, which otherwise ends the process.
 */
#include "platform/gtk/gtk_platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "manifest.h"
#include "platform/gtk/control.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_engine.h"
#include "platform/services.h"
#include "platform/xdg.h"
#include "shell/access.h"
#include "support/log.h"

namespace korvanel::platform {

std::unique_ptr<Platform> make_desktop_platform(int argc, char** argv) {
    // The arguments go to the GTK platform unchanged; it keeps its own copy of them.
    return std::make_unique<gtk::GtkPlatform>(argc, argv);
}

}  // namespace korvanel::platform

namespace korvanel::platform::gtk {

namespace {

std::filesystem::path own_executable() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the n bytes it reports;
    // failure or an empty answer gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::string current_dir() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    // An unreadable working folder becomes an empty string, which is what a later hand-over to the
    // running instance carries.
    return ec ? std::string{} : path.string();
}

}  // namespace

GtkPlatform::GtkPlatform(int argc, char** argv)
    : m_cwd(current_dir()), m_main_thread(std::this_thread::get_id()), m_queue(std::make_shared<MainQueue>()) {
    // Null entries become empty strings, so m_args keeps argc entries, index for index with argv.
    for (int i = 0; i < argc; ++i) m_args.emplace_back(argv[i] ? argv[i] : "");
    // Resolved once: after an update swapped the install folder, /proc/self/exe would
    // name the old, moved-away file.
    m_executable = own_executable();
    // When the executable could not be read, the path is empty and so is the install folder.
    m_install_dir = m_executable.parent_path();
    // Here, while no other thread runs yet: it changes the environment.
    set_script_engine_options();
}

GtkPlatform::~GtkPlatform() {
    // The control channel goes first; the window pointer is cleared before its owner is destroyed,
    // so nothing loading m_window can reach a freed window.
    m_control.reset();
    m_window.store(nullptr);
    m_window_owner.reset();
    m_instance.reset();
    if (m_loop) g_main_loop_unref(m_loop);
}

// Services are started by build in the order they were registered.
void GtkPlatform::register_service(Service service) { m_services.push_back(service); }

Status GtkPlatform::build(const Context& context) {
    // Kept even when a service below fails; run uses its presence to tell whether build was
    // called.
    m_context = context;
    for (Service service : m_services) {
        switch (service) {
            case Service::SingleInstance:
                // The first failing service ends build before GTK is initialised, and later
                // services are not started.
                if (auto status = start_single_instance(); !status) return status;
                break;
            case Service::Logging: {
                auto folder = log_dir();
                if (!folder) return std::move(folder).take_error();
                if (auto status = start_logging_service(*folder, context.product_name); !status) return status;
                break;
            }
            case Service::WindowState: {
                m_window_state_service = true;
                // Saved geometry is loaded only when the config folder resolves; otherwise the
                // window starts without it.
                if (auto folder = config_dir())
                    m_saved_geometry = load_window_state(*folder / window_state_file_name, context.window.label,
                                                         context.window.min_width, context.window.min_height);
                break;
            }
            default:
                // The other services have no start-up work on this desktop.
                break;
        }
    }
    // These run after the services, so a second instance that handed over and exited never sets
    // GLib's names or opens the display.
    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    // No command line is passed, so GTK parses none of the program's arguments.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    return ok();
}

Status GtkPlatform::start_single_instance() {
    auto folder = private_runtime_dir(manifest::identifier);
    if (!folder) return fail("single instance: " + folder.error());
    m_instance = std::make_unique<SingleInstance>(*folder);
    auto role = m_instance->acquire();
    if (!role) return fail("single instance: " + role.error());
    // Secondary means another instance already holds the lock; this one forwards its arguments and
    // working folder to it.
    if (*role == SingleInstance::Role::Secondary) {
        // Another instance runs: hand over and end before any window, tray or log line.
        if (auto status = m_instance->hand_over(Handover{m_args, m_cwd}); !status)
            return fail("hand over to the running instance: " + status.error());
        // _exit skips the stdio flush at exit, so both streams are flushed by hand first.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    // The listener thread only posts; the callback runs on the main thread, after set-up.
    return m_instance->listen([this](Handover handover) {
        post([this, handover = std::move(handover)]() mutable {
            // A missing second_launch hook drops the hand-over without an answer.
            if (m_hooks.second_launch) m_hooks.second_launch(std::move(handover.args), std::move(handover.cwd));
        });
    });
}

int GtkPlatform::run(Hooks hooks) {
    // fatal ends the process with code 101, so nothing below runs without a built context.
    if (!m_context) fatal("the application was not built");
    m_hooks = std::move(hooks);
    {
        std::lock_guard lock(m_listeners_mutex);
        // The hook's listeners go in front, so they run before any appended earlier through
        // add_menu_listener.
        m_listeners.insert(m_listeners.begin(), m_hooks.menu_listeners.begin(), m_hooks.menu_listeners.end());
    }
    m_loop = g_main_loop_new(nullptr, FALSE);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                // The source stays installed, and any repeated signal reaches request_exit, which
                // ignores all but the first request.
                static_cast<GtkPlatform*>(self)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            this);

    create_window();
    // The page starts loading before the rest of the start-up: the web view's processes
    // start while set-up runs here. Its requests and calls wait for the loop, which runs
    // only once set-up is done, so that its first calls find every shared object.
    MainWindow* window = m_window.load();
    window->page().load();
    window->set_icons();
    // Started once the window exists and before set-up; builds without the channel get null here.
    m_control = start_control_channel(*this);

    if (m_hooks.setup) {
        // Only std::exception is caught; its message becomes the failure, and any failure ends the
        // process through fatal with code 101.
        Status status = fail("set-up failed");
        try {
            status = m_hooks.setup();
        } catch (const std::exception& e) {
            status = fail(e.what());
        }
        if (!status) fatal(fmt::format("error while running {}: {}", m_context->product_name, status.error()));
    }
    // Ready fires after set-up succeeded and before the main loop runs.
    run_event(RunEvent::Ready);
    window->realize_when_idle();
    g_main_loop_run(m_loop);
    // finish ends the process by exec or _exit, so control never comes back here.
    finish();
}

void GtkPlatform::create_window() {
    const Context& context = *m_context;
    PageViewSettings settings;
    // Web data and cache folders are set only when their XDG folders resolve; otherwise
    // PageViewSettings keeps its own values.
    if (auto data = data_dir()) settings.website_data_dir = *data / "webview";
    if (auto cache = cache_dir()) settings.website_cache_dir = *cache / "webview";
    settings.content_security_policy = context.content_security_policy;
    settings.files = context.page_files;
    // Example: a window url of "index.html" starts the page at "/index.html".
    settings.start_path = "/" + context.window.url;
    settings.window_label = context.window.label;
    auto page = std::make_unique<PageView>(static_cast<PageHost&>(*this), std::move(settings));
    std::filesystem::path state_file;
    // The window gets a state file only when the WindowState service was registered; otherwise the
    // path stays empty.
    if (m_window_state_service)
        if (auto folder = config_dir()) state_file = *folder / window_state_file_name;
    m_window_owner = std::make_unique<MainWindow>(static_cast<WindowHost&>(*this), context.window, std::move(page),
                                                  state_file, m_saved_geometry);
    // Published only after construction, so other threads loading m_window see a complete window.
    m_window.store(m_window_owner.get());
    // Accelerators from a menu set before the window existed are bound now.
    apply_accelerators();
}

// Callable from any thread; the function runs later on the main thread.
void GtkPlatform::post(std::function<void()> fn) { m_queue->post(std::move(fn)); }

void GtkPlatform::request_exit(int code) {
    // The program exits once; later requests (the second quit handler, a signal during
    // the exit) change nothing.
    if (m_exit_requested.exchange(true)) return;
    m_exit_code.store(code);
    post([this] { begin_exit(); });
}

void GtkPlatform::request_restart(const std::filesystem::path& executable) {
    {
        std::lock_guard lock(m_restart_mutex);
        // Checked under the same mutex finish reads: once an exit is under way, a restart request
        // is dropped rather than turning a plain exit into a restart.
        if (m_exit_requested.load()) return;
        m_restart = executable;
    }
    request_exit(0);
}

void GtkPlatform::begin_exit() {
    // Handlers are told in this order and cannot stop the exit; geometry is saved while the window
    // still exists, and the loop is quit last.
    run_event(RunEvent::ExitRequested);
    run_event(RunEvent::Exit);
    if (auto* window = m_window.load()) window->save_state();
    if (m_loop) g_main_loop_quit(m_loop);
}

void GtkPlatform::finish() {
    m_queue->close();
    if (m_control) m_control->stop();
    std::optional<std::filesystem::path> restart;
    {
        std::lock_guard lock(m_restart_mutex);
        // Copied under the lock so the exec below works on a value no other thread changes.
        restart = m_restart;
    }
    // Replies still queued on the session bus (a panel's click on "quit") go out first.
    GError* error = nullptr;
    // The shared session connection comes with a reference, released right after the flush; an
    // error only means there was nothing to flush.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_clear_error(&error);
    log::global().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    if (restart) {
        std::vector<std::string> args = m_args;
        // With no arguments at all, one empty entry is added so argv[0] exists to be replaced.
        if (args.empty()) args.emplace_back();
        // argv[0] becomes the restart target; all other original arguments are passed unchanged.
        args[0] = restart->string();
        std::vector<char*> argv;
        // The pointers point into args and environment, which stay alive in this scope until
        // execve.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The new run gets the user's environment, not ours with our web process's options
        // in it: otherwise it would take them for the user's own and hand them on to the
        // programs it opens for the user.
        std::vector<std::string> environment = user_environment();
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(restart->c_str(), argv.data(), envp.data());
        log::error(log::target::lib, "restart: exec {}: {}", restart->string(), std::strerror(errno));
        log::global().flush();
        ::_exit(1);
    }
    // Pool threads may still run; nothing after the log may depend on them.
    ::_exit(m_exit_code.load());
}

void GtkPlatform::fatal(const std::string& text) {
    // Ends the process from any thread with code 101, without running exit events or saving window
    // state.
    std::fprintf(stderr, "%s\n", text.c_str());
    log::global().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(101);
}

void GtkPlatform::run_event(RunEvent event) {
    if (!m_hooks.run_event) return;
    // Handler exceptions are logged and swallowed, so a failing handler cannot break the exit
    // sequence in begin_exit.
    try {
        m_hooks.run_event(event);
    } catch (const std::exception& e) {
        log::error(log::target::lib, "run event handler failed: {}", e.what());
    } catch (...) {
        log::error(log::target::lib, "run event handler failed");
    }
}

void GtkPlatform::window_event(WindowEvent event) {
    auto* window = m_window.load();
    // Events are dropped when there is no window or no hook.
    if (!window || !m_hooks.window_event) return;
    try {
        m_hooks.window_event(*window, event);
    } catch (const std::exception& e) {
        log::error(log::target::lib, "window event handler failed: {}", e.what());
    } catch (...) {
        log::error(log::target::lib, "window event handler failed");
    }
}

void GtkPlatform::menu_click(const std::string& id) {
    std::vector<std::function<void(const std::string&)>> listeners;
    {
        std::lock_guard lock(m_listeners_mutex);
        // Copied under the lock and called without it, so a listener may add listeners without
        // deadlock; ones added during a click first run on the next click.
        listeners = m_listeners;
    }
    for (auto& listener : listeners) {
        try {
            listener(id);
        } catch (const std::exception& e) {
            log::error(log::target::lib, "menu handler failed: {}", e.what());
        } catch (...) {
            log::error(log::target::lib, "menu handler failed");
        }
    }
}

void GtkPlatform::add_menu_listener(std::function<void(const std::string& id)> listener) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.push_back(std::move(listener));
}

void GtkPlatform::page_call(const std::string& command, const Json& args, ReplyPtr reply) {
    bool handled = false;
    // rfind with position 0 is a prefix test: "test:answer" goes to m_test_calls whenever that
    // handler is set.
    if (m_test_calls && command.rfind("test:", 0) == 0) {
        m_test_calls(command, args, std::move(reply));
        return;
    }
    if (shell::is_service_name(command)) {
        if (m_hooks.shell_command) handled = m_hooks.shell_command(command, args, reply);
        // A service name that no hook handles gets the access-list refusal text, not "command not
        // found".
        if (!handled) reply->reject(shell::acl_refusal_text(command));
    } else {
        if (m_hooks.command) handled = m_hooks.command(command, args, reply);
        // Any other unhandled command is rejected with the not-found text, so the page always gets
        // an answer.
        if (!handled) reply->reject(command_not_found_text(command));
    }
}

Window* GtkPlatform::window(std::string_view label) {
    MainWindow* window = m_window.load();
    // There is only one window; any other label, or no window yet, gives null.
    return window && window->label() == label ? window : nullptr;
}

// The Dock/menu-bar distinction has no counterpart here.
Status GtkPlatform::set_activation_policy(ActivationPolicy) { return ok(); }

Result<MenuItemPtr> GtkPlatform::new_menu_item(std::string id, std::string text, bool enabled,
                                               std::optional<std::string> accelerator) {
    // An invalid accelerator fails before any item is made.
    if (accelerator && !parse_accelerator(*accelerator)) return fail(fmt::format("invalid accelerator {}", *accelerator));
    // Items share m_queue, through which their work reaches the main thread.
    return MenuItemPtr(
        std::make_shared<MenuItemImpl>(std::move(id), std::move(text), enabled, std::move(accelerator), m_queue));
}

Status GtkPlatform::set_app_menu(std::vector<Submenu> menu) {
    // There is no global menu bar: the menu stays data, and only its accelerators act,
    // bound to the window.
    std::vector<std::shared_ptr<MenuItemImpl>> items;
    for (const Submenu& submenu : menu)
        for (const MenuEntry& entry : submenu.entries) {
            // Entries of other kinds are skipped without checks.
            if (entry.kind != MenuEntry::Kind::Item) continue;
            auto item = std::dynamic_pointer_cast<MenuItemImpl>(entry.item);
            // One foreign item fails the whole call, and nothing from this menu is applied.
            if (!item) return fail("menu item was not made by this platform");
            // Only items with an accelerator are kept, since nothing else of the menu acts here.
            if (item->accelerator()) items.push_back(std::move(item));
        }
    auto apply = [this, items = std::move(items)]() mutable {
        // Replaces the previous list wholesale, on the main thread only.
        m_accelerator_items = std::move(items);
        apply_accelerators();
    };
    if (is_main_thread())
        apply();
    else
        post(std::move(apply));
    return ok();
}

void GtkPlatform::apply_accelerators() {
    // With no window yet the items stay stored, and create_window binds them later.
    if (auto* window = m_window.load()) window->set_accelerators(m_accelerator_items);
}

Result<Image> GtkPlatform::decode_png(const std::vector<std::uint8_t>& bytes) { return decode_png_bytes(bytes); }

Result<TrayPtr> GtkPlatform::create_tray(TraySpec spec) {
    {
        std::lock_guard lock(m_trays_mutex);
        // An id already in use fails before any icon file is written.
        if (m_trays.count(spec.id)) return fail(fmt::format("tray {} exists", spec.id));
    }
    // The icon goes to a private folder as a PNG file, which is how the indicator takes it.
    auto folder = private_runtime_dir(manifest::identifier);
    // The cache folder is used when the private runtime folder is unavailable.
    if (!folder) folder = cache_dir();
    if (!folder) return std::move(folder).take_error();
    std::error_code ec;
    std::filesystem::create_directories(*folder / "icons", ec);
    // A template image is drawn by the panel in its own colours where it can; icon
    // themes mark such images with the "-symbolic" suffix.
    const std::string icon_name =
        fmt::format("{}-tray-{}{}", manifest::product_slug, spec.id, spec.icon_is_template ? "-symbolic" : "");
    const std::filesystem::path icon_file = *folder / "icons" / (icon_name + ".png");
    if (auto status = write_png(spec.icon, icon_file); !status) return std::move(status).take_error();

    auto tray = std::make_shared<TrayIcon>(spec.id, spec.tooltip, m_queue);
    // The first tray answers on the bus under the application identifier.
    const std::string bus_id =
        spec.id == "main" ? std::string(manifest::identifier) : fmt::format("{}.{}", manifest::identifier, spec.id);
    auto on_click = [this](const std::string& id) { menu_click(id); };
    // On the main thread creation errors are returned; from other threads the creation is posted,
    // failures are only logged, and the tray is returned anyway.
    if (is_main_thread()) {
        if (auto status = tray->create(bus_id, icon_file, spec.menu, on_click); !status)
            return std::move(status).take_error();
    } else {
        post([tray, bus_id, icon_file, menu = spec.menu, on_click] {
            if (auto status = tray->create(bus_id, icon_file, menu, on_click); !status)
                log::error(log::target::lib, "tray: {}", status.error());
        });
    }
    std::lock_guard lock(m_trays_mutex);
    // Stored even while a posted creation is pending, so tray() finds it at once.
    m_trays.emplace(spec.id, tray);
    return TrayPtr(tray);
}

TrayPtr GtkPlatform::tray(std::string_view id) {
    std::lock_guard lock(m_trays_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

Status GtkPlatform::emit(const std::string& event, OrderedJson payload) {
    // The payload is serialised on the calling thread; the window is looked up only on the main
    // thread.
    post([this, event, text = dump_compact(payload)] {
        auto* window = m_window.load();
        if (!window) return;
        // The visibility mirror turns true as soon as a show is asked for, so what waited
        // reaches the page before the show's own "window:visibility" event.
        const auto visible = window->is_visible();
        if (visible && !*visible) {
            // When m_held_events declines to hold the event, it is sent straight away.
            if (!m_held_events.hold(event, text)) window->page().emit(event, text);
            return;
        }
        // Events held while hidden go out first, in the order release gives them, then the current
        // one.
        for (const auto& [held, held_text] : m_held_events.release()) window->page().emit(held, held_text);
        window->page().emit(event, text);
    });
    return ok();
}

Status GtkPlatform::open_path(const std::filesystem::path& path) { return open_with_default(path); }

Status GtkPlatform::open_url(const std::string& url) { return open_uri(url); }

Status GtkPlatform::reveal(const std::filesystem::path& path) { return reveal_in_file_manager(path); }

Status GtkPlatform::trash(const std::vector<std::filesystem::path>& paths) { return move_to_trash(paths); }

Result<bool> GtkPlatform::autostart_is_enabled() {
    // A fresh Autostart per call, using the executable resolved at start, so the entry keeps that
    // path even after an update moved the files.
    return Autostart(manifest::identifier, manifest::product_name, m_executable).is_enabled();
}

Status GtkPlatform::autostart_enable() {
    return Autostart(manifest::identifier, manifest::product_name, m_executable).enable();
}

Status GtkPlatform::autostart_disable() {
    return Autostart(manifest::identifier, manifest::product_name, m_executable).disable();
}

Result<std::filesystem::path> GtkPlatform::documents_dir() {
    // GLib reads the user's "user-dirs.dirs"; it names no Documents folder when the file
    // does not, and then the usual one under the home folder stands in.
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); documents && *documents)
        return std::filesystem::path(documents);
    const char* home = g_get_home_dir();
    if (!home || !*home) return fail("home folder not found");
    return std::filesystem::path(home) / "Documents";
}

std::string GtkPlatform::os_version() {
    GCharPtr version(g_get_os_info(G_OS_INFO_KEY_VERSION_ID));
    if (version && *version) return version.get();
    // Rolling releases give no version: the kernel's release stands in.
    utsname uts{};
    // When uname fails the version is an empty string.
    return ::uname(&uts) == 0 ? uts.release : "";
}

namespace {

struct FolderPick {
    std::function<void(Platform::FolderChoice)> done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership of the FolderPick allocated in pick_folder, so it is freed when this handler
    // returns.
    std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
    // Starts as no folder, which is the answer for cancel, closing the dialog or an unreadable
    // name.
    Platform::FolderChoice choice = std::optional<std::filesystem::path>();
    if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (name) choice = std::optional<std::filesystem::path>(std::filesystem::path(name.get()));
    }
    // Disconnected before the unref, so the handler cannot run again with the freed FolderPick.
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(dialog);
    try {
        // The answer is given after the dialog is released; exceptions from it are logged, not
        // thrown into GTK.
        pick->done(std::move(choice));
    } catch (const std::exception& e) {
        log::error(log::target::lib, "folder picker answer failed: {}", e.what());
    } catch (...) {
        log::error(log::target::lib, "folder picker answer failed");
    }
}

}  // namespace

void GtkPlatform::pick_folder(std::optional<std::filesystem::path> start, std::function<void(FolderChoice)> done) {
    if (!is_main_thread()) {
        // From other threads the whole call is re-posted to the main thread with its arguments
        // moved along.
        post([this, start = std::move(start), done = std::move(done)]() mutable {
            pick_folder(std::move(start), std::move(done));
        });
        return;
    }
    MainWindow* window = m_window.load();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, window ? window->gtk_window() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    // The dialog and the answer live until the response, which every way of closing the
    // picker delivers exactly once.
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), new FolderPick{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Status GtkPlatform::start_window_drag() {
    MainWindow* window = m_window.load();
    if (!window) return fail("window not found");
    // Fails instead of posting, as a drag has to start on the main thread; the window check comes
    // first.
    if (!is_main_thread()) return fail("window drag must start on the main thread");
    return window->begin_move_drag();
}

Status GtkPlatform::toggle_maximize() {
    if (!m_window.load()) return fail("window not found");
    post([this] {
        // The window is looked up again, as it may be gone by the time the job runs.
        if (MainWindow* window = m_window.load()) window->toggle_maximize();
    });
    return ok();
}

// Data, config, state (used for logs) and cache each resolve to an XDG folder for the manifest
// identifier.
Result<std::filesystem::path> GtkPlatform::data_dir() { return xdg::app_dir(xdg::Kind::Data, manifest::identifier); }

Result<std::filesystem::path> GtkPlatform::config_dir() {
    return xdg::app_dir(xdg::Kind::Config, manifest::identifier);
}

Result<std::filesystem::path> GtkPlatform::log_dir() { return xdg::app_dir(xdg::Kind::State, manifest::identifier); }

Result<std::filesystem::path> GtkPlatform::cache_dir() {
    return xdg::app_dir(xdg::Kind::Cache, manifest::identifier);
}

}  // namespace korvanel::platform::gtk
