#pragma once

// The main window's rules: how this run was started, the relaunch marker that an update
// install leaves for the next run, when the window is shown and hidden, and the small
// commands through which the page reports its lifecycle.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/clock.h"

namespace korvanel {
class CommandTable;
}

namespace korvanel::window {

inline constexpr const char* relaunch_marker_name = "relaunch.json";
inline constexpr const char* minimized_arg = "--minimized";
inline constexpr const char* visibility_event = "window:visibility";
// A relaunch marker older than this is left over from an install long ago.
inline constexpr std::chrono::seconds marker_max_age{600};
// A show asked for before the page is ready happens at the latest this long after.
inline constexpr std::chrono::seconds show_fallback_delay{3};
// The user counts as busy while active within this window (and the window is shown).
inline constexpr std::chrono::seconds busy_window{900};
// Messages from the page are logged up to this many code points.
inline constexpr std::size_t ui_log_max_chars = 2000;

struct LaunchMode {
    enum class Kind { Manual, Autostart, AfterUpdate };
    Kind kind = Kind::Manual;
    bool visible = false;  // AfterUpdate only: the window was visible before the update

    static LaunchMode manual() { return {Kind::Manual, false}; }
    static LaunchMode autostart() { return {Kind::Autostart, false}; }
    static LaunchMode after_update(bool visible) { return {Kind::AfterUpdate, visible}; }

    // "Manual", "Autostart", "AfterUpdate { visible: true }".
    std::string to_string() const;
    bool operator==(const LaunchMode&) const = default;
};

// Shared between the main thread (page commands, window events, menus) and pool tasks
// (the show fallback, the update task).
class WindowState {
public:
    WindowState(LaunchMode launch, Clock& clock) : launch(launch), m_clock(clock) {}

    // The page has reported ready or the show fallback has fired; set once by a swap, so
    // exactly one contender acts.
    std::atomic<bool> ready{false};
    // A show was asked for while not ready; never cleared.
    std::atomic<bool> show_requested{false};
    // The page is inside a long operation.
    std::atomic<bool> busy{false};
    const LaunchMode launch;

    // Records the present as the last user activity.
    void touch();
    std::optional<Clock::SteadyPoint> last_activity() const;

private:
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::optional<Clock::SteadyPoint> m_last_activity;
};

// Reads and removes the relaunch marker in `data_dir`; a fresh, valid marker wins,
// otherwise "--minimized" among `args` gives Autostart. Never fails.
LaunchMode launch_mode_from_args(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                 Clock& clock);

// The marker text: {"visible":true,"at":1700000000}.
std::string relaunch_marker_text(bool visible, std::int64_t at);
// Both swallow every error: a missing marker only means a plain start next time.
void write_relaunch_marker(App& app);
void clear_relaunch_marker(App& app);

// Callable from any thread.
void show_main(App& app);
void hide_main(App& app);

// Page-lifecycle operations behind the commands of the same names.
void ui_ready(App& app);
void ui_log(const std::string& level, const std::string& message);
bool window_visible(App& app);
bool ui_busy(App& app);

// The first `max` code points of a UTF-8 text; never splits a character.
std::string_view first_code_points(std::string_view text, std::size_t max);

void register_commands(CommandTable& table);

}  // namespace korvanel::window
