// Ending and starting again: what survives, and how the program ends.

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <memory>

#include "common/engine_fixture.h"
#include "common/files.h"
#include "desktop/driver.h"

namespace korvanel::desktop_test {
namespace {

// Each case stores a value and then ends the program its own way. The next start must read back
// the value stored by the previous case, and a final start checks the last one.
TEST(DesktopLifecycle, LocalStorageSurvivesQuitAndSignals) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    struct Case {
        const char* name;
        std::function<void(App&)> end;
    };
    const Case cases[] = {
        {"tray quit",
         [](App& app) {
             TrayClient tray(app.pid());
             tray.click(tray.id_of("Surt (atura la sincronització)"));
         }},
        {"SIGTERM", [](App& app) { app.signal(SIGTERM); }},
        {"SIGINT", [](App& app) { app.signal(SIGINT); }},
        {"SIGHUP", [](App& app) { app.signal(SIGHUP); }},
    };
    // The run counter counts finished cases, so cases[run - 1] is the case whose value the current
    // start must find. The first run has nothing to check.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value = std::string("valor ") + c.name + " ✓";
        {
            App app(home, Launch{{"--minimized"}});
            app.wait_page();
            if (run > 0) {
                EXPECT_EQ(app.eval("return localStorage.getItem('korvanel-sync.view')"),
                          std::string("valor ") + cases[run - 1].name + " ✓");
            }
            // The value is passed through dump_compact so that its quotes and non-ASCII mark
            // become a valid JavaScript string literal.
            app.eval("localStorage.setItem('korvanel-sync.view', " + dump_compact(OrderedJson(value)) + "); return null");
            c.end(app);
            ASSERT_EQ(app.wait_exit(), 0);
        }
        ++run;
    }
    App last(home, Launch{{"--minimized"}});
    last.wait_page();
    // SIGHUP is the last case, so its value is the one that must survive into this final start.
    EXPECT_EQ(last.eval("return localStorage.getItem('korvanel-sync.view')"), "valor SIGHUP ✓");
}

TEST(DesktopLifecycle, RestartReplacesTheProcessWithTheInstalledProgram) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home, Launch{{"--minimized"}});
    app.wait_page();
    app.eval("window.testPage.marker = 'old page'; return null");
    ASSERT_EQ(app.request({{"op", "restart"}})["ok"], true);
    // The same process (execv keeps the pid) runs a new program: a new page, a second
    // start-up in the log, and the single-instance lock taken again.
    ASSERT_TRUE(wait_until([&] { return home.log_lines().size() == 2; })) << app.output();
    // This start exits 0 only by handing over, which proves that the restarted program took the
    // instance lock again.
    App fresh_control(home, Launch{{}, {}, test_executable(), false});
    ASSERT_EQ(fresh_control.wait_exit(), 0) << "the restarted program does not hold the instance lock";
    EXPECT_TRUE(app.running());
    // Both start-up lines, the first and the restarted one, must name the same launch kind.
    for (const std::string& line : home.log_lines()) EXPECT_NE(line.find("launch: Autostart"), std::string::npos) << line;
}

// Children of `parent` whose command name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        // Adding 2 to close skips the ')' and the blank that follows it. Lines that do not parse,
        // or whose parent differs, are skipped.
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent) continue;
        // rfind(prefix, 0) == 0 is a prefix test, so a name the kernel cut short still matches.
        if (stat.substr(open + 1, close - open - 1).rfind(name.substr(0, 15), 0) == 0) found.push_back(std::stoi(pid));
    }
    return found;
}

TEST(DesktopLifecycle, ThePageComesBackWhenItsWebProcessDies) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home, Launch{{"--minimized"}});
    app.wait_page();
    app.eval("window.testPage.marker = 'before'; return null");
    const auto web = children_named(app.pid(), "WebKitWebProcess");
    ASSERT_FALSE(web.empty());
    // Every matching web process is killed. The page can only come back if the program notices the
    // loss and loads it again.
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] {
        // A raw eval request is used so that a failure while the page is gone comes back as
        // ok=false and the poll keeps going. A reloaded page has testPage but no marker.
        OrderedJson answer = app.request({{"op", "eval"}, {"body", "return window.testPage && !window.testPage.marker"}});
        return answer.value("ok", false) && answer["value"] == true;
    })) << "the page did not load again";
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.call("window_visible")["ok"], true) << "the bridge does not answer after the reload";
}

