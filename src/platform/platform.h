#pragma once

// The one seam between the program and the desktop. The core sees only this interface;
// gtk/ implements it on GTK 3, WebKitGTK, AppIndicator and libsecret, fake/ implements
// it headless for tests. Nothing here may include a GTK, WebKit or D-Bus header.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace korvanel {
struct Context;
}

namespace korvanel::platform {

enum class ActivationPolicy { Regular, Accessory };

enum class WindowEvent { CloseRequested, FocusGained, FocusLost, Other };

enum class RunEvent { Ready, ExitRequested, Exit, Reopen };

// The platform services that start-up registers, in registration order.
enum class Service {
    SingleInstance,
    Logging,
    ChildProcess,
    Dialog,
    HttpClient,
    OsInfo,
    Opener,
    Process,
    Updater,
    Autostart,
    WindowState,
};

std::string_view service_name(Service service);

// The answer channel of one page call. Exactly one of resolve/reject takes effect; a
// second answer is ignored. Safe to call from any thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(OrderedJson value) = 0;
    virtual void reject(std::string error) = 0;
    // Leaves the call unanswered for good: for a call that the program goes away under
    // (the restart into an update), which no answer may reach. Every other call that is
    // let go without an answer is answered with a failure.
    virtual void abandon() = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A menu item whose text and enabled state can change from any thread while the menu
// is shown. Menus keep references to the same object, so a change shows at once.
class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual std::string text() const = 0;
    virtual bool enabled() const = 0;
    virtual void set_text(std::string text) = 0;
    virtual void set_enabled(bool enabled) = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

struct MenuEntry {
    enum class Kind { Item, Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize };
    Kind kind = Kind::Item;
    MenuItemPtr item;  // only for Kind::Item
};

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

// A decoded image, 8-bit RGBA rows.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    virtual std::string tooltip() const = 0;
    virtual void set_tooltip(std::string text) = 0;  // any thread
};
using TrayPtr = std::shared_ptr<Tray>;

struct TraySpec {
    std::string id;
    Image icon;
    bool icon_is_template = true;
    std::string tooltip;
    std::vector<MenuEntry> menu;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Requests are carried to the main loop, so they may be made from any thread.
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    // Answered from a mirror kept on the main thread; safe from any thread.
    virtual Result<bool> is_visible() const = 0;
};

// One generic password per (service, account) in the desktop's secret store.
class Keychain {
public:
    virtual ~Keychain() = default;
    // No such item: an empty optional, not a failure.
    virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
    virtual Status set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Answers whether an item was there; a missing item is not a failure.
    virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
    // Makes the handle for one item without touching the item: fails only when the store
    // itself cannot be reached or refuses the service/account pair.
    virtual Status open(const std::string& service, const std::string& account) {
        (void)service;
        (void)account;
        return {};
    }
};

// The hooks the program gives the platform before the loop runs.
struct Hooks {
    // Runs once on the main thread after the window "main" exists, before Ready.
    std::function<Status()> setup;
    std::function<void(Window&, WindowEvent)> window_event;
    // Returns false when the name is unknown; the platform then answers not-found.
    std::function<bool(const std::string& command, const Json& args, ReplyPtr reply)> command;
    // Page calls whose names begin with "shell:" (services of the desktop shell) come here
    // instead of `command`. Returns false when no such service exists; the platform then
    // answers "Command {} not allowed by ACL" with the name.
    std::function<bool(const std::string& command, const Json& args, ReplyPtr reply)> shell_command;
    std::function<void(RunEvent)> run_event;
    // A second start of the program: its arguments and working folder, on the main thread.
    std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
    // Every menu click (application menu and tray alike), in listener order.
    std::vector<std::function<void(const std::string& id)>> menu_listeners;
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- start-up -------------------------------------------------------------------
    virtual const std::vector<std::string>& args() const = 0;
    virtual std::string cwd() const = 0;
    // Records a service in registration order; services start in `build`.
    virtual void register_service(Service service) = 0;
    // Starts the registered services in order. A second instance hands its arguments to
    // the running one and ends the process with status 0 here.
    virtual Status build(const Context& context) = 0;
    // Runs the event loop: creates the window "main" hidden, calls hooks.setup, then
    // delivers events until exit. Returns the exit code.
    virtual int run(Hooks hooks) = 0;

