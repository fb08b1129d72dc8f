#include "support/tasks.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "support/log.h"

namespace korvanel {

namespace {
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(log::target::lib, "task failed: {}", e.what());
    } catch (...) {
        log::error(log::target::lib, "task failed");
    }
}
}  // namespace

// The threads start with the first task, not with the pool: the application's pools are
// made on the way to the first window, and two dozen threads started there delayed it.
struct TaskPool::Impl {
    explicit Impl(std::size_t threads) : threads(threads) {}
    const std::size_t threads;
    std::once_flag started;
    std::unique_ptr<asio::thread_pool> pool;  // none until the first task, or after a join without one
};

TaskPool::TaskPool(std::size_t threads) : m_impl(std::make_unique<Impl>(threads)) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::start() {
    std::call_once(m_impl->started, [this] { m_impl->pool = std::make_unique<asio::thread_pool>(m_impl->threads); });
}

void TaskPool::spawn(std::function<void()> task) {
    start();
    // A joined pool runs nothing more, whether it had threads or not.
    if (!m_impl->pool) return;
    asio::post(*m_impl->pool, [task = std::move(task)] { run_guarded(task); });
}

void TaskPool::join() {
    std::call_once(m_impl->started, [] {});
    if (m_impl->pool) m_impl->pool->join();
}

void spawn_thread(const char* name, std::function<void()> body) {
    std::thread thread([name = std::string(name), body = std::move(body)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run_guarded(body);
    });
    thread.detach();
}

}  // namespace korvanel
