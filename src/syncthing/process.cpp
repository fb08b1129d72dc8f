/*
 * Starts the engine's processes and ends them again. `spawn` runs the executable through
 * posix_spawn, with standard input from a pipe already holding `input` (or /dev/null) and both
 * output streams on one pipe. It then starts two threads: one splits that pipe into lines for the
 * sink, and one waits for the exit and records it. `terminate` first notes the monitor's children,
 * then sends SIGTERM and, after the grace time, SIGKILL. Last it kills each noted child whose
 * start time still matches. The /proc scanners below find children by parent pid, or processes by
 * one command-line argument.
 */
#include "syncthing/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log.h"
#include "support/unique_fd.h"
#include "support/tasks.h"

extern char** environ;

namespace korvanel::syncthing {

namespace {

// Only the two /proc stat fields used here: field 4 (parent pid) and field 22 (start time in clock
// ticks since boot).
struct ProcStat {
    pid_t ppid = 0;
    unsigned long long start_time = 0;
};

// Empty when the process is gone, the line is cut short before field 22, or a field is not a
// number. For "12 (a) b) S 1 …" the last ')' is found, so fields start at "S".
std::optional<ProcStat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    ProcStat stat;
    try {
        // The first token after ')' is field 3 (the state), so counting starts at 3.
        for (int index = 3; fields >> field; ++index) {
            if (index == 4) stat.ppid = static_cast<pid_t>(std::stol(field));
            if (index == 22) {
                stat.start_time = std::stoull(field);
                return stat;
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Reads the child's output until every writer has closed it. The engine inherits the
// same pipe, so this may outlive the monitor by a little.
void drain(const UniqueFd& pipe, OutputSink sink) {
    const int fd = pipe.get();
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // One read can hold several lines or end mid-line. After reading "a\nb", the sink gets "a"
        // and "b" stays pending until its '\n' arrives.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (sink) sink(line);
            start = end + 1;
        }
        pending.erase(0, start);
    }
    // A last line without a newline reaches the sink only once every writer has closed the pipe.
    if (!pending.empty() && sink) sink(pending);
}

// Owns the spawn actions and attributes, so each early return destroys them.
class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

Result<std::shared_ptr<EngineProcess>> EngineProcess::spawn(const SpawnRequest& request) {
    int pipe_fds[2];
    // O_CLOEXEC keeps these ends out of other children spawned meanwhile. The dup2 actions below
    // put copies on 0, 1 and 2, which do not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    auto read_end = std::make_shared<UniqueFd>(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    // The input goes through a pipe written in full before the spawn: it is small (a
    // password), far below what a pipe holds, so the write never waits for the child.
    UniqueFd input_read;
    if (!request.input.empty()) {
        int input_fds[2];
        if (::pipe2(input_fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
        input_read = UniqueFd(input_fds[0]);
        UniqueFd input_write(input_fds[1]);
        std::size_t written = 0;
        while (written < request.input.size()) {
            ssize_t n = ::write(input_write.get(), request.input.data() + written, request.input.size() - written);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as EPIPE, so the loop never spins on it.
            if (n <= 0) return fail(std::strerror(n < 0 ? errno : EPIPE));
            written += static_cast<std::size_t>(n);
        }
    }

    SpawnSettings settings;
    if (input_read)
        posix_spawn_file_actions_adddup2(&settings.actions, input_read.get(), 0);
    else
        posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&settings.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&settings.actions, write_end.get(), 2);
    // Nothing of ours leaks into the engine, whatever other threads opened meanwhile.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);

    // The child gets an empty signal mask and the default action for these signals, whatever this
    // process blocks or ignores.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&settings.attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&settings.attributes, &defaults);
    // A group of its own: a terminal's Ctrl-C reaches us, and we end the engine in order.
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setflags(&settings.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_text;
    // argv[0] is the bare file name; the full path goes to posix_spawn on its own.
    argv_text.push_back(request.executable.filename().string());
    argv_text.insert(argv_text.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // An inherited variable whose name appears in the request is dropped, and the request's pairs
    // are appended. A name given twice in the request appears twice.
    std::set<std::string> replaced;
    for (const auto& [name, value] : request.environment) replaced.insert(name);
    std::vector<std::string> env_text;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (!replaced.count(name)) env_text.emplace_back(text);
    }
    for (const auto& [name, value] : request.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    int error = ::posix_spawn(&pid, request.executable.c_str(), &settings.actions, &settings.attributes,
                              argv.data(), envp.data());
    // The environment copy holds the API key; do not leave it lying in freed memory.
    for (auto& entry : env_text) std::fill(entry.begin(), entry.end(), '\0');
    // Only the engine writes to the pipe now, so its end shows as the end of the output.
    write_end.reset();
    // The child holds its own copy of the input pipe, so the parent's end can close.
    input_read.reset();
    if (error != 0) return fail(std::strerror(error));

    // Read before the exit watcher can reap it: the child exists at least until then.
    auto stat = read_stat(pid);
    // A start time of 0 means /proc could not be read.
    std::shared_ptr<EngineProcess> process(
        new EngineProcess(pid, stat ? stat->start_time : 0, request.exit_report));
    // The drain thread holds the read end through the shared pointer, so the descriptor stays open
    // until draining ends.
    spawn_thread("st-output", [read_end, sink = request.output] { drain(*read_end, sink); });
    spawn_thread("st-exit", [process] { process->watch(); });
    return process;
}

EngineProcess::~EngineProcess() = default;

// Runs on the exit thread for the process's whole life, and wakes every `wait_exit` caller once
// the exit is recorded.
void EngineProcess::watch() {
    // Wait without reaping first: the pid stays ours (a zombie at worst) until the
    // mutex is held, so a signal sent under the mutex never hits a reused pid.
    siginfo_t info{};
    // WNOWAIT only waits for the exit and leaves the process unreaped.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::optional<int> code;
    {
        std::lock_guard lock(m_mutex);
        int status = 0;
        // The reap happens under the mutex that `signal_if_running` also takes, so no signal can
        // go to a pid that was freed.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A process ended by a signal leaves the code empty, which `describe_exit` shows as
        // "None".
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        m_exit_code = code;
        m_exited = true;
    }
    m_changed.notify_all();
    if (m_report == ExitReport::warning)
        log::warn(log::target::syncthing, "syncthing exited: code={}", describe_exit(code));
    else
        log::debug(log::target::syncthing, "syncthing helper exited: code={}", describe_exit(code));
}

bool EngineProcess::exited() const {
    std::lock_guard lock(m_mutex);
    return m_exited;
}

bool EngineProcess::wait_exit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_exited; });
}

std::optional<int> EngineProcess::exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

// Skipped once the monitor has exited, since its children then have a new parent. Each pid is
// noted once, with its start time.
void EngineProcess::note_children() {
    std::lock_guard lock(m_mutex);
    if (m_exited) return;
    for (pid_t child : child_pids(m_pid)) {
        auto stat = read_stat(child);
        if (!stat) continue;
        bool known = false;
        for (const auto& noted : m_children) known = known || noted.pid == child;
        if (!known) m_children.push_back({child, stat->start_time});
    }
}

// The mutex and the flag together keep `kill` away from a reaped pid.
void EngineProcess::signal_if_running(int signal) {
    std::lock_guard lock(m_mutex);
    if (!m_exited) ::kill(m_pid, signal);
}

// After SIGKILL it waits at most 2 s more, so a stuck monitor still lets `terminate` return.
void EngineProcess::terminate(std::chrono::milliseconds grace) {
    note_children();
    signal_if_running(SIGTERM);
    if (!wait_exit(grace)) {
        signal_if_running(SIGKILL);
        wait_exit(std::chrono::seconds(2));
    }
    std::vector<Noted> children;
    {
        std::lock_guard lock(m_mutex);
        children = m_children;
    }
    // Children are killed after the monitor, from the noted list, so an engine left without its
    // monitor is ended too.
    for (const auto& child : children) {
        // Only the same process: its start time tells a reused pid apart.
        auto stat = read_stat(child.pid);
        if (!stat || stat->start_time != child.start_time) continue;
        // A child that leads its own group is killed together with the whole group, which reaches
        // the engine's own children.
        if (::getpgid(child.pid) == child.pid)
            ::kill(-child.pid, SIGKILL);
        else
            ::kill(child.pid, SIGKILL);
    }
}

std::string describe_exit(const std::optional<int>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

namespace {

// Only entries whose whole name is a number count, so "self" and the like are skipped. A process
// that ends during the scan is skipped.
std::vector<pid_t> processes_where(const std::function<bool(const ProcStat&)>& wanted) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto stat = read_stat(static_cast<pid_t>(pid));
        if (stat && wanted(*stat)) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// The command line is a run of NUL-separated arguments, and only an exact match of one argument
// counts.
bool has_argument(pid_t pid, std::string_view argument) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        if (arg == argument) return true;
    return false;
}

}  // namespace

std::vector<pid_t> child_pids(pid_t parent) {
    return processes_where([parent](const ProcStat& stat) { return stat.ppid == parent; });
}

// The start-time filter is applied while scanning, before any command line is read.
std::vector<pid_t> processes_with_argument(std::string_view argument, unsigned long long started_since) {
    std::vector<pid_t> found;
    auto since = [started_since](const ProcStat& stat) { return stat.start_time >= started_since; };
    for (pid_t pid : processes_where(since))
        if (has_argument(pid, argument)) found.push_back(pid);
    return found;
}

}  // namespace korvanel::syncthing
