// What the program costs while nobody uses it: the end-to-end build (the real page against
// the web API's stand-in and its server engine, a real local engine) set up and left on
// Activity, measured from outside in three states, one after the other in one run:
//   shown, quiet            the main screen, nothing waiting;
//   shown, batch waiting    20 new files in one client's folder, held in a waiting batch
//                           (its card counts down, its rows pulse);
//   hidden, batch waiting   the window closed to the tray, the batch still waiting.
// For each: CPU time as a share of one core and wake-ups per second (voluntary and
// involuntary context switches of every thread) of the program's process tree (the program
// and WebKit's processes), with the sync engine (monitor and engine) apart, and the threads
// that woke most, by process and thread name.
//
// Then, in the same run and with the program gone (each alone: two programs side by side
// share library pages and caches), the peer tray program (Debian's Syncthing Tray, from
// bench/setup.sh) in the same three states over the same time:
//   - its engine is the program's own engine home, started with the program's engine
//     arguments: the same device, pairing with the server engine, folder and database;
//   - it starts in fresh XDG folders whose settings file names that engine's address and
//     API key, with a StatusNotifierWatcher that this benchmark serves on the session bus
//     (so that it has a tray), and shows its tray menu (`syncthingtray --trigger`, what a
//     click on its icon does);
//   - shown, 20 files arrived: 20 other new files in the same client's folder on the server,
//     waited for until they are on this computer's disk;
//   - hidden: the menu closed with Escape.
// Its process tree and its engine are measured the same way, and a table puts both side by
// side with the ratio ours / peer.
//
//   tests/harness/session.sh build-test/bench/idle_bench
//
//   IDLE_BENCH_SECONDS=60   length of each state's measurement (at least 5)
//   IDLE_BENCH_PEER=0       the program alone; =PATH another peer executable
//   IDLE_BENCH_SHOTS=DIR    the screen after each state measured, as DIR/*.png
//   IDLE_BENCH_HOLD=N       keep the batch waiting on screen N seconds more after its
//                           measurement, to look at it from outside (strace, perf)
//   KORVANEL_E2E_PROGRAM    another end-to-end build of the program (say, one from before a change)
//   IDLE_BENCH_PROBE=CMD    before each state of ours is measured, runs `CMD STATE PID` (STATE one
//                           of quiet, batch, hidden; PID the program's) and waits for it: to look
//                           at the program in that state (strace, perf) without counting the look
//   IDLE_BENCH_FILES=N      files in the waiting batch (default 20)
//   IDLE_BENCH_EVENTS=N     files that arrive before the batch, unbatched, so that the day's
//                           events stand in Activity under the card (default 0)
//   IDLE_BENCH_WINDOW=WxH   the window resized to W×H at the screen's corner
//   IDLE_BENCH_WM=CMD       a window manager (say, openbox) started on the display first; a
//                           missing one is reported and left out
//   IDLE_BENCH_DESKTOP=1    the program started as a desktop starts it: without the session's
//                           switches that turn off WebKit's compositing, its DMA-BUF renderer and
//                           the accessibility bridge (tests/harness/session.sh sets them)
//   IDLE_BENCH_USER=1       a newcomer's run of the README's command: 23 files, 12 events of the
//                           day under the card, the window 1920×1080, openbox when installed, the
//                           desktop's environment; each of the settings above overrides its part
//
// CPU time and switch counts do not depend on how fast the machine runs, but other programs
// on the machine share its caches: run it alone (each state's line ends with the machine's
// load average, to tell a busy run). CPU time is counted in clock ticks (10 ms): with short
// states a quiet program reads 0 or one tick.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_fixture.h"
#include "common/files.h"
#include "common/ports.h"
#include "desktop_bench_util.h"
#include "e2e/harness.h"

