// Launch modes, the relaunch marker, showing and hiding the window, page-lifecycle commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <thread>

#include "common/started_app.h"
#include "window/window.h"

namespace korvanel {
namespace {

using platform::fake::FakePlatform;
using test::StartedApp;
using test::TempHome;
using window::LaunchMode;
using namespace std::chrono_literals;

// Marker cases set "at" relative to this value, and the literal 1800000000 in the table equals it.
constexpr std::int64_t now_s = 1'800'000'000;  // what a fresh ManualClock reads
// program stands in as argv[0]; the tests append their flags after it.
const std::string program = "/opt/korvanel-sync/korvanel-sync";

// The parameterised marker test compares modes through these printed forms.
TEST(LaunchMode, PrintedForms) {
    EXPECT_EQ(LaunchMode::manual().to_string(), "Manual");
    EXPECT_EQ(LaunchMode::autostart().to_string(), "Autostart");
    EXPECT_EQ(LaunchMode::after_update(true).to_string(), "AfterUpdate { visible: true }");
    EXPECT_EQ(LaunchMode::after_update(false).to_string(), "AfterUpdate { visible: false }");
}

// Each row is one marker scenario, and name becomes the test-name suffix.
struct MarkerCase {
    const char* name;
    std::optional<std::string> marker;  // none: no file
    std::vector<std::string> args;
    LaunchMode expected;
    // This is whether the file exists after the call; rows without a marker expect false because
    // nothing was written.
    bool stays_on_disk;
};

// Both values are inserted raw, so a caller passes quotes to make a JSON string; for example,
// marker_at("true", "5") gives {"visible":true,"at":5}.
std::string marker_at(const char* visible, const std::string& at) {
    return std::string(R"({"visible":)") + visible + R"(,"at":)" + at + "}";
}

class RelaunchMarker : public ::testing::TestWithParam<MarkerCase> {};

// The marker is written only when the row has one, and program is prepended to the row's arguments
// before the mode and the file's survival are checked.
TEST_P(RelaunchMarker, DecidesTheLaunchMode) {
    const MarkerCase& c = GetParam();
    TempHome home;
    ManualClock clock;
    const auto file = home.data_dir() / "relaunch.json";
    if (c.marker) test::write_file(file, *c.marker);
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());

