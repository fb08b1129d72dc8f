#pragma once

// Real Syncthing engines for tests: each in a temporary home with loopback ports reserved
// for it as long as its fixture lives (common/ports.h), discovery, relays, NAT and usage
// reporting off before its first start, so that no test traffic leaves the loopback
// interface. Engines are driven through our own SyncthingManager; two of them can be
// paired to stand in for this device and the server.
//
// Time limits take a factor from KORVANEL_TIMEOUT_FACTOR for slow machines. A test that
// fails prints the log of every engine it started. Only processes that a fixture started
// are ever stopped or killed.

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
#include <vector>

#include "common/ports.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/log.h"
#include "support/result.h"
#include "syncthing/manager.h"

namespace korvanel::test {

// KORVANEL_TIMEOUT_FACTOR (default 1).
double timeout_factor();
std::chrono::milliseconds scaled(std::chrono::milliseconds base);
// Polls until the condition holds or the (scaled) limit passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));
// Moves a test clock on in steps of `step` until `done` holds. Each step is taken only once a
// task sleeps on the clock within that step (tasks that sleep longer don't count), so none is
// taken while the task is busy, and none is missed while a busy machine keeps it from its
// wait. Returns the time moved, or nothing when the task neither got done nor went to sleep
// within a (scaled) 10 s of real time.
std::optional<std::chrono::milliseconds> step_clock_until(ManualClock& clock, std::chrono::milliseconds step,
                                                          const std::function<bool()>& done);

// A private temporary folder (mode 0700), removed with its content.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "korvanel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Collects the program's log records (info and above) while alive, through the global
// logger's observer. One capture at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Record {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Record> records() const;
    // Records whose message is exactly this text.
    std::size_t count(std::string_view message) const;
    // Records whose message begins with this text.
    std::size_t count_prefix(std::string_view prefix) const;
    // Every record as one text, for failure messages.
    std::string text() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

// The engine executable for tests: $KORVANEL_SYNCTHING or /usr/bin/syncthing.
std::filesystem::path syncthing_executable();

// Processes whose command line holds "--home=<home>": the monitor and the engine of
// that home, whoever started them.
std::vector<pid_t> processes_of_home(const std::filesystem::path& home);
// Whether something accepts TCP connections on 127.0.0.1 at this port.
bool port_accepts(std::uint16_t port);

// Makes an engine home with a first configuration ("syncthing generate"): discovery,
// relays, NAT, crash and usage reporting off, listening only at `listen_address`
// ("tcp://127.0.0.1:PORT"). Throws when the engine's layout is not the expected one.
void write_loopback_config(const std::filesystem::path& home, const std::string& listen_address);
// The same at a listen port reserved for it. The engine of that home (the program's, for
// a test that runs the program) may take the port while the reservation lives: keep it
// until that engine has stopped for good.
[[nodiscard]] PortReservation write_loopback_config(const std::filesystem::path& home);

// Gives a home the panel login and API key that the manager would put there before a
// start: ".apikey", ".gui-password" and a config.xml whose panel section holds them. For
// stand-in executables, which cannot write a configuration the way the engine does.
void write_engine_login(const std::filesystem::path& home);

// The panel's API key in the home's config.xml (empty when there is none).
std::string config_api_key(const std::filesystem::path& home);

struct EngineOptions {
    std::string name = "engine";
    // Writes a configuration before the first start: discovery, relays, NAT, crash and
    // usage reporting off, a loopback listen address. Without it the engine's first
    // start makes its own default configuration (which announces itself on the LAN).
    bool prepare_config = true;
    // Records the GUI port that the fixture reserved in the home before the first start, so
    // that the manager takes it and both ports of the engine stay held until it binds them.
    // Off, the manager picks the GUI port of the fresh home itself; it cannot pick the
    // listen port, which stays reserved.
    bool record_gui_port = true;
    // Settings for the manager; the fixture adds its own output capture and STHASHING.
    syncthing::ManagerSettings settings;
};

class TestEngine {
public:
    explicit TestEngine(EngineOptions options = {});
    ~TestEngine();
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    syncthing::SyncthingManager& manager() { return *m_manager; }
    std::shared_ptr<syncthing::SyncthingManager> shared_manager() { return m_manager; }
    const std::string& name() const { return m_name; }
    // The temporary folder that holds everything of this engine.
    const std::filesystem::path& root() const { return m_root.path(); }
    // The engine's home folder (root/"syncthing").
    std::filesystem::path home() const { return root() / "syncthing"; }
    // A folder for synced data (root/"data"), created on first use.
    std::filesystem::path data_dir() const;
    // HOME as the engine sees it (root/"user").
    std::filesystem::path user_home() const { return root() / "user"; }
    std::uint16_t listen_port() const { return m_ports.port(0); }
    // The GUI port reserved for this engine (recorded in the home unless the options said
    // otherwise); the manager's gui_port() is the one the engine runs on.
    std::uint16_t reserved_gui_port() const { return m_ports.port(1); }
    // "tcp://127.0.0.1:PORT": where the other engine reaches this one.
    std::string listen_address() const;

    // ensure_running through the manager.
    Status start();
    // The engine's device ID (asked once, then remembered).
    Result<std::string> device_id();
    // One request without restart.
    Result<Json> rest(syncthing::Method method, std::string_view path,
                      const std::optional<Json>& body = std::nullopt);

    // The engine's own output so far.
    std::string output() const;
    // The process the manager spawned, and the engine process under it.
    std::optional<pid_t> monitor_pid() const { return m_manager->child_pid(); }
    std::vector<pid_t> engine_pids() const;
    // SIGKILL to the engine process under the monitor (not the monitor).
    void kill_engine();

private:
    void prepare_home();

    std::string m_name;
    TempDir m_root;
    // The listen port, then the GUI port.
    PortReservation m_ports{2};
    std::optional<std::string> m_device_id;
    std::shared_ptr<std::mutex> m_output_mutex;
    std::shared_ptr<std::string> m_output;
    std::shared_ptr<syncthing::SyncthingManager> m_manager;
};

// Makes each engine know the other; `a` dials `b` at its loopback listen address.
Status pair(TestEngine& a, TestEngine& b);
// Waits until `a` reports a live connection to `b`.
bool wait_connected(TestEngine& a, TestEngine& b, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Shares one folder between two paired engines, each at its own path.
Status share_folder(TestEngine& a, const std::filesystem::path& path_a, TestEngine& b,
                    const std::filesystem::path& path_b, const std::string& folder_id);

}  // namespace korvanel::test
