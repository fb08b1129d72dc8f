// The engine manager against real Syncthing engines on loopback, each in a temporary
// home: credentials and options of a fresh home, reuse, stop, port changes and the
// automatic restart after the engine died.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "common/files.h"
#include "common/loopback_http.h"
#include "support/percent.h"
#include "syncthing/credentials.h"
#include "syncthing/manager.h"

extern char** environ;

namespace korvanel::syncthing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::port_accepts;
using test::processes_of_home;
using test::TestEngine;
using test::wait_until;

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The engine died (or was stopped) once its REST port refuses connections.
bool port_closes(std::uint16_t port) {
    return wait_until([&] { return !port_accepts(port); }, 10s);
}

TEST(SyncthingEngine, FreshHomeCredentialsAndOptions) {
    LogCapture log;
    test::EngineOptions fresh;
    // The manager picks and records the port of a fresh home itself.
    fresh.record_gui_port = false;
    TestEngine engine(fresh);
    ASSERT_TRUE(engine.start().ok());
    SyncthingManager& manager = engine.manager();

    std::string key = read_bytes(engine.home() / ".apikey");
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(mode_of(engine.home() / ".apikey"), 0600u);
    EXPECT_EQ(read_bytes(engine.home() / ".gui-port"), std::to_string(manager.gui_port()));
    EXPECT_EQ(mode_of(engine.home() / ".gui-port"), 0600u);
    EXPECT_EQ(mode_of(engine.home()), 0700u);

    // The engine takes our key and refuses any other (asking for the panel's login).
    EXPECT_TRUE(manager.ping().ok());
    RestClient other;
    auto refused = other.request(Method::Get, manager.base_url(), "/rest/system/ping",
                                 "ffffffffffffffffffffffffffffffffffffffff", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "syncthing returned 401 Unauthorized");

    auto options = manager.send(Method::Get, "/rest/config/options");
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ((*options)["autoUpgradeIntervalH"], 0);
    for (const char* flag : {"globalAnnounceEnabled", "localAnnounceEnabled", "natEnabled", "relaysEnabled"})
        EXPECT_EQ((*options)[flag], false) << flag;

    auto folders = manager.send(Method::Get, "/rest/config/folders");
    ASSERT_TRUE(folders.ok()) << folders.error();
    EXPECT_EQ(*folders, Json::array());
    EXPECT_FALSE(fs::exists(engine.user_home() / "Sync"));

    // Folders with another watcher delay get 1 s each time the engine is made ready, also
    // one whose id holds a blank (libcurl refuses such a path unless it is encoded).
    for (const char* id : {"slow", "fast", "Client A"}) {
        Json folder = {{"id", id}, {"path", (engine.data_dir() / id).string()}, {"fsWatcherDelayS", 10}};
        ASSERT_TRUE(manager.send(Method::Put, std::string("/rest/config/folders/") + percent_encode(id), folder).ok());
    }
    auto monitor = engine.monitor_pid();
    ASSERT_TRUE(monitor);
    auto processes = processes_of_home(engine.home());
    EXPECT_EQ(processes.size(), 2u);
    ASSERT_TRUE(engine.start().ok());
    folders = manager.send(Method::Get, "/rest/config/folders");
    ASSERT_TRUE(folders.ok());
    ASSERT_EQ(folders->size(), 3u);
    for (const auto& folder : *folders) EXPECT_EQ(folder["fsWatcherDelayS"], 1) << folder["id"];

    // A second ensure_running spawned nothing.
    EXPECT_EQ(engine.monitor_pid(), monitor);
    EXPECT_EQ(processes_of_home(engine.home()), processes);
    EXPECT_EQ(manager.generation(), 1u);

    // The key is in no command line and in no log; the settings are in the environment.
    for (pid_t pid : processes) {
        std::string cmdline = test::read_process_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find(key), std::string::npos) << pid;
        EXPECT_EQ(cmdline.find("apikey"), std::string::npos) << pid;
    }
    std::string environment = test::read_process_file("/proc/" + std::to_string(*monitor) + "/environ");
    for (std::string entry : {"STGUIAPIKEY=" + key, std::string("STNOUPGRADE=1"), std::string("STNODEFAULTFOLDER=1")})
        EXPECT_NE(environment.find(std::string(1, '\0') + entry + std::string(1, '\0')), std::string::npos) << entry;
    EXPECT_EQ(log.text().find(key), std::string::npos);
    EXPECT_EQ(engine.output().find(key), std::string::npos);
}

