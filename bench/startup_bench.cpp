// Start-up cost on the headless platform: the time from exec to the end of set-up and
// the peak resident set of the process, over a number of fresh processes.
//
//   startup_bench [runs]          prints min / median / max of both figures
//
// Each run execs this program again in child mode with private XDG folders; the child
// starts the whole program (services, context, build, loop, set-up), writes the
// monotonic time at which set-up ended to a pipe and exits through the quit path.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "startup/run.h"

extern char** environ;

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int child(int fd) {
    korvanel::platform::fake::FakePlatform fake;
    std::thread watcher([&] {
        if (fake.wait_ready()) {
            const std::int64_t done = monotonic_ns();
            if (write(fd, &done, sizeof done) != sizeof done) std::_Exit(3);
        }
        fake.click_tray("quit");
    });
    const int status = korvanel::run_with(fake);
    watcher.join();
    return status;
}

struct Sample {
    double setup_ms;
    long peak_rss_kib;
};

Sample one_run(const char* self, const std::filesystem::path& home) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> env_store = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_STATE_HOME=" + (home / "state").string(),
                                          "XDG_CACHE_HOME=" + (home / "cache").string()};
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    char child_flag[] = "--child";
    std::vector<char*> argv = {const_cast<char*>(self), child_flag, const_cast<char*>(fd.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const std::int64_t started = monotonic_ns();
    if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), env.data()) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::int64_t done = 0;
    const bool got = read(fds[0], &done, sizeof done) == sizeof done;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed (status %d)\n", status);
        std::exit(1);
    }
    return Sample{static_cast<double>(done - started) / 1e6, usage.ru_maxrss};
}

template <class T>
void report(const char* what, std::vector<T> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s min %8.2f  median %8.2f  max %8.2f %s\n", what, static_cast<double>(values.front()),
                static_cast<double>(values[values.size() / 2]), static_cast<double>(values.back()), unit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char pattern[] = "/tmp/korvanel-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 2;
    const std::filesystem::path home = pattern;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    one_run(self.c_str(), home);  // warm the page cache
    std::vector<double> setup;
    std::vector<double> rss;
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove_all(home / "state");
        const Sample s = one_run(self.c_str(), home);
        setup.push_back(s.setup_ms);
        rss.push_back(static_cast<double>(s.peak_rss_kib) / 1024.0);
    }
    std::filesystem::remove_all(home);
    std::printf("start-up on the headless platform, %d runs\n", runs);
    report("exec to end of set-up", setup, "ms");
    report("peak resident set", rss, "MiB");
    return 0;
}
