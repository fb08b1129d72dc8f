// Start-up of the real desktop program with its real page: the time from exec until the
// window is viewable on a manual start (the page has loaded and reported ready), and the
// peak resident memory of the native process (WebKit's helper processes listed apart).
// Most of the native peak is shared library pages (WebKit, JavaScriptCore, GTK and, under
// Xvfb, Mesa's software renderer); the private part is reported beside it.
//
//   tests/harness/session.sh desktop_startup_bench [runs] [executable]
//
// Every run uses fresh XDG folders (a first start); the window is watched through X
// (MapNotify of the window whose _NET_WM_PID is the child), so the program needs no test
// hooks. The run ends with SIGTERM through the program's exit path.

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

long status_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Direct children of `pid` (WebKit's web and network processes).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& p : bench::all_processes())
        if (p.ppid == pid) out.push_back(p.pid);
    return out;
}

struct Sample {
    double viewable_ms = -1;
    long native_peak_kib = 0;
    long native_anon_kib = 0;
    long helpers_rss_kib = 0;
};

Sample one_run(const fs::path& executable, const fs::path& home) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display: run under tests/harness/session.sh\n");
        std::exit(2);
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    std::vector<std::string> env_store = bench::fresh_environment(home);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = executable.string();
    std::vector<char*> argv = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    Sample sample;
    pid_t pid = 0;
    const double started = now_ms();
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);

    const double deadline = started + 60'000;
    while (sample.viewable_ms < 0 && now_ms() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            Window window = event.xmap.window;
            XWindowAttributes attributes{};
            if (window_pid(display, window) == pid && XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable)
                sample.viewable_ms = now_ms() - started;
        }
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        poll(&pfd, 1, 20);
    }
    // Let the first screen settle before reading the memory figures.
    usleep(1'000'000);
    sample.native_peak_kib = status_kib(pid, "VmHWM:");
    sample.native_anon_kib = status_kib(pid, "RssAnon:");
    for (pid_t child : children_of(pid)) sample.helpers_rss_kib += status_kib(child, "VmRSS:");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    XCloseDisplay(display);
    return sample;
}

template <class T>
void report(const char* name, std::vector<T> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-42s min %8.1f  median %8.1f  max %8.1f %s\n", name, static_cast<double>(values.front()),
                static_cast<double>(values[values.size() / 2]), static_cast<double>(values.back()), unit);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const fs::path executable = argc > 2 ? fs::path(argv[2]) : fs::path(KORVANEL_BUNDLE_DIR) / "korvanel-sync";
    const fs::path work = fs::temp_directory_path() / ("korvanel-desktop-bench-" + std::to_string(getpid()));
    std::vector<double> viewable;
    std::vector<long> native, anon, helpers;
    for (int i = 0; i < runs; ++i) {
        Sample s = one_run(executable, work / std::to_string(i));
        if (s.viewable_ms < 0) {
            std::fprintf(stderr, "run %d: the window did not become viewable\n", i);
            continue;
        }
        viewable.push_back(s.viewable_ms);
        native.push_back(s.native_peak_kib);
        anon.push_back(s.native_anon_kib);
        helpers.push_back(s.helpers_rss_kib);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (viewable.empty()) return 1;
    std::printf("%s, %zu runs (fresh folders, manual start)\n", executable.c_str(), viewable.size());
    report("exec -> window viewable", viewable, "ms");
    report("native process peak RSS (VmHWM)", native, "KiB");
    report("  of which private (RssAnon, after 1 s)", anon, "KiB");
    report("WebKit helper processes RSS (sum)", helpers, "KiB");
    return 0;
}
