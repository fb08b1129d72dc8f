// Starting and ending the engine process, with stand-in executables that never answer:
// failure texts, the exit watcher's log line, and a stop that leaves nothing behind.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "support/unique_fd.h"
#include "syncthing/credentials.h"
#include "syncthing/gui_config.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::wait_until;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
    return file;
}

ManagerSettings quick_settings() {
    ManagerSettings settings;
    settings.ready_attempts = 3;
    settings.ready_interval = 20ms;
    settings.stop_grace = 500ms;
    return settings;
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(SyncthingProcess, ExecutableProblems) {
    TempDir dir;
    write_script(dir.path(), "not-executable", "exit 0\n");
    ::chmod((dir.path() / "not-executable").c_str(), 0644);
    struct Case {
        fs::path executable;
        std::string error;
    };
    const Case cases[] = {
        {dir.path() / "missing", "resolve syncthing sidecar: No such file or directory"},
        {dir.path() / "not-executable", "resolve syncthing sidecar: Permission denied"},
    };
    for (const auto& c : cases) {
        fs::path home = dir.path() / ("home-" + c.executable.filename().string());
        auto manager = SyncthingManager::create(home, c.executable, quick_settings());
        auto started = manager->ensure_running();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), c.error);
        // Nothing is undone: the picked port stays recorded and written.
        EXPECT_NE(manager->gui_port(), 0);
        EXPECT_EQ(read_credential(home / ".gui-port"), std::to_string(manager->gui_port()));
        EXPECT_FALSE(manager->child_pid());
    }
}

// A child that ends before it ever answers is noticed at once, not after the whole
// readiness wait (60 pings 500 ms apart, as in production): it gets one more spawn, and
// when that one ends too the start fails with the text the page knows for an engine that
// never became ready, and the exit goes to the log. Each request that finds the engine
// gone makes one such restart, no more. The exit watcher logs every exit.
TEST(SyncthingProcess, ExitWatcherAndEarlyExit) {
    TempDir dir;
    fs::path spawns = dir.path() / "spawns";
    struct Case {
        const char* body;
        const char* logged;
        const char* failure_logged;
    };
    const Case cases[] = {
        {"exit 0\n", "syncthing exited: code=Some(0)", "syncthing exited before it became ready: code=Some(0)"},
        {"exit 3\n", "syncthing exited: code=Some(3)", "syncthing exited before it became ready: code=Some(3)"},
        {"kill -9 $$\n", "syncthing exited: code=None", "syncthing exited before it became ready: code=None"},
    };
    int index = 0;
    for (const auto& c : cases) {
        LogCapture log;
        fs::remove(spawns);
        fs::path script =
            write_script(dir.path(), "engine" + std::to_string(index), "echo x >> " + spawns.string() + "\n" + c.body);
        ManagerSettings settings;
        settings.stop_grace = 500ms;
        fs::path home = dir.path() / ("home" + std::to_string(index++));
        test::write_engine_login(home);
        auto manager = SyncthingManager::create(home, script, settings);
        auto spawn_count = [&] {
            std::ifstream in(spawns);
            return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        };

        auto began = std::chrono::steady_clock::now();
        auto started = manager->ensure_running();
        auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "Syncthing did not become ready in time");
        EXPECT_LT(took, test::scaled(10s)) << c.body;
        EXPECT_EQ(spawn_count(), 2) << c.body;
        EXPECT_EQ(log.count(c.failure_logged), 1u) << log.text();
        // The last child stays recorded after a failed start.
        EXPECT_TRUE(manager->child_pid());
        EXPECT_TRUE(wait_until([&] { return log.count(c.logged) == 2; }, 5s)) << log.text();
        EXPECT_EQ(manager->generation(), 0u);

        // The next request restarts once more (two spawns) and fails just as quickly.
        began = std::chrono::steady_clock::now();
        auto sent = manager->send(Method::Get, "/rest/system/status");
        took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), "Syncthing did not become ready in time");
        EXPECT_LT(took, test::scaled(10s)) << c.body;
        EXPECT_EQ(spawn_count(), 4) << c.body;
        EXPECT_EQ(log.count(c.failure_logged), 2u) << log.text();
        EXPECT_EQ(log.count(restart_warning), 1u);
        manager->stop();
    }
}

// A child that lives and never answers still gets the whole readiness wait.
TEST(SyncthingProcess, SilentChildTimesOut) {
    TempDir dir;
    fs::path script = write_script(dir.path(), "silent", "exec sleep 600\n");
    test::write_engine_login(dir.path() / "home");
    auto manager = SyncthingManager::create(dir.path() / "home", script, quick_settings());
    auto started = manager->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Syncthing did not become ready in time");
    EXPECT_TRUE(manager->child_pid());
    manager->stop();
}

