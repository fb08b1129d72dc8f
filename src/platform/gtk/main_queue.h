#pragma once

// Work handed to the GTK main thread from anywhere. One idle source drains a FIFO queue,
// so posts run in the order they were made; nobody ever waits for them. An idle source
// is used rather than g_main_context_invoke, which would run the function at once on a
// thread that can take the context (for example before the loop runs).

#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace korvanel::platform::gtk {

class MainQueue {
public:
    MainQueue() = default;
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(std::function<void()> fn);
    // Drops everything queued and refuses later posts (the loop is ending).
    void close();

private:
    static gboolean drain(gpointer self);

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    guint m_source = 0;
    bool m_closed = false;
};

}  // namespace korvanel::platform::gtk
