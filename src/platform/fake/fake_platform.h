#pragma once

// A headless desktop for tests. It runs a real event loop (the thread that calls `run` is
// its main thread, fed by a FIFO queue), keeps every platform call in one ordered log
// together with the calling thread and the program's log records, and lets a test act as
// the user and the system: click menu items, close or focus the window, start the program
// a second time, re-open it, and call page commands with a reply it can inspect.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace korvanel::platform::fake {

class FakePlatform;

// One entry of the call log.
struct Call {
    std::string text;  // "window.show", "emit window:visibility true", "log WARN target message", …
    bool on_main = false;
};

// A reply that records its answer for the test to inspect.
class ProbeReply final : public Reply {
public:
    explicit ProbeReply(const FakePlatform& platform) : m_platform(platform) {}

    void resolve(OrderedJson value) override;
    void reject(std::string error) override;
    void abandon() override;

    // Waits (in real time, bounded) for the answer.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool answered() const;
    bool ok() const;
    OrderedJson value() const;
    std::string error() const;
    bool answered_on_main() const;
    // The answer came while the command hook was still running (before dispatch returned).
    bool answered_during_dispatch() const;
    int answers() const;  // how many answers were attempted (only the first counts)
    bool abandoned() const;

    void begin_dispatch();
    void end_dispatch();

private:
    void record(std::optional<OrderedJson> value, std::optional<std::string> error);

    const FakePlatform& m_platform;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_in_dispatch = false;
    int m_answers = 0;
    bool m_answered = false;
    bool m_abandoned = false;
    bool m_during_dispatch = false;
    bool m_on_main = false;
    std::optional<OrderedJson> m_value;
    std::string m_error;
};
using ProbePtr = std::shared_ptr<ProbeReply>;

class FakeMenuItem final : public MenuItem {
public:
    FakeMenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator);
    const std::string& id() const override { return m_id; }
    std::string text() const override;
    bool enabled() const override;
    void set_text(std::string text) override;
    void set_enabled(bool enabled) override;
    const std::optional<std::string>& accelerator() const { return m_accelerator; }

private:
    const std::string m_id;
    const std::optional<std::string> m_accelerator;
    mutable std::mutex m_mutex;
    std::string m_text;
    bool m_enabled;
};

class FakeTray final : public Tray {
public:
    FakeTray(TraySpec spec) : m_spec(std::move(spec)), m_tooltip(m_spec.tooltip) {}
    const std::string& id() const override { return m_spec.id; }
    std::string tooltip() const override;
    void set_tooltip(std::string text) override;
    const TraySpec& spec() const { return m_spec; }

private:
    const TraySpec m_spec;
    mutable std::mutex m_mutex;
    std::string m_tooltip;
};

class FakeWindow final : public Window {
public:
    FakeWindow(FakePlatform& platform, std::string label) : m_platform(platform), m_label(std::move(label)) {}
    const std::string& label() const override { return m_label; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;

    // The state as the main thread last set it.
    bool visible() const { return m_visible.load(); }
    bool minimized() const { return m_minimized.load(); }
    void set_minimized(bool minimized) { m_minimized.store(minimized); }

private:
    Status request(const char* what, std::function<void()> apply);

    FakePlatform& m_platform;
    const std::string m_label;
    std::atomic<bool> m_visible{false};
    std::atomic<bool> m_minimized{false};
};

// An in-memory secret store. Each operation can be told to fail with a text of its own.
class FakeKeychain final : public Keychain {
public:
    enum class Op { Open, Get, Set, Remove };

    explicit FakeKeychain(FakePlatform& platform) : m_platform(platform) {}

    Status open(const std::string& service, const std::string& account) override;
    Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
    Status set(const std::string& service, const std::string& account, const std::string& secret) override;
    Result<bool> remove(const std::string& service, const std::string& account) override;

    // Makes every later call of `op` fail with `error` (std::nullopt: succeed again).
    void fail(Op op, std::optional<std::string> error);
    std::optional<std::string> stored(const std::string& service, const std::string& account) const;
    void put(const std::string& service, const std::string& account, std::string secret);
    int count(Op op) const;

private:
    std::optional<std::string> failure(Op op);

    FakePlatform& m_platform;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    std::map<Op, std::string> m_failures;
    std::map<Op, int> m_counts;
};

class FakePlatform final : public Platform {
public:
    struct Options {
        std::vector<std::string> args{"/opt/korvanel-sync/korvanel-sync"};
        std::string cwd = "/";
        std::filesystem::path install_dir;  // empty: the folder of the running executable
    };

