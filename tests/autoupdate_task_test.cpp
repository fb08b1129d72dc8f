// The update task on a manual clock against a loopback HTTPS feed: when it checks, what
// it does with an offered update while the user is busy or files are being imported,
// when it tells the page, and how installs are kept apart.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "autoupdate/autoupdate.h"
#include "browse/import.h"
#include "common/autoupdate_rig.h"
#include "common/engine_fixture.h"
#include "manifest.h"

namespace korvanel::autoupdate {
namespace {

using namespace std::chrono_literals;
using test::Offer;
using test::UpdateRig;

constexpr const char* offered = "99.0.0";

// A manual clock that also counts the sleeps begun on it, so that a test knows when the
// task has finished the pass that a step of time woke and is asleep again.
class CountingClock final : public Clock {
public:
    SteadyPoint steady_now() override { return m_manual.steady_now(); }
    SystemPoint system_now() override { return m_manual.system_now(); }
    void sleep_for(std::chrono::milliseconds duration) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_sleeps;
            m_changed.notify_all();
        }
        m_manual.sleep_for(duration);
    }

    ManualClock& manual() { return m_manual; }
    std::uint64_t sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // The `count`-th sleep has begun and its deadline is set.
    bool settled(std::uint64_t count) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, test::scaled(20s), [&] { return m_sleeps >= count; })) return false;
        lock.unlock();
        return m_manual.wait_for_sleepers(1, test::scaled(20s));
    }

private:
    ManualClock m_manual;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_sleeps = 0;
};

// The update task on a thread of the test's own, stopped at the end.
class TaskThread {
public:
    TaskThread(App& app, CountingClock& clock) : m_clock(clock) {
        m_thread = std::thread([this, &app] {
            run_task(app, m_stop);
            m_done.store(true);
        });
    }
    ~TaskThread() {
        m_stop.store(true);
        while (!m_done.load()) {
            m_clock.manual().advance(pass_interval);
            std::this_thread::sleep_for(1ms);
        }
        m_thread.join();
    }
    bool wait_done() {
        return test::wait_until([&] { return m_done.load(); }, 20s, 2ms);
    }

private:
    CountingClock& m_clock;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class UpdateTask : public ::testing::Test {
protected:
    void SetUp() override {
        if (!manifest::test_build) GTEST_SKIP() << "the updater trusts a test feed only in test builds";
        m_rig.emplace(test::RigOptions{&m_clock, nullptr});
    }

    UpdateRig& rig() { return *m_rig; }
    App& app() { return m_rig->app(); }

    void start_task() {
        m_task.emplace(app(), m_clock);
        ASSERT_TRUE(m_clock.settled(1)) << "the task never began its first sleep";
    }
    // Moves time on far enough to wake the task and waits until that pass is over.
    void step(std::chrono::milliseconds duration) {
        const std::uint64_t before = m_clock.sleeps();
        m_clock.manual().advance(duration);
        ASSERT_TRUE(m_clock.settled(before + 1)) << "the task did not come back to sleep";
    }

    std::string autoupdate_line(const std::string& level, const std::string& message) const {
        return level + " korvanel_sync_lib::autoupdate " + message;
    }
    std::string restart_call() const { return "request_restart " + (m_rig->install_dir() / "korvanel-sync").string(); }
    std::string waiting_line(const char* version) const {
        return autoupdate_line("INFO", fmt::format("update: {} downloaded, waiting for the window to be free", version));
    }
    std::size_t ready_events() {
        std::size_t count = 0;
        for (const auto& [event, payload] : m_rig->fake().emitted())
            if (event == ready_event && payload.is_null()) ++count;
        return count;
    }
    std::size_t count_log_prefix(const std::string& prefix) const {
        std::size_t count = 0;
        for (const std::string& line : m_rig->log_lines()) count += line.rfind(prefix, 0) == 0;
        return count;
    }
    Downloaded fetch_offer(const std::string& version) {
        rig().feed().offer({version});
        auto fetched = fetch(app(), FetchFor::UpdateTask);
        EXPECT_TRUE(fetched.ok()) << (fetched.ok() ? "" : fetched.error());
        EXPECT_TRUE(fetched.ok() && fetched->has_value());
        return std::move(**fetched);
    }

    // Declared in this order so that the task stops before the rig, and the rig goes
    // before the clock it uses.
    CountingClock m_clock;
    std::optional<UpdateRig> m_rig;
    std::optional<TaskThread> m_task;

    void TearDown() override {
        m_task.reset();
        m_rig.reset();
    }
};

// --- the schedule ------------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    enum class Feed { NothingNewer, Unavailable, SignedForAnotherVersion, TamperedArchive } feed;
    const char* level;
    const char* line_prefix;  // what every check writes
    std::size_t archive_downloads_per_check;
};