// A stop while a start waits for the engine ends that start: the child it ended is not
// taken for one that died by itself and spawned again.
TEST(SyncthingProcess, StopDuringStartSpawnsNothingMore) {
    TempDir dir;
    fs::path spawns = dir.path() / "spawns";
    fs::path script = write_script(dir.path(), "silent", "echo x >> " + spawns.string() + "\nexec sleep 600\n");
    ManagerSettings settings = quick_settings();
    settings.ready_attempts = 1000;
    test::write_engine_login(dir.path() / "home");
    auto manager = SyncthingManager::create(dir.path() / "home", script, settings);
    auto spawned = [&] {
        std::ifstream in(spawns);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    std::optional<Status> started;
    std::thread starter([&] { started = manager->start(); });
    // The child is known before it runs its script: the stop comes once it has written its
    // line, or a stop that ends it before that would leave no line to count.
    ASSERT_TRUE(wait_until([&] { return spawned() == 1; }, 5s));
    auto child = manager->child_pid();
    ASSERT_TRUE(child);
    manager->stop();
    starter.join();
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error(), "Syncthing s'està aturant");
    EXPECT_FALSE(manager->child_pid());
    EXPECT_TRUE(wait_until([&] { return !alive(*child); }, 5s));
    EXPECT_EQ(spawned(), 1);
}

// A stop does not wait for the step of a start under way to end by itself: the
// generator of a first configuration, or the engine between two readiness checks, is
// ended at once. Here each step waits on a pipe that the test opens only when the stop
// has not come back on its own; the start then fails as stopping, nothing of the home is
// left running, and nothing starts after a stop for good.
TEST(SyncthingProcess, StopEndsTheStepUnderWayOfAStart) {
    struct Case {
        const char* step;
        bool configured;  // without a configuration, the start runs the generator first
    };
    const Case cases[] = {{"generate", false}, {"serve", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir dir;
        fs::path gate = dir.path() / "gate";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        fs::path steps = dir.path() / "steps";
        fs::path script = write_script(dir.path(), "syncthing",
                                       "echo \"$1\" >> " + steps.string() + "\nread line < " + gate.string() + "\n");
        auto steps_taken = [&] {
            std::ifstream in(steps);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        ManagerSettings settings = quick_settings();
        settings.generate_limit = 1h;
        settings.ready_interval = 1h;
        fs::path home = dir.path() / "home";
        if (c.configured) test::write_engine_login(home);
        auto manager = SyncthingManager::create(home, script, settings);

        std::optional<Status> started;
        std::thread starter([&] { started = manager->ensure_running(); });
        ASSERT_TRUE(wait_until([&] { return steps_taken() == std::string(c.step) + "\n"; }, 5s)) << steps_taken();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            manager->stop(StopMode::for_good);
            stopped = true;
        });
        const bool stopped_alone = wait_until([&] { return stopped.load(); }, 10s);
        if (!stopped_alone) {
            // Lets the step end, so that the stop and the start come back to be checked.
            UniqueFd release(::open(gate.c_str(), O_RDWR));
        }
        stopper.join();
        starter.join();
        EXPECT_TRUE(stopped_alone) << "the stop waited for the step to end";
        ASSERT_TRUE(started);
        ASSERT_FALSE(started->ok());
        EXPECT_EQ(started->error(), "Syncthing s'està aturant");
        EXPECT_EQ(test::processes_of_home(home), std::vector<pid_t>{});
        EXPECT_FALSE(manager->child_pid());

        auto again = manager->ensure_running();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), "Syncthing s'està aturant");
        EXPECT_EQ(steps_taken(), std::string(c.step) + "\n");
    }
}

TEST(SyncthingProcess, ArgumentsAndEnvironment) {
    TempDir dir;
    fs::path record = dir.path() / "record";
    // Writes its arguments and the variables that matter, one per line, then waits.
    fs::path script = write_script(dir.path(), "syncthing",
                                   "for a in \"$@\"; do echo \"arg:$a\"; done >> " + record.string() +
                                       "\n"
                                       "echo \"env:$STNOUPGRADE:$STNODEFAULTFOLDER:${#STGUIAPIKEY}:$EXTRA\" >> " +
                                       record.string() + "\nexec sleep 600\n");
    ManagerSettings settings = quick_settings();
    settings.extra_environment = {{"EXTRA", "x"}};
    fs::path home = dir.path() / "home";
    test::write_engine_login(home);
    auto manager = SyncthingManager::create(home, script, settings);
    ASSERT_FALSE(manager->start().ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }, 5s));
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(record);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return all.find("env:") != std::string::npos;
        },
        5s));
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "arg:serve\narg:--no-browser\narg:--no-restart\narg:--home=" + home.string() +
                       "\narg:--gui-address=127.0.0.1:" + std::to_string(manager->gui_port()) +
                       "\nenv:1:1:40:x\n");
    manager->stop();
}