TEST(SyncthingEngine, StopAndStartAgain) {
    test::EngineOptions options;
    // The socket that takes the port below accepts connections and never answers.
    options.settings.ping_timeout = 1s;
    TestEngine engine(options);
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());
    std::uint16_t port = manager.gui_port();

    manager.stop();
    EXPECT_EQ(manager.gui_port(), 0);
    EXPECT_FALSE(manager.child_pid());
    EXPECT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
    EXPECT_TRUE(port_closes(port));

    // The recorded port is used again.
    ASSERT_TRUE(engine.start().ok());
    EXPECT_EQ(manager.gui_port(), port);
    EXPECT_EQ(read_bytes(engine.home() / ".gui-port"), std::to_string(port));
    manager.stop();
    ASSERT_TRUE(port_closes(port));

    // Another program holds the recorded port: the engine moves to a free one.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The engine's closed connections leave the port in TIME_WAIT for a while.
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    auto started = engine.start();
    ::close(holder);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_NE(manager.gui_port(), port);
    EXPECT_EQ(read_bytes(engine.home() / ".gui-port"), std::to_string(manager.gui_port()));
    EXPECT_TRUE(manager.ping().ok());
    EXPECT_EQ(manager.generation(), 3u);
}

// An engine's two ports are held for it from the moment its fixture exists. A port found
// free and let go again could be handed to anything before the engine binds it (the
// engine's other port included, and the engine then does not start); these go to nothing
// else, and the engine binds them, also again after it was killed.
TEST(SyncthingEngine, PortsAreHeldForTheEngine) {
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    const std::uint16_t listen = engine.listen_port();
    const std::uint16_t gui = engine.reserved_gui_port();
    ASSERT_NE(listen, gui);
    for (std::uint16_t port : {listen, gui}) {
        int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int bound = ::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int error = errno;
        ::close(other);
        EXPECT_EQ(bound, -1) << "another socket took port " << port;
        EXPECT_EQ(error, EADDRINUSE) << port;
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(engine.start().ok());
        EXPECT_EQ(manager.gui_port(), gui);
        EXPECT_TRUE(wait_until([&] { return port_accepts(listen); }, 10s)) << engine.output();
        engine.kill_engine();
        ASSERT_TRUE(port_closes(gui));
        ASSERT_TRUE(port_closes(listen));
    }
}

TEST(SyncthingEngine, KilledEngineRestartsOnce) {
    LogCapture log;
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());
    auto first_monitor = engine.monitor_pid();
    ASSERT_FALSE(engine.engine_pids().empty());

    // Failures that are answers restart nothing.
    auto unknown = manager.send(Method::Get, "/rest/db/status?folder=nope");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "syncthing returned 404 Not Found");
    auto text = manager.send(Method::Get, "/rest/system/log.txt");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().substr(0, 26), "parse syncthing response: ") << text.error();

    engine.kill_engine();
    ASSERT_TRUE(port_closes(manager.gui_port()));
    // peek never restarts.
    auto peeked = manager.peek("/rest/system/status");
    ASSERT_FALSE(peeked.ok());
    EXPECT_EQ(peeked.error().substr(0, 23), "syncthing unreachable: ");
    EXPECT_EQ(log.count(restart_warning), 0u);
    EXPECT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
    EXPECT_TRUE(wait_until([&] { return log.count_prefix("syncthing exited: code=") == 1; }, 5s)) << log.text();

    auto status = manager.send(Method::Get, "/rest/system/status");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(json_text(*status, "myID").empty());
    EXPECT_EQ(log.count(restart_warning), 1u);
    EXPECT_EQ(manager.generation(), 2u);
    EXPECT_NE(engine.monitor_pid(), first_monitor);
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);
}

TEST(SyncthingEngine, ConcurrentSendsAfterKillRestartOnce) {
    LogCapture log;
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());
    engine.kill_engine();
    ASSERT_TRUE(port_closes(manager.gui_port()));

    std::optional<Result<Json>> results[2];
    std::thread first([&] { results[0] = manager.send(Method::Get, "/rest/system/status"); });
    std::thread second([&] { results[1] = manager.send(Method::Get, "/rest/config/options"); });
    first.join();
    second.join();
    for (auto& result : results) ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ(log.count(restart_warning), 1u);
    EXPECT_EQ(manager.generation(), 2u);
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);
}

