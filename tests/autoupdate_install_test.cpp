// Installing an update with a real engine: the engine is asked to shut down and seen to
// stop before the install folder is swapped, the relaunch marker records the window, and
// the platform is asked to restart into the new executable; a failed install removes the
// marker and brings the engine back. Also what "update_now" answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "autoupdate/autoupdate.h"
#include "common/autoupdate_rig.h"
#include "common/engine_fixture.h"
#include "manifest.h"
#include "support/json.h"
#include "syncthing/manager.h"

namespace korvanel::autoupdate {
namespace {

using namespace std::chrono_literals;
using test::Offer;
using test::RigOptions;
using test::TestEngine;
using test::UpdateRig;

constexpr const char* offered = "99.0.0";

std::string restart_call(const UpdateRig& rig) {
    return "request_restart " + (rig.install_dir() / "korvanel-sync").string();
}

// The records of the install and of its engine step, in order.
std::vector<std::string> update_lines(const UpdateRig& rig) {
    std::vector<std::string> out;
    for (const std::string& line : rig.log_lines())
        if (line.find(" korvanel_sync_lib::autoupdate update") != std::string::npos ||
            line.find(" korvanel_sync_lib::syncthing update") != std::string::npos)
            out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!manifest::test_build) GTEST_SKIP() << "the updater trusts a test feed only in test builds";
    }
};

