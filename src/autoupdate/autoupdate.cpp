#include "autoupdate/autoupdate.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "core/app.h"
#include "manifest.h"
#include "support/log.h"
#include "support/tasks.h"
#include "syncthing/manager.h"

namespace korvanel::autoupdate {

namespace {

// Keeps installs to one at a time. After a successful install the restart is under way
// and the install folder already holds the new version, so every later install does
// nothing.
struct InstallGate {
    std::mutex mutex;
    std::atomic<bool> restarting{false};
};

std::shared_ptr<InstallGate> install_gate(App& app) {
    if (auto gate = app.state<InstallGate>()) return gate;
    // Two first installs may race here; the registry keeps the first object and both
    // then use it.
    app.manage(std::make_shared<InstallGate>());
    return app.state<InstallGate>();
}

bool test_feed_configured() {
    const char* feed = std::getenv("KORVANEL_TEST_UPDATE_FEED");
    return feed && *feed;
}

const InstallHooks& install_hooks(App& app) {
    static const InstallHooks none;
    auto hooks = app.state<InstallHooks>();
    return hooks ? *hooks : none;
}

bool user_busy(App& app) {
    const auto& hooks = install_hooks(app);
    return hooks.user_busy && hooks.user_busy();
}

std::size_t imports_running(App& app) {
    const auto& hooks = install_hooks(app);
    return hooks.imports_running ? hooks.imports_running() : 0;
}

// A restart would cut a file import short, so an install waits until the copies end.
void wait_for_imports(App& app) {
    std::size_t running = imports_running(app);
    if (running == 0) return;
    log::info(log::target::autoupdate, "update: waiting for {} file import(s) to finish", running);
    while (imports_running(app) > 0) app.clock().sleep_for(import_poll_interval);
}

std::string outcome_text(const Result<Json>& outcome) {
    if (outcome) return fmt::format("Ok({})", dump_compact(*outcome));
    return fmt::format("Err({:?})", outcome.error());
}

}  // namespace

void set_install_hooks(App& app, InstallHooks hooks) { app.manage(std::make_shared<InstallHooks>(std::move(hooks))); }

// --- the slot ------------------------------------------------------------------------------

bool PendingUpdate::has() const {
    std::lock_guard lock(m_mutex);
    return m_held.has_value();
}

std::optional<Age> PendingUpdate::age(Clock::SteadyPoint now) const {
    Clock::SteadyPoint stored;
    {
        std::lock_guard lock(m_mutex);
        if (!m_held) return std::nullopt;
        stored = m_held->stored_at;
    }
    return now - stored;
}

std::optional<Downloaded> PendingUpdate::take() {
    std::optional<Held> held;
    {
        std::lock_guard lock(m_mutex);
        held.swap(m_held);
    }
    if (!held) return std::nullopt;
    return std::move(held->update);
}

void PendingUpdate::store(Downloaded update, Clock::SteadyPoint now) {
    std::optional<Held> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_held);
        m_held.emplace(Held{std::move(update), now});
    }
    // A replaced archive's file is closed here, outside the lock.
}

bool has_pending(App& app) {
    auto slot = app.state<PendingUpdate>();
    return slot && slot->has();
}

std::optional<Age> pending_age(App& app) {
    auto slot = app.state<PendingUpdate>();
    if (!slot) return std::nullopt;
    return slot->age(app.clock().steady_now());
}

std::optional<Downloaded> take_pending(App& app) {
    auto slot = app.state<PendingUpdate>();
    if (!slot) return std::nullopt;
    return slot->take();
}

void store_pending(App& app, Downloaded update) {
    const auto now = app.clock().steady_now();
    if (auto slot = app.state<PendingUpdate>()) slot->store(std::move(update), now);
}

// --- the update task -----------------------------------------------------------------------

