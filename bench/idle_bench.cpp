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
//   tests/harness/session.sh build-test/bench/idle_bench        (IDLE_BENCH_SECONDS=60 each)
//
// CPU time and switch counts do not depend on how fast the machine runs, but other programs
// on the machine share its caches: run it alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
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

// Every thread of `root` and the processes under it, keyed by thread id; the process's own
// CPU (which keeps the time of threads that have ended) under the key -pid.
std::map<long, ThreadSample> sample(pid_t root) {
    auto processes = bench::all_processes();
    std::vector<bench::ProcInfo> tree;
    for (const auto& p : processes)
        if (p.pid == root) tree.push_back(p);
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
    std::vector<std::pair<double, std::string>> threads;  // wake-ups per second, "process/thread"
    std::vector<std::pair<double, std::string>> processes;  // CPU %, process
};

Figures measure(pid_t root, double seconds) {
    auto before = sample(root);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto after = sample(root);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Figures f;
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
    std::printf("%-24s program %6.2f %% of a core, %7.1f wake-ups/s | engine %5.2f %%, %6.1f wake-ups/s\n", state,
                f.cpu_percent, f.wakeups, f.engine_cpu_percent, f.engine_wakeups);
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

class Idle : public EndToEnd {};

TEST_F(Idle, ShownQuietThenABatchWaitingThenHidden) {
    const char* setting = std::getenv("IDLE_BENCH_SECONDS");
    const double seconds = setting ? std::max(5.0, std::atof(setting)) : 60.0;
    // A batch waits half an hour, so that it is still waiting when the run ends.
    OrderedJson call = {{"method", "setBatching"},
                        {"args", OrderedJson::array({{{"enabled", true}, {"delayMs", 30 * 60'000}}})}};
    service().control("POST", "/__control/call", call);
    start();
    set_up_this_computer();
    press("Obre Korvanel Sync");
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=main] [role=listbox]')")) << app_state();
    const pid_t pid = app().pid();

    std::this_thread::sleep_for(std::chrono::seconds(15));
    report("shown, quiet", measure(pid, seconds));

    for (int i = 0; i < 20; ++i)
        test::touch(service().server_folder() / "Bàrbara Puig" / ("nomina-" + std::to_string(i) + ".pdf"), "nomina\n");
    ASSERT_TRUE(page_until("document.querySelectorAll('[data-waiting-card] [role=option]').length === 20", 120s));
    std::this_thread::sleep_for(std::chrono::seconds(15));
    report("shown, batch waiting", measure(pid, seconds));

    const auto xid = app().state()["xid"].get<unsigned long>();
    desktop_test::x_request_close(xid);
    ASSERT_TRUE(wait_until([&] { return app().state()["visible"] == false; }));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    report("hidden, batch waiting", measure(pid, seconds));
}

}  // namespace
}  // namespace korvanel::e2e
