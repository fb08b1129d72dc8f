#pragma once

// The whole program started on the headless platform, for tests: private HOME and XDG
// folders, a manual clock, the event loop on a thread of its own, and a clean stop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "support/clock.h"

namespace korvanel::test {

// A temporary HOME with the XDG folders inside it, set in the environment for the life
// of the object.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/com.korvanel.sync
    std::filesystem::path log_file() const;  // $XDG_STATE_HOME/com.korvanel.sync/Korvanel Sync.log

private:
    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

class StartedApp {
public:
    struct Config {
        std::vector<std::string> args{"/opt/korvanel-sync/korvanel-sync"};
        // Runs before start-up: inject failures, place a relaunch marker, …
        std::function<void(platform::fake::FakePlatform&, const TempHome&)> prepare;
    };

    StartedApp();
    explicit StartedApp(Config config);
    ~StartedApp();

    platform::fake::FakePlatform& fake() { return *m_fake; }
    ManualClock& clock() { return m_clock; }
    App& app() { return *m_app; }
    const TempHome& home() const { return m_home; }
    bool ready() const { return m_ready; }

    // The main window's visibility once everything queued so far has run.
    bool window_shown();
    std::size_t count_calls(std::string_view text);
    // Waits (bounded) until a call with exactly this text was recorded.
    bool wait_for_call(std::string_view text);
    // Ends the loop and waits for run to return; answers its status.
    int stop();
    // Stops, wakes every task asleep on the clock and drains the task pools, so that the
    // call log is final. The fake stays for inspection.
    void finish();

private:
    TempHome m_home;
    ManualClock m_clock;
    std::unique_ptr<platform::fake::FakePlatform> m_fake;
    std::shared_ptr<App> m_app;
    std::thread m_loop;
    int m_status = -1;
    bool m_ready = false;
    bool m_stopped = false;
};

}  // namespace korvanel::test
