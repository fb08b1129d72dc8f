/*
 * Gives each case its own D-Bus session with an unlocked keyring, a file lock on the service's
 * fixed port, the Node web API service with its server engine, and then the program, driven by
 * JavaScript evaluated in its page. SetUp builds these in that order and stops at the first failed
 * assertion, while TearDown stops the program and releases the rest in reverse. Every page body is
 * prefixed with shared helpers, so fill, press and page_until can find inputs and buttons by their
 * visible text. Requests to both engines and to the service's control API all go through http, a
 * blocking curl call. Child processes get SIGTERM and a bounded wait before SIGKILL.
 */
#include "e2e/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/engine_fixture.h"
#include "common/files.h"

extern char** environ;

namespace korvanel::e2e {

namespace fs = std::filesystem;
using desktop_test::scaled;
using desktop_test::wait_until;

namespace {

// Strips spaces, tabs and line breaks at both ends, so " 8384\n" becomes "8384"; an empty or
// all-blank string gives "".
std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// curl write callback that appends each chunk to the std::string given through CURLOPT_WRITEDATA;
// returning the full size tells curl the chunk was taken, and a smaller value would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) { return dump_compact(OrderedJson(text)); }

// What the page helpers share: the element with a given caption or selector, and
// typing that React sees as typing.
constexpr const char* page_helpers = R"JS(
const field = (key) => {
  for (const label of document.querySelectorAll("label")) {
    const caption = label.querySelector("span");
    if (caption && caption.textContent.trim() === key) return label.querySelector("input");
  }
  return document.querySelector(key);
};
const type = (input, value) => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  input.focus();
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const buttonNamed = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
)JS";

// Starts a program with the environment's variables plus `overrides`; `in` and `out`
// (or -1) become its standard input and output.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& overrides,
            int in, int out) {
    // Drops every inherited variable whose name is overridden, then appends the overrides, so each
    // overridden name appears exactly once in the child.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // Matching "KEY=" at position 0 means an override of HOME removes "HOME=..." but keeps
        // "HOMEDIR=...".
        for (const auto& [key, value] : overrides) replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 happens only in the child; a descriptor of -1 leaves that stream inherited.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args, envp;
    // The pointers refer into argv and env, which outlive the posix_spawnp call that reads them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; any nonzero result becomes -1, so callers only need
    // to test for a positive pid.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A pid of 0 or less means nothing was started. The final blocking waitpid after SIGKILL reaps the
// child, so no zombie is left behind.
void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

// The lock file's name depends only on the port, so every checkout and build folder on the machine
// contends for the same file.
PortLock::PortLock(int port) {
    const fs::path file = fs::temp_directory_path() / fmt::format("korvanel-e2e-port-{}.lock", port);
    // O_CLOEXEC keeps spawned children from inheriting the descriptor and holding the lock after
    // this object is gone.
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) return;
    // Another case may hold it for as long as its slowest wait lasts.
    m_held = wait_until([&] { return ::flock(m_fd, LOCK_EX | LOCK_NB) == 0; }, 600s);
}

// Closing the descriptor releases the flock; m_held stays false if the open failed or the 600s
// poll timed out.
PortLock::~PortLock() {
    if (m_fd >= 0) ::close(m_fd);
}