// An engine that ends cleanly (SIGTERM to the engine, or to the process we spawned, which
// passes it on) is started again by the next request, once: one exit, one spawn.
TEST(SyncthingEngine, CleanExitCostsOneSpawn) {
    LogCapture log;
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        auto monitor = engine.monitor_pid();
        ASSERT_TRUE(monitor);
        if (round % 2 == 0) {
            for (pid_t pid : engine.engine_pids()) ::kill(pid, SIGTERM);
        } else {
            ::kill(*monitor, SIGTERM);
        }
        // The engine stops listening before it closes the connections it holds: until it
        // is gone, a request on a kept connection may still be answered by it.
        ASSERT_TRUE(port_closes(manager.gui_port()));
        ASSERT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
        auto status = manager.send(Method::Get, "/rest/system/status");
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_NE(engine.monitor_pid(), monitor);
        EXPECT_EQ(manager.generation(), static_cast<std::uint64_t>(round + 2));
    }
    // Every monitor that ended was one that had answered: none was spawned in vain.
    EXPECT_TRUE(wait_until([&] { return log.count_prefix("syncthing exited: code=") == rounds; }, 10s)) << log.text();
    EXPECT_EQ(log.count_prefix("syncthing ended before it answered"), 0u) << log.text();
    EXPECT_EQ(log.count(restart_warning), static_cast<std::size_t>(rounds));
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);
}

// The page asks for the engine (just killed, on a home's first start) in the same moment
// as the program quits. Whichever comes first, once the stop has returned and the start
// has answered nothing of ours runs, nothing starts afterwards, and the stop took no
// longer than the grace it gives the engine.
TEST(SyncthingEngine, StartRacingQuitLeavesNothingRunning) {
    enum class Quit { before_the_start, with_the_start, at_the_spawn, at_the_engine };
    struct Case {
        const char* name;
        Quit when;
    };
    const Case cases[] = {
        {"quit before the start begins", Quit::before_the_start},
        {"quit in the same moment", Quit::with_the_start},
        {"quit once the new process runs", Quit::at_the_spawn},
        {"quit once the engine under it runs", Quit::at_the_engine},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
            TestEngine engine;
            SyncthingManager& manager = engine.manager();
            ASSERT_TRUE(engine.start().ok());
            auto first_monitor = engine.monitor_pid();
            engine.kill_engine();
            ASSERT_TRUE(port_closes(manager.gui_port()));

            std::optional<Status> started;
            std::thread starter;
            auto begin_start = [&] { starter = std::thread([&] { started = engine.start(); }); };
            auto new_monitor = [&] {
                auto monitor = engine.monitor_pid();
                return monitor && monitor != first_monitor;
            };
            if (c.when != Quit::before_the_start) begin_start();
            if (c.when == Quit::at_the_spawn) wait_until(new_monitor, 20s, 1ms);
            if (c.when == Quit::at_the_engine)
                wait_until([&] { return new_monitor() && !engine.engine_pids().empty(); }, 20s, 1ms);
            auto began = std::chrono::steady_clock::now();
            manager.stop(StopMode::for_good);
            auto took = std::chrono::steady_clock::now() - began;
            if (c.when == Quit::before_the_start) begin_start();
            starter.join();

            EXPECT_EQ(processes_of_home(engine.home()), std::vector<pid_t>{});
            EXPECT_LT(took, test::scaled(ManagerSettings{}.stop_grace + 5s));
            if (!started->ok()) {
                EXPECT_EQ(started->error(), "Syncthing s'està aturant");
            }
            auto sent = manager.send(Method::Get, "/rest/system/status");
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error(), "Syncthing s'està aturant");
            EXPECT_EQ(processes_of_home(engine.home()), std::vector<pid_t>{});
        }
    }
}

// Runs `action` on another thread and kills the engine that it spawns (or, with
// `monitor`, the process we spawned above it) before that engine has answered once.
// Returns the action's result and how long it took.
template <typename Action>
auto kill_during_start(TestEngine& engine, std::optional<pid_t> old_monitor, Action action, bool kill_monitor = false) {
    using Clock = std::chrono::steady_clock;
    auto listening = [&] {
        std::string output = engine.output();
        std::size_t count = 0;
        for (auto at = output.find("GUI and API listening"); at != std::string::npos;
             at = output.find("GUI and API listening", at + 1))
            ++count;
        return count;
    };
    std::size_t listening_before = listening();
    std::optional<decltype(action())> result;
    Clock::duration took{};
    std::thread runner([&] {
        auto began = Clock::now();
        result = action();
        took = Clock::now() - began;
    });
    bool killed = wait_until(
        [&] {
            auto monitor = engine.monitor_pid();
            if (!monitor || monitor == old_monitor || engine.engine_pids().empty()) return false;
            if (kill_monitor)
                ::kill(*monitor, SIGKILL);
            else
                engine.kill_engine();
            return true;
        },
        20s, 2ms);
    bool answered_before = listening() != listening_before;
    runner.join();
    EXPECT_TRUE(killed);
    EXPECT_FALSE(answered_before) << "the engine answered before it was killed";
    return std::make_pair(std::move(*result), took);
}