namespace korvanel::e2e {
namespace {

namespace fs = std::filesystem;
using desktop_test::wait_until;

struct ThreadSample {
    std::string process;  // the process's command name
    std::string thread;   // the thread's own name
    bool engine = false;
    double cpu_s = 0;
    long switches = 0;
};

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// utime + stime from a stat line, in seconds.
double stat_cpu(const std::string& stat) {
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long switches_of(const fs::path& status) {
    std::ifstream in(status);
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

// Every thread of the processes in `roots` and the processes under them, keyed by thread
// id; each process's own CPU (which keeps the time of threads that have ended) under the
// key -pid.
std::map<long, ThreadSample> sample(const std::vector<pid_t>& roots) {
    auto processes = bench::all_processes();
    std::vector<bench::ProcInfo> tree;
    for (const auto& p : processes)
        if (std::find(roots.begin(), roots.end(), p.pid) != roots.end()) tree.push_back(p);
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& p : processes)
            if (p.ppid == tree[i].pid) tree.push_back(p);
    std::map<long, ThreadSample> out;
    for (const auto& p : tree) {
        const bool engine = p.comm == "syncthing";
        const fs::path dir = "/proc/" + std::to_string(p.pid);
        out[-p.pid] = {p.comm, "", engine, stat_cpu(first_line(dir / "stat")), 0};
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
            ThreadSample t{p.comm, first_line(task.path() / "comm"), engine, 0, switches_of(task.path() / "status")};
            out[std::stol(task.path().filename())] = t;
        }
    }
    return out;
}

struct Figures {
    double cpu_percent = 0, wakeups = 0;
    double engine_cpu_percent = 0, engine_wakeups = 0;
    double load = 0;  // the machine's 1-minute load average at the end: the run's conditions
    std::vector<std::pair<double, std::string>> threads;  // wake-ups per second, "process/thread"
    std::vector<std::pair<double, std::string>> processes;  // CPU %, process
};

// The process trees of `roots` over `seconds`; whatever runs as "syncthing" (the engine's
// monitor and the engine) is counted apart.
Figures measure(const std::vector<pid_t>& roots, double seconds) {
    auto before = sample(roots);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto after = sample(roots);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Figures f;
    f.load = std::atof(first_line("/proc/loadavg").c_str());
    std::map<std::string, double> by_thread, by_process;
    for (const auto& [key, a] : after) {
        auto b = before.find(key);
        if (key < 0) {
            // A process new in the window counts from zero.
            const double cpu = a.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
            (a.engine ? f.engine_cpu_percent : f.cpu_percent) += cpu * 100 / elapsed;
            by_process[a.process] += cpu * 100 / elapsed;
            continue;
        }
        const double woke = static_cast<double>(a.switches - (b == before.end() ? 0 : b->second.switches)) / elapsed;
        (a.engine ? f.engine_wakeups : f.wakeups) += woke;
        if (!a.engine) by_thread[a.process + "/" + a.thread] += woke;
    }
    for (const auto& [name, w] : by_thread) f.threads.emplace_back(w, name);
    for (const auto& [name, c] : by_process) f.processes.emplace_back(c, name);
    std::sort(f.threads.rbegin(), f.threads.rend());
    std::sort(f.processes.rbegin(), f.processes.rend());
    return f;
}

void report(const char* state, const Figures& f) {
    std::printf("%-24s program %6.2f %% of a core, %7.1f wake-ups/s | engine %5.2f %%, %6.1f wake-ups/s | load %.1f\n",
                state, f.cpu_percent, f.wakeups, f.engine_cpu_percent, f.engine_wakeups, f.load);
    std::printf("    CPU by process:");
    for (const auto& [cpu, name] : f.processes) std::printf(" %s %.2f%%", name.c_str(), cpu);
    std::printf("\n    wake-ups by thread:");
    int shown = 0;
    for (const auto& [w, name] : f.threads) {
        if (w < 0.05 || ++shown > 12) break;
        std::printf(" %s %.1f", name.c_str(), w);
    }
    std::printf("\n");
    std::fflush(stdout);
}

const char* const state_names[] = {"shown, quiet", "shown, batch waiting", "hidden, batch waiting"};
const char* const peer_state_names[] = {"shown, quiet", "shown, 20 files arrived", "hidden"};

// With IDLE_BENCH_PROBE=CMD, `CMD STATE PID`, waited for.
void probe(const char* state, pid_t pid) {
    const char* command = std::getenv("IDLE_BENCH_PROBE");
    if (!command || !*command) return;
    std::printf("--- probe %s\n", state);
    std::fflush(stdout);
    desktop_test::run_program({command, state, std::to_string(pid)});
}

// With IDLE_BENCH_SHOTS=DIR, the screen after a state was measured, as DIR/NAME.png: to
// check what was on screen while the figures were taken.
void screenshot(const std::string& name) {
    const char* dir = std::getenv("IDLE_BENCH_SHOTS");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    desktop_test::run_program({"import", "-window", "root", (fs::path(dir) / (name + ".png")).string()});
}

// "12.3x", or "-" when the peer's figure is below what the clock counts.
std::string ratio(double ours, double peer) {
    if (peer <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1fx", ours / peer);
    return text;
}

void side_by_side(const std::vector<Figures>& ours, const std::vector<Figures>& peer, const std::string& peer_name,
                  double seconds) {
    std::printf("\nside by side, %.0f s each, one after the other (CPU as %% of one core, wake-ups per second)\n",
                seconds);
    std::printf("%-24s %-20s %-20s %s\n", "program", "ours", peer_name.c_str(), "ours / peer");
    std::printf("%-24s %8s %10s  %8s %10s  %7s %9s\n", "", "CPU %", "wake-ups", "CPU %", "wake-ups", "CPU", "wake-ups");
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
        std::printf("%-24s %8.2f %10.1f  %8.2f %10.1f  %7s %9s\n", state_names[i], ours[i].cpu_percent,
                    ours[i].wakeups, peer[i].cpu_percent, peer[i].wakeups,
                    ratio(ours[i].cpu_percent, peer[i].cpu_percent).c_str(),
                    ratio(ours[i].wakeups, peer[i].wakeups).c_str());
    std::printf("(%s: \"batch waiting\" is its menu shown after the 20 files arrived, \"hidden\" its menu closed)\n",
                peer_name.c_str());
    std::printf("%-24s %8s %10s  %8s %10s\n", "engine (same home)", "CPU %", "wake-ups", "CPU %", "wake-ups");
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
        std::printf("%-24s %8.2f %10.1f  %8.2f %10.1f\n", state_names[i], ours[i].engine_cpu_percent,
                    ours[i].engine_wakeups, peer[i].engine_cpu_percent, peer[i].engine_wakeups);
    std::fflush(stdout);
}

// --- The peer ---------------------------------------------------------------------------

// Just enough of a StatusNotifierWatcher on the session bus for a tray program to show its
// icon: it takes registrations and says that a tray host is there. Served from a main loop
// on a thread of its own.

class TrayWatcher {
public:
    TrayWatcher() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        m_thread = std::thread([this] { run(); });
        wait_until([&] { return m_owned.load() || m_done.load(); }, 10s);
    }
    ~TrayWatcher() {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop, nullptr);
        g_source_attach(source, m_context);
        g_source_unref(source);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;
    bool serving() const { return m_owned.load(); }

private:
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer) {
        if (std::string(name) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (std::string(name) == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    void run() {
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus = nullptr;
        if (address)
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        if (error) g_error_free(error);
        if (bus) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(bench::status_notifier_watcher_xml, nullptr);
            static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
            const guint object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                                   &vtable, nullptr, nullptr, nullptr);
            const guint name = g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayWatcher*>(self)->m_owned = true; },
                nullptr, this, nullptr);
            g_main_loop_run(m_loop);
            g_bus_unown_name(name);
            g_dbus_connection_unregister_object(bus, object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            g_dbus_node_info_unref(info);
        }
        m_done = true;
        g_main_context_pop_thread_default(m_context);
    }

    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    std::atomic<bool> m_owned{false}, m_done{false};
};

// A program started by the benchmark, its output in a file; ended (SIGTERM, then SIGKILL)
// when this goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }
    bool running() { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    void end() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        if (!wait_until([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 30s)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// This process's environment with `extra` entries added (or replacing theirs).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : extra) replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

// The viewable top-level windows of a process.
int viewable_windows(Display* display, pid_t pid) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    int viewable = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (bench::window_pid(display, children[i]) == pid && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
            ++viewable;
    }
    if (children) XFree(children);
    return viewable;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The peer to measure: IDLE_BENCH_PEER unset or "1" for Debian's Syncthing Tray, "0" for
// none, anything else names the executable.
std::string peer_executable() {
    const char* setting = std::getenv("IDLE_BENCH_PEER");
    const std::string value = setting ? setting : "";
    if (value == "0") return "";
    if (value.empty() || value == "1") return "syncthingtray";
    return value;
}

bool on_path(const std::string& executable) {
    if (executable.find('/') != std::string::npos) return ::access(executable.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / executable).c_str(), X_OK) == 0) return true;
    return false;
}

// A setting from the environment; unset, `user` in a newcomer's run (IDLE_BENCH_USER=1) and
// `plain` otherwise.
std::string bench_setting(const char* name, const std::string& plain, const std::string& user) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
    const char* newcomer = std::getenv("IDLE_BENCH_USER");
    return newcomer && std::string(newcomer) == "1" ? user : plain;
}

class Idle : public EndToEnd {
protected:
    // The peer on the engine home that the program set up, after the program has quit: the
    // same device, pairing with the server engine, folder and database, started with the
    // program's own engine arguments. The tray program reads the engine's address and key
    // from its settings file in fresh folders, shows its tray menu, sees 20 files arrive,
    // and closes the menu again.
    void run_peer(const std::string& executable, double seconds, std::vector<Figures>& out) {
        ASSERT_TRUE(wait_until([&] { return test::processes_of_home(engine_home()).empty(); }, 60s))
            << "the program's engine did not stop";
        const std::string key = trim(test::read(engine_home() / ".apikey"));
        ASSERT_FALSE(key.empty()) << "no API key in the engine home";
        // Held while the peer runs, so that its GUI port cannot go to anything else first.
        const test::PortReservation gui_port;
        const std::string url = "http://127.0.0.1:" + std::to_string(gui_port.port());
        const fs::path logs = home().root() / "peer-logs";
        fs::create_directories(logs);
        Child engine({"syncthing", "serve", "--no-browser", "--no-restart", "--home=" + engine_home().string(),
                      "--gui-address=" + url.substr(std::string("http://").size())},
                     environment_with({{"STNOUPGRADE", "1"},
                                       {"STNODEFAULTFOLDER", "1"},
                                       {"STGUIAPIKEY", key},
                                       {"STHASHING", "minio"}}),
                     logs / "engine.txt");
        ASSERT_GT(engine.pid(), 0) << "cannot start syncthing";
        auto rest = [&](const std::string& path) { return http("GET", url + path, key); };
        ASSERT_TRUE(wait_until([&] { return rest("/rest/system/ping").status == 200; }, 60s))
            << test::read(logs / "engine.txt");
        const OrderedJson folders = rest("/rest/config/folders").json;
        ASSERT_TRUE(folders.is_array() && !folders.empty()) << "the engine shares no folder";
        const std::string folder_id = folders[0]["id"].get<std::string>();
        const fs::path folder = folders[0]["path"].get<std::string>();
        ASSERT_TRUE(wait_until(
            [&] {
                const OrderedJson c = rest("/rest/system/connections").json;
                return c.is_object() && c["connections"].is_object() &&
                       c["connections"].contains(service().server_device_id()) &&
                       c["connections"][service().server_device_id()].value("connected", false) &&
                       rest("/rest/db/status?folder=" + folder_id).json.value("state", "") == "idle";
            },
            120s))
            << "the engine did not reconnect to the server engine";

        TrayWatcher watcher;
        ASSERT_TRUE(watcher.serving()) << "cannot serve a StatusNotifierWatcher on the session bus";
        const fs::path peer_home = home().root() / "peer";
        auto env = bench::fresh_environment(peer_home);
        std::ofstream(peer_home / "config" / "syncthingtray.ini")
            << "[tray]\n"
            << "connections\\1\\label=Korvanel\n"
            << "connections\\1\\syncthingUrl=" << url << "\n"
            << "connections\\1\\apiKey=@ByteArray(" << key << ")\n"
            << "connections\\1\\authEnabled=false\n"
            << "connections\\1\\autoConnect=true\n"
            << "connections\\size=1\n";
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        std::unique_ptr<Display, int (*)(Display*)> display_guard(display, XCloseDisplay);

        Child tray({executable}, env, logs / "peer.txt");
        ASSERT_GT(tray.pid(), 0) << "cannot start " << executable;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // The left-click menu, the way a click on the tray icon shows it.
        Child trigger({executable, "--trigger"}, env, logs / "trigger.txt");
        ASSERT_TRUE(wait_until([&] { return viewable_windows(display, tray.pid()) > 0; }, 30s))
            << "the peer showed no window:\n"
            << test::read(logs / "peer.txt");
        std::this_thread::sleep_for(std::chrono::seconds(15));
        ASSERT_TRUE(tray.running());
        out.push_back(measure({tray.pid(), engine.pid()}, seconds));
        report(peer_state_names[0], out.back());
        screenshot("peer-shown-quiet");

        for (int i = 0; i < 20; ++i)
            test::touch(service().server_folder() / "Bàrbara Puig" / ("factura-" + std::to_string(i) + ".pdf"),
                        "factura\n");
        ASSERT_TRUE(wait_until(
            [&] {
                for (int i = 0; i < 20; ++i)
                    if (!fs::exists(folder / "Bàrbara Puig" / ("factura-" + std::to_string(i) + ".pdf"))) return false;
                return true;
            },
            120s))
            << "the 20 files did not arrive through the peer's engine";
        std::this_thread::sleep_for(std::chrono::seconds(15));
        ASSERT_GT(viewable_windows(display, tray.pid()), 0) << "the peer's menu closed by itself";
        out.push_back(measure({tray.pid(), engine.pid()}, seconds));
        report(peer_state_names[1], out.back());
        screenshot("peer-shown-files");

        // Escape closes the menu, which holds the keyboard while it shows.
        desktop_test::run_program({"xdotool", "key", "Escape"});
        ASSERT_TRUE(wait_until([&] { return viewable_windows(display, tray.pid()) == 0; }, 30s))
            << "the peer's menu did not close";
        std::this_thread::sleep_for(std::chrono::seconds(10));
        ASSERT_TRUE(tray.running());
        out.push_back(measure({tray.pid(), engine.pid()}, seconds));
        report(peer_state_names[2], out.back());
        screenshot("peer-hidden");
    }
};

TEST_F(Idle, ShownQuietThenABatchWaitingThenHidden) {
    const char* setting = std::getenv("IDLE_BENCH_SECONDS");
    const double seconds = setting ? std::max(5.0, std::atof(setting)) : 60.0;
    const std::string peer = peer_executable();
    const int files = std::max(1, std::atoi(bench_setting("IDLE_BENCH_FILES", "20", "23").c_str()));
    const int events = std::max(0, std::atoi(bench_setting("IDLE_BENCH_EVENTS", "0", "12").c_str()));
    const std::string window = bench_setting("IDLE_BENCH_WINDOW", "", "1920x1080");
    std::string wm = bench_setting("IDLE_BENCH_WM", "", on_path("openbox") ? "openbox" : "");
    std::unique_ptr<Child> wm_process;
    if (!wm.empty() && !on_path(wm)) {
        std::printf("window manager %s is not installed: run without one\n", wm.c_str());
        wm.clear();
    }
    if (!wm.empty()) {
        wm_process =
            std::make_unique<Child>(std::vector<std::string>{wm}, environment_with({}), home().root() / "wm.txt");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const bool desktop = bench_setting("IDLE_BENCH_DESKTOP", "0", "1") == "1";
    if (desktop)
        for (const char* name :
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "NO_AT_BRIDGE", "GTK_A11Y"})
            ::unsetenv(name);
    std::printf("conditions: %d files waiting, %d events of the day under them, window %s, window manager %s, %s\n",
                files, events, window.empty() ? "as the program opens it" : window.c_str(), wm.empty() ? "none" : wm.c_str(),
                desktop ? "the desktop's environment" : "the test session's environment");
    // A batch waits half an hour, so that it is still waiting when the run ends. Events of the
    // day arrive first, with batching off, and stay in the list under the card.
    auto batching = [&](bool enabled) {
        OrderedJson call = {{"method", "setBatching"},
                            {"args", OrderedJson::array({{{"enabled", enabled}, {"delayMs", 30 * 60'000}}})}};
        service().control("POST", "/__control/call", call);
    };
    batching(events == 0);
    start();
    set_up_this_computer();
    press("Obre Korvanel Sync");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
    const pid_t pid = app().pid();
    if (!window.empty()) {
        const std::string xid = std::to_string(app().state()["xid"].get<unsigned long>());
        const std::string width = window.substr(0, window.find('x')), height = window.substr(window.find('x') + 1);
        desktop_test::run_program({"xdotool", "windowsize", xid, width, height});
        desktop_test::run_program({"xdotool", "windowmove", xid, "0", "0"});
    }
    if (events > 0) {
        for (int i = 0; i < events; ++i)
            test::touch(service().server_folder() / "Bàrbara Puig" / ("rebut-" + std::to_string(i) + ".pdf"), "rebut\n");
        ASSERT_TRUE(page_until("document.querySelectorAll('[role=listbox] section[aria-label] [role=option]').length >= " +
                                   std::to_string(events),
                               120s));
        batching(true);
    }
    std::vector<Figures> ours;

    std::printf("--- ours: %s\n", (std::getenv("KORVANEL_E2E_PROGRAM") ? std::getenv("KORVANEL_E2E_PROGRAM")
                                                                       : KORVANEL_E2E_EXECUTABLE));
    std::this_thread::sleep_for(std::chrono::seconds(15));
    probe("quiet", pid);
    ours.push_back(measure({pid}, seconds));
    report(state_names[0], ours.back());
    screenshot("ours-shown-quiet");

    for (int i = 0; i < files; ++i)
        test::touch(service().server_folder() / "Bàrbara Puig" / ("nomina-" + std::to_string(i) + ".pdf"), "nomina\n");
    ASSERT_TRUE(page_until(
        "document.querySelectorAll('[data-waiting-card] [role=option]').length === " + std::to_string(files), 120s));
    std::this_thread::sleep_for(std::chrono::seconds(15));
    probe("batch", pid);
    ours.push_back(measure({pid}, seconds));
    report(state_names[1], ours.back());
    screenshot("ours-shown-batch");
    if (const char* hold = std::getenv("IDLE_BENCH_HOLD")) {
        std::printf("holding the batch on screen for %s s\n", hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(hold)));
    }

    const auto xid = app().state()["xid"].get<unsigned long>();
    desktop_test::x_request_close(xid);
    ASSERT_TRUE(wait_until([&] { return app().state()["visible"] == false; }));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    probe("hidden", pid);
    ours.push_back(measure({pid}, seconds));
    report(state_names[2], ours.back());
    screenshot("ours-hidden");

    if (peer.empty()) return;
    if (!on_path(peer)) {
        std::printf("\n%s is not installed (bench/setup.sh): no side-by-side figures\n", peer.c_str());
        return;
    }
    // Each program alone: two WebKit or Qt users side by side share library pages and caches.
    stop();
    std::printf("\n--- peer: %s\n", peer.c_str());
    std::vector<Figures> theirs;
    run_peer(peer, seconds, theirs);
    if (HasFatalFailure()) return;
    side_by_side(ours, theirs, fs::path(peer).filename().string(), seconds);
}

}  // namespace
}  // namespace korvanel::e2e
