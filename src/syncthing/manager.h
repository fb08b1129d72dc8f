#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "syncthing/process.h"
#include "syncthing/rest_client.h"

namespace korvanel::syncthing {

// Failure texts that callers (and the page) recognise.
inline constexpr const char* never_started_text = "Syncthing no s'ha iniciat mai en aquesta sessió";
inline constexpr const char* not_running_text = "Syncthing no s'està executant";
inline constexpr const char* stopping_text = "Syncthing s'està aturant";
inline constexpr const char* not_ready_text = "Syncthing did not become ready in time";
inline constexpr const char* restart_warning = "syncthing is not answering; restarting the sidecar";

// Tunables of the engine's supervision. The defaults are the production values; tests
// shorten waits or add environment for the engine.
struct ManagerSettings {
    // Readiness: one ping at once after the spawn, then one after every interval.
    int ready_attempts = 60;
    std::chrono::milliseconds ready_interval{500};
    // A ping gets an answer within this time or counts as failed. Ordinary requests have
    // no time-out (the event long-poll is held open for 15 s), but a ping that waited for
    // ever on a port whose listener accepts and never answers would block starting and
    // restarting for good, the restart lock included.
    std::chrono::milliseconds ping_timeout{5000};
    // How long `stop` lets the engine shut down after SIGTERM before killing it.
    std::chrono::milliseconds stop_grace{5000};
    // How long writing the engine's first configuration ("syncthing generate") may take.
    std::chrono::milliseconds generate_limit{30000};
    // The shutdown request to an engine that this run reuses but did not start.
    std::chrono::milliseconds shutdown_timeout{2000};
    // Added to the engine's environment (tests: STHASHING, HOME).
    std::vector<std::pair<std::string, std::string>> extra_environment;
    // Receives the engine's output lines; by default they go to the log at debug level.
    OutputSink output;
};

enum class StopMode {
    // Quit and the final exit: nothing starts the engine again in this run.
    for_good,
    // The update install: a later `ensure_running` may start it again.
    until_next_start,
};

// The one owner of the engine: its home folder, credentials, child process and REST
// client. Every request to the engine goes through it. All operations block the calling
// thread (they run on the task pool) except `stop`, which returns within a few seconds.
class SyncthingManager {
public:
    // Touches no file: credentials are read or created on first use.
    static std::shared_ptr<SyncthingManager> create(std::filesystem::path home, std::filesystem::path executable);
    static std::shared_ptr<SyncthingManager> create(std::filesystem::path home, std::filesystem::path executable,
                                                    ManagerSettings settings);

    ~SyncthingManager();
    SyncthingManager(const SyncthingManager&) = delete;
    SyncthingManager& operator=(const SyncthingManager&) = delete;

    const std::filesystem::path& home() const { return m_home; }
    const std::filesystem::path& executable() const { return m_executable; }

    // --- Credentials ------------------------------------------------------------------

    // Makes sure the home folder exists, the key and the panel password are known (read
    // from ".apikey" and ".gui-password", or generated and stored) and the port is known
    // when ".gui-port" tells it.
    Status load_or_init_creds();
    std::string api_key() const;
    // The password of the engine's web panel (user "korvanel"); empty until loaded.
    std::string gui_password() const;
    // 0 while no port is recorded.
    std::uint16_t gui_port() const;
    // "http://127.0.0.1:{port}", whatever the port (0 included).
    std::string base_url() const;
    // The engine's web panel, or "Syncthing no s'està executant" while no port is known.
    Result<std::string> gui_url() const;

    // --- Requests ---------------------------------------------------------------------

    // Exactly one request; never restarts anything.
    Result<Json> send_once(Method method, std::string_view path, const std::optional<Json>& body = std::nullopt);
    // GET "/rest/system/ping", one request with the settings' ping time-out.
    Status ping();
    // A GET through `send_once`, refused at once with "syncthing unreachable: not
    // started" while no port is recorded. Never restarts anything.
    Result<Json> peek(std::string_view path);
    // The ordinary request: `send_once`, and when the engine cannot be reached, one
    // restart under the restart lock and one more attempt.
    Result<Json> send(Method method, std::string_view path, const std::optional<Json>& body = std::nullopt);
    // The engine's own device ID ("myID" of the system status).
    Result<std::string> my_id();
    // PATCH of the folder's paused flag; the folder id is percent-encoded into the path.
    Status set_folder_paused(std::string_view folder_id, bool paused);

    // --- Process ----------------------------------------------------------------------