    EXPECT_EQ(window::launch_mode_from_args(home.data_dir(), args, clock).to_string(), c.expected.to_string());
    EXPECT_EQ(std::filesystem::exists(file), c.stays_on_disk);
}

// An age of 600 s is the oldest that still counts, since the 601 s row is stale.
const std::string fresh = marker_at("true", std::to_string(now_s - 600));

// The table shows that a fresh marker beats --minimized, while a stale or unusable one lets the
// arguments decide. The flag must match "--minimized" exactly. "at" must be a plain non-negative
// integer within 64 bits, and a future "at" counts as fresh. "visible" must be a JSON bool. Every
// row except the invalid-UTF-8 one expects the file to be gone afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchMarker,
    ::testing::Values(
        MarkerCase{"no_marker", std::nullopt, {}, LaunchMode::manual(), false},
        MarkerCase{"no_marker_minimized", std::nullopt, {"--minimized"}, LaunchMode::autostart(), false},
        MarkerCase{"argument_prefix_only", std::nullopt, {"--minimized=yes"}, LaunchMode::manual(), false},
        MarkerCase{"argument_other_case", std::nullopt, {"--Minimized"}, LaunchMode::manual(), false},
        MarkerCase{"age_600_counts", fresh, {}, LaunchMode::after_update(true), false},
        MarkerCase{"age_601_is_stale", marker_at("true", std::to_string(now_s - 601)), {}, LaunchMode::manual(),
                   false},
        MarkerCase{"stale_then_arguments_decide", marker_at("true", std::to_string(now_s - 601)),
                   {"--minimized"}, LaunchMode::autostart(), false},
        MarkerCase{"future_at_is_fresh", marker_at("false", std::to_string(now_s + 86400)), {},
                   LaunchMode::after_update(false), false},
        MarkerCase{"marker_beats_minimized", fresh, {"--minimized"}, LaunchMode::after_update(true), false},
        MarkerCase{"at_with_exponent", marker_at("true", "1.8e9"), {}, LaunchMode::manual(), false},
        MarkerCase{"at_with_fraction", marker_at("true", std::to_string(now_s) + ".0"), {}, LaunchMode::manual(),
                   false},
        MarkerCase{"at_as_string", marker_at("true", "\"" + std::to_string(now_s) + "\""), {},
                   LaunchMode::manual(), false},
        MarkerCase{"at_negative", marker_at("true", "-5"), {}, LaunchMode::manual(), false},
        MarkerCase{"at_past_64_bits", marker_at("true", "18446744073709551616"), {}, LaunchMode::manual(),
                   false},
        MarkerCase{"at_missing", R"({"visible":true})", {}, LaunchMode::manual(), false},
        MarkerCase{"visible_as_string", marker_at("\"true\"", std::to_string(now_s)), {"--minimized"},
                   LaunchMode::autostart(), false},
        MarkerCase{"visible_missing", R"({"at":1800000000})", {}, LaunchMode::manual(), false},
        MarkerCase{"other_keys_ignored", R"({"at":1800000000,"x":[1],"visible":false})", {},
                   LaunchMode::after_update(false), false},
        MarkerCase{"not_json", std::string("visible=true"), {}, LaunchMode::manual(), false},
        MarkerCase{"json_array", std::string("[true,1800000000]"), {}, LaunchMode::manual(), false},
        MarkerCase{"empty_file", std::string(), {}, LaunchMode::manual(), false},
        MarkerCase{"invalid_utf8_stays", std::string("{\"visible\":true,\"at\":1800000000,\"n\":\"\xff\xfe\"}"),
                   {"--minimized"}, LaunchMode::autostart(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case leaves an entry at the marker path that cannot be read as a file. The mode comes from
// --minimized (Autostart), and the entry itself stays in place.
TEST(RelaunchMarker, AMarkerThatCannotBeReadIsLeftInPlaceAndTheArgumentsDecide) {
    // As root no permission denies a read: a folder, a link to a file whose reads fail
    // (this process's memory at address 0 gives EIO), and a pipe that nobody writes.
    struct Case {
        const char* name;
        // make creates only the final entry at the given path.
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"folder", [](const auto& file) { std::filesystem::create_directory(file); }},
        {"read fails", [](const auto& file) { std::filesystem::create_symlink("/proc/self/mem", file); }},
        {"pipe", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        TempHome home;
        ManualClock clock;
        const auto file = home.data_dir() / "relaunch.json";
        // The make functions create the entry directly inside the data folder, so the folder must
        // exist first.
        std::filesystem::create_directories(home.data_dir());
        c.make(file);
        // In the pipe case no writer ever appears, so this call is expected to return with a mode
        // rather than wait.
        EXPECT_EQ(window::launch_mode_from_args(home.data_dir(), {program, "--minimized"}, clock),
                  LaunchMode::autostart())
            << c.name;
        // symlink_status checks the entry itself, so the link case tests that the link remains,
        // not /proc/self/mem.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.name;
    }
}

// With the system clock 10 s before the epoch and a marker at 0, the marker is removed but not
// honoured, and the mode falls back to Manual.
TEST(RelaunchMarker, AClockBefore1970UsesTheMarkerUpAndFallsBack) {
    TempHome home;
    ManualClock clock;
    // A default time_point is the epoch, so this is 10 s before it.
    clock.set_system(std::chrono::system_clock::time_point{} - 10s);
    test::write_file(home.data_dir() / "relaunch.json", R"({"visible":true,"at":0})");
    EXPECT_EQ(window::launch_mode_from_args(home.data_dir(), {program}, clock), LaunchMode::manual());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "relaunch.json"));
}

TEST(RelaunchMarker, WriteRecordsVisibilityAndTimeCompactlyAndClearRemovesIt) {
    StartedApp started;
    ASSERT_TRUE(started.ready());
    App& app = started.app();
    const auto file = started.home().data_dir() / "relaunch.json";

    // Before the page is ready the window is hidden, so visible is false and at equals now_s.
    window::write_relaunch_marker(app);  // creates the data folder
    EXPECT_EQ(test::read_file(file), R"({"visible":false,"at":1800000000})");

    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    ASSERT_TRUE(started.window_shown());
    // After 5.5 s the marker records 1800000005, so the fraction of a second is dropped.
    started.clock().advance(5500ms);
    window::write_relaunch_marker(app);
    EXPECT_EQ(test::read_file(file), R"({"visible":true,"at":1800000005})");

    // A failing is_visible query is recorded as false, and a clock before the epoch is recorded as
    // at 0.
    started.fake().fail("window.is_visible", "display gone");
    started.clock().set_system(std::chrono::system_clock::time_point{} - 1s);
    window::write_relaunch_marker(app);
    EXPECT_EQ(test::read_file(file), R"({"visible":false,"at":0})");

    // The second clear finds no file and must neither fail nor throw.
    window::clear_relaunch_marker(app);
    EXPECT_FALSE(std::filesystem::exists(file));
    window::clear_relaunch_marker(app);  // nothing there: no harm
}

// --- showing the window after the page's first report ----------------------------------------

enum class Mode { Manual, Autostart, UpdateVisible, UpdateHidden };
// Each request asks for the window before the page has reported ready.
enum class Request { None, TrayOpen, SecondLaunch, Reopen };

// Autostart adds --minimized. The update modes add it too but also write a fresh marker through
// prepare, and the marker outranks the flag, giving AfterUpdate with the chosen visibility.
StartedApp::Config config_for(Mode mode) {
    StartedApp::Config config;
    if (mode == Mode::Autostart) config.args.push_back("--minimized");
    if (mode == Mode::UpdateVisible || mode == Mode::UpdateHidden) {
        const char* visible = mode == Mode::UpdateVisible ? "true" : "false";
        config.args.push_back("--minimized");
        config.prepare = [visible](FakePlatform&, const TempHome& home) {
            test::write_file(home.data_dir() / "relaunch.json", marker_at(visible, std::to_string(now_s)));
        };
    }
    return config;
}

class ShowRule : public ::testing::TestWithParam<std::tuple<Mode, Request>> {};

// Three ready reports each reply null. The window shows only when the mode or an early request
// asks for it, and the activation policy follows: Regular when shown, Accessory otherwise.
TEST_P(ShowRule, OnlyTheFirstReadyReportShowsAndOnlyWhenTheModeOrARequestSaysSo) {
    const auto [mode, request] = GetParam();
    StartedApp started(config_for(mode));
    ASSERT_TRUE(started.ready());
    FakePlatform& fake = started.fake();
    switch (request) {
        case Request::None: break;
        case Request::TrayOpen: ASSERT_TRUE(fake.click_tray("open")); break;
        case Request::SecondLaunch: ASSERT_TRUE(fake.second_launch({"/usr/bin/korvanel-sync"})); break;
        case Request::Reopen: ASSERT_TRUE(fake.reopen()); break;
    }
    // A request before the page is ready only arms the fallback.
    EXPECT_FALSE(started.window_shown());
    EXPECT_EQ(started.count_calls("window.show"), 0u);
    if (request != Request::None) {
        // Waiting for the sleeper makes sure the fallback timer is armed, so the 3 s advance below
        // really wakes it.
        ASSERT_TRUE(started.clock().wait_for_sleepers(1));
    }

    // For example, Autostart with no request gives false, Autostart with TrayOpen gives true, and
    // UpdateHidden with Reopen gives true.
    const bool expected = mode == Mode::Manual || mode == Mode::UpdateVisible || request != Request::None;
    // Three reports are sent so that the counts below prove only the first one can show the
    // window.
    for (int report = 0; report < 3; ++report) {
        auto reply = fake.invoke("ui_ready");
        ASSERT_TRUE(reply->wait());
        EXPECT_TRUE(reply->ok());
        EXPECT_TRUE(reply->value().is_null());
    }
    EXPECT_EQ(started.window_shown(), expected);
    EXPECT_EQ(fake.activation_policy(),
              expected ? platform::ActivationPolicy::Regular : platform::ActivationPolicy::Accessory);

    // The armed fallback finds the page ready and does nothing.
    started.clock().advance(3s);
    // finish lets the woken fallback run to completion before the calls are counted.
    started.finish();
    EXPECT_EQ(started.count_calls("window.show"), expected ? 1u : 0u);
    EXPECT_EQ(started.count_calls("emit window:visibility true"), expected ? 1u : 0u);
    EXPECT_EQ(started.count_calls("log WARN korvanel_sync_lib::window window: webview not ready after 3s; "
                                  "showing anyway"),
              0u);
}

// Both arrays are indexed by enum value, so their order must follow the declarations of Mode and
// Request.
std::string show_case_name(const ::testing::TestParamInfo<std::tuple<Mode, Request>>& info) {
    static const char* const modes[] = {"Manual", "Autostart", "UpdateVisible", "UpdateHidden"};
    static const char* const requests[] = {"NoRequest", "TrayOpen", "SecondLaunch", "Reopen"};
    return std::string(modes[static_cast<int>(std::get<0>(info.param))]) + "_" +
           requests[static_cast<int>(std::get<1>(info.param))];
}

// Combine yields 16 cases, every Mode paired with every Request.
INSTANTIATE_TEST_SUITE_P(Matrix, ShowRule,
                         ::testing::Combine(::testing::Values(Mode::Manual, Mode::Autostart, Mode::UpdateVisible,
                                                              Mode::UpdateHidden),
                                            ::testing::Values(Request::None, Request::TrayOpen,
                                                              Request::SecondLaunch, Request::Reopen)),
                         show_case_name);

// This is the line the fallback logs when it shows the window before the page is ready.
const std::string fallback_warning =
    "log WARN korvanel_sync_lib::window window: webview not ready after 3s; showing anyway";

// Three early clicks arm three sleepers. At 2999 ms nothing is shown, and at 3000 ms exactly one
// show and one warning happen, both recorded off the main thread.
TEST(ShowFallback, ThreeEarlyRequestsShowOnceAfterThreeSeconds) {
    StartedApp started(config_for(Mode::Autostart));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.fake().click_tray("open"));
    ASSERT_TRUE(started.clock().wait_for_sleepers(3));
    started.clock().advance(2999ms);
    EXPECT_FALSE(started.window_shown());
    started.clock().advance(1ms);
    ASSERT_TRUE(started.wait_for_call("window.show"));
    EXPECT_TRUE(started.window_shown());
    started.finish();
    EXPECT_EQ(started.count_calls("window.show"), 1u);
    EXPECT_EQ(started.count_calls(fallback_warning), 1u);
    for (const auto& call : started.fake().calls()) {
        if (call.text == fallback_warning || call.text == "window.show") {
            EXPECT_FALSE(call.on_main);
        }
    }
}

// In Manual mode, an open followed by a hide before ready still lets the fallback show at 3 s.
// After the window is closed, the page's first ready report no longer shows it.
TEST(ShowFallback, AHideBeforeReadyDoesNotCancelItAndALaterReadyReportDoesNothing) {
    StartedApp started;  // Manual: a first report would show the window
    ASSERT_TRUE(started.fake().click_tray("open"));
    ASSERT_TRUE(started.fake().click_app_menu("hide_app"));
    ASSERT_TRUE(started.clock().wait_for_sleepers(1));
    started.clock().advance(3s);
    ASSERT_TRUE(started.wait_for_call("window.show"));
    EXPECT_TRUE(started.window_shown());

    ASSERT_TRUE(started.fake().close_window());
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    EXPECT_FALSE(started.window_shown());
    started.finish();
    EXPECT_EQ(started.count_calls("window.show"), 1u);
}

// Over 25 rounds, whichever side wins, there is exactly one show and one visibility event.
// fallback_won is only recorded and never asserted, because either outcome is valid.
TEST(ShowFallback, RacesTheFirstReadyReportAndExactlyOneShows) {
    int fallback_won = 0;
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round) {
        StartedApp started(config_for(Mode::Autostart));
        ASSERT_TRUE(started.fake().click_tray("open"));
        ASSERT_TRUE(started.clock().wait_for_sleepers(1));
        // Both contenders start at once: the page's report on the main thread, the
        // fallback's wake-up from here.
        std::barrier start(2);
        // The posted task holds the main thread at the barrier, so the queued ui_ready and the
        // clock advance start together once both threads arrive.
        started.fake().post([&] { start.arrive_and_wait(); });
        auto reply = started.fake().invoke("ui_ready");
        std::thread timer([&] {
            start.arrive_and_wait();
            started.clock().advance(3s);
        });
        ASSERT_TRUE(reply->wait());
        timer.join();
        started.finish();
        ASSERT_EQ(started.count_calls("window.show"), 1u) << "round " << round;
        ASSERT_EQ(started.count_calls("emit window:visibility true"), 1u) << "round " << round;
        fallback_won += static_cast<int>(started.count_calls(fallback_warning));
    }
    RecordProperty("fallback_won", fallback_won);
}

