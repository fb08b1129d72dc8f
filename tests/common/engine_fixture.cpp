/*
 * Test support for running real engines: scaled time limits and polling, a stepper for a manual
 * clock, private temporary folders, log capture through the global logger's observer, probes for
 * processes and loopback ports, two ways to prepare an engine home (a generated loopback
 * configuration or a handwritten login), and TestEngine. A TestEngine prepares its home before it
 * creates its SyncthingManager, so the manager's first start finds the configuration and the
 * recorded GUI port. Its destructor stops the manager, then kills whatever still names that home
 * on its command line. pair and share_folder fetch both device IDs first, then configure each
 * engine through rest.
 */
#include "common/engine_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "syncthing/credentials.h"
#include "syncthing/gui_config.h"

extern char** environ;

namespace korvanel::test {

namespace fs = std::filesystem;
using syncthing::Method;

// Read on every call, never cached. An unset, empty, unparsable, zero or negative value gives 1.0:
// "2.5" gives 2.5, "abc" leaves end at text and gives 1.0, and "2x" gives 2 because strtod stops
// at the first character it cannot parse.
double timeout_factor() {
    const char* text = std::getenv("KORVANEL_TIMEOUT_FACTOR");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double factor = std::strtod(text, &end);
    return end != text && factor > 0 ? factor : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    // With a factor of 2.5, 300 ms becomes 750 ms; a fractional result is truncated toward zero.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * timeout_factor()));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    // Only the limit is scaled; the poll step is not.
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        // The condition is tested before the deadline, so a condition that already holds returns
        // true even with a zero limit, and one last test runs after the final sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

std::optional<std::chrono::milliseconds> step_clock_until(ManualClock& clock, std::chrono::milliseconds step,
                                                          const std::function<bool()>& done) {
    std::chrono::milliseconds moved{0};
    for (;;) {
        // The real-time wait is scaled, and the predicate is polled every 1 ms so that a sleeper
        // is noticed soon after it begins to wait.
        if (!wait_until([&] { return done() || clock.sleepers_within(step) > 0; }, std::chrono::seconds(10),
                        std::chrono::milliseconds(1)))
            return std::nullopt;
        // The wait above may end because a task went to sleep rather than because `done` held, so
        // `done` is tested again before the clock moves. Three advances of 100 ms return 300 ms.
        if (done()) return moved;
        clock.advance(step);
        moved += step;
    }
}

// --- TempDir --------------------------------------------------------------------------

TempDir::TempDir(std::string_view prefix) {
    // mkdtemp needs the trailing XXXXXX, rewrites them in place and creates the folder with mode
    // 0700.
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}.XXXXXX", prefix)).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(m_path, ec);
}

// --- LogCapture -----------------------------------------------------------------------

LogCapture::LogCapture() {
    // The observer runs on whatever thread logs, hence the lock. It captures `this`, so the
    // destructor must clear it before the records are destroyed.
    log::global().set_observer([this](log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(m_mutex);
        m_records.push_back({level, std::string(target), std::string(message)});
    });
}

LogCapture::~LogCapture() { log::global().set_observer(nullptr); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can iterate while logging goes on.
    return m_records;
}

std::size_t LogCapture::count(std::string_view message) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& record : m_records) n += record.message == message;
    return n;
}

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    // substr clamps to the message's length, so a message shorter than the prefix never matches;
    // an empty prefix counts every record.
    for (const auto& record : m_records) n += std::string_view(record.message).substr(0, prefix.size()) == prefix;
    return n;
}

std::string LogCapture::text() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& record : m_records)
        out += fmt::format("[{}][{}] {}\n", record.target, log::level_name(record.level), record.message);
    return out;
}

// --- Processes and ports --------------------------------------------------------------

fs::path syncthing_executable() {
    const char* path = std::getenv("KORVANEL_SYNCTHING");
    // An empty variable counts as unset.
    return path && *path ? fs::path(path) : fs::path("/usr/bin/syncthing");
}

