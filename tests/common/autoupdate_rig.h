#pragma once

// The self-update as the program runs it, for tests: a loopback HTTPS update feed that
// serves signed bundles, the test-build settings that point the updater at it, and an
// application on the headless platform with a private HOME, an install folder holding
// an old bundle, the window state, the pending-update slot and (optionally) an engine
// manager. The event loop runs on a thread of its own; page commands go through the
// program's command table.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/autoupdate_fixtures.h"
#include "common/loopback_http.h"
#include "common/started_app.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "platform/fake/fake_platform.h"
#include "support/clock.h"
#include "syncthing/manager.h"

namespace korvanel::test {

// What the feed offers and how the offered archive is made.
struct Offer {
    std::string version;
    // The bundle lacks the engine executable, so the install refuses it after the
    // download verified.
    bool missing_engine = false;
    // The signature's trusted comment names this version instead of the offered one.
    std::optional<std::string> signed_version;
    // The archive served differs from the signed one by one byte.
    bool tampered = false;
    // The bundle's entries; empty: a small program printing `program_marker(version)`
    // and an engine script.
    std::vector<update::ArchiveEntry> bundle;
    // Bytes that do not compress, added to the bundle so that its archive takes a while on
    // a slow line.
    std::size_t padding = 0;
};

class UpdateFeed {
public:
    UpdateFeed();
    ~UpdateFeed();
    UpdateFeed(const UpdateFeed&) = delete;
    UpdateFeed& operator=(const UpdateFeed&) = delete;

    // Offers a version; its bundle's program prints `program_marker(version)`.
    void offer(const Offer& offer);
    // The feed announces `version` without it being newer (the running version).
    void offer_nothing(const std::string& running_version);
    // The feed answers with this status and no feed.
    void fail_with(int status);
    // Serves the archive at about this many bytes per second (0: at once).
    void pace_archive(std::size_t bytes_per_second);

    std::string feed_url() const;
    // The settings that point a test build's updater at this feed.
    std::vector<std::pair<std::string, std::string>> environment() const;
    std::size_t feed_requests() const;
    std::size_t archive_requests() const;

    static std::string program_marker(const std::string& version) { return "korvanel-sync " + version; }

private:
    TestCertificates m_certs;
    update::MinisignKey m_key;
    update::TempDir m_work;
    std::unique_ptr<LoopbackHttpServer> m_server;
    mutable std::mutex m_mutex;
    std::string m_feed;
    int m_feed_status = 200;
    std::string m_archive;
    std::size_t m_archive_rate = 0;
};

struct RigOptions {
    Clock* clock = nullptr;  // the real clock when unset
    std::shared_ptr<syncthing::SyncthingManager> manager;
};

class UpdateRig {
public:
    explicit UpdateRig(RigOptions options = {});
    ~UpdateRig();
    UpdateRig(const UpdateRig&) = delete;
    UpdateRig& operator=(const UpdateRig&) = delete;

    UpdateFeed& feed() { return m_feed; }
    platform::fake::FakePlatform& fake() { return *m_fake; }
    App& app() { return *m_app; }
    const TempHome& home() const { return m_home; }
    // The version this build runs, as the feed compares it.
    std::string running_version() const;

    std::filesystem::path install_dir() const { return m_home.root() / "opt"; }
    std::string installed_program() const;
    std::filesystem::path marker_path() const { return m_home.data_dir() / "relaunch.json"; }

    void set_busy(bool busy);
    // Shows the main window as the user would see it, and waits for it.
    void show_window();

    // The program's log records, as "LEVEL target message", in order.
    std::vector<std::string> log_lines() const;
    std::size_t count_log(std::string_view line) const;
    std::size_t count_calls(std::string_view text) const;
    bool wait_for_call(std::string_view text) const;

    // Ends the event loop and drains the task pools: every command task has returned.
    void finish();

private:
    TempHome m_home;
    UpdateFeed m_feed;
    std::unique_ptr<platform::fake::FakePlatform> m_fake;
    std::unique_ptr<App> m_app;
    CommandTable m_table;
    std::thread m_loop;
};

}  // namespace korvanel::test