    // Starts a new engine process on the recorded port (a free one when none is
    // recorded or the recorded one is taken) and waits until it answers. A child of
    // ours that is still recorded is ended first: two engines on one home never run.
    // A child that ends before it answers is spawned once more at once; when that one
    // ends too, the start fails at once (the exit code goes to the log) instead of
    // waiting out the readiness time. Refused after `stop(StopMode::for_good)`.
    Status start();
    // Reuses an engine that answers at the recorded port, or starts one; then applies
    // the options and, the first time, runs the hook set by `on_first_ready`. Refused
    // after `stop(StopMode::for_good)`.
    Status ensure_running();
    // Ends the engine: the child we started (SIGTERM, then a kill of what is left), or an
    // engine we reused (asked to shut down). A start under way is cut short and what it
    // spawned is ended before this returns; a start asked for before this call never
    // begins after it. Forgets the port; keeps the key. Also holds automatic restarts
    // until the next `ensure_running`, or for good. Never fails.
    void stop(StopMode mode = StopMode::until_next_start);
    // Automatic restarts fail with "Syncthing s'està aturant" until the next
    // `ensure_running`. Called when the engine is being stopped on purpose (quit, update
    // install) before anything that makes it stop answering.
    void hold_restarts();
    bool restarts_held() const { return m_restarts_held.load(); }
    // Sets the engine's options: no upgrades, no discovery, NAT or relays, and a file
    // watcher delay of 1 s on every folder. Never fails; a failed options request is
    // logged as a warning.
    void apply_options();

    // Runs once, after the first `ensure_running` that makes the engine ready (the event
    // task starts here). Set before the first `ensure_running`.
    void on_first_ready(std::function<void()> hook);
    // Counts successful starts of an engine process. Event ids begin again with every
    // engine process, so a reader of the event stream starts over when this changes.
    std::uint64_t generation() const { return m_generation.load(); }
    // The process that this manager started last, while it is recorded.
    std::optional<pid_t> child_pid() const;

private:
    SyncthingManager(std::filesystem::path home, std::filesystem::path executable, ManagerSettings settings);

    enum class Readiness { answering, exited, timed_out, stopping };
    // Who asks for a start: the page or the install (lifts a hold on restarts), a direct
    // start, or the automatic restart (refused while restarts are held).
    enum class StartKind { requested, direct, automatic };

    // The stop count at which a start may go ahead, or "Syncthing s'està aturant".
    Result<std::uint64_t> admit_start(StartKind kind);
    // Under m_start_mutex; gives up when `stop` ran since `stop_epoch`.
    Status start_locked(std::uint64_t stop_epoch);
    // Puts our panel login and API key into the engine's configuration file before the
    // engine reads it. Under m_start_mutex, with no engine of ours running; gives up
    // when `stop` ran since `stop_epoch`.
    Status prepare_config(std::uint64_t stop_epoch);
    // Whether `hash` is the bcrypt hash of our panel password (remembered once checked).
    bool is_our_password_hash(const std::string& hash);
    // Ends a child of ours that is still recorded, picks the port and spawns a new child
    // on it, recorded unless `stop` ran since `stop_epoch`.
    Result<std::shared_ptr<EngineProcess>> spawn_child(std::uint64_t stop_epoch);
    // Ends a child of ours and an engine that it left behind on our home.
    void end_process(EngineProcess& process);
    Readiness wait_until_ready(EngineProcess& process, std::uint64_t stop_epoch);
    // Gives the engine's web panel our login unless it has it already. Runs under the
    // restart lock each time the engine is made ready; never fails (a failure is logged).
    void protect_gui();
    Status revive();
    std::shared_ptr<EngineProcess> take_child();
    Result<std::uint16_t> choose_port();

    const std::filesystem::path m_home;
    const std::filesystem::path m_executable;
    const ManagerSettings m_settings;
    RestClient m_http;

    mutable std::mutex m_key_mutex;
    std::string m_key;
    std::string m_gui_password;  // guarded by m_key_mutex
    mutable std::mutex m_port_mutex;
    std::uint16_t m_gui_port = 0;
    mutable std::mutex m_child_mutex;
    std::shared_ptr<EngineProcess> m_child;
    // The configuration generator while a start waits for it (guarded by m_child_mutex),
    // so that `stop` can end it instead of waiting for it.
    std::shared_ptr<EngineProcess> m_generator;

    // Serialises automatic restarts and the panel login; the one lock held across waits.
    std::mutex m_restart_mutex;
    // The panel password hash last found to match ours. Saves a bcrypt check each time
    // the engine is started or made ready.
    std::mutex m_hash_mutex;
    std::string m_checked_gui_hash;
    // Serialises every spawn, so overlapping starts never run two engines on one home;
    // `stop` takes it too, so no start is left running behind it.
    std::mutex m_start_mutex;

    std::atomic<bool> m_ensure_called{false};
    std::atomic<bool> m_restarts_held{false};
    std::atomic<std::uint64_t> m_generation{0};
    // Counts calls of `stop`, so that a start that overlapped one ends its new child.
    // Changed under m_child_mutex, with the two flags below.
    std::atomic<std::uint64_t> m_stop_epoch{0};
    bool m_stopped_for_good = false;  // guarded by m_child_mutex

    std::mutex m_hook_mutex;
    std::function<void()> m_first_ready_hook;
    bool m_first_ready_done = false;
};

}  // namespace korvanel::syncthing