void remove_leftovers_soon(App& app, const std::filesystem::path& install_dir) {
    // A large leftover takes a while to remove, so this runs beside start-up, and under the
    // install lock so that it never meets the staging folder of an install under way.
    spawn_thread("update-sweep", [gate = install_gate(app), install_dir] {
        std::lock_guard lock(gate->mutex);
        if (!gate->restarting.load()) remove_leftover_staging(install_dir);
    });
}

void spawn(App& app) {
    app.manage(std::make_shared<PendingUpdate>());
    if constexpr (manifest::test_build) {
        // A test build without a test feed would check the real one: it has no task.
        if (!test_feed_configured()) return;
    } else if (app.context().updater.endpoints.empty()) {
        log::info(log::target::autoupdate, "update: no update feed in this build; not looking for updates");
        return;
    }
    spawn_thread("update-task", [&app] {
        static const std::atomic<bool> never{false};
        run_task(app, never);
    });
}

void run_task(App& app, const std::atomic<bool>& stop) {
    Clock& clock = app.clock();
    clock.sleep_for(first_check_delay);
    if (stop.load()) return;
    Clock::SteadyPoint next_check = clock.steady_now();
    bool ready_sent = false;

    for (;;) {
        if (restart_requested(app)) return;
        if (has_pending(app)) {
            const bool busy = user_busy(app);
            if (!busy && imports_running(app) == 0) {
                install_pending(app);
                if (restart_requested(app)) return;
            } else if (busy && !ready_sent) {
                auto age = pending_age(app);
                if (age && *age > ready_after) {
                    ready_sent = true;
                    (void)app.platform().emit(ready_event, OrderedJson());
                }
            }
        } else if (clock.steady_now() >= next_check) {
            // Counted from the start of this check, whatever comes of it.
            next_check = clock.steady_now() + check_interval;
            auto fetched = fetch(app, FetchFor::UpdateTask);
            if (!fetched) {
                log::warn(log::target::autoupdate, "update check failed: {}", fetched.error());
            } else if (!*fetched) {
                log::info(log::target::autoupdate, "update: up to date");
            } else {
                Downloaded update = std::move(**fetched);
                if (user_busy(app)) {
                    log::info(log::target::autoupdate, "update: {} downloaded, waiting for the window to be free",
                              update.update.version);
                    store_pending(app, std::move(update));
                } else if (imports_running(app) > 0) {
                    log::info(log::target::autoupdate, "update: {} downloaded, waiting for file imports to finish",
                              update.update.version);
                    store_pending(app, std::move(update));
                } else if (auto installed = install(app, std::move(update)); !installed) {
                    log::warn(log::target::autoupdate, "update: install failed: {}", installed.error());
                } else {
                    return;
                }
            }
        }
        clock.sleep_for(pass_interval);
        if (stop.load()) return;
    }
}

Result<std::optional<Downloaded>> fetch(App& app, FetchFor waiting) {
    UpdaterConfig config = updater_config(app.context());
    config.transfer.min_rate_bytes =
        waiting == FetchFor::UpdateNow ? waited_min_rate_bytes : background_min_rate_bytes;
    if constexpr (manifest::test_build) {
        if (!test_feed_configured()) config.endpoints.clear();
    }
    // A build without a feed (one made against the web API's local stand-in) has nothing
    // to offer: asking it for an update finds none rather than failing every time.
    if (config.endpoints.empty()) return std::optional<Downloaded>();
    auto updater = Updater::build(std::move(config));
    if (!updater) return std::move(updater).take_error();
    auto offered = updater->check();
    if (!offered) return std::move(offered).take_error();
    if (!*offered) return std::optional<Downloaded>();
    const Update& update = **offered;
    log::info(log::target::autoupdate, "update: {} -> {}", update.current_version, update.version);
    auto downloaded = update.download_and_verify();
    if (!downloaded) return std::move(downloaded).take_error();
    log::info(log::target::autoupdate, "update: downloaded {} bytes", downloaded->size);
    return std::optional<Downloaded>(std::move(*downloaded));
}

// --- the install ---------------------------------------------------------------------------