std::vector<pid_t> processes_of_home(const fs::path& home) {
    std::vector<pid_t> found;
    std::string needle = "--home=" + home.string();
    std::error_code ec;
    // With the error_code overload, a /proc that cannot be read yields no entries.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are process directories.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_process_file(entry.path() / "cmdline");
        // Arguments are separated by NUL bytes; match one whole argument.
        std::size_t start = 0;
        while (start < cmdline.size()) {
            std::size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            // The whole argument must match, so "--home=/tmp/a" does not match a process started
            // with "--home=/tmp/ab".
            if (std::string_view(cmdline).substr(start, end - start) == needle) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

bool port_accepts(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the probe's descriptor out of processes spawned meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

namespace {

// Runs a program without a shell, its output discarded; its exit status.
int run_quietly(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are reopened on /dev/null in the child only.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants non-const char* arguments, so it gets a mutable copy.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Plain posix_spawn does no PATH search: argv[0] must be a path to the executable.
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    // Retries a wait interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal returns -1, the same as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns false when the text is absent, so callers can detect a configuration layout they do not
// expect.
bool replace_once(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

}  // namespace

// --- TestEngine -----------------------------------------------------------------------

TestEngine::TestEngine(EngineOptions options)
    : m_name(options.name),
      m_root("korvanel-engine"),
      m_output_mutex(std::make_shared<std::mutex>()),
      m_output(std::make_shared<std::string>()) {
    // Created first, since it is passed to the engine as HOME.
    fs::create_directories(user_home());
    if (options.prepare_config) prepare_home();
    if (options.record_gui_port) {
        // Owner-only, as the manager makes a home it has to create.
        if (::mkdir(home().c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot create the home");
        if (!syncthing::write_private(home() / syncthing::gui_port_file, std::to_string(reserved_gui_port())))
            throw std::runtime_error("cannot record the GUI port");
    }

    syncthing::ManagerSettings settings = std::move(options.settings);
    settings.extra_environment.emplace_back("STHASHING", "minio");
    settings.extra_environment.emplace_back("HOME", user_home().string());
    // The callback holds shared pointers rather than `this`, so it stays valid while anyone
    // holding shared_manager() keeps the manager alive past this fixture.
    settings.output = [mutex = m_output_mutex, output = m_output](std::string_view line) {
        std::lock_guard lock(*mutex);
        output->append(line);
        output->push_back('\n');
    };
    m_manager = syncthing::SyncthingManager::create(home(), syncthing_executable(), std::move(settings));
}

void write_loopback_config(const std::filesystem::path& home, const std::string& listen_address) {
    // Port probing is skipped because the listen address is about to be replaced with a reserved
    // port.
    int status = run_quietly({syncthing_executable().string(), "generate", "--home=" + home.string(),
                              "--no-default-folder", "--skip-port-probing"});
    if (status != 0) throw std::runtime_error(fmt::format("syncthing generate failed ({})", status));
    fs::path file = home / "config.xml";
    std::string config;
    {
        std::ifstream in(file, std::ios::binary);
        config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool done = replace_once(config, "<listenAddress>default</listenAddress>",
                             fmt::format("<listenAddress>{}</listenAddress>", listen_address));
    for (const char* option : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled", "natEnabled",
                               "crashReportingEnabled", "startBrowser"}) {
        // replace_once comes before `&& done`, so every replacement is still attempted after one
        // has failed.
        done = replace_once(config, fmt::format("<{}>true</{}>", option, option),
                            fmt::format("<{}>false</{}>", option, option)) &&
               done;
    }
    // -1 declines usage reporting.
    done = replace_once(config, "<urAccepted>0</urAccepted>", "<urAccepted>-1</urAccepted>") && done;
    // Thrown when any one of the expected defaults was not found.
    if (!done) throw std::runtime_error("unexpected syncthing configuration layout");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << config;
}

PortReservation write_loopback_config(const std::filesystem::path& home) {
    PortReservation listen;
    // The reservation is handed to the caller, who must keep it until that home's engine has
    // stopped for good.
    write_loopback_config(home, fmt::format("tcp://127.0.0.1:{}", listen.port()));
    return listen;
}

void write_engine_login(const std::filesystem::path& home) {
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    const std::string key = syncthing::gen_api_key();
    // The password is a separately generated key.
    const std::string password = syncthing::gen_api_key();
    for (const auto& [file, text] : {std::pair{".apikey", key}, std::pair{".gui-password", password}}) {
        if (!syncthing::write_private(home / file, text)) throw std::runtime_error("cannot write credentials");
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // bcrypt at cost 4, the lowest, which keeps hashing fast in tests; with no random bytes given,
    // libxcrypt draws its own.
    if (!::crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("no bcrypt salt");
    // crypt_data is large, so it goes on the heap rather than the stack.
    auto work = std::make_unique<crypt_data>();
    const char* hash = ::crypt_rn(password.c_str(), salt, work.get(), sizeof *work);
    // libxcrypt signals failure with a result that begins with '*'.
    if (!hash || hash[0] == '*') throw std::runtime_error("no bcrypt hash");
    const std::string config = fmt::format(
        "<configuration version=\"35\">\n    <gui enabled=\"true\" tls=\"false\" debugging=\"false\">\n"
        "        <user>korvanel</user>\n        <password>{}</password>\n        <apikey>{}</apikey>\n"
        "    </gui>\n</configuration>\n",
        hash, key);
    if (!syncthing::write_private(home / "config.xml", config)) throw std::runtime_error("cannot write config.xml");
}

std::string config_api_key(const std::filesystem::path& home) {
    std::ifstream in(home / "config.xml", std::ios::binary);
    // A missing file reads as empty text.
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto gui = syncthing::read_gui_section(config);
    // Empty when there is no panel section or it has no API key.
    return gui && gui->api_key ? *gui->api_key : std::string();
}

void TestEngine::prepare_home() { write_loopback_config(home(), listen_address()); }

TestEngine::~TestEngine() {
    // The engine's output is printed only for a failed test.
    if (::testing::Test::HasFailure()) {
        std::cerr << "---- output of engine \"" << m_name << "\" (" << home().string() << ") ----\n"
                  << output() << "---- end of engine \"" << m_name << "\" ----\n";
    }
    // The manager stops first; the process sweep below only catches what outlives that stop.
    m_manager->stop();
    // Anything still running on this home was started by this fixture (the home is
    // private to it); make sure it does not outlive the test.
    if (!wait_until([&] { return processes_of_home(home()).empty(); }, std::chrono::seconds(10))) {
        for (pid_t pid : processes_of_home(home())) ::kill(pid, SIGKILL);
        wait_until([&] { return processes_of_home(home()).empty(); }, std::chrono::seconds(5));
    }
}

fs::path TestEngine::data_dir() const {
    fs::path dir = root() / "data";
    // Created on every call.
    fs::create_directories(dir);
    return dir;
}

std::string TestEngine::listen_address() const { return fmt::format("tcp://127.0.0.1:{}", listen_port()); }

Status TestEngine::start() { return m_manager->ensure_running(); }

Result<std::string> TestEngine::device_id() {
    // Only a successful answer is remembered; after a failure the next call asks again.
    if (m_device_id) return *m_device_id;
    auto status = rest(Method::Get, "/rest/system/status");
    if (!status) return std::move(status).take_error();
    std::string id = json_text(*status, "myID");
    if (id.empty()) return fail("myID missing from system status");
    m_device_id = id;
    return id;
}

Result<Json> TestEngine::rest(Method method, std::string_view path, const std::optional<Json>& body) {
    return m_manager->send_once(method, path, body);
}

std::string TestEngine::output() const {
    std::lock_guard lock(*m_output_mutex);
    return *m_output;
}

std::vector<pid_t> TestEngine::engine_pids() const {
    auto monitor = monitor_pid();
    // Only direct children of the monitor count; with no monitor running there are none.
    return monitor ? syncthing::child_pids(*monitor) : std::vector<pid_t>{};
}

void TestEngine::kill_engine() {
    for (pid_t pid : engine_pids()) ::kill(pid, SIGKILL);
}

// --- Pairing --------------------------------------------------------------------------

Status pair(TestEngine& a, TestEngine& b) {
    auto id_a = a.device_id();
    if (!id_a) return std::move(id_a).take_error();
    auto id_b = b.device_id();
    if (!id_b) return std::move(id_b).take_error();
    // Only `a` dials. When both engines dial each other at the same moment, 1.19.2 can leave
    // both connections waiting on each other's hello until its 20 s time-out, and the pair then
    // stays apart for longer than a test waits. With discovery off, "dynamic" never dials.
    auto add = [](TestEngine& self, const std::string& id, TestEngine& other, bool dial) -> Status {
        Json device = {{"deviceID", id},
                       {"name", other.name()},
                       {"addresses", Json::array({dial ? other.listen_address() : std::string("dynamic")})}};
        auto put = self.rest(Method::Put, "/rest/config/devices/" + id, device);
        if (!put) return std::move(put).take_error();
        return ok();
    };
    // `a` is configured first; when that fails, `b` is left unchanged.
    auto added = add(a, *id_b, b, true);
    if (!added) return added;
    return add(b, *id_a, a, false);
}

bool wait_connected(TestEngine& a, TestEngine& b, std::chrono::milliseconds limit) {
    auto id_b = b.device_id();
    if (!id_b) return false;
    return wait_until(
        [&] {
            // A failed request only fails this round; polling goes on every 200 ms until the
            // limit.
            auto connections = a.rest(Method::Get, "/rest/system/connections");
            if (!connections) return false;
            const Json* all = json_field(*connections, "connections");
            const Json* entry = all ? json_field(*all, id_b->c_str()) : nullptr;
            return entry && json_flag(*entry, "connected");
        },
        limit, std::chrono::milliseconds(200));
}

Status share_folder(TestEngine& a, const fs::path& path_a, TestEngine& b, const fs::path& path_b,
                    const std::string& folder_id) {
    auto id_a = a.device_id();
    if (!id_a) return std::move(id_a).take_error();
    auto id_b = b.device_id();
    if (!id_b) return std::move(id_b).take_error();
    auto put = [&](TestEngine& self, const fs::path& path) -> Status {
        // The folder path is created before the engine is told about it.
        fs::create_directories(path);
        Json folder = {{"id", folder_id},
                       {"label", folder_id},
                       {"path", path.string()},
                       {"type", "sendreceive"},
                       {"fsWatcherDelayS", 1},
                       {"devices", Json::array({Json{{"deviceID", *id_a}}, Json{{"deviceID", *id_b}}})}};
        // Both engines get the same folder ID, each listing both devices.
        auto answer = self.rest(Method::Put, "/rest/config/folders/" + folder_id, folder);
        if (!answer) return std::move(answer).take_error();
        return ok();
    };
    auto shared = put(a, path_a);
    if (!shared) return shared;
    return put(b, path_b);
}

}  // namespace korvanel::test
