/*
 * Starts the test build of the program as a child process with a private HOME, then drives it
 * through a newline-delimited JSON control socket, X11 tools and the D-Bus session bus. Home
 * creates the temporary folders, and Home::environment hands their paths to App, which merges them
 * into the session environment and spawns the program with stdout and stderr appended to a per-run
 * file. App::request connects to the control socket on first use and serialises requests with a
 * mutex; eval, call, state, wait_page and settle are built on it. PrivateDisplay starts an Xvfb of
 * its own, and TrayClient finds the program's bus connection by process id and reads its dbusmenu
 * menu. Most waits pass through scaled, so KORVANEL_TIMEOUT_FACTOR lengthens them.
 */
#include "desktop/driver.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>

// The process's own environment, which make_environment copies and PrivateDisplay hands unchanged
// to Xvfb.
extern char** environ;

namespace korvanel::desktop_test {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives "".
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The session's environment with `overrides` applied and the variables in `removed` left out.
std::vector<std::string> make_environment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                          const std::vector<std::string>& removed = {}) {
    // A map keeps one entry per name, so an override replaces the inherited value instead of
    // adding a second one: an inherited HOME=/home/u with the override HOME=/tmp/x gives the
    // single entry HOME=/tmp/x. Removal runs after the overrides, so a name that is both
    // overridden and removed is dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // The entry is split at its first '=', so a value may itself contain '='; entries without
        // any '=' are skipped.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : overrides) env[key] = value;
    for (const auto& key : removed) env.erase(key);
    std::vector<std::string> out;
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

// Answers the child's pid, or -1 when posix_spawnp fails; argv[0] is looked up on PATH when it
// holds no slash.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        // Append mode, and fd 2 duplicated from fd 1, make stdout and stderr share one file
        // offset, so neither overwrites the other's lines.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> args;
    // posix_spawn takes char* arrays; the pointers stay valid because argv and env outlive the
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Answers a connected descriptor or -1; a path longer than sun_path is cut short. SOCK_CLOEXEC
// keeps the descriptor out of programs spawned later.
int connect_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Checks in this order and answers only the first reason; "" means all three are present, and
// KORVANEL_REQUIRE_DESKTOP skips the test otherwise.
std::string missing_session() {
    if (!std::getenv("DISPLAY")) return "no DISPLAY: run under tests/harness/session.sh";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus: run under tests/harness/session.sh";
    if (!fs::exists(test_executable())) return "the test build of the program is missing (KORVANEL_TEST_BUILD=ON)";
    return "";
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    const char* factor = std::getenv("KORVANEL_TIMEOUT_FACTOR");
    // A factor below 1, including the 0 that atof gives for non-numeric text, becomes 1, so waits
    // only lengthen: a factor of "2.5" turns 30s into 75000ms.
    double f = factor ? std::atof(factor) : 1.0;
    if (f < 1.0) f = 1.0;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * f));
}

// The predicate is tested before the deadline, so it runs at least once even with a zero timeout;
// between tries the loop sleeps 20ms.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

fs::path test_executable() { return fs::path(KORVANEL_BINARY_DIR) / "test-bundle" / "korvanel-sync"; }
fs::path bundle_executable() { return fs::path(KORVANEL_BUNDLE_DIR) / "korvanel-sync"; }