// --- page-lifecycle commands -----------------------------------------------------------------

TEST(UiLog, LevelIsChosenByExactText) {
    // Only the exact lowercase "warn" and "error" change the level; every other text, including
    // "debug", an empty string and other casings, logs at INFO.
    StartedApp started;
    const std::pair<const char*, const char*> cases[] = {
        {"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"}, {"debug", "INFO"},
        {"Error", "INFO"}, {"WARN", "INFO"},  {"", "INFO"},     {"trace", "INFO"},
    };
    // Each message includes its level text, so each expected log line is distinct and counted
    // once.
    for (const auto& [level, shown] : cases) {
        const std::string message = std::string("from level '") + level + "'";
        auto reply = started.fake().invoke("ui_log", {{"level", level}, {"message", message}});
        ASSERT_TRUE(reply->wait());
        EXPECT_TRUE(reply->ok() && reply->value().is_null()) << level;
        EXPECT_EQ(started.count_calls(std::string("log ") + shown + " korvanel_sync_lib::window webview: " + message),
                  1u)
            << level;
    }
    // The log file line takes the form [target][LEVEL] followed by the message, ending in a
    // newline.
    EXPECT_THAT(test::read_file(started.home().log_file()),
                ::testing::HasSubstr("[korvanel_sync_lib::window][WARN] webview: from level 'warn'\n"));
}

