#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace korvanel {

// A fixed pool of worker threads for short tasks. Commands that wait (up to 15 s for the
// engine) run here, so the pool is sized well above the number of such waits that can
// overlap. Long-lived loops get threads of their own instead.
class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs the task on a pool thread. Nobody joins it; an exception it throws is logged
    // and swallowed so that one faulty task never takes the pool down.
    void spawn(std::function<void()> task);
    // Starts the threads now rather than with the first task. Does nothing after a join.
    void start();
    // Waits for queued tasks and stops the threads (tests).
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Starts a detached thread for a long-lived loop.
void spawn_thread(const char* name, std::function<void()> body);

}  // namespace korvanel