// Processes whose command line names this engine home.
std::vector<pid_t> engines_of(const std::filesystem::path& home) {
    std::vector<pid_t> found;
    // The engine is recognised by an argument exactly equal to "--home=<path>". A longer path that
    // merely starts with the same text does not match.
    const std::string needle = "--home=" + home.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = test::read_process_file(entry.path() / "cmdline");
        // The command line is a run of NUL-terminated arguments. When there is no final NUL, end
        // falls back to the size, so the last argument is still compared.
        for (std::size_t at = 0; at < cmdline.size();) {
            std::size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            if (cmdline.compare(at, end - at, needle) == 0) found.push_back(std::stoi(name));
            at = end + 1;
        }
    }
    return found;
}

TEST(DesktopLifecycle, SigtermRunsTheExitPathAndStopsTheEngine) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    const auto engine_home = home.data() / "com.korvanel.sync" / "syncthing";
    // The engine finds a configuration that keeps it on loopback, not one of its own making.
    const auto listen_port = test::write_loopback_config(engine_home);
    App app(home, Launch{{"--minimized"}, {{"STHASHING", "minio"}}});
    app.wait_page();
    OrderedJson started = app.call("st_ensure_running");
    // A build without engine commands is recognised by this exact error text and skipped, not
    // failed.
    if (started["error"] == "command st_ensure_running not found") GTEST_SKIP() << "no engine commands in this build";
    ASSERT_EQ(started["ok"], true) << dump_compact(started);
    ASSERT_FALSE(engines_of(engine_home).empty()) << "no engine runs for " << engine_home;

    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(), 0);
    // The engine may end a moment after the program does, so this polls.
    EXPECT_TRUE(wait_until([&] { return engines_of(engine_home).empty(); }))
        << "the engine outlived the program";
}

// Returns the parent pid from /proc/<pid>/stat, or 0 when the process is gone or its line does not
// parse.
int parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// Starts the program on a home whose engine is kept on loopback (write_loopback_config)
// and makes the engine ready; nothing when this build has no engine commands.
std::unique_ptr<App> app_with_engine(const Home& home) {
    auto app = std::make_unique<App>(home, Launch{{"--minimized"}, {{"STHASHING", "minio"}}});
    app->wait_page();
    OrderedJson started = app->call("st_ensure_running");
    // Returning null is how the caller learns to skip: the build has no engine commands.
    if (started["error"] == "command st_ensure_running not found") return nullptr;
    EXPECT_EQ(started["ok"], true) << dump_compact(started);
    return app;
}

// The engine processes under the process that the program spawned (not that process).
std::vector<pid_t> engines_under_monitor(const App& app, const std::filesystem::path& engine_home) {
    std::vector<pid_t> found;
    // Engines whose parent is the program itself are left out. A pid whose parent could not be
    // read gets 0, which never equals the app's pid, so it is kept.
    for (pid_t pid : engines_of(engine_home))
        if (parent_of(pid) != app.pid()) found.push_back(pid);
    return found;
}

// The page asks for the engine (just killed, on a home's first start) and quits in the
// same moment: the program ends within the engine's grace and leaves no engine behind.
TEST(DesktopLifecycle, QuitRacingAnEngineStartLeavesNoEngine) {
    KORVANEL_REQUIRE_DESKTOP();
    // Four rounds, each on a fresh home. Even rounds send start then quit, and odd rounds send
    // quit then start.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Home home;
        const auto engine_home = home.data() / "com.korvanel.sync" / "syncthing";
        const auto listen_port = test::write_loopback_config(engine_home);
        auto app = app_with_engine(home);
        if (!app) GTEST_SKIP() << "no engine commands in this build";
        const auto engines = engines_under_monitor(*app, engine_home);
        ASSERT_FALSE(engines.empty());
        // The engine is killed so that the ensure-running call must start a new one, racing the
        // quit.
        for (pid_t pid : engines) ::kill(pid, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return engines_under_monitor(*app, engine_home).empty(); }));

        // Both orders within the one tick.
        const std::string start = R"(window.__KORVANEL__.invoke("st_ensure_running", {}).catch(() => {});)";
        const std::string quit = R"(window.__KORVANEL__.invoke("shell:exit", {code: 0}).catch(() => {});)";
        // For example, round 0 sends start + quit and round 1 sends quit + start, both in one
        // evaluated body.
        app->eval_and_forget(round % 2 == 0 ? start + quit + "return null" : quit + start + "return null");
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(app->wait_exit(), 0);
        // The program must end within scaled(10s) of the request, so the quit does not hang on the
        // engine start.
        EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(10s));
        EXPECT_EQ(engines_of(engine_home), std::vector<pid_t>{}) << "an engine outlived the program";
        // Leftover engines are killed so that a failed round does not leak into the next one.
        for (pid_t pid : engines_of(engine_home)) ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace korvanel::desktop_test