    // --- main loop ------------------------------------------------------------------
    // Queues a function for the main thread (FIFO). Never waits.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
    // Asks the loop to end with this code; the Exit run event is delivered on the way out.
    virtual void request_exit(int code) = 0;
    // Ends the loop like request_exit(0), then starts `executable` in place of this process.
    virtual void request_restart(const std::filesystem::path& executable) = 0;
    // Adds a menu listener after the loop started (set-up's application-menu handler).
    virtual void add_menu_listener(std::function<void(const std::string& id)> listener) = 0;

    // --- window, menus, tray, events ------------------------------------------------
    virtual Window* window(std::string_view label) = 0;
    virtual Status set_activation_policy(ActivationPolicy policy) = 0;
    virtual Result<MenuItemPtr> new_menu_item(std::string id, std::string text, bool enabled,
                                              std::optional<std::string> accelerator) = 0;
    virtual Status set_app_menu(std::vector<Submenu> menu) = 0;
    virtual Result<Image> decode_png(const std::vector<std::uint8_t>& bytes) = 0;
    virtual Result<TrayPtr> create_tray(TraySpec spec) = 0;
    virtual TrayPtr tray(std::string_view id) = 0;
    // Sends a named event with its payload to the page; any thread.
    virtual Status emit(const std::string& event, OrderedJson payload) = 0;

    // --- desktop services -------------------------------------------------------------
    virtual Keychain& keychain() = 0;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    virtual Status open_url(const std::string& url) = 0;
    virtual Status reveal(const std::filesystem::path& path) = 0;
    virtual Status trash(const std::vector<std::filesystem::path>& paths) = 0;
    virtual Result<bool> autostart_is_enabled() = 0;
    virtual Status autostart_enable() = 0;
    virtual Status autostart_disable() = 0;
    // The user's Documents folder as the desktop names it, else ~/Documents; it need not
    // exist.
    virtual Result<std::filesystem::path> documents_dir() = 0;
    // The operating system's release number (os-release VERSION_ID), else the kernel's.
    virtual std::string os_version() = 0;

    // --- window services the page asks for (main thread only) --------------------------
    using FolderChoice = Result<std::optional<std::filesystem::path>>;
    // Shows the desktop's folder picker over the main window: one folder, folders only,
    // starting in `start` when given. `done` runs exactly once, on the main thread, with
    // the chosen folder, none when the user closed the picker, or a failure.
    virtual void pick_folder(std::optional<std::filesystem::path> start, std::function<void(FolderChoice)> done) {
        (void)start;
        done(fail("folder picker not available"));
    }
    // Starts moving the main window with the pointer, from the button press under way.
    virtual Status start_window_drag() { return fail("window drag not available"); }
    // Maximises the main window, or gives it back its previous size.
    virtual Status toggle_maximize() { return fail("window maximise not available"); }

    // --- per-user folders (named after the application identifier) -----------------
    virtual Result<std::filesystem::path> data_dir() = 0;
    virtual Result<std::filesystem::path> config_dir() = 0;
    virtual Result<std::filesystem::path> log_dir() = 0;
    virtual Result<std::filesystem::path> cache_dir() = 0;
    // The folder that holds our executable and the engine's, resolved once at start.
    virtual std::filesystem::path install_dir() = 0;
};

// The real desktop for this build (GTK), taking the process arguments.
std::unique_ptr<Platform> make_desktop_platform(int argc, char** argv);

}  // namespace korvanel::platform
