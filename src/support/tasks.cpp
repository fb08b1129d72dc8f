#include "support/tasks.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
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

struct TaskPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    asio::thread_pool pool;
};

TaskPool::TaskPool(std::size_t threads) : m_impl(std::make_unique<Impl>(threads)) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::spawn(std::function<void()> task) {
    asio::post(m_impl->pool, [task = std::move(task)] { run_guarded(task); });
}

void TaskPool::join() { m_impl->pool.join(); }

void spawn_thread(const char* name, std::function<void()> body) {
    std::thread thread([name = std::string(name), body = std::move(body)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run_guarded(body);
    });
    thread.detach();
}

}  // namespace korvanel