Home::Home() {
    // mkdtemp rewrites the XXXXXX of the pattern in place, which is why the string's own buffer is
    // passed.
    const char* session = std::getenv("KORVANEL_SESSION_DIR");
    std::string pattern = (fs::path(session ? session : "/tmp") / "desktop-home.XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    m_root = made;
    for (const fs::path& dir : {config(), data(), state(), cache(), runtime()}) fs::create_directories(dir);
    // The runtime folder is set to owner-only (0700), replacing whatever the umask gave, as
    // XDG_RUNTIME_DIR requires.
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

Home::~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

fs::path Home::log_file() const { return state() / "com.korvanel.sync" / "Korvanel Sync.log"; }

// A log that does not exist yet gives an empty list.
std::vector<std::string> Home::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::pair<std::string, std::string>> Home::environment() const {
    return {
        {"HOME", m_root.string()},           {"XDG_CONFIG_HOME", config().string()},
        {"XDG_DATA_HOME", data().string()},  {"XDG_STATE_HOME", state().string()},
        {"XDG_CACHE_HOME", cache().string()}, {"XDG_RUNTIME_DIR", runtime().string()},
    };
}

App::App(const Home& home, Launch launch) {
    // Numbers every App made in this test process, so runs sharing one Home get distinct files:
    // the second App uses control-2.sock and output-2.txt.
    static int counter = 0;
    const int n = ++counter;
    auto env = home.environment();
    // KORVANEL_TEST_CONTROL gives the program the socket path to listen on; without it
    // m_control_path stays empty and no request can connect.
    if (launch.control) {
        m_control_path = home.runtime() / ("control-" + std::to_string(n) + ".sock");
        env.emplace_back("KORVANEL_TEST_CONTROL", m_control_path.string());
    }
    // Launch entries come after the Home entries, and make_environment applies them in order, so a
    // Launch entry for HOME or an XDG variable wins.
    for (auto& entry : launch.env) env.push_back(entry);
    m_output_path = home.root() / ("output-" + std::to_string(n) + ".txt");
    std::vector<std::string> argv{launch.executable.string()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    // The output file lives under the Home root, so it is removed with the Home; a failed spawn
    // records a non-fatal failure and leaves m_pid at -1.
    m_pid = spawn(argv, make_environment(env, launch.unset), m_output_path);
    if (m_pid < 0) ADD_FAILURE() << "cannot start " << launch.executable;
}

// The control socket is closed first; the process is killed and reaped only if no exit was
// recorded yet. When the test failed, the program's output is printed to help diagnose it.
App::~App() {
    if (m_control_fd >= 0) ::close(m_control_fd);
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- program output ---\n%s\n", output().c_str());
}

std::optional<int> App::wait_exit(std::chrono::milliseconds timeout) {
    if (m_status) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A signal death is stored as 128 plus the signal number: SIGTERM (15) gives 143.
            // Storing it makes running report false and signal do nothing afterwards.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (!WIFEXITED(status)) return std::nullopt;
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Reaps the child without blocking and records its status, so a finished program stops counting as
// running.
bool App::running() {
    if (m_status) return false;
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void App::signal(int number) {
    // Only while no exit was recorded, so a pid that is already reaped, and may be reused, is
    // never signalled.
    if (m_pid > 0 && !m_status) ::kill(m_pid, number);
}

std::string App::output() const { return read_file(m_output_path); }

std::size_t App::anon_kib() const {
    std::ifstream in(fs::path("/proc") / std::to_string(m_pid) / "status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
    return 0;
}

OrderedJson App::request(const OrderedJson& message) {
    // The lock spans the whole send and receive, so each answer pairs with its own request. On
    // first use connection is retried until the socket accepts or the program has exited.
    std::lock_guard lock(m_request_mutex);
    if (m_control_fd < 0) {
        wait_until([&] {
            m_control_fd = connect_socket(m_control_path);
            return m_control_fd >= 0 || !running();
        });
        if (m_control_fd < 0) {
            ADD_FAILURE() << "no control channel at " << m_control_path;
            return OrderedJson();
        }
    }
    std::string line = dump_compact(message) + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE in the test process; a
    // short send counts as a failure.
    if (::send(m_control_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "control request not sent";
        return OrderedJson();
    }
    std::string answer;
    char buffer[4096];
    // The answer is one line: reading stops once the received text ends with a newline, and each
    // wait for more data lasts up to 60s, scaled.
    while (answer.empty() || answer.back() != '\n') {
        pollfd pfd{m_control_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(scaled(60s).count())) <= 0) {
            ADD_FAILURE() << "control channel did not answer";
            return OrderedJson();
        }
        ssize_t n = ::recv(m_control_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ADD_FAILURE() << "control channel closed";
            return OrderedJson();
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Parsed with exceptions off; a bad answer comes back as a discarded value after recording the
    // failure.
    OrderedJson parsed = OrderedJson::parse(answer, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "control answer is not JSON: " << answer;
    return parsed;
}

OrderedJson App::eval(const std::string& body) {
    OrderedJson answer = request({{"op", "eval"}, {"body", body}});
    // The answer must be an object with "ok" true; then only its "value" member is returned,
    // otherwise null JSON.
    if (!answer.is_object() || answer.value("ok", false) != true) {
        ADD_FAILURE() << "eval failed: " << dump_compact(answer) << " for: " << body;
        return OrderedJson();
    }
    return answer["value"];
}

void App::eval_and_forget(const std::string& body) {
    std::lock_guard lock(m_request_mutex);
    // A single connection attempt with no waiting, and the answer is never read, so a body that
    // ends the program cannot stall the test.
    if (m_control_fd < 0) m_control_fd = connect_socket(m_control_path);
    std::string line = dump_compact(OrderedJson{{"op", "eval"}, {"body", body}}) + "\n";
    if (m_control_fd < 0 || ::send(m_control_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "control request not sent";
}

OrderedJson App::state() {
    // The whole answer is returned, "ok" included, even after the failure is recorded.
    OrderedJson answer = request({{"op", "state"}});
    if (!answer.is_object() || answer.value("ok", false) != true) ADD_FAILURE() << "state failed";
    return answer;
}

void App::wait_page() {
    const bool loaded = wait_until([&] {
        // Uses request rather than eval, so the answers that come before the page loads do not
        // fail the test; ASSERT_TRUE returns only from this function.
        OrderedJson answer = request({{"op", "eval"}, {"body", "return typeof window.testPage === 'object'"}});
        return answer.is_object() && answer.value("ok", false) && answer["value"] == true;
    });
    ASSERT_TRUE(loaded) << "the test page did not load";
}

OrderedJson App::call(const std::string& command, const OrderedJson& args) {
    // The command is JSON-encoded so it arrives as a quoted, escaped string: call("sync", {"a":1})
    // runs `return await window.testPage.call("sync", {"a":1})`.
    return eval("return await window.testPage.call(" + dump_compact(OrderedJson(command)) + ", " + dump_compact(args) +
                ")");
}

// Each state request is one round trip through the program's main loop.
void App::settle() {
    state();
    state();
}

int run_program(const std::vector<std::string>& argv, std::string* output,
                const std::vector<std::pair<std::string, std::string>>& env) {
    // Only stdout goes to the pipe; stderr stays the test's. The duplicate on fd 1 does not carry
    // O_CLOEXEC, so the child keeps it open.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = make_environment(env);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // Returns -1 when the spawn failed or, below, when the child died by a signal.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display number it picked to the descriptor and keeps running.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb's -displayfd 3 writes the chosen display number to fd 3, which is the pipe's write end;
    // stdout and stderr go to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    // Characters are collected up to the newline, each waiting up to 10s scaled: "99\n" gives the
    // name ":99". Any failure leaves the name empty.
    while (m_pid > 0 && ::poll(&pfd, 1, static_cast<int>(scaled(10s).count())) > 0 && ::read(fds[0], &c, 1) == 1 &&
           c != '\n')
        number += c;
    ::close(fds[0]);
    if (!number.empty()) m_name = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
    // SIGTERM, then a blocking reap, so the server is gone before the next test starts its own.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string x_map_state(unsigned long xid, const std::string& display) {
    std::string out;
    std::vector<std::pair<std::string, std::string>> env;
    if (!display.empty()) env.emplace_back("DISPLAY", display);
    // DISPLAY is overridden only when a name is given; a failed xwininfo gives "".
    if (run_program({"xwininfo", "-id", std::to_string(xid)}, &out, env) != 0) return "";
    const std::string key = "Map State: ";
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    auto end = out.find('\n', at);
    // Without a trailing newline, end is npos and substr takes the rest of the text.
    return out.substr(at + key.size(), end - at - key.size());
}

void x_request_close(unsigned long xid, const std::string& name) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    // ASSERT_NE returns from this function when the display cannot be opened.
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW in 32-bit data; with no event mask,
    // XSendEvent delivers it to the client that created the window.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xid, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

namespace {

// The object path where the program's StatusNotifierItem answers property requests.
constexpr const char* item_path = "/org/ayatana/NotificationItem/com_korvanel_sync";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";

// A synchronous call with a fixed 5s timeout, not scaled; errors are dropped and the result is
// nullptr on any failure.
GVariant* call_bus(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// Unwraps the (v) reply of Properties.Get into the inner value, which the caller must unref;
// nullptr when the call fails.
GVariant* item_property(GDBusConnection* bus, const std::string& name, const char* property) {
    GVariant* reply = call_bus(bus, name, item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", item_interface, property), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace

// Without a session bus m_name stays empty and found() is false.
TrayClient::TrayClient(pid_t pid) {
    GError* error = nullptr;
    auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    m_bus = bus;
    if (!bus) return;
    // The program's connection that serves the status notifier item.
    wait_until([&] {
        GVariant* names = call_bus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", nullptr, "(as)");
        if (!names) return false;
        GVariantIter* iter = nullptr;
        g_variant_get(names, "(as)", &iter);
        const gchar* name = nullptr;
        while (m_name.empty() && g_variant_iter_next(iter, "&s", &name)) {
            // Unique connection names start with ':'; well-known names are skipped.
            if (name[0] != ':') continue;
            GVariant* owner = call_bus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
            if (!owner) continue;
            guint32 owner_pid = 0;
            g_variant_get(owner, "(u)", &owner_pid);
            g_variant_unref(owner);
            if (static_cast<pid_t>(owner_pid) != pid) continue;
            if (GVariant* menu = item_property(bus, name, "Menu")) {
                m_menu_path = g_variant_get_string(menu, nullptr);
                m_name = name;
                g_variant_unref(menu);
            }
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        return !m_name.empty();
    });
}

TrayClient::~TrayClient() {
    if (m_bus) g_object_unref(static_cast<GDBusConnection*>(m_bus));
}

std::vector<TrayItem> TrayClient::layout() {
    std::vector<TrayItem> items;
    if (!found()) return items;
    // GetLayout from node 0, at any depth, with every property; the reply is (revision, (id,
    // properties, children)).
    GVariant* reply = call_bus(static_cast<GDBusConnection*>(m_bus), m_name, m_menu_path, "com.canonical.dbusmenu",
                               "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                               "(u(ia{sv}av))");
    if (!reply) return items;
    // Child 1 is the root node and its child 2 the array of boxed children; only the top level is
    // read.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayItem item;
        GVariant* props = nullptr;
        // nullptr for the av part skips each item's own children.
        g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const gchar* text = nullptr;
        // Missing properties keep the TrayItem defaults: empty label, enabled, not a separator.
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) item.label = text;
        gboolean enabled = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) item.enabled = enabled;
        const gchar* type = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &type)) item.separator = std::string(type) == "separator";
        gboolean visible = TRUE;
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        // Items whose "visible" property is false are left out.
        if (visible) items.push_back(item);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
}

// The item's Title property, or "" when the item was not found or the property cannot be read.
std::string TrayClient::title() {
    if (!found()) return "";
    GVariant* value = item_property(static_cast<GDBusConnection*>(m_bus), m_name, "Title");
    if (!value) return "";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

void TrayClient::click(int id) {
    ASSERT_TRUE(found());
    // A dbusmenu "clicked" event with int32 0 as data and timestamp 0; the ASSERTs return from
    // this function on failure.
    GVariant* reply = call_bus(static_cast<GDBusConnection*>(m_bus), m_name, m_menu_path, "com.canonical.dbusmenu",
                               "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    ASSERT_NE(reply, nullptr) << "dbusmenu Event failed";
    g_variant_unref(reply);
}

int TrayClient::id_of(const std::string& label) {
    // Reads a fresh layout on every call and answers the first item with that label.
    for (const TrayItem& item : layout())
        if (item.label == label) return item.id;
    ADD_FAILURE() << "no tray item " << label;
    return -1;
}

}  // namespace korvanel::desktop_test