// Before the engine first listens, its configuration holds our panel login and our API
// key, whatever the home held: nothing (a first start), a configuration of the engine's
// own making (an older home: no login and a key of its own), another password, another
// key, no key. The generator runs only where the login is missing, and reads the
// password from its input, never from its command line.
TEST(SyncthingProcess, ConfigurationHasOurLoginAndKeyBeforeTheEngineStarts) {
    TempDir dir;
    fs::path calls = dir.path() / "calls";
    const std::string real = test::syncthing_executable().string();
    // Runs the real generator; "serve" only waits and never answers.
    fs::path script = write_script(dir.path(), "syncthing",
                                   "echo \"$*\" >> " + calls.string() + "\nif [ \"$1\" = generate ]; then exec " +
                                       real + " \"$@\"; fi\nexec sleep 600\n");
    auto rewrite = [](const fs::path& file, const std::function<std::string(std::string)>& change) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << change(text);
    };
    const std::string listen = "tcp://127.0.0.1:1";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        int generated;
    };
    const Case cases[] = {
        {"fresh home", [](const fs::path&) {}, 1},
        {"older home", [&](const fs::path& home) { test::write_loopback_config(home, listen); }, 1},
        {"another password",
         [&](const fs::path& home) {
             test::write_engine_login(home);
             ASSERT_TRUE(write_private(home / ".gui-password", "another password"));
         },
         1},
        {"another key",
         [&](const fs::path& home) {
             test::write_engine_login(home);
             rewrite(home / "config.xml", [](std::string text) { return *with_gui_api_key(text, "their-key"); });
         },
         0},
        {"no key",
         [&](const fs::path& home) {
             test::write_engine_login(home);
             rewrite(home / "config.xml", [](std::string text) {
                 auto begin = text.find("<apikey>");
                 return text.erase(begin, text.find("</apikey>") + 9 - begin);
             });
         },
         0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls);
        fs::path home = dir.path() / ("home" + std::to_string(index++));
        c.prepare(home);
        auto manager = SyncthingManager::create(home, script, quick_settings());
        ASSERT_FALSE(manager->start().ok());
        manager->stop();

        std::ifstream in(home / "config.xml", std::ios::binary);
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto gui = read_gui_section(config);
        ASSERT_TRUE(gui);
        EXPECT_EQ(gui->user, "korvanel");
        ASSERT_TRUE(gui->password);
        EXPECT_TRUE(bcrypt_matches(manager->gui_password(), *gui->password));
        EXPECT_EQ(gui->api_key, manager->api_key());
        struct stat st {};
        ASSERT_EQ(::stat((home / "config.xml").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (std::string(c.name) == "older home") {
            EXPECT_NE(config.find("<listenAddress>" + listen + "</listenAddress>"), std::string::npos);
        }

        std::ifstream call_log(calls);
        std::string all((std::istreambuf_iterator<char>(call_log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(static_cast<int>(std::count(all.begin(), all.end(), '\n')), c.generated + 1) << all;
        if (c.generated) {
            EXPECT_EQ(all.rfind("generate --home=" + home.string() + " --gui-user=korvanel --gui-password=-\n", 0), 0u)
                << all;
        }
        EXPECT_EQ(all.find(manager->gui_password()), std::string::npos);
        for (const auto& entry : fs::directory_iterator(home))
            EXPECT_EQ(entry.path().filename().string().find("korvanel-new"), std::string::npos) << entry.path();
    }
}

TEST(SyncthingProcess, StopEndsWhatIgnoresTerm) {
    TempDir dir;
    // A monitor that ignores SIGTERM and keeps a child of its own, as a hung engine would.
    fs::path script = write_script(dir.path(), "stubborn", "trap '' TERM\nsleep 600 &\nwait\n");
    test::write_engine_login(dir.path() / "home");
    auto manager = SyncthingManager::create(dir.path() / "home", script, quick_settings());
    ASSERT_FALSE(manager->start().ok());
    auto monitor = manager->child_pid();
    ASSERT_TRUE(monitor);
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_until([&] { return !(children = child_pids(*monitor)).empty(); }, 5s));

    manager->stop();
    EXPECT_FALSE(manager->child_pid());
    EXPECT_EQ(manager->gui_port(), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(*monitor); }, 5s));
    for (pid_t child : children) EXPECT_TRUE(wait_until([&] { return !alive(child); }, 5s)) << child;
}

TEST(SyncthingProcess, RestartEndsTheOldChildFirst) {
    TempDir dir;
    fs::path script = write_script(dir.path(), "silent", "exec sleep 600\n");
    test::write_engine_login(dir.path() / "home");
    auto manager = SyncthingManager::create(dir.path() / "home", script, quick_settings());
    ASSERT_FALSE(manager->start().ok());
    auto first = manager->child_pid();
    ASSERT_TRUE(first);
    std::uint16_t port = manager->gui_port();

    ASSERT_FALSE(manager->start().ok());
    auto second = manager->child_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(alive(*first));
    // The same port is used again by every start.
    EXPECT_EQ(manager->gui_port(), port);
    manager->stop();
    EXPECT_TRUE(wait_until([&] { return !alive(*second); }, 5s));
}

}  // namespace
}  // namespace korvanel::syncthing
