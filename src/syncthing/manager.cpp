#include "syncthing/manager.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sodium.h>

#include "support/log.h"
#include "support/small_file.h"
#include "support/unique_fd.h"
#include "syncthing/config.h"
#include "syncthing/credentials.h"
#include "syncthing/gui_config.h"
#include "syncthing/text.h"

namespace korvanel::syncthing {

namespace fs = std::filesystem;

namespace {

void log_engine_line(std::string_view line) { log::debug(log::target::syncthing, "engine: {}", line); }

// Fills an empty `slot` from the credential file, or with a new secret that is written
// there first. A secret that cannot travel in a header or a JSON text unharmed is as
// good as none: it is replaced.
Status load_or_make_secret(const fs::path& file, std::string& slot) {
    if (!slot.empty()) return ok();
    auto stored = read_credential(file);
    if (stored && !stored->empty() && !has_control_characters(*stored)) {
        slot = std::move(*stored);
        return ok();
    }
    std::string secret = gen_api_key();
    auto written = write_private(file, secret);
    if (!written) return written;
    slot = std::move(secret);
    return ok();
}

// The engine's configuration is a few kilobytes; one far larger is not read at all.
constexpr std::size_t engine_config_limit = 16 * 1024 * 1024;

}  // namespace

std::shared_ptr<SyncthingManager> SyncthingManager::create(fs::path home, fs::path executable) {
    return create(std::move(home), std::move(executable), ManagerSettings{});
}

std::shared_ptr<SyncthingManager> SyncthingManager::create(fs::path home, fs::path executable,
                                                           ManagerSettings settings) {
    if (!settings.output) settings.output = log_engine_line;
    return std::shared_ptr<SyncthingManager>(
        new SyncthingManager(std::move(home), std::move(executable), std::move(settings)));
}

SyncthingManager::SyncthingManager(fs::path home, fs::path executable, ManagerSettings settings)
    : m_home(std::move(home)), m_executable(std::move(executable)), m_settings(std::move(settings)) {}

// The engine outlives the manager only on purpose: quitting stops it explicitly.
SyncthingManager::~SyncthingManager() = default;

// --- Credentials --------------------------------------------------------------------

Status SyncthingManager::load_or_init_creds() {
    std::error_code ec;
    if (!fs::is_directory(m_home, ec)) {
        if (m_home.has_parent_path()) {
            fs::create_directories(m_home.parent_path(), ec);
            if (ec) return fail(fmt::format("create home dir: {}", ec.message()));
        }
        // The home holds the engine's keys and database: owner-only from the start.
        if (::mkdir(m_home.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(fmt::format("create home dir: {}", std::strerror(errno)));
        if (!fs::is_directory(m_home, ec)) return fail(fmt::format("create home dir: {}", std::strerror(EEXIST)));
    }

    {
        std::lock_guard lock(m_key_mutex);
        auto key = load_or_make_secret(m_home / api_key_file, m_key);
        if (!key) return key;
        auto password = load_or_make_secret(m_home / gui_password_file, m_gui_password);
        if (!password) return password;
    }

    {
        std::lock_guard lock(m_port_mutex);
        if (m_gui_port == 0) {
            if (auto text = read_credential(m_home / gui_port_file)) {
                if (auto port = parse_port(*text)) m_gui_port = *port;
            }
        }
    }
    return ok();
}

std::string SyncthingManager::api_key() const {
    std::lock_guard lock(m_key_mutex);
    return m_key;
}

std::string SyncthingManager::gui_password() const {
    std::lock_guard lock(m_key_mutex);
    return m_gui_password;
}

std::uint16_t SyncthingManager::gui_port() const {
    std::lock_guard lock(m_port_mutex);
    return m_gui_port;
}

std::string SyncthingManager::base_url() const { return fmt::format("http://127.0.0.1:{}", gui_port()); }

Result<std::string> SyncthingManager::gui_url() const {
    std::uint16_t port = gui_port();
    if (port == 0) return fail(not_running_text);
    return fmt::format("http://127.0.0.1:{}", port);
}

// --- Requests -----------------------------------------------------------------------

Result<Json> SyncthingManager::send_once(Method method, std::string_view path, const std::optional<Json>& body) {
    return m_http.request(method, base_url(), path, api_key(), body);
}

Status SyncthingManager::ping() {
    auto answer = m_http.request(Method::Get, base_url(), "/rest/system/ping", api_key(), std::nullopt,
                                 m_settings.ping_timeout);
    if (!answer) return std::move(answer).take_error();
    return ok();
}

Result<Json> SyncthingManager::peek(std::string_view path) {
    if (gui_port() == 0) return fail(fmt::format("{}: not started", unreachable_prefix));
    return send_once(Method::Get, path);
}

Result<Json> SyncthingManager::send(Method method, std::string_view path, const std::optional<Json>& body) {
    auto first = send_once(method, path, body);
    if (first.ok() || !is_unreachable(first.error())) return first;
    auto revived = revive();
    if (!revived) return std::move(revived).take_error();
    return send_once(method, path, body);
}

Status SyncthingManager::revive() {
    std::lock_guard restart(m_restart_mutex);
    // Another request may have restarted it while this one waited for the lock.
    if (ping().ok()) return ok();
    auto admitted = admit_start(StartKind::automatic);
    if (!admitted) return std::move(admitted).take_error();
    log::warn(log::target::syncthing, "{}", restart_warning);
    if (!m_ensure_called.load()) return fail(never_started_text);
    {
        std::lock_guard start(m_start_mutex);
        // An `ensure_running` may have started one while this restart waited.
        if (!ping().ok()) {
            auto started = start_locked(*admitted);
            if (!started) return started;
        }
    }
    protect_gui();
    apply_options();
    return ok();
}

Result<std::string> SyncthingManager::my_id() {
    auto status = send(Method::Get, "/rest/system/status");
    if (!status) return std::move(status).take_error();
    const Json* id = json_field(*status, "myID");
    if (!id || !id->is_string()) return fail("myID missing from system status");
    return id->get<std::string>();
}

Status SyncthingManager::set_folder_paused(std::string_view folder_id, bool paused) {
    auto answer = send(Method::Patch, folder_config_path(folder_id), Json{{"paused", paused}});
    if (!answer) return std::move(answer).take_error();
    return ok();
}

// --- Process ------------------------------------------------------------------------

std::shared_ptr<EngineProcess> SyncthingManager::take_child() {
    std::lock_guard lock(m_child_mutex);
    return std::move(m_child);
}

std::optional<pid_t> SyncthingManager::child_pid() const {
    std::lock_guard lock(m_child_mutex);
    if (!m_child) return std::nullopt;
    return m_child->pid();
}

Result<std::uint16_t> SyncthingManager::choose_port() {
    std::lock_guard lock(m_port_mutex);
    std::uint16_t port = m_gui_port;
    // The engine exits at once when its GUI port is taken, so a port held by another
    // program is given up for a free one rather than waited on for 30 s.
    if (port != 0 && !port_is_bindable(port)) {
        log::info(log::target::syncthing, "syncthing port {} is in use; picking another", port);
        port = 0;
    }
    if (port == 0) {
        auto picked = free_port();
        if (!picked) return picked;
        port = *picked;
    }
    return port;
}

Result<std::uint64_t> SyncthingManager::admit_start(StartKind kind) {
    std::lock_guard lock(m_child_mutex);
    if (m_stopped_for_good) return fail(stopping_text);
    if (kind == StartKind::automatic && m_restarts_held.load()) return fail(stopping_text);
    if (kind == StartKind::requested) m_restarts_held.store(false);
    return m_stop_epoch.load();
}

Status SyncthingManager::start() {
    auto admitted = admit_start(StartKind::direct);
    if (!admitted) return std::move(admitted).take_error();
    std::lock_guard start(m_start_mutex);
    return start_locked(*admitted);
}

Status SyncthingManager::start_locked(std::uint64_t stop_epoch) {
    // A start that waited for the lock while `stop` ran behind it never begins.
    if (m_stop_epoch.load() != stop_epoch) return fail(stopping_text);
    auto creds = load_or_init_creds();
    if (!creds) return creds;

    // A child that ends before it answers (killed, or crashing at once) gets one more
    // spawn straight away; a second early end is the answer. Waiting out the readiness
    // time for a process that is already gone would hold every engine request for it.
    for (int spawn = 1;; ++spawn) {
        auto process = spawn_child(stop_epoch);
        if (!process) return std::move(process).take_error();
        switch (wait_until_ready(**process, stop_epoch)) {
        case Readiness::answering:
            m_generation.fetch_add(1);
            return ok();
        case Readiness::stopping:
            return fail(stopping_text);
        case Readiness::timed_out:
            return fail(not_ready_text);
        case Readiness::exited:
            if (spawn >= 2) {
                // The page knows one text for an engine that never became ready; how it
                // ended belongs in the log.
                log::warn(log::target::syncthing, "syncthing exited before it became ready: code={}",
                          describe_exit((*process)->exit_code()));
                return fail(not_ready_text);
            }
            log::info(log::target::syncthing, "syncthing ended before it answered; starting it once more");
            break;
        }
    }
}

Result<std::shared_ptr<EngineProcess>> SyncthingManager::spawn_child(std::uint64_t stop_epoch) {
    // A second engine on the same home dies on the database lock, so a child of ours
    // that no longer answers is ended before the new one starts.
    if (auto old = take_child()) end_process(*old);

    auto port = choose_port();
    if (!port) return std::move(port).take_error();
    auto written = write_private(m_home / gui_port_file, std::to_string(*port));
    if (!written) return std::move(written).take_error();
    {
        std::lock_guard lock(m_port_mutex);
        m_gui_port = *port;
    }

    if (::access(m_executable.c_str(), X_OK) != 0)
        return fail(fmt::format("resolve syncthing sidecar: {}", std::strerror(errno)));

    if (m_stop_epoch.load() != stop_epoch) return fail(stopping_text);
    auto prepared = prepare_config(stop_epoch);
    if (!prepared) return std::move(prepared).take_error();
    if (m_stop_epoch.load() != stop_epoch) return fail(stopping_text);

    SpawnRequest request;
    request.executable = m_executable;
    // The key goes in the environment, not on the command line, where every local user
    // could read it.
    request.arguments = {"serve", "--no-browser", "--no-restart", fmt::format("--home={}", m_home.string()),
                         fmt::format("--gui-address=127.0.0.1:{}", *port)};
    request.environment = {{"STNOUPGRADE", "1"}, {"STNODEFAULTFOLDER", "1"}, {"STGUIAPIKEY", api_key()}};
    for (const auto& entry : m_settings.extra_environment) request.environment.push_back(entry);
    request.output = m_settings.output;

    auto spawned = EngineProcess::spawn(request);
    if (!spawned) return fail(fmt::format("spawn syncthing: {}", spawned.error()));
    std::shared_ptr<EngineProcess> process = *spawned;

    bool stopped_meanwhile = false;
    {
        std::lock_guard lock(m_child_mutex);
        stopped_meanwhile = m_stop_epoch.load() != stop_epoch;
        if (!stopped_meanwhile) m_child = process;
    }
    if (stopped_meanwhile) {
        // `stop` ran while this start was under way: the program is quitting or
        // installing an update, and no engine may be left behind.
        end_process(*process);
        return fail(stopping_text);
    }
    {
        std::lock_guard lock(m_port_mutex);
        m_gui_port = *port;
    }
    return process;
}

void SyncthingManager::end_process(EngineProcess& process) {
    process.terminate(m_settings.stop_grace);
    // The engine runs under the process we spawned. If that process died before we took
    // note of the engine (killed while the engine was starting), the engine lives on
    // without a parent of ours and keeps the home's database locked. It is found by our
    // home on its command line and by having started after the process we spawned.
    if (process.start_time() == 0) return;
    std::string home_argument = fmt::format("--home={}", m_home.string());
    auto leftovers = [&] { return processes_with_argument(home_argument, process.start_time()); };
    for (pid_t pid : leftovers()) ::kill(pid, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + m_settings.stop_grace;
    while (!leftovers().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SyncthingManager::Readiness SyncthingManager::wait_until_ready(EngineProcess& process, std::uint64_t stop_epoch) {
    for (int attempt = 0; attempt < m_settings.ready_attempts; ++attempt) {
        if (ping().ok()) {
            // `stop` may have ended this engine right after it answered.
            if (m_stop_epoch.load() != stop_epoch) return Readiness::stopping;
            process.note_children();
            return Readiness::answering;
        }
        if (m_stop_epoch.load() != stop_epoch) return Readiness::stopping;
        // The engine runs under the spawned monitor; noted now, it can still be ended
        // should the monitor die first.
        process.note_children();
        // Sleeps the interval, but wakes as soon as the child ends. One that `stop` ended
        // is not spawned again.
        if (process.wait_exit(m_settings.ready_interval))
            return m_stop_epoch.load() != stop_epoch ? Readiness::stopping : Readiness::exited;
    }
    return Readiness::timed_out;
}

Status SyncthingManager::ensure_running() {
    m_ensure_called.store(true);
    auto admitted = admit_start(StartKind::requested);
    if (!admitted) return std::move(admitted).take_error();
    auto creds = load_or_init_creds();
    if (!creds) return creds;
    {
        std::lock_guard start(m_start_mutex);
        bool answering = gui_port() != 0 && ping().ok();
        if (!answering) {
            auto started = start_locked(*admitted);
            if (!started) return started;
        }
    }
    {
        // Under the restart lock: a request that fails while the engine's listener
        // restarts for the new login waits here and then finds the engine answering.
        std::lock_guard restart(m_restart_mutex);
        protect_gui();
    }
    apply_options();

    std::function<void()> hook;
    {
        std::lock_guard lock(m_hook_mutex);
        if (m_first_ready_hook && !m_first_ready_done) {
            m_first_ready_done = true;
            hook = m_first_ready_hook;
        }
    }
    if (hook) hook();
    return ok();
}

void SyncthingManager::hold_restarts() { m_restarts_held.store(true); }

void SyncthingManager::stop(StopMode mode) {
    std::shared_ptr<EngineProcess> generator;
    std::shared_ptr<EngineProcess> child;
    {
        std::lock_guard lock(m_child_mutex);
        m_restarts_held.store(true);
        if (mode == StopMode::for_good) m_stopped_for_good = true;
        m_stop_epoch.fetch_add(1);
        generator = std::move(m_generator);
        child = std::move(m_child);
    }
    // A start under way may be waiting on either of these, the generator for as long as
    // it takes to write a first configuration, the engine between two readiness checks.
    // Ended here, they wake it, so it reaches its next step at once; there it sees the
    // new count and gives up without spawning anything more.
    if (generator) generator->terminate(m_settings.stop_grace);
    if (child) end_process(*child);
    // Waiting for that start means that nothing it spawned outlives this call (the
    // program may end right after it). It records no child after the new count.
    std::lock_guard start(m_start_mutex);
    if (std::uint16_t port = gui_port(); !child && port != 0) {
        // An engine that an earlier run left behind and this run reused: ours to stop
        // all the same, politely, since we hold no handle on its process.
        (void)m_http.request(Method::Post, base_url(), "/rest/system/shutdown", api_key(), std::nullopt,
                             m_settings.shutdown_timeout);
    }
    std::lock_guard lock(m_port_mutex);
    m_gui_port = 0;
}

bool SyncthingManager::is_our_password_hash(const std::string& hash) {
    if (hash.empty()) return false;
    std::lock_guard lock(m_hash_mutex);
    if (hash == m_checked_gui_hash) return true;
    if (!bcrypt_matches(gui_password(), hash)) return false;
    m_checked_gui_hash = hash;
    return true;
}

Status SyncthingManager::prepare_config(std::uint64_t stop_epoch) {
    const fs::path file = m_home / engine_config_file;
    std::optional<std::string> text;
    auto read_gui = [&]() -> std::optional<GuiSection> {
        text = read_small_file(file, engine_config_limit);
        if (!text) return std::nullopt;
        return read_gui_section(*text);
    };
    auto has_our_login = [&](const std::optional<GuiSection>& gui) {
        return gui && gui->user == std::string(gui_user) && gui->password && is_our_password_hash(*gui->password);
    };

    // A missing configuration is made by the engine's own generator, told our login: it
    // keeps the password off the command line by reading it from standard input. It
    // also puts the login into a configuration that lacks it (an older one).
    auto gui = read_gui();
    if (!has_our_login(gui)) {
        SpawnRequest request;
        request.executable = m_executable;
        request.arguments = {"generate", fmt::format("--home={}", m_home.string()),
                             fmt::format("--gui-user={}", gui_user), "--gui-password=-"};
        request.environment = {{"STNOUPGRADE", "1"}, {"STNODEFAULTFOLDER", "1"}};
        for (const auto& entry : m_settings.extra_environment) request.environment.push_back(entry);
        request.output = m_settings.output;
        request.input = gui_password();
        request.exit_report = ExitReport::debug;
        auto spawned = EngineProcess::spawn(request);
        sodium_memzero(request.input.data(), request.input.size());
        if (!spawned) return fail(fmt::format("spawn syncthing: {}", spawned.error()));
        EngineProcess& generator = **spawned;
        // Recorded for `stop`, which ends it rather than wait for it: the program may be
        // quitting, and the generator can take long on a slow or busy disk.
        bool stopping = false;
        {
            std::lock_guard lock(m_child_mutex);
            stopping = m_stop_epoch.load() != stop_epoch;
            if (!stopping) m_generator = *spawned;
        }
        bool finished = !stopping && generator.wait_exit(m_settings.generate_limit);
        {
            std::lock_guard lock(m_child_mutex);
            if (m_generator == *spawned) m_generator.reset();
            stopping = m_stop_epoch.load() != stop_epoch;
        }
        if (stopping) {
            generator.terminate(m_settings.stop_grace);
            return fail(stopping_text);
        }
        if (!finished) {
            generator.terminate(m_settings.stop_grace);
            log::warn(log::target::syncthing, "syncthing generate did not finish in time");
            return fail(not_ready_text);
        }
        gui = read_gui();
        if (generator.exit_code() != 0 || !has_our_login(gui)) {
            log::warn(log::target::syncthing, "syncthing generate exited: code={}; the panel login is {}",
                      describe_exit(generator.exit_code()), has_our_login(gui) ? "set" : "missing");
            return fail(not_ready_text);
        }
    }

    // The engine also answers to the key in its configuration, one it made up itself:
    // that one becomes ours.
    const std::string key = api_key();
    if (gui->api_key == key) return ok();
    auto changed = text ? with_gui_api_key(*text, key) : std::nullopt;
    if (!changed) {
        log::warn(log::target::syncthing, "could not set the API key in {}", file.string());
        return fail(not_ready_text);
    }
    // Written beside it and renamed over it, so that the engine never reads half a file.
    const fs::path staged = m_home / (std::string(engine_config_file) + ".korvanel-new");
    auto written = write_private(staged, *changed);
    sodium_memzero(changed->data(), changed->size());
    sodium_memzero(text->data(), text->size());
    if (!written) return written;
    if (::rename(staged.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(staged.c_str());
        return fail(fmt::format("write {}: {}", file.string(), std::strerror(error)));
    }
    log::info(log::target::syncthing, "syncthing configuration: API key replaced");
    return ok();
}

void SyncthingManager::protect_gui() {
    auto gui = send_once(Method::Get, "/rest/config/gui");
    if (!gui) {
        log::warn(log::target::syncthing, "could not protect the syncthing panel: {}", gui.error());
        return;
    }
    // Normally the configuration had both before the engine started; an engine that an
    // earlier version of the program left running may lack them.
    const std::string key = api_key();
    const std::string old_key = json_text(*gui, "apiKey");
    const bool login_ok = json_text(*gui, "user") == gui_user && is_our_password_hash(json_text(*gui, "password"));
    const bool key_ok = old_key == key;
    if (login_ok && key_ok) return;

    Json change = Json::object();
    if (!login_ok) {
        // The engine keeps only a bcrypt hash of the password, and from now on answers
        // nothing that carries neither our key nor this login.
        change["password"] = gui_password();
        change["user"] = gui_user;
    }
    if (!key_ok) change["apiKey"] = key;
    auto set = send_once(Method::Patch, "/rest/config/gui", change);
    // The change restarts the engine's listener, and the old one may still answer for
    // a moment (under load for a second or more): requests in between are refused, and
    // the old listener may answer the next ping. Only the new listener asks a request
    // without the key for the login (401; the old one answers 403 when it has none) and
    // refuses the old key, so that is waited for; until then nothing else is sent. The
    // answer to the change itself can be lost in the restart, so the wait tells whether
    // it took.
    auto refused = [](const Result<Json>& answer) {
        return !answer && (answer.error().rfind("syncthing returned 401", 0) == 0 ||
                           answer.error().rfind("syncthing returned 403", 0) == 0);
    };
    bool active = false;
    bool foreign = false;
    for (int attempt = 0; attempt < 100 && !active && !foreign; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto anonymous = m_http.request(Method::Get, base_url(), "/rest/system/ping", "", std::nullopt,
                                        m_settings.ping_timeout);
        // An answer to a request without the key means that this is no engine like ours.
        foreign = anonymous.ok();
        active = !anonymous && anonymous.error().rfind("syncthing returned 401", 0) == 0;
        if (active && !key_ok && !old_key.empty()) {
            active = refused(m_http.request(Method::Get, base_url(), "/rest/system/ping", old_key, std::nullopt,
                                            m_settings.ping_timeout));
        }
    }
    if (!active) {
        log::warn(log::target::syncthing, "could not protect the syncthing panel: {}",
                  set ? std::string("the panel still answers without our login or with another key") : set.error());
        return;
    }
    log::info(log::target::syncthing, "syncthing panel {}", login_ok ? "key replaced" : "login set");
}

void SyncthingManager::apply_options() {
    Json options = {{"autoUpgradeIntervalH", 0},
                    {"globalAnnounceEnabled", false},
                    {"localAnnounceEnabled", false},
                    {"natEnabled", false},
                    {"relaysEnabled", false}};
    auto applied = send_once(Method::Patch, "/rest/config/options", options);
    if (!applied) log::warn(log::target::syncthing, "could not apply syncthing options: {}", applied.error());

    auto folders = send_once(Method::Get, "/rest/config/folders");
    if (!folders || !folders->is_array()) return;
    for (const Json& folder : *folders) {
        const Json* id = json_field(folder, "id");
        if (!id || !id->is_string()) continue;
        const Json* delay = json_field(folder, "fsWatcherDelayS");
        if (delay && delay->is_number_integer() && delay->get<std::int64_t>() == 1) continue;
        (void)send_once(Method::Patch, folder_config_path(id->get<std::string>()),
                        Json{{"fsWatcherDelayS", 1}});
    }
}

void SyncthingManager::on_first_ready(std::function<void()> hook) {
    std::lock_guard lock(m_hook_mutex);
    m_first_ready_hook = std::move(hook);
}

}  // namespace korvanel::syncthing
