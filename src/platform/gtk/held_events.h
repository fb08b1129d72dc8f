#pragma once

// Page events that wait while the window is hidden. The host sends the page a new sync
// overview after every poll of the engine, whatever changed; each one wakes the web
// process, its IPC threads and the memory scavengers of three processes, while a hidden
// page draws nothing. Of the events that only say what to show, the last overview and
// one tree change are all that the page needs when it is shown again, so only those wait;
// every other event goes through at once. Touched on the main thread only.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel::platform::gtk {

class HeldEvents {
public:
    using Event = std::pair<std::string, std::string>;  // name, payload as JSON text

    // Keeps the event for later and answers true when it is one that may wait; a later
    // event of the same name replaces it in its place.
    bool hold(const std::string& event, std::string payload) {
        if (!may_wait(event)) return false;
        auto same = std::find_if(m_held.begin(), m_held.end(), [&](const Event& e) { return e.first == event; });
        if (same != m_held.end())
            same->second = std::move(payload);
        else
            m_held.emplace_back(event, std::move(payload));
        return true;
    }

    // What waited, in the order the events first came, and nothing held any more.
    std::vector<Event> release() { return std::exchange(m_held, {}); }

    static bool may_wait(std::string_view event) { return event == "sync:overview" || event == "sync:changed"; }

private:
    std::vector<Event> m_held;
};

}  // namespace korvanel::platform::gtk