PrivateBus::PrivateBus(const Home& home) {
    int out[2];
    // The write end only reaches the daemon through the dup2 onto its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string socket = "unix:path=" + (home.runtime() / "bus").string();
    m_bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + socket, "--print-address=1"}, {},
                  -1, out[1]);
    ::close(out[1]);
    // Reads the address byte by byte up to the first newline; a failed spawn skips the read
    // entirely.
    std::string line;
    char c = 0;
    while (m_bus > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // With no address, m_address stays "" and address() reports the failure to SetUp.
    if (line.empty()) return;

    // The keyring reads its unlock password from standard input and then serves the bus.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    // The keyring gets the home's environment plus the new bus address, so it registers on this
    // bus and not the shared one.
    auto env = home.environment();
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", line);
    m_keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0], -1);
    ::close(in[0]);
    // Closing the write end after the password gives the keyring end of input.
    const std::string password = "korvanel-e2e";
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
    // Polls NameHasOwner for org.freedesktop.secrets, because the keyring may need time to claim
    // its name after starting.
    const bool serving = wait_until([&] {
        std::string reply;
        desktop_test::run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                  &reply, {{"DBUS_SESSION_BUS_ADDRESS", line}});
        return reply.find("boolean true") != std::string::npos;
    }, 20s);
    if (serving) m_address = line;
}

// The keyring is a client of the bus, so it is ended first.
PrivateBus::~PrivateBus() {
    end_process(m_keyring);
    end_process(m_bus);
}

// Each call uses a fresh easy handle. On a transport failure such as a refused connection or a
// timeout, status stays 0 and json stays null.
HttpAnswer http(const std::string& method, const std::string& url, const std::string& api_key, const std::string& body) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) return answer;
    std::string received;
    curl_slist* headers = nullptr;
    if (!api_key.empty()) headers = curl_slist_append(headers, ("X-API-Key: " + api_key).c_str());
    if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // NOPROXY "*" makes loopback requests ignore any proxy variables in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(30s).count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    // Combined with CUSTOMREQUEST, the body is sent under whatever method was given.
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // The parse is called with exceptions disabled, so an invalid body yields a discarded
        // value instead of throwing; an empty body gives null.
        answer.json = received.empty() ? OrderedJson() : OrderedJson::parse(received, nullptr, false);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

LocalService::LocalService(int port) {
    const char* session = std::getenv("KORVANEL_SESSION_DIR");
    // The file name includes this test process's pid, so concurrent test binaries never share an
    // output file.
    m_output = fs::path(session ? session : "/tmp") / fmt::format("service-{}.txt", ::getpid());
    std::vector<std::string> argv = {KORVANEL_NODE, std::string(KORVANEL_SOURCE_DIR) + "/tests/service/cli.mjs",
                                     "--engine", "--port", std::to_string(port)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the file, and standard error is duplicated onto it, so output() sees
    // both streams.
    posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so KORVANEL_NODE must be a full path.
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid < 0) return;

    // The stand-in prints "key value" lines, then "ready"; the server engine takes a few seconds.
    wait_until([&] {
        int status = 0;
        // If the child exits during the wait, m_pid becomes -1, which ends the wait and keeps the
        // destructor from signalling a reaped pid.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        // "ready" must stand on its own line after earlier output, which the key lines printed
        // before it provide.
        return test::read(m_output).find("\nready\n") != std::string::npos;
    }, 90s);
    // On a timeout with the child still alive, the output is parsed anyway, and m_ready then
    // depends on whether a "ready" line was seen.
    if (m_pid < 0) return;
    std::istringstream lines(test::read(m_output));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) {
            m_ready = m_ready || line == "ready";
            continue;
        }
        // Splits at the first space and trims the rest, so "email a@b" gives key "email" and value
        // "a@b".
        const std::string key = line.substr(0, space), value = trim(line.substr(space));
        if (key == "apiBaseUrl") m_url = value.substr(0, value.size() - std::string("/api/v2").size());
        if (key == "email") m_email = value;
        if (key == "password") m_password = value;
        if (key == "folder") m_folder = value;
        if (key == "deviceId") m_device_id = value;
    }
    if (!m_ready) return;
    // Missing engine fields leave m_engine_url and m_engine_key empty.
    OrderedJson info = control("GET", "/__control/info");
    if (info.is_object() && info["engine"].is_object()) {
        m_engine_url = info["engine"].value("guiUrl", "");
        m_engine_key = info["engine"].value("apiKey", "");
    }
}

