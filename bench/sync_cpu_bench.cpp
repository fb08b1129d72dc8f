// CPU while the engine receives a bulk transfer: two real engines paired on loopback, the
// server's folder filled with many small files, and the local engine receiving them
//   - alone (nothing attached: the engine's own cost),
//   - with the event task polling back to back (each poll followed at once by the next:
//     how the task ran before busy polls were spaced),
//   - with the event task as the program runs it (`run_event_task`).
// Each mode gets a fresh pair of engines; the transfer begins when the local engine is
// given the folder and ends when every file is on disk. Figures: the local engine's CPU
// time (its monitor and engine processes), the CPU time of the event task's thread (polls,
// refreshes, JSON, the page events handed to the headless platform), the polls and page
// events, and the engine requests they made (one per poll, six per refresh).
//
//   syncthing_sync_bench [files] [rounds] [file KiB]      (defaults 3000 1 32)
//
// Rely on CPU time and counts, not wall time: the machine may be shared.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_fixture.h"
#include "core/app.h"
#include "core/context.h"
#include "monitor/monitor.h"
#include "platform/fake/fake_platform.h"
#include "syncthing/events.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvanel::App;
using korvanel::Context;
using korvanel::Json;
using korvanel::syncthing::Method;
using korvanel::test::TestEngine;

enum class Mode { Alone, BackToBack, Spaced };

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Alone: return "engine alone";
        case Mode::BackToBack: return "event task, polls back to back";
        case Mode::Spaced: return "event task as run";
    }
    return "";
}

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double engine_cpu(TestEngine& engine) {
    double total = 0;
    if (auto monitor = engine.monitor_pid()) total += process_cpu(*monitor);
    for (pid_t pid : engine.engine_pids()) total += process_cpu(pid);
    return total;
}

double thread_cpu(std::thread& thread) {
    clockid_t id{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t files_under(const fs::path& root) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename().string().rfind(".syncthing", 0) != 0) ++count;
    return count;
}

struct Figures {
    double seconds = 0;
    double window = 0;  // from the transfer's start until the counts were read
    double engine_cpu = 0;
    double task_cpu = 0;
    std::size_t polls = 0;
    std::size_t changed = 0;
};

bool check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "set-up failed: %s\n", what);
    return ok;
}