void shutdown_for_update(syncthing::SyncthingManager& manager, Clock& clock) {
    // From here until the restart nothing may start the engine again: the event task's
    // long poll would otherwise revive it the moment it stops answering.
    manager.hold_restarts();

    if (auto creds = manager.load_or_init_creds(); !creds)
        log::warn(log::target::syncthing, "update: cannot read syncthing credentials: {}", creds.error());
    const std::uint16_t port = manager.gui_port();
    bool alive = false;
    std::string status = "no port recorded";
    if (port != 0) {
        auto ping = manager.ping();
        alive = ping.ok();
        status = alive ? "running" : ping.error();
    }
    log::info(log::target::syncthing, "update: syncthing at port {}: {}", port, status);

    if (alive) {
        auto asked = manager.send_once(syncthing::Method::Post, "/rest/system/shutdown");
        log::info(log::target::syncthing, "update: asked syncthing to shut down: {}", outcome_text(asked));
        // Pings have a time-out of their own, and the whole wait is bounded as well, so
        // an engine that accepts connections and never answers cannot hold the install.
        const auto limit = clock.steady_now() + stop_wait_limit;
        bool stopped = false;
        for (int attempt = 0; attempt < stop_pings; ++attempt) {
            if (!manager.ping()) {
                stopped = true;
                break;
            }
            if (attempt + 1 == stop_pings || clock.steady_now() >= limit) break;
            clock.sleep_for(stop_ping_interval);
        }
        log::info(log::target::syncthing, "update: syncthing {}", stopped ? "stopped" : "still answering after 10 s");
    }

    // Ends our child and waits for it to exit, whether or not it obeyed.
    manager.stop();
    clock.sleep_for(settle_after_stop);
}

Status install(App& app, Downloaded update) {
    auto gate = install_gate(app);
    std::lock_guard lock(gate->mutex);
    if (gate->restarting.load()) return ok();

    wait_for_imports(app);
    if (const auto& hooks = install_hooks(app); hooks.write_relaunch_marker) hooks.write_relaunch_marker();
    auto manager = app.state<syncthing::SyncthingManager>();
    if (manager) shutdown_for_update(*manager, app.clock());

    log::info(log::target::autoupdate, "update: installing");
    auto installed = autoupdate::install(static_cast<const Downloaded&>(update), app.platform().install_dir());
    {
        // The archive's file goes as soon as the attempt is over.
        Downloaded released = std::move(update);
    }
    if (installed) {
        gate->restarting.store(true);
        app.platform().request_restart(*installed);
        return ok();
    }

    log::warn(log::target::autoupdate, "update: install failed: {}", installed.error());
    if (const auto& hooks = install_hooks(app); hooks.clear_relaunch_marker) hooks.clear_relaunch_marker();
    // The engine comes back even when it was not running before: the install stopped
    // whatever ran, and the page expects a ready engine after a failed update.
    if (manager) (void)manager->ensure_running();
    return std::move(installed).take_error();
}

void install_pending(App& app) {
    auto held = take_pending(app);
    if (!held) return;
    if (auto installed = install(app, std::move(*held)); !installed)
        log::warn(log::target::autoupdate, "update: install failed: {}", installed.error());
}

bool restart_requested(App& app) {
    auto gate = app.state<InstallGate>();
    return gate && gate->restarting.load();
}

Result<NowOutcome> install_if_available(App& app) {
    if (auto held = take_pending(app)) {
        if (auto installed = install(app, std::move(*held)); !installed) return std::move(installed).take_error();
        return NowOutcome::Restarting;
    }
    auto fetched = fetch(app, FetchFor::UpdateNow);
    if (!fetched) return std::move(fetched).take_error();
    if (!*fetched) return NowOutcome::NothingOffered;
    if (auto installed = install(app, std::move(**fetched)); !installed) return std::move(installed).take_error();
    return NowOutcome::Restarting;
}

}  // namespace korvanel::autoupdate