// An engine killed while starting is spawned once more at once, instead of holding the
// caller for the whole readiness wait: at the first start and in the automatic restart.
TEST(SyncthingEngine, EngineKilledWhileStartingIsStartedAgainAtOnce) {
    LogCapture log;
    TestEngine engine;
    SyncthingManager& manager = engine.manager();

    auto [started, start_took] = kill_during_start(engine, std::nullopt, [&] { return engine.start(); });
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_LT(start_took, test::scaled(20s));
    EXPECT_EQ(log.count_prefix("syncthing exited: code="), 1u) << log.text();
    EXPECT_EQ(manager.generation(), 1u);
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);

    auto first_monitor = engine.monitor_pid();
    engine.kill_engine();
    ASSERT_TRUE(port_closes(manager.gui_port()));
    auto [status, send_took] = kill_during_start(engine, first_monitor,
                                                 [&] { return manager.send(Method::Get, "/rest/system/status"); });
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(json_text(*status, "myID").empty());
    EXPECT_LT(send_took, test::scaled(20s));
    EXPECT_EQ(log.count(restart_warning), 1u);
    EXPECT_EQ(manager.generation(), 2u);
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);

    // The process we spawned dies while the engine under it starts: the same, and the
    // engine left without it does not outlive a stop.
    manager.stop();
    ASSERT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
    auto [again, again_took] = kill_during_start(engine, std::nullopt, [&] { return engine.start(); }, true);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_LT(again_took, test::scaled(20s));
    EXPECT_EQ(manager.generation(), 3u);
    EXPECT_EQ(processes_of_home(engine.home()).size(), 2u);
    manager.stop();
    EXPECT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
}