class Schedule : public UpdateTask, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Schedule, FirstCheckAfterAMinuteThenEverySixHoursWhateverTheOutcome) {
    const CheckCase& c = GetParam();
    switch (c.feed) {
        case CheckCase::Feed::NothingNewer: rig().feed().offer_nothing(rig().running_version()); break;
        case CheckCase::Feed::Unavailable: rig().feed().fail_with(503); break;
        case CheckCase::Feed::SignedForAnotherVersion: rig().feed().offer({offered, false, "98.0.0"}); break;
        case CheckCase::Feed::TamperedArchive: rig().feed().offer({offered, false, std::nullopt, true}); break;
    }
    const std::string line = autoupdate_line(c.level, c.line_prefix);
    start_task();

    m_clock.manual().advance(59s);
    EXPECT_EQ(rig().feed().feed_requests(), 0u) << "checked before the first minute was over";

    step(1s);
    EXPECT_EQ(rig().feed().feed_requests(), 1u);
    EXPECT_EQ(count_log_prefix(line), 1u) << line;
    EXPECT_EQ(rig().feed().archive_requests(), c.archive_downloads_per_check);
    EXPECT_FALSE(has_pending(app()));

    // Passes keep coming a minute apart, but the next check waits for the six-hour mark
    // counted from the start of the last one.
    step(check_interval - pass_interval);
    EXPECT_EQ(rig().feed().feed_requests(), 1u) << "checked again before six hours";

