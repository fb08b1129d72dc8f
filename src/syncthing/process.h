#pragma once

// The engine's child process: spawning without a shell, draining its output, watching
// its exit and ending it for good.
//
// `syncthing serve --no-restart` runs as two processes: the one we spawn is a monitor,
// and the real engine is its child in a process group of its own. A SIGKILL to the
// monitor leaves the engine serving, so ending it means asking the monitor (SIGTERM,
// which it forwards) and then killing whatever is left, the engine included.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/result.h"

namespace korvanel::syncthing {

// Receives each line that the child writes to its standard output or error.
using OutputSink = std::function<void(std::string_view line)>;

enum class ExitReport { warning, debug };

struct SpawnRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // without the program name
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> environment;
    OutputSink output;
    // Written to the child's standard input, which is then closed (empty: /dev/null).
    // Keeps a secret off the command line, where every local user can read it.
    std::string input;
    // How the exit watcher reports the end: a warning for the engine, whose end matters,
    // a debug line for a helper run that is expected to end.
    ExitReport exit_report = ExitReport::warning;
};

class EngineProcess : public std::enable_shared_from_this<EngineProcess> {
public:
    // Starts the child with its output drained on a thread of its own and its exit
    // watched by another, which logs "syncthing exited: code={}". Failure texts carry the
    // system's error text alone; callers add their own prefix.
    static Result<std::shared_ptr<EngineProcess>> spawn(const SpawnRequest& request);

    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // When the process started, in clock ticks since boot (0 when unknown).
    unsigned long long start_time() const { return m_start_time; }
    bool exited() const;
    // Waits until the process has exited, at most `limit`. True when it has.
    bool wait_exit(std::chrono::milliseconds limit) const;
    // The exit code, when it exited with one.
    std::optional<int> exit_code() const;

    // Remembers the monitor's current children (the engine), so that they can still be
    // ended after the monitor itself is gone.
    void note_children();

    // SIGTERM to the monitor, a wait of up to `grace`, then SIGKILL to the monitor and to
    // the engine's process group. Returns once the monitor has exited or been killed.
    void terminate(std::chrono::milliseconds grace);

private:
    EngineProcess(pid_t pid, unsigned long long start_time, ExitReport report)
        : m_pid(pid), m_start_time(start_time), m_report(report) {}
    void watch();
    void signal_if_running(int signal);

    struct Noted {
        pid_t pid;
        unsigned long long start_time;
    };

    const pid_t m_pid;
    const unsigned long long m_start_time;
    const ExitReport m_report;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_exited = false;
    std::optional<int> m_exit_code;
    std::vector<Noted> m_children;
};

// An exit code as the exit watcher logs it: "Some(3)", or "None" for a process that a
// signal ended.
std::string describe_exit(const std::optional<int>& code);

// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> child_pids(pid_t parent);

// The processes started at `started_since` or later (in the clock ticks of
// /proc/<pid>/stat) that hold `argument` as one whole argument of their command line.
std::vector<pid_t> processes_with_argument(std::string_view argument, unsigned long long started_since);

}  // namespace korvanel::syncthing
