// Start-up, set-up, the menus and tray, window and application events, second starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "autoupdate/autoupdate.h"
#include "common/engine_fixture.h"
#include "common/started_app.h"
#include "monitor/monitor.h"
#include "startup/run.h"
#include "startup/tray_image.h"
#include "syncthing/manager.h"
#include "tokens/tokens.h"
#include "window/window.h"

namespace korvanel {
namespace {

using platform::fake::FakePlatform;
using test::StartedApp;
using test::TempHome;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Walks the recorded platform calls up to and including "run_event ready". Each must have run on
// the main thread, and the list must equal the expected order exactly.
TEST(Startup, RunsServicesContextBuildAndSetUpInOrderOnTheMainThread) {
    StartedApp started;
    ASSERT_TRUE(started.ready());

    auto calls = started.fake().calls();
    std::vector<std::string> texts;
    // Stops at the ready event, so only start-up calls are compared.
    for (const auto& call : calls) {
        if (call.text.starts_with("run_event ready")) {
            texts.push_back(call.text);
            break;
        }
        texts.push_back(call.text);
        EXPECT_TRUE(call.on_main) << call.text;
    }
    // Eleven services are registered, all before build, then all started after it, in the same
    // order both times.
    const std::vector<std::string> services = {"single-instance", "logging", "child-process", "dialog",
                                               "http-client",     "os-info", "opener",        "process",
                                               "updater",         "autostart", "window-state"};
    std::vector<std::string> expected;
    for (const auto& s : services) expected.push_back("register_service " + s);
    expected.push_back("build");
    for (const auto& s : services) expected.push_back("start_service " + s);
    // After the services start come run, the hidden main window, then set-up. Set-up looks up
    // folders and arguments, logs the launch line and sets the accessory policy. It builds the app
    // menu from three new items plus standard ids and the tray from four items and a decoded 40x40
    // image, with a listener for each menu.
    for (const char* text : {
             "run",
             "window.create main hidden",
             "setup",
             "data_dir",
             "install_dir",
             "args",
             "log INFO korvanel_sync_lib launch: Manual",
             "set_activation_policy accessory",
             "new_menu_item hide_app \"Tanca la finestra de Korvanel Sync\" enabled CmdOrCtrl+Q",
             "new_menu_item quit \"Surt i atura la sincronització\" enabled",
             "new_menu_item close_window \"Tanca la finestra\" enabled CmdOrCtrl+W",
             "set_app_menu Korvanel Sync[hide_app,-,quit] Edita[undo,redo,-,cut,copy,paste,select_all] "
             "Finestra[minimize,close_window]",
             "add_menu_listener",
             "new_menu_item status \"Iniciant…\" disabled",
             "new_menu_item open \"Obre Korvanel Sync\" enabled",
             "new_menu_item toggle_pause \"Posa en pausa\" disabled",
             "new_menu_item quit \"Surt (atura la sincronització)\" enabled",
             "decode_png 40x40",
             "create_tray main \"Korvanel Sync\" template [status,-,open,toggle_pause,-,quit] 40x40",
             "add_menu_listener",
             "run_event ready",
         })
        expected.push_back(text);
    // ElementsAreArray also requires the same length, so any extra or missing call fails.
    EXPECT_THAT(texts, ElementsAreArray(expected));

    // The state right after set-up.
    App& app = started.app();
    // The engine manager's home is a subfolder of the data folder.
    auto manager = app.state<syncthing::SyncthingManager>();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->home(), started.home().data_dir() / "syncthing");
    auto monitor = app.state<monitor::SyncMonitor>();
    ASSERT_TRUE(monitor);
    // The monitor begins in "starting" with zero counts, null file and folder fields and checkedAt
    // 0. dump_compact makes the text comparable as one exact string.
    EXPECT_EQ(dump_compact(monitor->snapshot().to_json()),
              R"({"state":"starting","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,)"
              R"("folderPath":null,"folderId":null,"checkedAt":0})");
    // The monitor's start time is the manual clock's steady time, which has not moved since
    // set-up.
    EXPECT_EQ(monitor->started(), started.clock().steady_now());
    // The monitor keeps handles to the status and pause items of the tray; a later test enables
    // the pause item through this handle.
    ASSERT_TRUE(monitor->status_item());
    EXPECT_EQ(monitor->status_item()->id(), "status");
    ASSERT_TRUE(monitor->toggle_item());
    EXPECT_EQ(monitor->toggle_item()->id(), "toggle_pause");
    auto state = app.state<window::WindowState>();
    ASSERT_TRUE(state);
    // A start without --minimized counts as manual; nothing about the window is ready, requested,
    // busy or active yet.
    EXPECT_EQ(state->launch, window::LaunchMode::manual());
    EXPECT_FALSE(state->ready || state->show_requested || state->busy || state->last_activity());
    auto pending = app.state<autoupdate::PendingUpdate>();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->has());
    EXPECT_EQ(tokens::service(), "com.korvanel.sync");

    auto tray = started.fake().fake_tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip(), "Korvanel Sync");
    EXPECT_EQ(started.fake().activation_policy(), platform::ActivationPolicy::Accessory);
    // The window stays hidden, and set-up sends nothing to the page.
    EXPECT_FALSE(started.window_shown());
    EXPECT_TRUE(started.fake().emitted().empty());
    // Set-up leaves the data folder to the engine manager; the log file exists.
    EXPECT_FALSE(std::filesystem::exists(started.home().data_dir()));
    EXPECT_THAT(test::read_file(started.home().log_file()),
                HasSubstr("[korvanel_sync_lib][INFO] launch: Manual\n"));
}

