// The desktop program beside a peer tray program (Debian's Syncthing Tray, installed by
// bench/setup.sh), started the same way in the same run, in turn (A B A B …) so that a
// drift of the machine's speed touches both:
//   startup RUNS   exec → first viewable window of the process, and exec → tray icon
//                  registered with the StatusNotifierWatcher that this benchmark serves on
//                  the session bus (both programs register there when a watcher exists);
//   memory RUNS    both programs started side by side, then the proportional set size
//                  (Pss of /proc/PID/smaps_rollup) of each process tree at 5 s and 60 s:
//                  all processes (the engine never counted), and the first process alone;
//                  and the anonymous memory at 60 s (see `Memory`). Per process the
//                  figures read "Pss/Anonymous".
// Ratios are ours / peer's, per pair; quote medians.
//
//   tests/harness/session.sh desktop_compare_bench startup 15 [ours] [peer]
//   tests/harness/session.sh desktop_compare_bench memory 3 [ours] [peer]
//
// Every start uses fresh XDG folders (a first start with no settings), so the program
// needs no test hooks.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "desktop_bench_util.h"

namespace fs = std::filesystem;

namespace {

using bench::now_ms;
using bench::window_pid;
using bench::all_processes;
using bench::ProcInfo;

// --- StatusNotifierWatcher ------------------------------------------------------------
// Just enough of the watcher for a tray icon to register: the time of each registration.

double g_registered_ms = -1;

void watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0 && g_registered_ms < 0) g_registered_ms = now_ms();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

void serve_watcher() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: run under tests/harness/session.sh\n");
        std::exit(2);
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(bench::status_notifier_watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    // Wait until the name is ours.
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
}

void pump_bus() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// --- Processes ------------------------------------------------------------------------

// `root` and every process under it, except the sync engine (not counted for either).
std::vector<ProcInfo> tree_of(pid_t root) {
    auto processes = all_processes();
    std::vector<ProcInfo> tree;
    for (const auto& p : processes)
        if (p.pid == root) tree.push_back(p);
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& p : processes)
            if (p.ppid == tree[i].pid && p.comm != "syncthing") tree.push_back(p);
    return tree;
}

// One field of /proc/PID/smaps_rollup, in KiB.
long rollup_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const std::size_t length = std::strlen(field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    return 0;
}

// Pss shares each library page among every process on the machine that maps it, so it
// moves when other programs using the same libraries come and go. Anonymous memory (heap,
// stacks, JavaScript heap) belongs to the process alone: it is the steadier figure for
// comparing two builds of the same program.
struct Memory {
    long all_kib = 0;
    long first_kib = 0;
    long anon_kib = 0;
    long first_anon_kib = 0;
    std::string parts;
};

Memory memory_of(pid_t root) {
    Memory m;
    for (const auto& p : tree_of(root)) {
        long kib = rollup_kib(p.pid, "Pss:");
        long anon = rollup_kib(p.pid, "Anonymous:");
        m.all_kib += kib;
        m.anon_kib += anon;
        if (p.pid == root) {
            m.first_kib = kib;
            m.first_anon_kib = anon;
        }
        m.parts += " " + p.comm + "=" + std::to_string(kib / 1024) + "M/" + std::to_string(anon / 1024) + "M";
    }
    return m;
}

