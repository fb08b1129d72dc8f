#include "platform/gtk/main_queue.h"

#include <exception>

#include "support/log.h"

namespace korvanel::platform::gtk {

namespace {
// A burst of posts yields to input and drawing after this many.
constexpr int batch = 64;
}  // namespace

MainQueue::~MainQueue() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_queue);
    if (m_source) g_source_remove(m_source);
    m_source = 0;
}

void MainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_queue.push_back(std::move(fn));
    if (!m_source) m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_queue);
}

gboolean MainQueue::drain(gpointer data) {
    auto* self = static_cast<MainQueue*>(data);
    for (int i = 0; i < batch; ++i) {
        std::function<void()> fn;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_queue.empty()) {
                self->m_source = 0;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(self->m_queue.front());
            self->m_queue.pop_front();
        }
        // Nothing may unwind into GLib.
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(log::target::lib, "main loop task failed: {}", e.what());
        } catch (...) {
            log::error(log::target::lib, "main loop task failed");
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace korvanel::platform::gtk