// The bytes tray_png returns must equal icons/tray.png in the source tree, byte for byte.
TEST(Startup, TheEmbeddedTrayImageIsTheIconFileAndDecodesToA40PixelGlyph) {
    const std::string file = test::read_file(std::filesystem::path(KORVANEL_SOURCE_DIR) / "icons/tray.png");
    const auto embedded = tray_png();
    ASSERT_EQ(std::string(embedded.begin(), embedded.end()), file);

    FakePlatform fake;
    auto image = fake.decode_png(std::vector<std::uint8_t>(embedded.begin(), embedded.end()));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 40);
    ASSERT_EQ(image->height, 40);
    // A template image: black wherever it is not fully transparent, and not empty.
    std::size_t drawn = 0;
    // rgba holds four bytes per pixel: red, green, blue, alpha. Pixels with alpha 0 are skipped;
    // any other must have all colour bytes 0, which the OR checks in one comparison.
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
        if (image->rgba[i + 3] == 0) continue;
        ++drawn;
        EXPECT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4;
    }
    // A 40x40 image has 1600 pixels, so these bounds mean some pixels are drawn, but not all.
    EXPECT_GT(drawn, 100u);
    EXPECT_LT(drawn, 1600u);
}

// With --minimized, the launch is logged as Autostart, and even ui_ready leaves the window hidden.
TEST(Startup, StartedWithMinimizedIsAnAutostartThatShowsNothing) {
    StartedApp::Config config;
    config.args = {"/opt/korvanel-sync/korvanel-sync", "--minimized"};
    StartedApp started(config);
    ASSERT_TRUE(started.ready());
    // Runs ui_ready directly on the loop's main thread instead of through invoke.
    EXPECT_TRUE(started.fake().on_main([&] { window::ui_ready(started.app()); }));
    EXPECT_FALSE(started.window_shown());
    EXPECT_EQ(started.count_calls("log INFO korvanel_sync_lib launch: Autostart"), 1u);
    EXPECT_EQ(started.fake().activation_policy(), platform::ActivationPolicy::Accessory);
}

// The marker's "at" is 1,799,999,700, 300 s before the clock's now, and is treated as fresh. Its
// visible:true overrides --minimized, so the window shows once the page is ready.
TEST(Startup, AFreshRelaunchMarkerIsReadAndRemovedDuringSetUp) {
    StartedApp::Config config;
    config.args = {"/opt/korvanel-sync/korvanel-sync", "--minimized"};
    config.prepare = [](FakePlatform&, const TempHome& home) {
        // The manual clock reads 1,800,000,000 s since 1970.
        test::write_file(home.data_dir() / "relaunch.json", R"({"visible":true,"at":1799999700})");
    };
    StartedApp started(config);
    ASSERT_TRUE(started.ready());
    EXPECT_EQ(started.count_calls("log INFO korvanel_sync_lib launch: AfterUpdate { visible: true }"), 1u);
    // Set-up deletes the marker, so a later start would not find it.
    EXPECT_FALSE(std::filesystem::exists(started.home().data_dir() / "relaunch.json"));
    auto invoked = started.fake().invoke("ui_ready");
    ASSERT_TRUE(invoked->wait());
    EXPECT_TRUE(started.window_shown());
}

// Fatal conditions end the process with status 101 and one line on standard error; each
// case runs in a child process.
struct FatalCase {
    // Names the test instance.
    const char* name;
    // Changes the fake or the start options so that one start-up step fails.
    std::function<void(FakePlatform&, StartOptions&)> prepare;
    // Regular expression the child's whole standard error must match; ^, \n and $ pin it to one
    // line.
    const char* stderr_pattern;
};

class StartupFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatal, EndsWithStatus101AndTheText) {
    // The child forks from here, so that the folders made here are removed by this
    // process once the child has ended.
    GTEST_FLAG_SET(death_test_style, "fast");
    // TempHome is made before the child forks, so the child works inside it and this process
    // removes it afterwards.
    const FatalCase& c = GetParam();
    TempHome home;
    EXPECT_EXIT(
        {
            FakePlatform fake;
            StartOptions options;
            ManualClock clock;
            options.clock = &clock;
            c.prepare(fake, options);
            // Should start-up survive, the loop ends at once instead of waiting forever.
            fake.request_exit(0);
            run_with(fake, options);
        },
        ::testing::ExitedWithCode(101), c.stderr_pattern);
}

// Each case makes one step fail and fixes the message. Failures while building print "error while
// building…", and set-up failures inside the loop print "error while running…". The context, data
// folder and tray image failures have texts of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFatal,
    ::testing::Values(
        FatalCase{"log_folder_cannot_be_created",
                  [](FakePlatform&, StartOptions&) {
                      // The state folder lies below a regular file, so it cannot be created.
                      const std::string blocker = std::string(getenv("HOME")) + "/blocker";
                      // A regular file named blocker makes any folder below it impossible to
                      // create, which gives "Not a directory".
                      test::write_file(blocker, "x");
                      setenv("XDG_STATE_HOME", (blocker + "/state").c_str(), 1);
                  },
                  "^error while building Korvanel Sync: create log folder .*blocker/state/com.korvanel.sync: "
                  "Not a directory\n$"},
        FatalCase{"platform_build_fails",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("build", "event loop unavailable"); },
                  "^error while building Korvanel Sync: event loop unavailable\n$"},
        FatalCase{"context_builder_fails",
                  [](FakePlatform&, StartOptions& options) {
                      // Swapping build_context lets the context step fail without any manifest on
                      // disk.
                      options.build_context = []() -> Result<Context> { return fail("bad manifest"); };
                  },
                  "^failed to create the generated context: bad manifest\n$"},
        FatalCase{"data_folder_unresolved",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("data_dir", "HOME is not set"); },
                  "^resolve app data dir: HOME is not set\n$"},
        FatalCase{"tray_image_undecodable",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("decode_png", "bad PNG"); },
                  "^tray icon: bad PNG\n$"},
        FatalCase{"menu_item_fails",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("new_menu_item:close_window", "no menu"); },
                  "^error while running Korvanel Sync: no menu\n$"},
        FatalCase{"app_menu_install_fails",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("set_app_menu", "menu refused"); },
                  "^error while running Korvanel Sync: menu refused\n$"},
        FatalCase{"tray_creation_fails",
                  [](FakePlatform& fake, StartOptions&) { fake.fail("create_tray", "no status area"); },
                  "^error while running Korvanel Sync: no status area\n$"}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure of this one platform call is tolerated: set-up goes on, and the tray still appears.
TEST(Startup, AFailingActivationPolicyRequestIsIgnored) {
    StartedApp::Config config;
    config.prepare = [](FakePlatform& fake, const TempHome&) { fake.fail("set_activation_policy", "no"); };
    StartedApp started(config);
    EXPECT_TRUE(started.ready());
    EXPECT_TRUE(started.fake().fake_tray("main"));
}

// --- menus, tray and events -----------------------------------------------------------------

enum class Source { AppMenu, Tray };

// One menu click: where it is delivered, the item id, and whether it should hide the window or end
// the process.
struct ClickCase {
    const char* name;
    Source source;
    std::string id;
    bool hides;
    bool quits;
};

class MenuClick : public ::testing::TestWithParam<ClickCase> {};