pid_t spawn_fresh(const std::string& exe, const fs::path& home) {
    std::vector<std::string> env_store = bench::fresh_environment(home);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = exe;
    std::vector<char*> argv = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        usleep(50'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Start {
    double viewable_ms = -1;
    double tray_ms = -1;
};

Start one_start(Display* display, const std::string& exe, const fs::path& home) {
    g_registered_ms = -1;
    pump_bus();
    const double started = now_ms();
    pid_t pid = spawn_fresh(exe, home);
    Start s;
    const double deadline = started + 30'000;
    // A program without a tray icon gives up the wait 3 s after its window showed.
    while ((s.viewable_ms < 0 || g_registered_ms < 0) && now_ms() < deadline &&
           !(s.viewable_ms >= 0 && now_ms() > started + s.viewable_ms + 3'000)) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || s.viewable_ms >= 0) continue;
            XWindowAttributes attributes{};
            if (window_pid(display, event.xmap.window) == pid &&
                XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.map_state == IsViewable)
                s.viewable_ms = now_ms() - started;
        }
        pump_bus();
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    if (g_registered_ms >= 0) s.tray_ms = g_registered_ms - started;
    end(pid);
    return s;
}

// The folder of run `i` under `work`: "<prefix><i>". Built by appending, since GCC 12
// warns (-Wrestrict, wrongly) about a short literal + std::string in optimised builds.
fs::path run_folder(const fs::path& work, const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return work / name;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void row(const char* name, const std::vector<double>& ours, const std::vector<double>& peer,
         const std::vector<double>& ratio, const char* unit) {
    std::printf("%-34s ours %8.1f  peer %8.1f %s   ratio median %.2f (min %.2f, max %.2f)\n", name, median(ours),
                median(peer), unit, median(ratio), ratio.empty() ? -1 : *std::min_element(ratio.begin(), ratio.end()),
                ratio.empty() ? -1 : *std::max_element(ratio.begin(), ratio.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "startup";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::string ours = argc > 3 ? argv[3] : (fs::path(KORVANEL_BUNDLE_DIR) / "korvanel-sync").string();
    const std::string peer = argc > 4 ? argv[4] : "syncthingtray";
    const fs::path work = fs::temp_directory_path() / ("korvanel-compare-bench-" + std::to_string(getpid()));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display: run under tests/harness/session.sh\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    serve_watcher();

    if (what == "startup") {
        std::vector<double> ov, pv, rv, ot, pt, rt;
        one_start(display, ours, work / "warm-a");  // warm-up of both: page cache, font cache
        one_start(display, peer, work / "warm-b");
        for (int i = 0; i < runs; ++i) {
            Start a = one_start(display, ours, run_folder(work, "a", i));
            Start b = one_start(display, peer, run_folder(work, "b", i));
            std::printf("pair %2d: window %7.1f / %7.1f ms, tray %7.1f / %7.1f ms\n", i + 1, a.viewable_ms,
                        b.viewable_ms, a.tray_ms, b.tray_ms);
            if (a.viewable_ms >= 0) ov.push_back(a.viewable_ms);
            if (b.viewable_ms >= 0) pv.push_back(b.viewable_ms);
            if (a.viewable_ms >= 0 && b.viewable_ms >= 0) rv.push_back(a.viewable_ms / b.viewable_ms);
            if (a.tray_ms >= 0) ot.push_back(a.tray_ms);
            if (b.tray_ms >= 0) pt.push_back(b.tray_ms);
            if (a.tray_ms >= 0 && b.tray_ms >= 0) rt.push_back(a.tray_ms / b.tray_ms);
        }
        std::printf("\n%s vs %s, %d pairs, fresh folders\n", ours.c_str(), peer.c_str(), runs);
        row("exec -> window viewable", ov, pv, rv, "ms");
        row("exec -> tray registered", ot, pt, rt, "ms");
    } else if (what == "memory") {
        std::vector<double> all5, all60, first5, first60, r_all5, r_all60, r_first5, r_first60;
        std::vector<double> peer5, peer60, anon60, first_anon60, peer_anon60, r_anon60, r_first_anon60;
        for (int i = 0; i < runs; ++i) {
            pid_t a = spawn_fresh(ours, run_folder(work, "ma", i));
            pid_t b = spawn_fresh(peer, run_folder(work, "mb", i));
            const double started = now_ms();
            Memory a5, b5, a60, b60;
            for (double at : {5'000.0, 60'000.0}) {
                while (now_ms() - started < at) {
                    pump_bus();
                    while (XPending(display)) {
                        XEvent event;
                        XNextEvent(display, &event);
                    }
                    usleep(20'000);
                }
                (at < 10'000 ? a5 : a60) = memory_of(a);
                (at < 10'000 ? b5 : b60) = memory_of(b);
            }
            end(a);
            end(b);
            std::printf("pair %d at 5 s: ours %ld KiB (%s ), peer %ld KiB (%s )\n", i + 1, a5.all_kib, a5.parts.c_str(),
                        b5.all_kib, b5.parts.c_str());
            std::printf("pair %d at 60 s: ours %ld KiB (%s ), peer %ld KiB (%s )\n", i + 1, a60.all_kib,
                        a60.parts.c_str(), b60.all_kib, b60.parts.c_str());
            all5.push_back(a5.all_kib / 1024.0);
            all60.push_back(a60.all_kib / 1024.0);
            first5.push_back(a5.first_kib / 1024.0);
            first60.push_back(a60.first_kib / 1024.0);
            peer5.push_back(b5.all_kib / 1024.0);
            peer60.push_back(b60.all_kib / 1024.0);
            anon60.push_back(a60.anon_kib / 1024.0);
            first_anon60.push_back(a60.first_anon_kib / 1024.0);
            peer_anon60.push_back(b60.anon_kib / 1024.0);
            r_anon60.push_back(static_cast<double>(a60.anon_kib) / static_cast<double>(b60.anon_kib));
            r_first_anon60.push_back(static_cast<double>(a60.first_anon_kib) / static_cast<double>(b60.anon_kib));
            r_all5.push_back(static_cast<double>(a5.all_kib) / static_cast<double>(b5.all_kib));
            r_all60.push_back(static_cast<double>(a60.all_kib) / static_cast<double>(b60.all_kib));
            r_first5.push_back(static_cast<double>(a5.first_kib) / static_cast<double>(b5.all_kib));
            r_first60.push_back(static_cast<double>(a60.first_kib) / static_cast<double>(b60.all_kib));
        }
        std::printf("\n%s vs %s, %d pairs side by side, PSS (engine not counted)\n", ours.c_str(), peer.c_str(), runs);
        row("all processes at 5 s", all5, peer5, r_all5, "MiB");
        row("all processes at 60 s", all60, peer60, r_all60, "MiB");
        row("native process vs peer's all, 5 s", first5, peer5, r_first5, "MiB");
        row("native process vs peer's all, 60 s", first60, peer60, r_first60, "MiB");
        std::printf("anonymous memory (not shared with other programs)\n");
        row("all processes at 60 s", anon60, peer_anon60, r_anon60, "MiB");
        row("native process vs peer's all, 60 s", first_anon60, peer_anon60, r_first_anon60, "MiB");
    } else {
        std::fprintf(stderr, "usage: desktop_compare_bench startup|memory [runs] [ours] [peer]\n");
        return 2;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    XCloseDisplay(display);
    return 0;
}
