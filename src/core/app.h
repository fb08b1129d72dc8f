#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "core/context.h"
#include "platform/platform.h"
#include "support/clock.h"
#include "support/tasks.h"

namespace korvanel {

// The application handle that commands, handlers and tasks receive. It owns the shared
// state objects (registered once by type during set-up, alive until exit), the task
// pools and the clock, and reaches the desktop through the platform.
class App {
public:
    // The short-task pool runs commands that may wait up to 15 s, so it is sized so that
    // such waits cannot starve the others.
    static constexpr std::size_t task_threads = 16;
    static constexpr std::size_t blocking_threads = 8;

    App(platform::Platform& platform, Context context, Clock& clock = real_clock())
        : m_platform(platform),
          m_context(std::move(context)),
          m_clock(clock),
          m_tasks(task_threads),
          m_blocking(blocking_threads) {}

    // Tasks still queued or running may use the shared objects, so the pools are drained
    // before those go.
    ~App() {
        m_tasks.join();
        m_blocking.join();
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Platform& platform() { return m_platform; }
    const Context& context() const { return m_context; }
    Clock& clock() { return m_clock; }
    TaskPool& tasks() { return m_tasks; }
    TaskPool& blocking() { return m_blocking; }

    // Registers a shared object under its type. A second object of one type is refused.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(m_mutex);
        return m_state.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
    }

    // The registered object of this type, or nullptr.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(m_mutex);
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    platform::Window* main_window() { return m_platform.window("main"); }

private:
    platform::Platform& m_platform;
    Context m_context;
    Clock& m_clock;
    TaskPool m_tasks;
    TaskPool m_blocking;
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

}  // namespace korvanel