    FakePlatform();
    explicit FakePlatform(Options options);
    ~FakePlatform() override;

    // --- Platform -----------------------------------------------------------------------
    const std::vector<std::string>& args() const override;
    std::string cwd() const override;
    void register_service(Service service) override;
    Status build(const Context& context) override;
    int run(Hooks hooks) override;
    void post(std::function<void()> fn) override;
    bool is_main_thread() const override;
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
    std::filesystem::path install_dir() override;

    // --- what a test sets up --------------------------------------------------------------
    // Makes the named operation fail with `error` ("build", "data_dir", "new_menu_item",
    // "new_menu_item:<id>", "set_app_menu", "decode_png", "create_tray", "emit",
    // "set_activation_policy", "window.show", "window.is_visible", …).
    void fail(std::string op, std::string error);
    FakeKeychain& fake_keychain() { return m_keychain; }
    // What the folder picker answers next: a folder, or none (closed without a choice).
    void set_folder_choice(std::optional<std::filesystem::path> folder);

    // --- what a test does as the user or the system (each runs on the main thread and
    // returns once it has been handled; false when the loop is not running) -----------
    bool click_app_menu(const std::string& id);
    bool click_tray(const std::string& id);
    bool close_window();
    bool focus_window();
    bool blur_window();
    bool second_launch(std::vector<std::string> args, std::string cwd = "/");
    bool reopen();
    // Calls a page command. The reply records the answer; the not-found answer is the
    // platform's own, as on the desktop.
    ProbePtr invoke(std::string command, Json args = Json::object());
    // Runs `fn` on the main thread and waits for it.
    bool on_main(std::function<void()> fn);
    // Waits until everything queued so far has run.
    bool sync() { return on_main([] {}); }

    // --- what a test observes -----------------------------------------------------------------
    // Waits for set-up to have returned and the ready event to have been delivered (or for
    // the loop to have ended). Answers whether the loop is running.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the loop to end; answers its exit code.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<Call> calls() const;
    std::vector<std::string> call_texts() const;
    // The calls whose text begins with one of the prefixes, in order.
    std::vector<std::string> calls_starting(std::initializer_list<std::string_view> prefixes) const;
    void clear_calls();
    std::vector<Service> services() const;
    std::optional<ActivationPolicy> activation_policy() const;
    std::vector<Submenu> app_menu() const;
    std::shared_ptr<FakeTray> fake_tray(std::string_view id) const;
    FakeWindow* main_window();
    std::vector<std::pair<std::string, OrderedJson>> emitted() const;
    std::optional<int> exit_code() const;
    bool maximized() const;
    std::optional<std::filesystem::path> restart_path() const;
    bool running() const;

    void record(std::string text) const;

private:
    friend class FakeWindow;
    friend class ProbeReply;

    struct Entry {
        std::string text;
        std::thread::id thread;
    };

    bool act(const std::string& what, std::function<void()> fn);
    std::optional<std::string> injected(std::string_view op) const;
    void deliver_menu_click(const std::string& id);
    void end_loop();
    std::string identifier() const;

    Options m_options;
    FakeKeychain m_keychain;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::vector<Entry> m_log;
    std::map<std::string, std::string, std::less<>> m_failures;
    std::vector<Service> m_services;
    std::string m_identifier = "com.korvanel.sync";
    std::string m_product_name = "Korvanel Sync";
    std::thread::id m_main;
    bool m_main_known = false;

    std::deque<std::function<void()>> m_queue;
    bool m_running = false;
    bool m_ready = false;
    bool m_ended = false;
    bool m_exit_requested = false;
    bool m_setup_failed = false;
    bool m_autostart = false;
    std::optional<std::filesystem::path> m_folder_choice;
    bool m_maximized = false;
    std::optional<int> m_exit_code;
    std::optional<std::filesystem::path> m_restart;

    Hooks m_hooks;
    std::vector<std::function<void(const std::string&)>> m_menu_listeners;
    std::unique_ptr<FakeWindow> m_window;
    std::optional<ActivationPolicy> m_policy;
    std::vector<Submenu> m_app_menu;
    std::vector<std::shared_ptr<FakeTray>> m_trays;
    std::vector<std::pair<std::string, OrderedJson>> m_emitted;
};

}  // namespace korvanel::platform::fake
