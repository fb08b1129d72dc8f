/*
 * Provides the real clock as one static instance, and a manual clock whose steady and system times
 * move only through advance and set_system. ManualClock keeps each sleeper's deadline in a
 * multiset under one mutex. Every waiter shares one condition variable: advance wakes them all,
 * and each rechecks its own deadline. Sleeper counts leave out deadlines already reached, so a
 * thread that has been woken but has not resumed is not counted.
 */
#include "support/clock.h"

#include <iterator>
#include <thread>

namespace korvanel {

namespace {
class RealClock final : public Clock {
public:
    SteadyPoint steady_now() override { return std::chrono::steady_clock::now(); }
    SystemPoint system_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

// Both clocks start at fixed points, so every ManualClock begins at the same steady and system
// time.
ManualClock::ManualClock()
    : m_steady(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      m_system(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000)) {}

Clock::SteadyPoint ManualClock::steady_now() {
    std::lock_guard lock(m_mutex);
    return m_steady;
}

Clock::SystemPoint ManualClock::system_now() {
    std::lock_guard lock(m_mutex);
    return m_system;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    const SteadyPoint deadline = m_steady + duration;
    // A multiset keeps equal deadlines from two sleepers as separate entries. Only this thread's
    // own entry is erased afterwards.
    auto entry = m_deadlines.insert(deadline);
    // Notifies so that wait_for_sleepers sees the new sleeper straight away.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_steady >= deadline; });
    m_deadlines.erase(entry);
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_mutex);
    m_steady += duration;
    // Advancing moves both clocks by the same amount. set_system moves only the system time and
    // wakes no one, since sleepers wait on steady time alone.
    m_system += duration;
    m_changed.notify_all();
}

void ManualClock::set_system(SystemPoint now) {
    std::lock_guard lock(m_mutex);
    m_system = now;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return sleepers_locked(SteadyPoint::max()) >= count; });
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return sleepers_locked(SteadyPoint::max());
}

std::size_t ManualClock::sleepers_within(std::chrono::milliseconds step) const {
    std::lock_guard lock(m_mutex);
    return sleepers_locked(m_steady + step);
}

std::size_t ManualClock::sleepers_locked(SteadyPoint until) const {
    // Counts the deadlines after m_steady up to and including until. With steady at 100, deadlines
    // {90, 150, 300} and until 200, only 150 counts, giving 1.
    return static_cast<std::size_t>(
        std::distance(m_deadlines.upper_bound(m_steady), m_deadlines.upper_bound(until)));
}

}  // namespace korvanel
