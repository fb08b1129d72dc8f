#pragma once

// The self-update as the program runs it: the update task that looks for a newer version
// a minute after start and then every six hours, the slot in which a verified download
// waits while the user is busy, and the install that stops the engine, swaps the
// install folder and restarts the program.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "autoupdate/updater.h"
#include "support/clock.h"
#include "support/result.h"

namespace korvanel {
class App;
}

namespace korvanel::syncthing {
class SyncthingManager;
}

namespace korvanel::autoupdate {

inline constexpr const char* ready_event = "update:ready";
using Age = std::chrono::steady_clock::duration;
// The schedule, on the monotonic clock (which does not run while the computer sleeps).
inline constexpr std::chrono::seconds first_check_delay{60};
inline constexpr std::chrono::seconds pass_interval{60};
inline constexpr std::chrono::seconds check_interval{6 * 60 * 60};
// A held update older than this makes the page offer a restart.
inline constexpr std::chrono::seconds ready_after{24 * 60 * 60};

// The engine step of an install: pings after the shutdown request, the pause between
// them, the bound on the whole wait, and the pause after the child was ended.
inline constexpr int stop_pings = 40;
inline constexpr std::chrono::milliseconds stop_ping_interval{250};
inline constexpr std::chrono::seconds stop_wait_limit{10};
inline constexpr std::chrono::milliseconds settle_after_stop{500};
// How often an install looks again whether the file imports it waits for have ended.
inline constexpr std::chrono::milliseconds import_poll_interval{250};

// At most one downloaded, verified update, with the monotonic time it was stored. The
// archive stays in its unnamed temporary file; nothing of it is written anywhere else.
class PendingUpdate {
public:
    bool has() const;
    std::optional<Age> age(Clock::SteadyPoint now) const;
    // Hands the held update to exactly one caller.
    std::optional<Downloaded> take();
    // Replaces whatever was held.
    void store(Downloaded update, Clock::SteadyPoint now);

private:
    struct Held {
        Downloaded update;
        Clock::SteadyPoint stored_at;
    };
    mutable std::mutex m_mutex;
    std::optional<Held> m_held;
};

// What an install needs of the modules above the update task, handed over at set-up:
// whether the user is busy in the window, how many file imports are under way (a restart
// would cut them short), and the relaunch marker that brings the window back after the
// restart. Without hooks the user is never busy, no import runs and no marker is written.
struct InstallHooks {
    std::function<bool()> user_busy;
    std::function<std::size_t()> imports_running;
    std::function<void()> write_relaunch_marker;
    std::function<void()> clear_relaunch_marker;
};
void set_install_hooks(App& app, InstallHooks hooks);

// The slot operations, through the application's registered slot. Without a slot they
// answer false / none / none, and storing drops the update.
bool has_pending(App& app);
std::optional<Age> pending_age(App& app);
std::optional<Downloaded> take_pending(App& app);
void store_pending(App& app, Downloaded update);

// Registers the empty slot and starts the update task on a thread of its own; returns at
// once. The task runs until the process ends. Test builds start the task only when a
// test feed is configured (KORVANEL_TEST_UPDATE_FEED): without one they have no feed.
void spawn(App& app);

// Removes, on a thread of its own, the staging folders that installs cut short left beside
// `install_dir` (see remove_leftover_staging); set-up calls it once.
void remove_leftovers_soon(App& app, const std::filesystem::path& install_dir);

// The update task's body. It returns when `stop` is found set after one of its sleeps
// (tests), or after an install has asked for the restart.
void run_task(App& app, const std::atomic<bool>& stop);

// Who waits for a check and its download: nobody (the update task), or the page
// ("update_now"), which must get its answer soon. It sets how slow an archive transfer may
// be before it is given up; the feed has the same deadline for both.
enum class FetchFor { UpdateTask, UpdateNow };

// Checks the feed and downloads and verifies an offered update. None: nothing newer is
// offered. Failures are the updater's texts, not logged here.
Result<std::optional<Downloaded>> fetch(App& app, FetchFor waiting);

// Installs at once: waits for running file imports to end, writes the relaunch marker,
// stops the engine, swaps the install folder and asks the platform for the restart.
// Success means that the restart is under way and the caller does nothing more. On
// failure it logs, removes the marker, makes the engine ready again and gives the text.
// One install runs at a time; one that comes after a successful install does nothing.
Status install(App& app, Downloaded update);

// Installs the held update, if any; logs a failure.
void install_pending(App& app);

// True once an install has asked for the restart.
bool restart_requested(App& app);

// The engine step of an install: restarts are held, an engine that answers is asked to
// shut down and given up to 10 s to stop, the child is ended in any case, then a short
// pause. Never fails.
void shutdown_for_update(syncthing::SyncthingManager& manager, Clock& clock);

// What "update_now" comes to when it returns.
enum class NowOutcome {
    NothingOffered,  // the page gets null
    Restarting,      // the page gets no answer: the program is restarting
};

// Installs the held update, or checks, downloads and installs one at once; no busy test.
Result<NowOutcome> install_if_available(App& app);

}  // namespace korvanel::autoupdate
