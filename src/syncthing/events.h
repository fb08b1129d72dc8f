#pragma once

// The engine's event task: one long-lived loop that long-polls the engine's event
// stream, keeps track of the item being transferred, tells the page when the synced
// tree changed ("sync:changed") and refreshes the sync monitor after every poll. Its
// polls go through the manager's restarting request, so it is also what brings back an
// engine that stopped answering.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace korvanel {
class App;
}

namespace korvanel::syncthing {

class SyncthingManager;

// The subscribed event types, in the order they go into the query.
inline constexpr const char* subscribed_events =
    "DownloadProgress,ItemStarted,ItemFinished,StateChanged,FolderSummary,FolderCompletion,FolderErrors,"
    "DeviceConnected,DeviceDisconnected,FolderPaused,FolderResumed,ConfigSaved,LocalIndexUpdated,"
    "RemoteIndexUpdated";

// While events flow the engine answers every poll at once. A new poll (and the refresh
// that follows it) then waits until this long after the previous poll began, so that a
// burst costs one poll and one refresh per interval whatever the event rate: at most two
// polls and two refreshes a second, that is fourteen engine requests. An event waits at
// most this interval plus one poll and one refresh before the page and the tray see it.
// The engine keeps the last thousand events of a subscription, far more than it makes
// in this interval even during a bulk transfer.
inline constexpr std::chrono::milliseconds busy_poll_spacing{500};

// "/rest/events?since={}&timeout=15&events=…".
std::string events_path(std::int64_t since);

// The item a "DownloadProgress" event shows as being transferred: the smallest file
// path of the smallest folder id (byte order), or nothing when the data holds none.
std::optional<std::string> latest_download(const Json& data);

// What the task remembers between polls.
struct EventCursor {
    std::int64_t since = 0;
    std::optional<std::string> current_item;
    // The manager's engine generation these values belong to.
    std::uint64_t generation = 0;

    // Event ids begin again with every engine process: a new generation starts over.
    void follow_generation(std::uint64_t current);
    // Reads one batch (anything but an array counts as no events); answers whether it
    // held a finished item, a folder-error change or an index update. A batch whose ids
    // do not follow on from `since` means that the engine dropped events before we
    // polled: they may have changed the tree, so that counts as a change too.
    bool take(const Json& batch);
    // The current item's last path component, as the overview shows it.
    std::optional<std::string> current_file() const;
};

// What the task calls after every poll with the file being transferred (none after a
// failed poll). Set-up hands it the sync monitor's refresh, which stands above this module.
using AfterPoll = std::function<void(const std::optional<std::string>& current_file)>;

// One long poll from `since` through the manager's restarting request.
Result<Json> poll_events(SyncthingManager& manager, std::int64_t since);

// The task's body, one poll at a time, so that tests can drive it without a thread.
class EventTask {
public:
    EventTask(App& app, AfterPoll after_poll) : m_app(app), m_after_poll(std::move(after_poll)) {}

    // Polls once, emits "sync:changed" once for a batch that changed the tree, and
    // hands the current file to `after_poll`. After a failed poll it hands over no
    // current file and the answer is false: the caller waits 2 s.
    bool step();
    const EventCursor& cursor() const { return m_cursor; }
    // Whether the last successful poll brought any event (of any type), or an answer that
    // is not a list at all; an empty list is the engine's time-out: nothing is flowing.
    bool events_flowing() const { return m_events_flowing; }

private:
    App& m_app;
    AfterPoll m_after_poll;
    EventCursor m_cursor;
    bool m_events_flowing = false;
};

// The task's body; never returns.
void event_loop(App& app, const AfterPoll& after_poll);
// Steps while `keep_going` answers true (checked before every poll), pausing 2 s on the
// application's clock after a failed poll; after a poll that brought events the next one
// begins no sooner than `busy_poll_spacing` after it, and after an empty batch at once.
void run_event_task(App& app, const AfterPoll& after_poll, const std::function<bool()>& keep_going);

// Starts `event_loop` on a thread of its own (a long poll would otherwise hold a pool
// thread for good).
void spawn_event_loop(App& app, AfterPoll after_poll);

// Makes the manager start the event task once, the first time the engine is made ready
// (whoever makes it ready: the page's "st_ensure_running" or a failed update install).
// `spawn` starts the task (set-up gives `spawn_event_loop` with the monitor's refresh;
// tests give their own to drive the task themselves).
void start_event_task_when_ready(SyncthingManager& manager, std::function<void()> spawn);

}  // namespace korvanel::syncthing
