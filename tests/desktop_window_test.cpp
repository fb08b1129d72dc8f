// The real window under Xvfb: when it shows, what hides it, and what it remembers.

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "desktop/driver.h"
#include "support/json.h"

namespace korvanel::desktop_test {
namespace {

unsigned long xid_of(App& app) { return app.state().value("xid", 0ul); }

bool viewable(App& app) {
    OrderedJson s = app.state();
    return s.value("viewable", false) && x_map_state(s.value("xid", 0ul)) == "IsViewable";
}

// The program's web process (a descendant of `root`), or 0 when it has none.
pid_t web_process_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_process_file(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(id);
        name[pid] = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        rest >> state >> parent[pid];
    }
    for (const auto& [pid, comm] : name) {
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        pid_t up = pid;
        while (up > 1 && up != root) up = parent.count(up) ? parent[up] : 0;
        if (up == root) return pid;
    }
    return 0;
}

// The environment of the web process that `root` started, as NAME=VALUE entries.
std::vector<std::string> web_process_environment(pid_t root) {
    const pid_t web = web_process_of(root);
    if (web == 0) return {};
    std::ifstream in("/proc/" + std::to_string(web) + "/environ");
    std::vector<std::string> entries;
    for (std::string item; std::getline(in, item, '\0');) entries.push_back(item);
    return entries;
}

void ready(App& app) {
    OrderedJson answer = app.call("ui_ready");
    ASSERT_EQ(answer.value("ok", false), true) << dump_compact(answer);
}

TEST(DesktopWindow, ManualStartShowsTheWindowOnlyOnceThePageIsReady) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home);
    app.wait_page();
    app.settle();
    // Loaded, but nothing asked for the window yet. It is realised meanwhile, hidden, so
    // that the show only maps it.
    ASSERT_TRUE(wait_until([&] { return xid_of(app) != 0; })) << dump_compact(app.state());
    OrderedJson before = app.state();
    EXPECT_FALSE(before.value("visible", true));
    EXPECT_FALSE(before.value("mapped", true));
    EXPECT_EQ(x_map_state(xid_of(app)), "IsUnMapped");

    ready(app);
    ASSERT_TRUE(wait_until([&] { return viewable(app); })) << dump_compact(app.state());
    // First run: the manifest's size, centred on the 1920×1080 screen.
    OrderedJson shown = app.state();
    EXPECT_EQ(shown["width"], 1080);
    EXPECT_EQ(shown["height"], 700);
    EXPECT_EQ(shown["x"], (1920 - 1080) / 2);
    EXPECT_EQ(shown["y"], (1080 - 700) / 2);
    EXPECT_EQ(app.call("window_visible")["value"], true);
}

TEST(DesktopWindow, TheEmbeddedPageShowsTheWindowByItself) {
    KORVANEL_REQUIRE_DESKTOP();
    if (!std::filesystem::exists(bundle_executable())) GTEST_SKIP() << "no bundle";
    Home home;
    App app(home, Launch{{}, {}, bundle_executable()});
    ASSERT_TRUE(wait_until([&] { return viewable(app); })) << dump_compact(app.state());
    EXPECT_EQ(app.state()["uri"], "korvanel://localhost/index.html");
    EXPECT_EQ(app.eval("return typeof window.__KORVANEL__.invoke"), "function");
    // The web process's script engine runs without its top tier, told through the
    // environment the process inherits.
    const std::vector<std::string> environment = web_process_environment(app.pid());
    ASSERT_FALSE(environment.empty());
    EXPECT_NE(std::find(environment.begin(), environment.end(), "JSC_useFTLJIT=false"), environment.end());
}

// The threads of the program's web process, by name.
std::vector<std::string> web_process_threads(pid_t root) {
    const pid_t web = web_process_of(root);
    if (web == 0) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(web) + "/task", ec)) {
        std::ifstream thread(task.path() / "comm");
        std::string thread_name;
        std::getline(thread, thread_name);
        names.push_back(thread_name);
    }
    return names;
}

