#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace korvanel {

// Time as the program sees it. Timers (the show fallback, the connecting window, the
// update schedule, the busy window, the marker age) take their time from here so that
// tests can move time on instead of waiting for it.
class Clock {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;
    using SystemPoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic; on Linux it does not advance while the computer sleeps.
    virtual SteadyPoint steady_now() = 0;
    virtual SystemPoint system_now() = 0;
    // Blocks the calling thread for this long on this clock.
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

Clock& real_clock();

// A clock that only moves when told to. Sleepers wake when `advance` passes their
// deadline; `wait_for_sleepers` lets a test know that a task has reached its wait.
//
// A sleeper counts from the moment it waits until an `advance` reaches its deadline, not
// until its thread runs again: on a busy machine that thread may be slow to resume, and a
// test that still counted it would take it for the task's next wait and move time on
// while the task is busy.
class ManualClock final : public Clock {
public:
    ManualClock();

    SteadyPoint steady_now() override;
    SystemPoint system_now() override;
    void sleep_for(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    void set_system(SystemPoint now);
    // Waits (in real time, bounded) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t sleepers() const;
    // The sleepers that an advance of `step` would wake. Where other tasks sleep on the
    // same clock for longer, this tells that the task with the short wait has reached it.
    std::size_t sleepers_within(std::chrono::milliseconds step) const;

private:
    std::size_t sleepers_locked(SteadyPoint until) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    SteadyPoint m_steady;
    SystemPoint m_system;
    // The deadline of each thread inside `sleep_for`; those not beyond `m_steady` are
    // woken and only wait to run.
    std::multiset<SteadyPoint> m_deadlines;
};

}  // namespace korvanel