LocalService::~LocalService() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        bool gone = wait_until([&] {
            int status = 0;
            return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
        }, 30s);
        if (!gone) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    // The service's output is printed before its file is removed, so a failed case still shows it.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- service output ---\n%s\n", output().c_str());
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing inside a destructor.
    fs::remove(m_output, ec);
}

std::string LocalService::output() const { return test::read(m_output); }

OrderedJson LocalService::control(const std::string& method, const std::string& path, const OrderedJson& body) {
    // A null body sends no body and no Content-Type header.
    return http(method, m_url + path, "", body.is_null() ? "" : dump_compact(body)).json;
}

OrderedJson LocalService::server_rest(const std::string& path) { return http("GET", m_engine_url + path, m_engine_key).json; }

void EndToEnd::SetUp() {
    KORVANEL_REQUIRE_DESKTOP();
    if (!fs::exists(KORVANEL_E2E_EXECUTABLE)) GTEST_SKIP() << "the end-to-end build of the program is missing";
    m_bus = std::make_unique<PrivateBus>(m_home);
    ASSERT_FALSE(m_bus->address().empty()) << "no private bus with an unlocked keyring";
    // The lock is taken before the service starts, because the service binds the fixed port.
    m_port = std::make_unique<PortLock>(KORVANEL_E2E_API_PORT);
    ASSERT_TRUE(m_port->held()) << "another end-to-end run kept the stand-in's port";
    m_service = std::make_unique<LocalService>(KORVANEL_E2E_API_PORT);
    ASSERT_TRUE(m_service->ready()) << "the web API stand-in did not start:\n" << m_service->output();
    ASSERT_FALSE(m_service->server_folder().empty()) << "the stand-in runs without its server engine";

    // The user's folders as a desktop session sets them up: Documents exists and is named.
    fs::create_directories(documents());
    std::ofstream(m_home.config() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    // The engine finds a configuration that keeps it on loopback, not one of its own making.
    m_engine_listen_port = test::write_loopback_config(engine_home());
}

// The program is stopped before the service and the bus go away. The port lock is released only
// after the service has exited, so the next case can bind the port.
void EndToEnd::TearDown() {
    if (m_app && m_app->running()) stop();
    m_app.reset();
    m_engine_listen_port.reset();
    m_service.reset();
    m_port.reset();
    m_bus.reset();
}

App& EndToEnd::start() {
    // Destroying any previous App first keeps two instances from running on the same home.
    m_app.reset();
    desktop_test::Launch launch;
    // A benchmark may run another build of the end-to-end program (say, one from before a change).
    const char* program = std::getenv("KORVANEL_E2E_PROGRAM");
    launch.executable = program && *program ? fs::path(program) : fs::path(KORVANEL_E2E_EXECUTABLE);
    // The program gets this case's bus, so its tokens land in the private keyring.
    launch.env = {{"STHASHING", "minio"}, {"DBUS_SESSION_BUS_ADDRESS", m_bus->address()}};
    m_app = std::make_unique<App>(m_home, launch);
    EXPECT_TRUE(page_until("document.querySelector('[data-app-state]') !== null", 60s)) << "the page did not load";
    return *m_app;
}

void EndToEnd::stop() {
    // In a void function, ASSERT_TRUE returns early when no program was started.
    ASSERT_TRUE(m_app);
    m_app->signal(SIGTERM);
    EXPECT_EQ(m_app->wait_exit(60s), 0) << "the program did not exit cleanly";
}

fs::path EndToEnd::engine_home() const { return m_home.data() / "com.korvanel.sync" / "syncthing"; }

// The helpers are prepended so that body can call field, type and buttonNamed.
OrderedJson EndToEnd::page(const std::string& body) { return m_app->eval(std::string(page_helpers) + body); }

bool EndToEnd::page_until(const std::string& expression, std::chrono::milliseconds timeout) {
    return wait_until([&] {
        // Boolean() coerces the expression, so an element counts as true and null as false. An
        // error or a JavaScript exception counts as false, and the loop keeps polling.
        OrderedJson answer = m_app->request({{"op", "eval"}, {"body", std::string(page_helpers) + "return Boolean(" + expression + ")"}});
        return answer.is_object() && answer.value("ok", false) && answer["value"] == true;
    }, timeout);
}

std::string EndToEnd::app_state() {
    OrderedJson v = page("return document.querySelector('[data-app-state]')?.dataset.appState ?? ''");
    return v.is_string() ? v.get<std::string>() : "";
}

std::string EndToEnd::setup_step() {
    OrderedJson v = page("return document.querySelector('[data-setup-step]')?.dataset.setupStep ?? ''");
    return v.is_string() ? v.get<std::string>() : "";
}

std::string EndToEnd::alert_text() {
    OrderedJson v = page("return document.querySelector('[role=alert]')?.textContent ?? ''");
    return v.is_string() ? v.get<std::string>() : "";
}

void EndToEnd::fill(const std::string& caption_or_selector, const std::string& value) {
    // js() turns each string into a JSON literal, so quotes or accents in a caption or value
    // cannot break the script.
    OrderedJson done = page("const input = field(" + js(caption_or_selector) + "); if (!input) return false; type(input, " +
                            js(value) + "); return true;");
    ASSERT_EQ(done, true) << "no field " << caption_or_selector;
}

void EndToEnd::press(const std::string& label) {
    // Waiting for the button to be enabled keeps a click from landing on a button disabled during
    // a pending request.
    ASSERT_TRUE(page_until("buttonNamed(" + js(label) + ") && !buttonNamed(" + js(label) + ").disabled"))
        << "no enabled button " << label;
    OrderedJson done = page("buttonNamed(" + js(label) + ").click(); return true;");
    ASSERT_EQ(done, true);
}

void EndToEnd::sign_in(const std::string& email, const std::string& password) {
    ASSERT_TRUE(page_until("document.querySelector('[data-app-state=login]') && buttonNamed('Inicia la sessió')"))
        << "not on the sign-in screen";
    fill("Correu electrònic", email);
    fill("Contrasenya", password);
    press("Inicia la sessió");
}

void EndToEnd::set_up_this_computer() {
    sign_in(m_service->email(), m_service->password());
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=welcome]')")) << "no wizard after signing in";
    press("Comença");
    ASSERT_TRUE(page_until("document.querySelector('input[name=deviceName]')?.value !== ''")) << "no proposals";
    press("Següent");
    // Waits for either the done step or an error line, so a failure ends the wait early and its
    // text appears in the assertion message.
    ASSERT_TRUE(page_until("document.querySelector('[data-setup-step=done]') || document.querySelector('[role=alert]')", 120s));
    ASSERT_EQ(setup_step(), "done") << alert_text();
}

OrderedJson EndToEnd::local_rest(const std::string& path) { return local_rest("GET", path).json; }

HttpAnswer EndToEnd::local_rest(const std::string& method, const std::string& path) {
    // The key and port are read from the engine's files on every call, so requests still work
    // after a restart picks a new port. Missing files give an invalid URL and a status of 0.
    const std::string key = trim(test::read(engine_home() / ".apikey"));
    const std::string port = trim(test::read(engine_home() / ".gui-port"));
    return http(method, "http://127.0.0.1:" + port + path, key);
}

std::optional<std::string> EndToEnd::stored_tokens() {
    std::string out;
    // Looks up the item on this case's bus. A nonzero exit, for example when no item exists, gives
    // nullopt; otherwise the output is returned as printed.
    int status = desktop_test::run_program(
        {"secret-tool", "lookup", "service", "com.korvanel.sync", "account", "session-tokens"}, &out,
        {{"DBUS_SESSION_BUS_ADDRESS", m_bus->address()}});
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace korvanel::e2e
