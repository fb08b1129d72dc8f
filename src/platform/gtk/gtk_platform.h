#pragma once

// The desktop for Linux: GTK 3 main loop on the main thread, one WebKitGTK window, an
// AppIndicator tray, libsecret, GIO services and a single-instance guard.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/gtk/desktop_services.h"
#include "platform/gtk/held_events.h"
#include "platform/gtk/keychain.h"
#include "platform/gtk/main_queue.h"
#include "platform/gtk/main_window.h"
#include "platform/gtk/page_view.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/window_state.h"
#include "platform/platform.h"

typedef struct _GMainLoop GMainLoop;

namespace korvanel::platform::gtk {

class ControlChannel;

class GtkPlatform final : public Platform, private PageHost, private WindowHost {
public:
    GtkPlatform(int argc, char** argv);
    ~GtkPlatform() override;

    const std::vector<std::string>& args() const override { return m_args; }
    std::string cwd() const override { return m_cwd; }
    void register_service(Service service) override;
    Status build(const Context& context) override;
    int run(Hooks hooks) override;

    void post(std::function<void()> fn) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    void request_exit(int code) override;
    void request_restart(const std::filesystem::path& executable) override;
    void add_menu_listener(std::function<void(const std::string& id)> listener) override;

    Window* window(std::string_view label) override;
    Status set_activation_policy(ActivationPolicy policy) override;
    Result<MenuItemPtr> new_menu_item(std::string id, std::string text, bool enabled,
                                      std::optional<std::string> accelerator) override;
    Status set_app_menu(std::vector<Submenu> menu) override;
    Result<Image> decode_png(const std::vector<std::uint8_t>& bytes) override;
    Result<TrayPtr> create_tray(TraySpec spec) override;
    TrayPtr tray(std::string_view id) override;
    Status emit(const std::string& event, OrderedJson payload) override;

    Keychain& keychain() override { return m_keychain; }
    Status open_path(const std::filesystem::path& path) override;
    Status open_url(const std::string& url) override;
    Status reveal(const std::filesystem::path& path) override;
    Status trash(const std::vector<std::filesystem::path>& paths) override;
    Result<bool> autostart_is_enabled() override;
    Status autostart_enable() override;
    Status autostart_disable() override;
    Result<std::filesystem::path> documents_dir() override;
    std::string os_version() override;

    void pick_folder(std::optional<std::filesystem::path> start, std::function<void(FolderChoice)> done) override;
    Status start_window_drag() override;
    Status toggle_maximize() override;

    Result<std::filesystem::path> data_dir() override;
    Result<std::filesystem::path> config_dir() override;
    Result<std::filesystem::path> log_dir() override;
    Result<std::filesystem::path> cache_dir() override;
    std::filesystem::path install_dir() override { return m_install_dir; }

    // For the test control channel (main thread).
    MainWindow* main_window() const { return m_window.load(); }
    // Test builds: page calls whose names begin with "test:" go to `handler`, set once
    // before the page loads.
    void set_test_calls(std::function<void(const std::string&, const Json&, ReplyPtr)> handler) {
        m_test_calls = std::move(handler);
    }

private:
    // PageHost
    void page_call(const std::string& command, const Json& args, ReplyPtr reply) override;
    std::weak_ptr<MainQueue> main_queue() override { return m_queue; }
    // WindowHost
    void window_event(WindowEvent event) override;
    void menu_click(const std::string& id) override;

    Status start_single_instance();
    void run_event(RunEvent event);
    void create_window();
    void apply_accelerators();
    void begin_exit();
    [[noreturn]] void finish();
    [[noreturn]] void fatal(const std::string& text);

    std::vector<std::string> m_args;
    std::string m_cwd;
    const std::thread::id m_main_thread;
    std::filesystem::path m_executable;
    std::filesystem::path m_install_dir;
    std::vector<Service> m_services;
    std::optional<Context> m_context;
    std::shared_ptr<MainQueue> m_queue;

    Hooks m_hooks;
    std::mutex m_listeners_mutex;
    std::vector<std::function<void(const std::string&)>> m_listeners;

    std::unique_ptr<SingleInstance> m_instance;
    bool m_window_state_service = false;
    std::optional<WindowGeometry> m_saved_geometry;
    std::unique_ptr<MainWindow> m_window_owner;
    std::atomic<MainWindow*> m_window{nullptr};
    HeldEvents m_held_events;  // main thread only
    std::vector<std::shared_ptr<MenuItemImpl>> m_accelerator_items;

    std::mutex m_trays_mutex;
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> m_trays;

    SecretKeychain m_keychain;
    GMainLoop* m_loop = nullptr;
    std::atomic<bool> m_exit_requested{false};
    std::atomic<int> m_exit_code{0};
    std::mutex m_restart_mutex;
    std::optional<std::filesystem::path> m_restart;
    std::unique_ptr<ControlChannel> m_control;
    std::function<void(const std::string&, const Json&, ReplyPtr)> m_test_calls;
};

}  // namespace korvanel::platform::gtk
