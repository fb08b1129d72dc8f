#include "syncthing/events.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "core/app.h"
#include "support/log.h"
#include "support/tasks.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {

std::string events_path(std::int64_t since) {
    return fmt::format("/rest/events?since={}&timeout=15&events={}", since, subscribed_events);
}

std::optional<std::string> latest_download(const Json& data) {
    // Json objects keep their members in ascending byte order of the keys, so the first
    // member is the smallest.
    if (!data.is_object() || data.empty()) return std::nullopt;
    const Json& files = data.begin().value();
    if (!files.is_object() || files.empty()) return std::nullopt;
    return files.begin().key();
}

void EventCursor::follow_generation(std::uint64_t current) {
    if (current == generation) return;
    generation = current;
    since = 0;
    current_item.reset();
}

namespace {

// An id that is an integer within the signed 64-bit range; negative or fractional ids
// never move `since`.
std::optional<std::int64_t> event_id(const Json& event) {
    const Json* id = json_field(event, "id");
    if (!id) return std::nullopt;
    if (id->is_number_unsigned()) {
        auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (id->is_number_integer()) return id->get<std::int64_t>();
    return std::nullopt;
}

const Json& null_json() {
    static const Json null;
    return null;
}

}  // namespace

bool EventCursor::take(const Json& batch) {
    if (!batch.is_array()) return false;
    bool changed = false;
    // Ids of one subscription follow one another; the first one above `since` that skips
    // some says that the engine's buffer overflowed between two polls. At the very first
    // poll (or after a new engine) there is nothing to follow on from.
    const std::int64_t seen = since;
    std::optional<std::int64_t> first_new;
    for (const Json& event : batch) {
        if (auto id = event_id(event); id && *id > seen) {
            since = std::max(since, *id);
            first_new = std::min(first_new.value_or(*id), *id);
        }
        const std::string type = json_text(event, "type");
        const Json* data_field = json_field(event, "data");
        const Json& data = data_field ? *data_field : null_json();
        if (type == "ItemStarted") {
            const Json* item = json_field(data, "item");
            if (item && item->is_string()) current_item = item->get<std::string>();
        } else if (type == "ItemFinished") {
            changed = true;
            const Json* item = json_field(data, "item");
            if (item && item->is_string() && current_item && *current_item == item->get_ref<const std::string&>())
                current_item.reset();
        } else if (type == "DownloadProgress") {
            if (auto item = latest_download(data)) current_item = std::move(*item);
        } else if (type == "FolderErrors" || type == "LocalIndexUpdated" || type == "RemoteIndexUpdated") {
            changed = true;
        }
    }
    if (seen > 0 && first_new && *first_new > seen + 1) changed = true;
    return changed;
}

std::optional<std::string> EventCursor::current_file() const {
    if (!current_item) return std::nullopt;
    auto slash = current_item->rfind('/');
    return slash == std::string::npos ? *current_item : current_item->substr(slash + 1);
}

Result<Json> poll_events(SyncthingManager& manager, std::int64_t since) {
    return manager.send(Method::Get, events_path(since));
}

bool EventTask::step() {
    auto manager = m_app.state<SyncthingManager>();
    if (!manager) {
        m_after_poll(std::nullopt);
        return false;
    }
    m_cursor.follow_generation(manager->generation());
    auto batch = poll_events(*manager, m_cursor.since);
    if (!batch) {
        // The failure itself is not reported: the refresh turns the overview to
        // "starting", and the next poll (which may restart the engine) follows shortly.
        m_events_flowing = false;
        m_after_poll(std::nullopt);
        return false;
    }
    // The engine answers an empty list only at its time-out; anything else came at once.
    m_events_flowing = !batch->is_array() || !batch->empty();
    if (m_cursor.take(*batch)) (void)m_app.platform().emit("sync:changed", OrderedJson());
    m_after_poll(m_cursor.current_file());
    return true;
}

void event_loop(App& app, const AfterPoll& after_poll) {
    run_event_task(app, after_poll, [] { return true; });
}

void run_event_task(App& app, const AfterPoll& after_poll, const std::function<bool()>& keep_going) {
    EventTask task(app, after_poll);
    Clock& clock = app.clock();
    while (keep_going()) {
        const Clock::SteadyPoint began = clock.steady_now();
        bool polled = false;
        // Nothing may end this task: it is what brings back an engine that stopped
        // answering, so a step that throws counts as a failed poll.
        try {
            polled = task.step();
        } catch (const std::exception& e) {
            log::warn(log::target::syncthing, "engine event task: {}", e.what());
        }
        if (!polled) {
            clock.sleep_for(std::chrono::seconds(2));
        } else if (task.events_flowing()) {
            // Events arriving meanwhile wait in the engine and come as one batch.
            const auto elapsed = clock.steady_now() - began;
            if (elapsed < busy_poll_spacing)
                clock.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(busy_poll_spacing - elapsed));
        }
    }
}

void spawn_event_loop(App& app, AfterPoll after_poll) {
    spawn_thread("engine-events", [&app, after_poll = std::move(after_poll)] { event_loop(app, after_poll); });
}

void start_event_task_when_ready(SyncthingManager& manager, std::function<void()> spawn) {
    manager.on_first_ready(std::move(spawn));
}

}  // namespace korvanel::syncthing