// Appends piece times times; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// "é" is 2 bytes and the emoji is 4, yet the limit counts code points. For example, 1999 'a' plus
// emoji plus 'b' keeps 2000 code points, dropping only the 'b' and never splitting the emoji.
TEST(UiLog, KeepsTheFirst2000CodePointsNotBytes) {
    StartedApp started;
    const struct {
        std::string message;
        std::string kept;
    } cases[] = {
        {repeat("é", 2500), repeat("é", 2000)},
        {repeat("😀", 2000), repeat("😀", 2000)},
        {repeat("a", 1999) + "😀b", repeat("a", 1999) + "😀"},
        {repeat("a", 2001), repeat("a", 2000)},
        {"", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(started.fake().invoke("ui_log", {{"level", "info"}, {"message", c.message}})->wait());
        EXPECT_EQ(started.count_calls("log INFO korvanel_sync_lib::window webview: " + c.kept), 1u)
            << c.message.size() << " bytes";
    }
}

// active_ago is how long before set_ui_busy the last ui_activity happened; nullopt means no
// activity was ever reported.
struct BusyCase {
    const char* name;
    bool busy;
    bool visible;
    std::optional<std::chrono::milliseconds> active_ago;
    bool expected;
};

class UiBusy : public ::testing::TestWithParam<BusyCase> {};

// The app is busy when the flag is set, or when the window is visible and activity happened less
// than 900 s ago.
TEST_P(UiBusy, FlagOrVisibleAndActiveWithin900s) {
    const BusyCase& c = GetParam();
    StartedApp started;
    FakePlatform& fake = started.fake();
    if (c.visible) {
        // Showing through the fake bypasses the show path, so last_activity stays unset unless
        // ui_activity is invoked.
        ASSERT_TRUE(fake.main_window()->show());  // shown without recording activity
    }
    if (c.active_ago) {
        ASSERT_TRUE(fake.invoke("ui_activity")->wait());
        started.clock().advance(*c.active_ago);
    }
    ASSERT_TRUE(fake.invoke("set_ui_busy", {{"busy", c.busy}})->wait());
    ASSERT_EQ(started.window_shown(), c.visible);
    EXPECT_EQ(window::ui_busy(started.app()), c.expected);
}

// 899.9 s still counts and 900 s does not; a hidden window ignores even fresh activity.
INSTANTIATE_TEST_SUITE_P(
    Cases, UiBusy,
    ::testing::Values(BusyCase{"flag_with_window_hidden", true, false, std::nullopt, true},
                      BusyCase{"flag_with_stale_activity", true, true, 5000s, true},
                      BusyCase{"visible_active_899s_ago", false, true, 899s, true},
                      BusyCase{"visible_active_899_9s_ago", false, true, 899900ms, true},
                      BusyCase{"visible_active_900s_ago", false, true, 900s, false},
                      BusyCase{"visible_never_active", false, true, std::nullopt, false},
                      BusyCase{"hidden_just_active", false, false, 0ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each report overwrites the flag, so it follows the last value instead of latching true.
TEST(UiBusy, FlagFollowsTheLastReport) {
    StartedApp started;
    for (bool busy : {true, false, true, false}) {
        ASSERT_TRUE(started.fake().invoke("set_ui_busy", {{"busy", busy}})->wait());
        EXPECT_EQ(window::ui_busy(started.app()), busy);
    }
}

// The answer comes from the window's visibility query: false before ready, true after the first
// report, and false whenever the query fails.
TEST(WindowVisible, AnswersTheWindowsOwnStateAndFalseWhenTheQueryFails) {
    StartedApp started;
    auto visible = [&] {
        auto reply = started.fake().invoke("window_visible");
        EXPECT_TRUE(reply->wait());
        return reply->value();
    };
    EXPECT_EQ(visible(), false);
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    EXPECT_EQ(visible(), true);
    started.fake().fail("window.is_visible", "gone");
    EXPECT_EQ(visible(), false);
}

// With both show and emit failing, the show still focuses the window and records activity. The
// filtered call list shows the calls of the show and the calls from closing: hide, Accessory, then
// a false visibility event.
TEST(ShowAndHide, EachFailingStepIsIgnored) {
    StartedApp started;
    started.fake().fail("window.show", "no display");
    started.fake().fail("emit", "page gone");
    ASSERT_TRUE(started.fake().invoke("ui_ready")->wait());
    // Each failing step is ignored: the rest of the show still happens.
    EXPECT_EQ(started.count_calls("window.set_focus"), 1u);
    EXPECT_TRUE(started.app().state<window::WindowState>()->last_activity());
    ASSERT_TRUE(started.fake().click_app_menu("close_window"));
    EXPECT_THAT(started.fake().calls_starting({"window.hide", "set_activation_policy accessory", "emit"}),
                ::testing::ElementsAre("set_activation_policy accessory", "emit window:visibility true",
                                       "window.hide", "set_activation_policy accessory",
                                       "emit window:visibility false"));
}

}  // namespace
}  // namespace korvanel