// Each click starts from a shown window with the call record cleared, so only the click's own
// effects are counted.
TEST_P(MenuClick, ReachesTheHandlerThatKnowsTheId) {
    const ClickCase& c = GetParam();
    StartedApp started;
    ASSERT_TRUE(started.ready());
    ASSERT_TRUE(started.fake().on_main([&] { window::ui_ready(started.app()); }));
    ASSERT_TRUE(started.window_shown());
    started.fake().clear_calls();

    // Whether the fake delivered the click; it is checked only for clicks that do not quit.
    const bool delivered =
        c.source == Source::AppMenu ? started.fake().click_app_menu(c.id) : started.fake().click_tray(c.id);
    if (c.quits) {
        EXPECT_EQ(started.fake().wait_exit(), 0);
        // Both menus hold a "quit": each handler runs the quit action, the loop ends once.
        EXPECT_EQ(started.count_calls("request_exit 0"), 2u);
        EXPECT_EQ(started.count_calls("run_event exit"), 1u);
        return;
    }
    EXPECT_TRUE(delivered);
    EXPECT_EQ(started.window_shown(), !c.hides);
    // Hiding must run in this order: window.hide, then the accessory policy, then a visibility
    // event to the page.
    if (c.hides) {
        EXPECT_THAT(started.fake().calls_starting({"window.", "set_activation_policy", "emit"}),
                    ElementsAre("window.hide", "set_activation_policy accessory", "emit window:visibility false"));
    } else {
        // Disabled, unknown or differently cased ids change nothing, so ids are matched exactly.
        EXPECT_TRUE(started.fake().calls_starting({"window.hide", "set_activation_policy", "emit"}).empty());
    }
    EXPECT_EQ(started.count_calls("request_exit 0"), 0u);
}

// "minimize" is an app-menu id, but clicking it hides nothing; "Hide_app" differs from a handled
// id only in case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuClick,
    ::testing::Values(ClickCase{"app_hide_app", Source::AppMenu, "hide_app", true, false},
                      ClickCase{"app_close_window", Source::AppMenu, "close_window", true, false},
                      ClickCase{"app_quit", Source::AppMenu, "quit", false, true},
                      ClickCase{"tray_quit", Source::Tray, "quit", false, true},
                      ClickCase{"tray_disabled_status", Source::Tray, "status", false, false},
                      ClickCase{"unknown_id", Source::AppMenu, "minimize", false, false},
                      ClickCase{"case_differs", Source::AppMenu, "Hide_app", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After a --minimized start and ui_ready, the window stays hidden. Clicking open in the tray
// switches to the regular policy first, then shows, unminimizes and focuses the window, and tells
// the page.
TEST(Tray, OpenShowsTheWindowOnceThePageIsReady) {
    StartedApp::Config config;
    config.args = {"/opt/korvanel-sync/korvanel-sync", "--minimized"};
    StartedApp started(config);
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    EXPECT_FALSE(started.window_shown());
    started.fake().clear_calls();
    ASSERT_TRUE(started.fake().click_tray("open"));
    EXPECT_TRUE(started.window_shown());
    EXPECT_THAT(started.fake().calls_starting({"window.", "set_activation_policy", "emit"}),
                ElementsAre("set_activation_policy regular", "window.show", "window.unminimize", "window.set_focus",
                            "emit window:visibility true"));
    EXPECT_EQ(started.fake().activation_policy(), platform::ActivationPolicy::Regular);
}

TEST(Tray, PauseItemActsOnlyWhileEnabledAndReportsAFailureInTheLog) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    const std::string warning =
        "log WARN korvanel_sync_lib tray pause/resume failed: syncthing unreachable: not started";

    // Disabled at set-up: a client that clicks it anyway starts nothing.
    ASSERT_TRUE(started.fake().click_tray("toggle_pause"));
    // Enables the item through the monitor's handle, so the second click reaches the pause
    // handler.
    started.app().state<monitor::SyncMonitor>()->toggle_item()->set_enabled(true);
    ASSERT_TRUE(started.fake().click_tray("toggle_pause"));
    // The pause waits up to 15 s for an engine that never started: time moves in its
    // steps, each once its lookup sleeps (other tasks sleep longer), until the failure is
    // logged.
    auto waited = test::step_clock_until(started.clock(), std::chrono::milliseconds(250),
                                         [&] { return started.count_calls(warning) > 0; });
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, std::chrono::seconds(15));
    // After finish the warning must still appear exactly once.
    started.finish();
    EXPECT_EQ(started.count_calls(warning), 1u);
    // The failure is logged from another thread, not the main one.
    for (const auto& call : started.fake().calls()) {
        if (call.text == warning) {
            EXPECT_FALSE(call.on_main);
        }
    }
}

// Closing hides the window but leaves the app running. Blur keeps the last activity time, while
// focus sets it to the clock's now, 5 s later. Reopen shows the window again.
TEST(Events, CloseHidesFocusRecordsActivityReopenShows) {
    StartedApp started;
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    ASSERT_TRUE(started.window_shown());
    auto state = started.app().state<window::WindowState>();
    const auto shown_at = state->last_activity();

    ASSERT_TRUE(started.fake().close_window());
    EXPECT_FALSE(started.window_shown());
    EXPECT_TRUE(started.fake().running());

    started.clock().advance(std::chrono::seconds(5));
    ASSERT_TRUE(started.fake().blur_window());
    EXPECT_EQ(state->last_activity(), shown_at);
    ASSERT_TRUE(started.fake().focus_window());
    EXPECT_EQ(state->last_activity(), started.clock().steady_now());

    ASSERT_TRUE(started.fake().reopen());
    EXPECT_TRUE(started.window_shown());
}