TEST_F(UpdateInstall, UpdateNowStopsTheEngineBeforeTheSwapAndRestartsWithoutAnswering) {
    TestEngine engine;
    ASSERT_TRUE(engine.start().ok());
    const std::uint16_t port = engine.manager().gui_port();
    UpdateRig rig(RigOptions{nullptr, engine.shared_manager()});
    rig.show_window();
    rig.feed().offer({offered});

    auto reply = rig.fake().invoke("update_now");
    ASSERT_TRUE(rig.wait_for_call(restart_call(rig))) << joined(rig.log_lines());

    const auto lines = update_lines(rig);
    ASSERT_EQ(lines.size(), 6u) << joined(lines);
    EXPECT_EQ(lines[0], fmt::format("INFO korvanel_sync_lib::autoupdate update: {} -> {}", rig.running_version(), offered));
    EXPECT_EQ(lines[1].rfind("INFO korvanel_sync_lib::autoupdate update: downloaded ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], fmt::format("INFO korvanel_sync_lib::syncthing update: syncthing at port {}: running", port));
    EXPECT_EQ(lines[3].rfind("INFO korvanel_sync_lib::syncthing update: asked syncthing to shut down: Ok(", 0), 0u)
        << lines[3];
    EXPECT_EQ(lines[4], "INFO korvanel_sync_lib::syncthing update: syncthing stopped");
    EXPECT_EQ(lines[5], "INFO korvanel_sync_lib::autoupdate update: installing");

    // The engine is gone and stays gone: automatic restarts are held until the program
    // restarts.
    EXPECT_TRUE(test::processes_of_home(engine.home()).empty());
    EXPECT_FALSE(test::port_accepts(port));
    EXPECT_EQ(engine.manager().gui_port(), 0);
    auto revived = engine.manager().send(syncthing::Method::Get, "/rest/system/ping");
    ASSERT_FALSE(revived.ok());
    EXPECT_EQ(revived.error(), syncthing::stopping_text);
    EXPECT_TRUE(test::processes_of_home(engine.home()).empty());

    Json marker = Json::parse(test::read_file(rig.marker_path()));
    EXPECT_EQ(marker["visible"], true);
    EXPECT_TRUE(marker["at"].is_number_unsigned());
    EXPECT_NE(rig.installed_program().find(test::UpdateFeed::program_marker(offered)), std::string::npos);

    rig.finish();
    EXPECT_FALSE(reply->answered()) << "the page got an answer although the program restarts";
    EXPECT_TRUE(reply->abandoned()) << "the call was left to the failure that unanswered calls get";
}

struct FailureCase {
    const char* name;
    bool engine_running;
    enum class Path { UpdateNow, HeldInstall } path;
    const char* engine_status;  // "running", or the status when nothing was started
    std::size_t failure_lines;
};

class FailedInstall : public UpdateInstall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedInstall, RemovesTheMarkerAndMakesTheEngineReadyAgain) {
    const FailureCase& c = GetParam();
    test::EngineOptions options;
    // A home whose engine never ran has no port recorded either.
    options.record_gui_port = c.engine_running;
    TestEngine engine(options);
    if (c.engine_running) {
        ASSERT_TRUE(engine.start().ok());
    }
    const std::uint16_t port = engine.manager().gui_port();
    UpdateRig rig(RigOptions{nullptr, engine.shared_manager()});
    // The archive verifies but holds no engine, so the install refuses it after the
    // engine was stopped.
    rig.feed().offer({offered, true});

    std::string failure;
    if (c.path == FailureCase::Path::UpdateNow) {
        auto reply = rig.fake().invoke("update_now");
        ASSERT_TRUE(reply->wait(test::scaled(60s)));
        ASSERT_FALSE(reply->ok());
        failure = reply->error();
    } else {
        auto fetched = fetch(rig.app(), FetchFor::UpdateTask);
        ASSERT_TRUE(fetched.ok() && fetched->has_value());
        store_pending(rig.app(), std::move(**fetched));
        install_pending(rig.app());
        EXPECT_FALSE(has_pending(rig.app()));
    }

    const auto lines = update_lines(rig);
    std::size_t failures = 0;
    const std::string failed_prefix = "WARN korvanel_sync_lib::autoupdate update: install failed: ";
    for (const auto& line : lines) {
        if (line.rfind(failed_prefix, 0) != 0) continue;
        ++failures;
        if (failure.empty()) failure = line.substr(failed_prefix.size());
        EXPECT_EQ(line, failed_prefix + failure);
    }
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failures, c.failure_lines) << joined(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO korvanel_sync_lib::autoupdate update: installing"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         fmt::format("INFO korvanel_sync_lib::syncthing update: syncthing at port {}: {}", port,
                                     c.engine_status)),
              1)
        << joined(lines);

    EXPECT_FALSE(std::filesystem::exists(rig.marker_path()));
    EXPECT_EQ(rig.count_calls(restart_call(rig)), 0u);
    EXPECT_NE(rig.installed_program().find("old program"), std::string::npos);
    // Ready again, even when it was not running before, and free to restart on its own.
    EXPECT_TRUE(engine.manager().ping().ok());
    EXPECT_FALSE(engine.manager().restarts_held());
    EXPECT_FALSE(restart_requested(rig.app()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedInstall,
    ::testing::Values(
        FailureCase{"update_now_logs_once", true, FailureCase::Path::UpdateNow, "running", 1},
        FailureCase{"held_install_logs_twice", true, FailureCase::Path::HeldInstall, "running", 2},
        FailureCase{"engine_never_started", false, FailureCase::Path::UpdateNow, "no port recorded", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- "update_now" without an install ----------------------------------------------------------

struct AnswerCase {
    const char* name;
    enum class Feed { NothingNewer, Unavailable, TamperedArchive } feed;
    bool answer_is_null;
    const char* error_contains;
};

class UpdateNowAnswer : public UpdateInstall, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdateNowAnswer, AnswersWithoutTouchingAnythingAndLeavesTheTaskLinesToTheTask) {
    const AnswerCase& c = GetParam();
    UpdateRig rig;
    switch (c.feed) {
        case AnswerCase::Feed::NothingNewer: rig.feed().offer_nothing(rig.running_version()); break;
        case AnswerCase::Feed::Unavailable: rig.feed().fail_with(503); break;
        case AnswerCase::Feed::TamperedArchive: rig.feed().offer({offered, false, std::nullopt, true}); break;
    }
    auto reply = rig.fake().invoke("update_now");
    ASSERT_TRUE(reply->wait(test::scaled(30s)));
    if (c.answer_is_null) {
        ASSERT_TRUE(reply->ok()) << reply->error();
        EXPECT_TRUE(reply->value().is_null());
    } else {
        ASSERT_FALSE(reply->ok());
        EXPECT_NE(reply->error().find(c.error_contains), std::string::npos) << reply->error();
    }
    for (const auto& line : rig.log_lines()) {
        EXPECT_EQ(line.find("update: up to date"), std::string::npos) << line;
        EXPECT_EQ(line.find("update check failed"), std::string::npos) << line;
    }
    EXPECT_EQ(rig.feed().feed_requests(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rig.marker_path()));
    EXPECT_EQ(rig.count_calls(restart_call(rig)), 0u);
    EXPECT_NE(rig.installed_program().find("old program"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, UpdateNowAnswer,
    ::testing::Values(AnswerCase{"nothing_newer", AnswerCase::Feed::NothingNewer, true, ""},
                      AnswerCase{"feed_unavailable", AnswerCase::Feed::Unavailable, false, "503"},
                      AnswerCase{"tampered_archive", AnswerCase::Feed::TamperedArchive, false, "signature"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page's "check for updates" in a build that has no feed: nothing to install, not a
// failure that asks the user to try again.
TEST_F(UpdateInstall, UpdateNowWithoutAFeedFindsNothingToInstall) {
    UpdateRig rig;
    rig.feed().offer({offered});
    ::unsetenv("KORVANEL_TEST_UPDATE_FEED");
    auto reply = rig.fake().invoke("update_now");
    ASSERT_TRUE(reply->wait(test::scaled(30s)));
    ASSERT_TRUE(reply->ok()) << reply->error();
    EXPECT_TRUE(reply->value().is_null());
    EXPECT_EQ(rig.feed().feed_requests(), 0u);
    EXPECT_EQ(rig.count_calls(restart_call(rig)), 0u);
    EXPECT_NE(rig.installed_program().find("old program"), std::string::npos);
}

TEST_F(UpdateInstall, UpdateNowInstallsAHeldUpdateAtOnceEvenWhileBusy) {
    UpdateRig rig;
    rig.feed().offer({offered});
    auto fetched = fetch(rig.app(), FetchFor::UpdateTask);
    ASSERT_TRUE(fetched.ok() && fetched->has_value());
    store_pending(rig.app(), std::move(**fetched));
    rig.set_busy(true);

    auto reply = rig.fake().invoke("update_now");
    ASSERT_TRUE(rig.wait_for_call(restart_call(rig)));
    EXPECT_FALSE(has_pending(rig.app()));
    EXPECT_EQ(rig.feed().feed_requests(), 1u) << "checked the feed although an update was held";
    EXPECT_NE(rig.installed_program().find(test::UpdateFeed::program_marker(offered)), std::string::npos);
    EXPECT_EQ(test::read_file(rig.marker_path()).rfind(R"({"visible":false,"at":)", 0), 0u);
    rig.finish();
    EXPECT_FALSE(reply->answered());
    EXPECT_TRUE(reply->abandoned());
}

}  // namespace
}  // namespace korvanel::autoupdate