// Runs a shell script as the unprivileged user "nobody" and returns what it printed:
// another local user of the same computer, as far as the engine can tell.
std::string run_as_nobody(const fs::path& dir, const std::string& script) {
    fs::path file = dir / "as-nobody.sh";
    std::ofstream(file) << script;
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -s < " + file.string();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// Changes the engine's panel settings as someone else would: straight to the engine, not
// through the manager's request that restarts an engine it cannot reach. The engine
// restarts its listener for such a change, and when it takes more than a second to
// answer (on a busy machine) it cuts the answer off with the old listener; the manager
// would take that for an engine that stopped answering and restart a healthy one. A lost
// answer is therefore no failure here: the new listener's answers tell whether the
// change took.
void change_gui_behind_our_back(SyncthingManager& manager, const Json& change) {
    auto set = manager.send_once(Method::Patch, "/rest/config/gui", change);
    EXPECT_TRUE(set.ok() || is_unreachable(set.error())) << (set ? std::string() : set.error());
}

// Another local user reaches the engine's port like anyone else: without our key or the
// panel's login, the panel and the REST interface refuse it, even with the panel's CSRF
// cookie in hand. The login is made once, kept owner-only, and restored when changed.
TEST(SyncthingEngine, PanelAndRestRefuseOtherUsers) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and curl to act as another user";
    LogCapture log;
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());

    fs::path password_file = engine.home() / ".gui-password";
    std::string password = read_bytes(password_file);
    ASSERT_EQ(password.size(), 40u);
    EXPECT_EQ(mode_of(password_file), 0600u);
    auto gui = manager.send(Method::Get, "/rest/config/gui");
    ASSERT_TRUE(gui.ok()) << gui.error();
    EXPECT_EQ(json_text(*gui, "user"), "korvanel");
    std::string hash = json_text(*gui, "password");
    EXPECT_EQ(hash.substr(0, 4), "$2a$") << hash;

    // Takes the panel's CSRF cookie, as a browser would, and sends it back with its header.
    auto probe = [&] {
        return run_as_nobody(engine.root(), fmt::format(R"(
jar=$(mktemp)
curl -s -o /dev/null -w "/ %{{http_code}}\n" -c "$jar" {0}/
token=$(awk '$6 ~ /^CSRF-Token-/ {{ print "X-" $6 ": " $7 }}' "$jar")
for path in /rest/system/status /rest/config; do
  curl -s -o /dev/null -w "$path %{{http_code}}\n" -b "$jar" -H "$token" {0}$path
done
for path in /rest/system/status /rest/config; do
  curl -s -o /dev/null -w "key $path %{{http_code}}\n" -H "X-API-Key: {1}" {0}$path
done
curl -s -o /dev/null -w "login / %{{http_code}}\n" -u "korvanel:{2}" {0}/
rm -f "$jar"
)",
                                                        manager.base_url(), manager.api_key(), password));
    };
    const std::string refused = "/ 401\n/rest/system/status 401\n/rest/config 401\n";
    const std::string allowed = "key /rest/system/status 200\nkey /rest/config 200\nlogin / 200\n";
    EXPECT_EQ(probe(), refused + allowed);

    // Made ready again, the engine keeps the login it has: no new hash.
    ASSERT_TRUE(engine.start().ok());
    gui = manager.send(Method::Get, "/rest/config/gui");
    ASSERT_TRUE(gui.ok()) << gui.error();
    EXPECT_EQ(json_text(*gui, "password"), hash);

    // A login changed behind our back (or removed) is put back when the engine is next
    // made ready, after the automatic restart as well.
    // (A change of the login restarts the engine's listener; the new one tells by how it
    // answers a request without the key: 403 without a login, 401 with one.)
    auto without_key = [&] {
        auto answer = RestClient().request(Method::Get, manager.base_url(), "/rest/system/ping", "", std::nullopt);
        return answer ? std::string("ok") : answer.error();
    };
    change_gui_behind_our_back(manager, Json{{"password", ""}, {"user", ""}});
    EXPECT_TRUE(wait_until([&] { return without_key() == "syncthing returned 403 Forbidden"; }, 10s));
    EXPECT_EQ(probe().substr(0, 6), "/ 200\n");
    ASSERT_TRUE(engine.start().ok());
    EXPECT_EQ(probe(), refused + allowed);
    change_gui_behind_our_back(manager, Json{{"password", "other"}, {"user", "korvanel"}});
    EXPECT_TRUE(wait_until([&] { return without_key() == "syncthing returned 401 Unauthorized"; }, 10s));
    engine.kill_engine();
    ASSERT_TRUE(port_closes(manager.gui_port()));
    ASSERT_TRUE(manager.send(Method::Get, "/rest/system/status").ok());
    EXPECT_EQ(probe(), refused + allowed);
    // The engine was restarted once, after the kill: never while it only restarted its
    // listener for a changed login.
    EXPECT_EQ(log.count(restart_warning), 1u) << log.text();

    // The password stays where it was made: in no log and no engine output, on no
    // command line and in no environment of the engine.
    EXPECT_EQ(read_bytes(password_file), password);
    EXPECT_EQ(log.text().find(password), std::string::npos);
    EXPECT_EQ(engine.output().find(password), std::string::npos);
    for (pid_t pid : processes_of_home(engine.home())) {
        EXPECT_EQ(test::read_process_file("/proc/" + std::to_string(pid) + "/cmdline").find(password), std::string::npos);
        EXPECT_EQ(test::read_process_file("/proc/" + std::to_string(pid) + "/environ").find(password), std::string::npos);
    }
}

// A shell script run as the user "nobody" in a process group of its own, its output
// collected until it is ended.
class AsNobody {
public:
    explicit AsNobody(const std::string& script) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         "/bin/sh", "-c", script};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int error = ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        if (error != 0) {
            ::close(fds[0]);
            throw std::runtime_error("spawn setpriv");
        }
        m_reader = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                std::lock_guard lock(m_mutex);
                m_output.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~AsNobody() { end(); }

    std::string output() const {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    // Ends the script and everything it started; returns all it printed.
    std::string end() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            m_pid = 0;
        }
        if (m_reader.joinable()) m_reader.join();
        return output();
    }

private:
    pid_t m_pid = 0;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_output;
};