// Two exit requests with codes 0 and 3: the first wins, stop returns 0 and the exit event runs
// once.
TEST(Events, ExitHappensOnceWithStatusZero) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    started.fake().request_exit(0);
    started.fake().request_exit(3);
    EXPECT_EQ(started.stop(), 0);
    EXPECT_EQ(started.count_calls("run_event exit"), 1u);
}

struct SecondLaunchCase {
    const char* name;
    std::vector<std::string> args;
    bool shows;
};

class SecondLaunch : public ::testing::TestWithParam<SecondLaunchCase> {};

// Starts minimized with the page ready, so the window stays hidden until the second launch's
// arguments decide.
TEST_P(SecondLaunch, ShowsTheWindowUnlessAnArgumentIsExactlyMinimized) {
    const SecondLaunchCase& c = GetParam();
    StartedApp::Config config;
    config.args = {"/opt/korvanel-sync/korvanel-sync", "--minimized"};
    StartedApp started(config);
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    ASSERT_FALSE(started.window_shown());

    ASSERT_TRUE(started.fake().second_launch(c.args, "/home/someone"));
    EXPECT_EQ(started.window_shown(), c.shows);
    EXPECT_EQ(started.count_calls("window.show"), c.shows ? 1u : 0u);
}

// Only an argument exactly equal to "--minimized", anywhere in the list including first, keeps the
// window hidden. A value suffix, other case, leading blank or single dash does not, and an empty
// list shows the window.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondLaunch,
    ::testing::Values(SecondLaunchCase{"program_only", {"/usr/bin/korvanel-sync"}, true},
                      SecondLaunchCase{"no_arguments_at_all", {}, true},
                      SecondLaunchCase{"minimized", {"/usr/bin/korvanel-sync", "--minimized"}, false},
                      SecondLaunchCase{"minimized_as_program_path", {"--minimized"}, false},
                      SecondLaunchCase{"minimized_among_others", {"/usr/bin/k", "-v", "--minimized", "x"}, false},
                      SecondLaunchCase{"prefix_only", {"/usr/bin/korvanel-sync", "--minimized=1"}, true},
                      SecondLaunchCase{"other_case", {"/usr/bin/korvanel-sync", "--Minimized"}, true},
                      SecondLaunchCase{"leading_blank", {"/usr/bin/korvanel-sync", " --minimized"}, true},
                      SecondLaunchCase{"single_dash", {"/usr/bin/korvanel-sync", "-minimized"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A second launch before ui_ready only records show_requested; the window appears once the page
// reports ready.
TEST(SecondLaunch, BeforeThePageIsReadyTheShowWaitsForIt) {
    StartedApp::Config config;
    config.args = {"/opt/korvanel-sync/korvanel-sync", "--minimized"};
    StartedApp started(config);
    ASSERT_TRUE(started.fake().second_launch({"/usr/bin/korvanel-sync"}));
    EXPECT_FALSE(started.window_shown());
    EXPECT_TRUE(started.app().state<window::WindowState>()->show_requested);
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    EXPECT_TRUE(started.window_shown());
}

// libcurl and what it pulls in cost ~20 ms before main; the program loads it itself,
// beside the start-up. What the dynamic loader maps at exec (ldd lists it, dependencies of
// dependencies too) must not name it.
TEST(Startup, ProgramLoadsNoLibcurlAtExec) {
    const std::filesystem::path program = std::filesystem::path(KORVANEL_BUNDLE_DIR) / "korvanel-sync";
    // The check needs the built desktop program; without it the test is skipped.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "no desktop program in this build";
    std::string listing;
    // ldd's output and errors (2>&1) both go to the pipe; the path is single-quoted for the shell.
    FILE* pipe = ::popen(("ldd '" + program.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    // Reads in 4096-byte blocks until fread returns 0 at the end of the stream.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
    // pclose returns the command's status; a nonzero status means ldd failed, and the listing is
    // printed.
    ASSERT_EQ(::pclose(pipe), 0) << listing;
    ASSERT_THAT(listing, HasSubstr("libgtk-3.so"));  // a listing, not an error
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("libcurl"))) << listing;
}

}  // namespace
}  // namespace korvanel