TEST(DesktopWindow, ThePageIsPaintedWithoutAcceleratedCompositing) {
    KORVANEL_REQUIRE_DESKTOP();
    if (!std::filesystem::exists(bundle_executable())) GTEST_SKIP() << "no bundle";
    // As a desktop starts it: without the test session's switches that keep WebKit from
    // compositing, the program's own setting is what decides.
    Home home;
    App app(home, Launch{{}, {}, bundle_executable(), true,
                         {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}});
    ASSERT_TRUE(wait_until([&] { return viewable(app); })) << dump_compact(app.state());
    // A page with something on it has had frames drawn; a compositing web process has its
    // compositor's thread from the first of them.
    ASSERT_TRUE(wait_until([&] { return app.eval("return document.body.childElementCount > 0") == true; }));
    ASSERT_EQ(app.eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                       "return true"),
              true);
    const std::vector<std::string> threads = web_process_threads(app.pid());
    ASSERT_FALSE(threads.empty());
    std::string compositors;
    for (const std::string& name : threads)
        if (name.find("Compositor") != std::string::npos) compositors += " " + name;
    EXPECT_EQ(compositors, "");
}

TEST(DesktopWindow, TheWindowCarriesTheApplicationIconInEachSize) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home);
    app.wait_page();
    ready(app);
    ASSERT_TRUE(wait_until([&] { return viewable(app); })) << dump_compact(app.state());
    // What a window manager or task switcher reads: _NET_WM_ICON, which xprop draws per size
    // (all of it: by default xprop stops before the largest).
    std::string icon;
    ASSERT_EQ(run_program({"xprop", "-len", "1000000", "-id", std::to_string(xid_of(app)), "_NET_WM_ICON"}, &icon), 0)
        << icon;
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)", "Icon (256 x 256)"})
        EXPECT_NE(icon.find(size), std::string::npos) << size << " missing: " << icon.substr(0, 120);
}

TEST(DesktopWindow, MinimizedStartStaysHiddenAndLogsItsLaunchMode) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App app(home, Launch{{"--minimized"}});
    app.wait_page();
    ready(app);
    app.settle();
    OrderedJson s = app.state();
    EXPECT_FALSE(s.value("visible", true));
    EXPECT_FALSE(s.value("mapped", true));
    EXPECT_EQ(app.call("window_visible")["value"], false);
    const auto lines = home.log_lines();
    ASSERT_EQ(lines.size(), 1u) << app.output();
    EXPECT_NE(lines[0].find("[korvanel_sync_lib][INFO] launch: Autostart"), std::string::npos) << lines[0];
}

TEST(DesktopWindow, AMarkerOrStateFileThatCannotBeReadIsIgnored) {
    KORVANEL_REQUIRE_DESKTOP();
    namespace fs = std::filesystem;
    // Tests run as root, whom no permission keeps from reading: the files are made
    // unreadable by a folder in their place, and by a link to a file whose every read
    // fails (the reading process's own memory at address 0 gives EIO).
    struct Case {
        const char* name;
        fs::path (Home::*folder)() const;
        const char* file;
        bool folder_in_place;
    };
    const Case cases[] = {
        {"marker is a folder", &Home::data, "relaunch.json", true},
        {"marker read fails", &Home::data, "relaunch.json", false},
        {"window state is a folder", &Home::config, ".window-state.json", true},
        {"window state read fails", &Home::config, ".window-state.json", false},
    };
    // Each case on its own, so that one that fails does not hide the next.
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        Home home;
        const fs::path file = (home.*c.folder)() / "com.korvanel.sync" / c.file;
        fs::create_directories(file.parent_path());
        if (c.folder_in_place)
            fs::create_directory(file);
        else
            fs::create_symlink("/proc/self/mem", file);
        App app(home, Launch{{"--minimized"}});
        ASSERT_TRUE(wait_until([&] { return !app.running() || !home.log_lines().empty(); })) << app.output();
        ASSERT_TRUE(app.running()) << app.output();
        app.wait_page();
        ASSERT_TRUE(app.running()) << app.output();
        const auto lines = home.log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("[korvanel_sync_lib][INFO] launch: Autostart"), std::string::npos) << lines[0];
        EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "an unreadable file was removed";
    };
    for (const Case& c : cases) check(c);
}

