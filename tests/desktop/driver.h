#pragma once

// Drives the real desktop program in the private session of tests/harness/session.sh
// (Xvfb, a D-Bus session bus, an unlocked gnome-keyring): each test gets its own HOME
// and XDG folders, starts the program built with the test page, and talks to it through
// the test-build control channel, X11 and D-Bus.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"

namespace korvanel::desktop_test {

using namespace std::chrono_literals;

// Why the desktop cannot be driven here (no display, no bus, program not built), or "".
std::string missing_session();

#define KORVANEL_REQUIRE_DESKTOP()                                                          \
    do {                                                                                    \
        if (auto why = ::korvanel::desktop_test::missing_session(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// A wait scaled by KORVANEL_TIMEOUT_FACTOR, for slow machines.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);
// Polls `predicate` until it holds or the (scaled) time is up.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s);

std::filesystem::path test_executable();    // the program with the test page
std::filesystem::path bundle_executable();  // the program with the real page

// A private home: HOME and the XDG folders under one temporary folder.
class Home {
public:
    Home();
    ~Home();
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path config() const { return m_root / "config"; }
    std::filesystem::path data() const { return m_root / "data"; }
    std::filesystem::path state() const { return m_root / "state"; }
    std::filesystem::path cache() const { return m_root / "cache"; }
    std::filesystem::path runtime() const { return m_root / "run"; }
    std::filesystem::path log_file() const;
    std::vector<std::string> log_lines() const;
    std::vector<std::pair<std::string, std::string>> environment() const;

private:
    std::filesystem::path m_root;
};

struct Launch {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the session's
    std::filesystem::path executable = test_executable();
    bool control = true;
    std::vector<std::string> unset;  // the session's variables the program does not get
};

// One run of the program. The destructor kills it if it still runs.
class App {
public:
    App(const Home& home, Launch launch = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit status, or nothing if the process still runs after `timeout` (or died by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
    bool running();
    void signal(int number);
    std::string output() const;
    // The program's anonymous resident memory (RssAnon) in KiB, or 0 when it cannot be read.
    std::size_t anon_kib() const;

    // One control request; a failed connection or a non-JSON answer fails the test.
    // Threads of one test may send requests at the same time; they go one after another.
    OrderedJson request(const OrderedJson& request);
    // Runs `body` as an async function in the page; its value, or a failure of the test.
    OrderedJson eval(const std::string& body);
    // Starts `body` in the page without waiting for its answer: for a body that ends the
    // program, which may be gone before the answer is sent.
    void eval_and_forget(const std::string& body);
    OrderedJson state();
    // Waits until the test page's script has run.
    void wait_page();
    // Calls a command from the page: {"ok":true,"value":…} or {"ok":false,"error":…,"type":…}.
    OrderedJson call(const std::string& command, const OrderedJson& args = OrderedJson::object());
    // Two trips through the main loop: whatever was posted before has run, and whatever
    // that posted in turn as well.
    void settle();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_control_path;
    std::filesystem::path m_output_path;
    int m_control_fd = -1;
    std::mutex m_request_mutex;
};

// A test with the program started minimised and its test page loaded.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        KORVANEL_REQUIRE_DESKTOP();
        m_app = std::make_unique<App>(m_home, Launch{{"--minimized"}});
        m_app->wait_page();
    }
    App& app() { return *m_app; }

    Home m_home;
    std::unique_ptr<App> m_app;
};

// Runs a program and gives back its exit status and standard output.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                const std::vector<std::pair<std::string, std::string>>& env = {});

// An X server of one test's own, for what depends on the keyboard focus, which on the
// shared display belongs to whichever test showed a window last.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    // ":N", or "" when Xvfb could not start.
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// X11: the map state that xwininfo reports ("IsViewable", "IsUnMapped", …). An empty
// display name means the session's display.
std::string x_map_state(unsigned long xid, const std::string& display = "");
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void x_request_close(unsigned long xid, const std::string& display = "");

struct TrayItem {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

// The tray of a running program as a panel sees it: StatusNotifierItem and dbusmenu on
// the session bus.
class TrayClient {
public:
    explicit TrayClient(pid_t pid);
    ~TrayClient();
    bool found() const { return !m_name.empty(); }
    std::vector<TrayItem> layout();
    std::string title();
    void click(int id);
    // The id of the item with this label (fails the test when there is none).
    int id_of(const std::string& label);

private:
    void* m_bus = nullptr;
    std::string m_name;
    std::string m_menu_path;
};

}  // namespace korvanel::desktop_test