    step(pass_interval);
    EXPECT_EQ(rig().feed().feed_requests(), 2u);
    EXPECT_EQ(count_log_prefix(line), 2u);
    EXPECT_EQ(rig().feed().archive_requests(), 2 * c.archive_downloads_per_check);
    EXPECT_EQ(rig().count_calls(restart_call()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Schedule,
    ::testing::Values(
        CheckCase{"nothing_newer", CheckCase::Feed::NothingNewer, "INFO", "update: up to date", 0},
        CheckCase{"feed_unavailable", CheckCase::Feed::Unavailable, "WARN", "update check failed: ", 0},
        CheckCase{"signed_for_another_version", CheckCase::Feed::SignedForAnotherVersion, "WARN",
                  "update check failed: ", 0},
        CheckCase{"tampered_archive", CheckCase::Feed::TamperedArchive, "WARN", "update check failed: ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- held updates ------------------------------------------------------------------------------

TEST_F(UpdateTask, UpdateFoundWhileBusyIsHeldWithoutFurtherChecksAndInstalledWhenTheUserIsFree) {
    rig().set_busy(true);
    rig().feed().offer({offered});
    start_task();

    step(first_check_delay);
    EXPECT_EQ(rig().count_log(autoupdate_line("INFO", fmt::format("update: {} -> {}", rig().running_version(), offered))),
              1u);
    EXPECT_EQ(count_log_prefix(autoupdate_line("INFO", "update: downloaded ")), 1u);
    EXPECT_EQ(rig().count_log(waiting_line(offered)), 1u);
    EXPECT_TRUE(has_pending(app()));

    // Held past the six-hour mark: no check runs while an update waits.
    step(check_interval + pass_interval);
    EXPECT_EQ(rig().feed().feed_requests(), 1u);
    EXPECT_EQ(rig().count_calls(restart_call()), 0u);
    EXPECT_FALSE(std::filesystem::exists(rig().marker_path()));

    rig().set_busy(false);
    m_clock.manual().advance(pass_interval);
    ASSERT_TRUE(m_task->wait_done()) << "the task went on after the install";
    EXPECT_EQ(rig().count_calls(restart_call()), 1u);
    EXPECT_NE(rig().installed_program().find(test::UpdateFeed::program_marker(offered)), std::string::npos);
    EXPECT_FALSE(has_pending(app()));
    EXPECT_EQ(test::read_file(rig().marker_path()).rfind(R"({"visible":false,"at":)", 0), 0u);
    EXPECT_EQ(rig().feed().feed_requests(), 1u);
}

TEST_F(UpdateTask, ReadyEventGoesOutOnceAfterMoreThanADayOfWaiting) {
    rig().set_busy(true);
    rig().feed().offer({offered});
    start_task();
    step(first_check_delay);
    ASSERT_TRUE(has_pending(app()));

    step(ready_after);
    EXPECT_EQ(ready_events(), 0u) << "sent at exactly one day";
    step(pass_interval);
    EXPECT_EQ(ready_events(), 1u);
    step(pass_interval);
    EXPECT_EQ(ready_events(), 1u);

    // The slot is emptied by someone else ("update_now", hiding the window): the next
    // pass checks again (the six-hour mark lies behind), holds the new download, and the
    // page is not told a second time in this run.
    ASSERT_TRUE(take_pending(app()).has_value());
    step(pass_interval);
    EXPECT_EQ(rig().feed().feed_requests(), 2u);
    EXPECT_TRUE(has_pending(app()));
    step(ready_after + 2 * pass_interval);
    step(pass_interval);
    EXPECT_EQ(ready_events(), 1u);
    EXPECT_EQ(rig().count_calls(restart_call()), 0u);
}

TEST_F(UpdateTask, FileImportsHoldTheInstallUntilTheyEnd) {
    auto import = std::make_optional<browse::ImportGuard>();
    rig().feed().offer({offered});
    start_task();

    step(first_check_delay);
    EXPECT_EQ(rig().count_log(autoupdate_line(
                  "INFO", fmt::format("update: {} downloaded, waiting for file imports to finish", offered))),
              1u);
    step(pass_interval);
    EXPECT_TRUE(has_pending(app()));
    EXPECT_EQ(rig().count_calls(restart_call()), 0u);

    import.reset();
    m_clock.manual().advance(pass_interval);
    ASSERT_TRUE(m_task->wait_done());
    EXPECT_EQ(rig().count_calls(restart_call()), 1u);
}

// --- slow lines --------------------------------------------------------------------------------

// Nobody waits for the task's download, so a slow line still brings the update in, while
// "update_now", whose answer the page waits for, gives the same line up. The window of the
// rate rule is scaled down; the archive lasts three windows at the rate served.
TEST_F(UpdateTask, ASlowLineBringsTheTaskItsUpdateWhileUpdateNowGivesItUp) {
    const auto window = test::scaled(500ms);
    // Four times the task's floor, a quarter of update_now's.
    constexpr std::size_t rate = 4 * 1024;
    ::setenv("KORVANEL_TEST_UPDATE_RATE_WINDOW_MS", std::to_string(window.count()).c_str(), 1);
    Offer offer{offered};
    offer.padding = rate * 3 * static_cast<std::size_t>(window.count()) / 1000;
    rig().feed().offer(offer);
    rig().feed().pace_archive(rate);

    auto reply = rig().fake().invoke("update_now");
    ASSERT_TRUE(reply->wait(test::scaled(30s)));
    ASSERT_FALSE(reply->ok());
    EXPECT_EQ(reply->error(), "update download: the server sent less than 16384 bytes per second");

    rig().set_busy(true);
    start_task();
    step(first_check_delay);
    EXPECT_EQ(rig().feed().archive_requests(), 2u);
    EXPECT_EQ(count_log_prefix(autoupdate_line("WARN", "update check failed: ")), 0u);
    EXPECT_EQ(rig().count_log(waiting_line(offered)), 1u);
    EXPECT_TRUE(has_pending(app()));
}

// --- installs outside the task ---------------------------------------------------------------

TEST_F(UpdateTask, HeldInstallWaitsForRunningImportsBeforeTouchingAnything) {
    store_pending(app(), fetch_offer(offered));
    auto import = std::make_optional<browse::ImportGuard>();

    std::thread hide_task([&] { install_pending(app()); });
    ASSERT_TRUE(m_clock.settled(1)) << "the install did not wait";
    EXPECT_FALSE(std::filesystem::exists(rig().marker_path()));
    EXPECT_EQ(rig().count_calls(restart_call()), 0u);
    EXPECT_NE(rig().installed_program().find("old program"), std::string::npos);

    import.reset();
    m_clock.manual().advance(import_poll_interval);
    hide_task.join();
    EXPECT_EQ(rig().count_log(autoupdate_line("INFO", "update: waiting for 1 file import(s) to finish")), 1u);
    EXPECT_EQ(rig().count_calls(restart_call()), 1u);
    EXPECT_FALSE(has_pending(app()));
}

TEST_F(UpdateTask, InstallsRunOneAtATimeAndNoneFollowsASuccessfulOne) {
    Downloaded first = fetch_offer(offered);
    Downloaded second = fetch_offer("99.1.0");
    // The first install waits inside for an import, so the second one comes while the
    // first is under way.
    auto import = std::make_optional<browse::ImportGuard>();
    Status first_result = fail("not run"), second_result = fail("not run");
    std::thread a([&] { first_result = install(app(), std::move(first)); });
    ASSERT_TRUE(m_clock.settled(1));
    std::thread b([&] { second_result = install(app(), std::move(second)); });

    import.reset();
    m_clock.manual().advance(import_poll_interval);
    a.join();
    b.join();
    EXPECT_TRUE(first_result.ok());
    EXPECT_TRUE(second_result.ok()) << "a later install is not a failure: the restart is under way";
    EXPECT_TRUE(restart_requested(app()));
    EXPECT_EQ(rig().count_calls(restart_call()), 1u);
    EXPECT_EQ(rig().count_log(autoupdate_line("INFO", "update: installing")), 1u);
    EXPECT_NE(rig().installed_program().find(test::UpdateFeed::program_marker(offered)), std::string::npos);
}

TEST(PendingSlot, WithoutARegisteredSlotNothingIsHeld) {
    platform::fake::FakePlatform fake;
    auto context = build_context();
    ASSERT_TRUE(context.ok());
    App app(fake, std::move(*context));
    store_pending(app, Downloaded{});
    EXPECT_FALSE(has_pending(app));
    EXPECT_FALSE(pending_age(app).has_value());
    EXPECT_FALSE(take_pending(app).has_value());
}

}  // namespace
}  // namespace korvanel::autoupdate