TEST(DesktopWindow, CloseRequestAndShortcutsHideTheWindowAndThePageKeepsItsState) {
    KORVANEL_REQUIRE_DESKTOP();
    // Keys need the keyboard focus, so this test has a display to itself.
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const std::vector<std::pair<std::string, std::string>> on_display = {{"DISPLAY", display.name()}};
    Home home;
    App app(home, Launch{{}, on_display});
    app.wait_page();
    ready(app);
    auto viewable_here = [&] {
        OrderedJson s = app.state();
        return s.value("viewable", false) && x_map_state(s.value("xid", 0ul), display.name()) == "IsViewable";
    };
    ASSERT_TRUE(wait_until(viewable_here));
    app.eval("window.testPage.kept = 'kept ✓'; return null");
    TrayClient tray(app.pid());
    ASSERT_TRUE(tray.found());
    const int open = tray.id_of("Obre Korvanel Sync");

    auto press = [&](const char* keys) {
        return [&, keys](unsigned long xid) {
            ASSERT_EQ(run_program({"xdotool", "windowfocus", "--sync", std::to_string(xid)}, nullptr, on_display), 0);
            ASSERT_EQ(run_program({"xdotool", "key", "--clearmodifiers", keys}, nullptr, on_display), 0);
        };
    };
    struct Case {
        const char* name;
        std::function<void(unsigned long xid)> hide;
    };
    const Case cases[] = {
        {"close request", [&](unsigned long xid) { x_request_close(xid, display.name()); }},
        {"Ctrl+W", press("ctrl+w")},
        {"Ctrl+Q", press("ctrl+q")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long xid = xid_of(app);
        c.hide(xid);
        ASSERT_TRUE(wait_until([&] { return x_map_state(xid, display.name()) == "IsUnMapped"; }));
        EXPECT_FALSE(app.state().value("visible", true));
        EXPECT_TRUE(app.running()) << "hiding ended the program";
        tray.click(open);
        ASSERT_TRUE(wait_until(viewable_here));
        EXPECT_EQ(app.eval("return window.testPage.kept"), "kept ✓") << "the page was reloaded";
        EXPECT_EQ(xid_of(app), xid) << "the window was recreated";
    }
}

TEST(DesktopWindow, GeometryIsSavedAndRestoredButVisibilityIsNot) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    const auto state_file = home.config() / "com.korvanel.sync" / ".window-state.json";
    {
        App app(home);
        app.wait_page();
        ready(app);
        ASSERT_TRUE(wait_until([&] { return viewable(app); }));
        const std::string xid = std::to_string(xid_of(app));
        ASSERT_EQ(run_program({"xdotool", "windowsize", "--sync", xid, "900", "600"}), 0);
        ASSERT_EQ(run_program({"xdotool", "windowmove", "--sync", xid, "100", "80"}), 0);
        ASSERT_TRUE(wait_until([&] {
            OrderedJson s = app.state();
            return s["x"] == 100 && s["y"] == 80 && s["width"] == 900 && s["height"] == 600;
        })) << dump_compact(app.state());
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0);
    }
    std::ifstream in(state_file);
    OrderedJson saved = OrderedJson::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << state_file;
    EXPECT_EQ(saved["main"]["width"], 900);
    EXPECT_EQ(saved["main"]["height"], 600);
    EXPECT_EQ(saved["main"]["x"], 100);
    EXPECT_EQ(saved["main"]["y"], 80);
    EXPECT_FALSE(saved["main"].contains("visible"));

    // The next run is an autostart: the window keeps its place but stays hidden.
    App again(home, Launch{{"--minimized"}});
    again.wait_page();
    ready(again);
    again.settle();
    EXPECT_FALSE(again.state().value("mapped", true));
    TrayClient tray(again.pid());
    tray.click(tray.id_of("Obre Korvanel Sync"));
    ASSERT_TRUE(wait_until([&] { return viewable(again); }));
    OrderedJson s = again.state();
    EXPECT_EQ(s["width"], 900);
    EXPECT_EQ(s["height"], 600);
    EXPECT_EQ(s["x"], 100);
    EXPECT_EQ(s["y"], 80);
}

}  // namespace
}  // namespace korvanel::desktop_test