// Another local user watches for the engine's port from before its first start, as a
// browser would: the panel page for its CSRF cookie, then REST requests with it. At no
// moment does anything answer 200, and the key that the engine wrote into its own
// configuration (an older home: no login, a key of its own) answers nothing either.
TEST(SyncthingEngine, FirstStartNeverAnswersOtherUsers) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and curl to act as another user";
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    const std::string their_key = test::config_api_key(engine.home());
    ASSERT_EQ(their_key.size(), 32u);
    // The fixture recorded the GUI port in the home; the watcher asks it from the start.
    const std::uint16_t port = engine.reserved_gui_port();

    AsNobody watcher(fmt::format(R"(
jar=$(mktemp)
trap 'rm -f "$jar"' EXIT
while :; do
  curl -s -o /dev/null -w "/ %{{http_code}}\n" -c "$jar" http://127.0.0.1:{0}/
  token=$(awk '$6 ~ /^CSRF-Token-/ {{ print "X-" $6 ": " $7 }}' "$jar")
  for path in /rest/config /rest/system/status; do
    curl -s -o /dev/null -w "$path %{{http_code}}\n" -b "$jar" ${{token:+-H}} ${{token:+"$token"}} http://127.0.0.1:{0}$path
  done
done
)",
                                 port));
    // Watching before anything listens: every request so far found the port closed.
    ASSERT_TRUE(wait_until([&] { return watcher.output().find("/rest/config 000") != std::string::npos; }, 10s));
    ASSERT_TRUE(engine.start().ok());
    ASSERT_EQ(manager.gui_port(), port);
    // And after: the engine's answers to it have been seen for a while.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string seen = watcher.output();
            std::size_t answered = 0;
            for (auto at = seen.find(" 401\n"); at != std::string::npos; at = seen.find(" 401\n", at + 1)) ++answered;
            return answered >= 30;
        },
        30s));
    const std::string seen = watcher.end();
    std::size_t lines = 0, allowed = 0;
    for (std::size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string_view line(seen.data() + at, end - at);
        ++lines;
        if (line.size() > 4 && line.substr(line.size() - 4) == " 200") ++allowed;
    }
    EXPECT_EQ(allowed, 0u) << seen;
    EXPECT_GT(lines, 30u);

    RestClient other;
    auto refused = other.request(Method::Get, manager.base_url(), "/rest/config", their_key, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "syncthing returned 401 Unauthorized");
    EXPECT_EQ(test::config_api_key(engine.home()), manager.api_key());
    EXPECT_TRUE(manager.ping().ok());
}

// An engine that runs with another key in its configuration (one that an earlier version
// of the program left running, or a change behind our back) gets ours when it is made
// ready; the other key answers nothing from then on.
TEST(SyncthingEngine, ReadyEngineTakesOurKey) {
    TestEngine engine;
    SyncthingManager& manager = engine.manager();
    ASSERT_TRUE(engine.start().ok());
    const std::string theirs = "their-key-0123456789";
    change_gui_behind_our_back(manager, Json{{"apiKey", theirs}});
    RestClient other;
    ASSERT_TRUE(wait_until(
        [&] { return other.request(Method::Get, manager.base_url(), "/rest/system/ping", theirs, std::nullopt).ok(); },
        10s));

    ASSERT_TRUE(engine.start().ok());
    auto refused = other.request(Method::Get, manager.base_url(), "/rest/config", theirs, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "syncthing returned 401 Unauthorized");
    auto gui = manager.send(Method::Get, "/rest/config/gui");
    ASSERT_TRUE(gui.ok()) << gui.error();
    EXPECT_EQ(json_text(*gui, "apiKey"), manager.api_key());
    EXPECT_EQ(manager.generation(), 1u);
}

TEST(SyncthingEngine, ReusedEngineIsStoppedByShutdownRequest) {
    TestEngine engine;
    ASSERT_TRUE(engine.start().ok());
    auto processes = processes_of_home(engine.home());
    std::uint16_t port = engine.manager().gui_port();

    // A later run of the program finds the engine answering and reuses it.
    auto next_run = SyncthingManager::create(engine.home(), test::syncthing_executable());
    ASSERT_TRUE(next_run->ensure_running().ok());
    EXPECT_EQ(next_run->gui_port(), port);
    EXPECT_FALSE(next_run->child_pid());
    EXPECT_EQ(next_run->generation(), 0u);
    EXPECT_EQ(processes_of_home(engine.home()), processes);

    // Quitting that run still leaves no engine behind.
    next_run->stop();
    EXPECT_TRUE(wait_until([&] { return processes_of_home(engine.home()).empty(); }, 10s));
    EXPECT_TRUE(port_closes(port));
}

}  // namespace
}  // namespace korvanel::syncthing