bool run_mode(Mode mode, std::size_t files, std::size_t kib, bool endpoint_costs, Figures& out) {
    TestEngine local({.name = "local"});
    TestEngine server({.name = "server"});
    if (!check(server.start().ok() && local.start().ok(), "engine start")) return false;
    auto server_id = server.device_id();
    auto local_id = local.device_id();
    if (!check(server_id.ok() && local_id.ok(), "device ids")) return false;

    // The server's folder, filled and scanned before the local engine is told about it.
    const fs::path source = server.data_dir() / "bench";
    std::mt19937_64 random(7);
    std::string bytes(kib * 1024, '\0');
    for (std::size_t i = 0; i < files; ++i) {
        for (char& c : bytes) c = static_cast<char>(random());
        const fs::path file = source / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    auto device = [](const std::string& id, const std::string& address) {
        return Json{{"deviceID", id}, {"name", id.substr(0, 7)}, {"addresses", Json::array({address})}};
    };
    auto folder = [](const fs::path& path, const std::string& a, const std::string& b) {
        return Json{{"id", "bench"},
                    {"label", "bench"},
                    {"path", path.string()},
                    {"type", "sendreceive"},
                    {"fsWatcherEnabled", false},
                    {"devices", Json::array({Json{{"deviceID", a}}, Json{{"deviceID", b}}})}};
    };
    if (!check(server.rest(Method::Put, "/rest/config/devices/" + *local_id, device(*local_id, local.listen_address())).ok() &&
                   local.rest(Method::Put, "/rest/config/devices/" + *server_id,
                              device(*server_id, server.listen_address()))
                       .ok() &&
                   server.rest(Method::Put, "/rest/config/folders/bench", folder(source, *server_id, *local_id)).ok(),
               "pairing"))
        return false;
    auto scanned = [&] {
        auto status = server.rest(Method::Get, "/rest/db/status?folder=bench");
        return status.ok() && (*status)["localFiles"] == files && (*status)["state"] == "idle";
    };
    if (!check(korvanel::test::wait_until(scanned, 600s, 250ms), "server scan")) return false;
    auto connected = [&] {
        auto connections = local.rest(Method::Get, "/rest/system/connections");
        return connections.ok() && (*connections)["connections"][*server_id]["connected"] == true;
    };
    if (!check(korvanel::test::wait_until(connected, 120s, 250ms), "connection")) return false;

    korvanel::platform::fake::FakePlatform platform;
    App app(platform, Context{});
    app.manage(local.shared_manager());
    app.manage(std::make_shared<korvanel::monitor::SyncMonitor>(app.clock().steady_now()));
    std::atomic<bool> stop{false};
    std::thread task;
    const korvanel::syncthing::AfterPoll refresh = [&app](const std::optional<std::string>& current) {
        korvanel::monitor::refresh(app, current);
    };
    if (mode == Mode::Spaced) {
        task = std::thread([&] { korvanel::syncthing::run_event_task(app, refresh, [&] { return !stop.load(); }); });
    } else if (mode == Mode::BackToBack) {
        task = std::thread([&] {
            korvanel::syncthing::EventTask steps(app, refresh);
            while (!stop.load())
                if (!steps.step()) std::this_thread::sleep_for(2s);
        });
    }
    // Let the task reach its idle long poll before the transfer begins.
    std::this_thread::sleep_for(2s);
    const auto emitted_before = platform.emitted().size();
    const double task_before = task.joinable() ? thread_cpu(task) : 0;

    const fs::path target = local.data_dir() / "bench";
    fs::create_directories(target);
    const double engine_before = engine_cpu(local);
    const auto began = std::chrono::steady_clock::now();
    if (!check(local.rest(Method::Put, "/rest/config/folders/bench", folder(target, *local_id, *server_id)).ok(),
               "local folder"))
        return false;
    // The file count on disk, read a few times a second, costs both modes the same.
    bool arrived = korvanel::test::wait_until([&] { return files_under(target) >= files; }, 900s, 200ms);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The engine's own bookkeeping after the last file, and the task's last refreshes.
    std::this_thread::sleep_for(2s);
    out.engine_cpu = engine_cpu(local) - engine_before;
    out.window = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (task.joinable()) {
        out.task_cpu = thread_cpu(task) - task_before;
        auto emitted = platform.emitted();
        for (std::size_t i = emitted_before; i < emitted.size(); ++i) {
            if (emitted[i].first == "sync:overview") ++out.polls;
            if (emitted[i].first == "sync:changed") ++out.changed;
        }
        stop = true;
        // An event ends the open long poll at once.
        (void)local.rest(Method::Post, "/rest/db/scan?folder=bench");
        task.join();
    }
    if (endpoint_costs) {
        // What each request of a poll and a refresh costs the engine once the folder
        // holds every file: the same request many times over, its CPU time divided.
        std::this_thread::sleep_for(3s);
        const std::string paths[] = {
            "/rest/events?since=1&limit=50&timeout=0&events=" + std::string(korvanel::syncthing::subscribed_events),
            "/rest/config/folders", "/rest/system/status", "/rest/db/status?folder=bench",
            "/rest/system/connections", "/rest/db/completion?folder=bench&device=" + *server_id,
            "/rest/folder/errors?folder=bench"};
        constexpr int repeats = 100;
        for (const std::string& path : paths) {
            const double before = engine_cpu(local);
            for (int i = 0; i < repeats; ++i) (void)local.rest(Method::Get, path);
            std::printf("  engine CPU per request %-40.40s %6.2f ms\n", path.c_str(),
                        (engine_cpu(local) - before) * 1000 / repeats);
        }
    }
    return check(arrived, "transfer");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::size_t kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;
    korvanel::log::global().set_min_level(korvanel::log::Level::Warn);

    const Mode modes[] = {Mode::Alone, Mode::BackToBack, Mode::Spaced};
    std::map<Mode, std::vector<Figures>> results;
    for (int round = 0; round < rounds; ++round)
        for (Mode mode : modes) {
            Figures figures;
            if (!run_mode(mode, files, kib, mode == Mode::Spaced && round == rounds - 1, figures)) return 1;
            results[mode].push_back(figures);
            std::printf("round %d, %-32s %6.1f s wall, engine %6.2f s CPU, task %6.3f s CPU, %4zu polls, %4zu "
                        "sync:changed\n",
                        round + 1, mode_name(mode), figures.seconds, figures.engine_cpu, figures.task_cpu,
                        figures.polls, figures.changed);
            std::fflush(stdout);
        }

    std::printf("\n%zu files of %zu KiB, %d round(s); medians\n", files, kib, rounds);
    const double alone = median([&] {
        std::vector<double> v;
        for (auto& f : results[Mode::Alone]) v.push_back(f.engine_cpu);
        return v;
    }());
    for (Mode mode : modes) {
        std::vector<double> engine, task, seconds, window, polls, changed;
        for (auto& f : results[mode]) {
            engine.push_back(f.engine_cpu);
            task.push_back(f.task_cpu);
            seconds.push_back(f.seconds);
            window.push_back(f.window);
            polls.push_back(static_cast<double>(f.polls));
            changed.push_back(static_cast<double>(f.changed));
        }
        std::printf("%-32s engine %6.2f s CPU (%.2fx alone)", mode_name(mode), median(engine),
                    alone > 0 ? median(engine) / alone : 0);
        if (mode != Mode::Alone)
            std::printf(", task/engine %.3f, %.0f polls = %.0f requests (%.1f/s), %.0f sync:changed",
                        median(engine) > 0 ? median(task) / median(engine) : 0, median(polls), median(polls) * 7,
                        median(window) > 0 ? median(polls) * 7 / median(window) : 0, median(changed));
        std::printf(", %.1f s wall\n", median(seconds));
    }
    return 0;
}
