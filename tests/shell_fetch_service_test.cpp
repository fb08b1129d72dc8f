// The page's HTTP fetch service against the local stand-in of the service's web API
// (tests/service, run by Node as a child process): sign-in and an authenticated request
// travel through "shell:http_fetch" exactly as the page sends them.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/engine_fixture.h"
#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "shell/http_fetch.h"
#include "shell/shell.h"
#include "support/json.h"
#include "support/log.h"

// Runs the program's page-facing fetch service against a Node test server of the web API.
// ServiceProcess spawns that server once for the suite, reads its stdout until it prints ready,
// and keeps the "name value" lines it printed, such as the base URL and the test credentials.
// Tests go through call and fetch, which build the same JSON arguments the page sends to
// "shell:http_fetch" and wait on a fake reply. requests_seen, control_call and control_call_fault
// use a plain Fetcher to read or steer the server's control routes. environ hands this process's
// environment to the spawned child.
extern char** environ;

namespace korvanel::shell {
namespace {

using namespace std::chrono_literals;

// The service's command line as a child process: started with a free port, read until it
// reports "ready", stopped with SIGTERM (it then exits by itself) and reaped. Only this pid
// is ever signalled.
class ServiceProcess {
public:
    ServiceProcess() {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child, except the write end that adddup2 puts
        // on its stdout, since that copy does not carry the flag; if the pipe cannot be made, the
        // object simply stays not ready.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string cli = std::string(KORVANEL_SOURCE_DIR) + "/tests/service/cli.mjs";
        std::vector<std::string> args{"node", cli, "--port", "0"};
        std::vector<char*> argv;
        // argv points into the strings of args, which must outlive the spawn call.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawnp looks node up on PATH and returns an error number instead of setting errno,
        // hence strerror(error) below.
        int error = ::posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        if (error != 0) {
            m_pid = -1;
            m_failure = fmt::format("cannot start node: {}", std::strerror(error));
            return;
        }
        read_until_ready(test::scaled(30s));
    }

    ~ServiceProcess() {
        if (m_pid > 0) {
            // It stops by itself on SIGTERM; one that does not within the limit is killed.
            ::kill(m_pid, SIGTERM);
            int status = 0;
            // waitpid with WNOHANG returns the pid only after the child has exited, and reaping it
            // there leaves no zombie; after SIGKILL, the blocking wait is repeated only when a
            // signal interrupts it.
            bool gone = test::wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, test::scaled(10s));
            if (!gone) {
                ::kill(m_pid, SIGKILL);
                while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        if (m_out >= 0) ::close(m_out);
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool ready() const { return m_ready; }
    const std::string& failure() const { return m_failure; }
    // One value of the lines "name value" that the command line prints.
    std::string value(std::string_view name) const {
        for (std::size_t at = 0; at < m_output.size();) {
            std::size_t end = m_output.find('\n', at);
            std::string line = m_output.substr(at, end - at);
            if (line.rfind(std::string(name) + " ", 0) == 0) {
                std::size_t start = line.find_first_not_of(' ', name.size());
                return start == std::string::npos ? "" : line.substr(start);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return {};
    }

private:
    // Appends everything read to m_output until it holds "\nready\n", so the marker counts only as
    // a whole line after earlier output. Each poll waits at most the time left, and a time-out or
    // a failed poll loops back to the deadline check; a read of 0 or less means the child closed
    // its output.
    void read_until_ready(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_output.find("\nready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                m_failure = "the service did not report ready; it printed: " + m_output;
                return;
            }
            pollfd fd{m_out, POLLIN, 0};
            int n = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char buffer[4096];
            ssize_t got = ::read(m_out, buffer, sizeof buffer);
            if (got <= 0) {
                m_failure = "the service ended before it was ready; it printed: " + m_output;
                return;
            }
            m_output.append(buffer, static_cast<std::size_t>(got));
        }
        m_ready = true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ready = false;
    std::string m_output;
    std::string m_failure;
};

class ShellFetchService : public ::testing::Test {
protected:
    // One service for the suite: starting Node costs more than every exchange together.
    // It starts here, not at static initialisation, so that listing the tests starts nothing.
    static void SetUpTestSuite() {
        // Test traffic stays on loopback whatever proxies the machine names.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        // The child is spawned after the proxy variables are removed, so it inherits none of them.
        s_service = std::make_unique<ServiceProcess>();
    }

    static void TearDownTestSuite() { s_service.reset(); }

    void SetUp() override {
        // A service that never became ready fails every test with what it printed, and the fatal
        // failure in SetUp keeps the test body from running against nothing.
        if (!s_service->ready()) FAIL() << s_service->failure();
        m_base = s_service->value("apiBaseUrl");
        // Every path in the tests is appended to this base, so it must be a localhost http URL.
        ASSERT_EQ(m_base.rfind("http://localhost:", 0), 0u) << m_base;
        // m_table must hold the registered services before call dispatches through it.
        register_services(m_table);
        // Every record the fetch code could write, debug included, reaches the platform's log.
        log::global().set_min_level(log::Level::Trace);
    }

    // The log level is global state, so it is put back for whatever runs next.
    void TearDown() override { log::global().set_min_level(log::Level::Info); }

    // One call of the page's fetch service, as the page makes it, and its reply.
    std::shared_ptr<platform::fake::ProbeReply> call(const std::string& method, const std::string& path,
                                                     std::optional<std::string> bearer, std::optional<std::string> body) {
        // Headers go as an array of [name, value] pairs. Authorization is added only with a bearer
        // and Content-Type only with a body, and an absent body is sent as JSON null.
        Json headers = Json::array();
        if (bearer) headers.push_back(Json::array({"Authorization", "Bearer " + *bearer}));
        if (body) headers.push_back(Json::array({"Content-Type", "application/json"}));
        Json args = {{"method", method},
                     {"url", m_base + path},
                     {"headers", headers},
                     {"body", body ? Json(*body) : Json(nullptr)}};
        auto reply = std::make_shared<platform::fake::ProbeReply>(m_platform);
        // handle only starts the call; the answer arrives later on reply, so wait must succeed
        // before the reply is read. Both checks are EXPECTs, so the reply is returned even when
        // they fail.
        EXPECT_TRUE(handle(m_app, m_table, "shell:http_fetch", args, reply));
        EXPECT_TRUE(reply->wait(test::scaled(20s))) << method << " " << path;
        return reply;
    }

    // The same when an answer is expected.
    OrderedJson fetch(const std::string& method, const std::string& path, std::optional<std::string> bearer,
                      std::optional<std::string> body) {
        auto reply = call(method, path, std::move(bearer), std::move(body));
        EXPECT_TRUE(reply->ok()) << method << " " << path << ": " << reply->error();
        // A failed call yields an empty OrderedJson, so the caller's own comparisons fail with
        // their own messages.
        return reply->ok() ? reply->value() : OrderedJson();
    }

    // The service's own record of what reached it.
    Json requests_seen() {
        Fetcher fetcher;
        // The control routes sit under the base URL with its last seven characters removed; the
        // same derivation is used by both control helpers below.
        auto answer = fetcher.fetch({"GET", m_base.substr(0, m_base.size() - 7) + "/__control/requests", {}, std::nullopt});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
        return answer.ok() ? Json::parse(answer->body) : Json::array();
    }

    void control_call(const Json& call) {
        Fetcher fetcher;
        auto answer = fetcher.fetch({"POST",
                                     m_base.substr(0, m_base.size() - 7) + "/__control/call",
                                     {{"Content-Type", "application/json"}},
                                     call.dump()});
        ASSERT_TRUE(answer.ok()) << answer.error();
        ASSERT_EQ(answer->status, 200) << answer->body;
    }

    void control_call_fault(const Json& fault) {
        Fetcher fetcher;
        auto answer = fetcher.fetch({"POST",
                                     m_base.substr(0, m_base.size() - 7) + "/__control/fault",
                                     {{"Content-Type", "application/json"}},
                                     fault.dump()});
        ASSERT_TRUE(answer.ok()) << answer.error();
        // The fault setting accepts any success or no-content status, while control_call demands
        // exactly 200.
        ASSERT_LT(answer->status, 300) << answer->body;
    }

    static std::unique_ptr<ServiceProcess> s_service;
    platform::fake::FakePlatform m_platform;
    // m_app is built from m_platform and m_context, so both must stay declared above it; the
    // lambda called in place sets the version the App is given.
    Context m_context = [] {
        Context context;
        context.version = *SemVer::parse("1.2.3");
        return context;
    }();
    App m_app{m_platform, m_context};
    ShellTable m_table;
    std::string m_base;
};

std::unique_ptr<ServiceProcess> ShellFetchService::s_service;

TEST_F(ShellFetchService, SignInAndAnAuthenticatedRequestRoundTrip) {
    const std::string email = s_service->value("email");
    const std::string password = s_service->value("password");
    ASSERT_FALSE(email.empty());
    ASSERT_FALSE(password.empty());
    // Registers the file that the status query below will find, under a path with a non-ASCII
    // letter.
    control_call({{"method", "addFile"}, {"args", Json::array({"/Cafè Roig/Factura 1.pdf"})}});

    const std::string login_body = Json{{"email", email}, {"password", password}}.dump();
    OrderedJson login = fetch("POST", "/auth/login", std::nullopt, login_body);
    ASSERT_EQ(login["status"], 200) << login.dump();
    EXPECT_EQ(login["statusText"], "OK");
    EXPECT_EQ(login["url"], m_base + "/auth/login");
    // The login answer's body is a JSON string, so it is parsed a second time to reach the token
    // values.
    const Json tokens = Json::parse(login["body"].get<std::string>());
    const std::string access = tokens["accessToken"]["value"];
    const std::string refresh = tokens["refreshToken"]["value"];
    ASSERT_FALSE(access.empty());
    EXPECT_FALSE(tokens["accessToken"]["expiresAt"].get<std::string>().empty());

    // A non-ASCII path goes out and comes back byte for byte, as the key of the answer.
    const std::string status_body = R"({"paths":["/Cafè Roig/Factura 1.pdf","/nowhere.pdf"]})";
    OrderedJson status = fetch("POST", "/sync/status", access, status_body);
    ASSERT_EQ(status["status"], 200) << status.dump();
    const Json items = Json::parse(status["body"].get<std::string>())["items"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items["/Cafè Roig/Factura 1.pdf"]["workspaceId"], "Cafè Roig");

    // Renewal sends the refresh token, not the access token, as the bearer.
    OrderedJson renewed = fetch("GET", "/auth/refresh", refresh, std::nullopt);
    EXPECT_EQ(renewed["status"], 200);
    OrderedJson logout = fetch("DELETE", "/auth/logout", access, std::nullopt);
    EXPECT_EQ(logout["status"], 204);
    EXPECT_EQ(logout["statusText"], "No Content");
    EXPECT_EQ(logout["body"], "");

    // The service saw exactly what the page handed over: method, headers and body.
    const Json seen = requests_seen();
    // The last four recorded requests are taken as login, status, refresh and logout in that
    // order; refresh, at size minus 2, is not inspected. Header names are looked up in lower case.
    ASSERT_GE(seen.size(), 4u) << seen.dump();
    const Json& first = seen[seen.size() - 4];
    EXPECT_EQ(first["route"], "POST /auth/login");
    EXPECT_EQ(first["rawBody"], login_body);
    EXPECT_EQ(first["headers"]["content-type"], "application/json");
    EXPECT_FALSE(first["headers"].contains("authorization"));
    const Json& second = seen[seen.size() - 3];
    EXPECT_EQ(second["rawBody"], status_body);
    EXPECT_EQ(second["headers"]["authorization"], "Bearer " + access);
    const Json& last = seen[seen.size() - 1];
    EXPECT_EQ(last["method"], "DELETE");
    EXPECT_EQ(last["rawBody"], "");
    EXPECT_FALSE(last["headers"].contains("content-type"));

    // Nothing of the headers or bodies reached the program's log.
    for (const std::string& text : m_platform.call_texts()) {
        // Trace level is on, so every record of these exchanges is among the call texts; even the
        // bare word Bearer must be absent, so a logged Authorization header would fail here even
        // without its token.
        for (const std::string& secret : {password, access, refresh, std::string("Cafè Roig"), std::string("Bearer")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "log line \"" << text << "\" holds \"" << secret << "\"";
        }
    }
}

TEST_F(ShellFetchService, RefusalsAreAnswersWithTheServiceErrorBody) {
    struct Row {
        const char* name;
        const char* method;
        const char* path;
        std::optional<std::string> bearer;
        std::optional<std::string> body;
        int status;
        const char* status_text;
        const char* code;
    };
    // The rows rely on accounts and tokens the test server knows. Each refusal must still be an ok
    // reply, because fetch treats only transport failures as errors.
    const Row rows[] = {
        {"wrong password", "POST", "/auth/login", std::nullopt, R"({"email":"anna@example.test","password":"x"})", 401,
         "Unauthorized", "INVALID_CREDENTIALS"},
        {"suspended account", "POST", "/auth/login", std::nullopt,
         R"({"email":"pere@example.test","password":"korvanel-test"})", 403, "Forbidden", "ACCOUNT_SUSPENDED"},
        {"no token", "GET", "/settings", std::nullopt, std::nullopt, 401, "Unauthorized", "UNAUTHORIZED"},
        {"unknown token", "GET", "/sync/waiting", std::string("made-up"), std::nullopt, 401, "Unauthorized", "UNAUTHORIZED"},
    };
    for (const Row& row : rows) {
        OrderedJson answer = fetch(row.method, row.path, row.bearer, row.body);
        EXPECT_EQ(answer["status"], row.status) << row.name;
        EXPECT_EQ(answer["statusText"], row.status_text) << row.name;
        // Parsed without throwing, so a body that is not JSON fails the is_object check with the
        // whole answer printed.
        const Json body = Json::parse(answer["body"].get<std::string>(), nullptr, false);
        ASSERT_TRUE(body.is_object()) << row.name << ": " << answer.dump();
        EXPECT_EQ(body["code"], row.code) << row.name;
        EXPECT_TRUE(body["message"].is_string()) << row.name;
    }
}

TEST_F(ShellFetchService, AnOversizedAnswerFailsAndTheNextAnswerIsServedAgain) {
    const std::string email = s_service->value("email");
    const std::string password = s_service->value("password");
    OrderedJson login = fetch("POST", "/auth/login", std::nullopt,
                              Json{{"email", email}, {"password", password}}.dump());
    const std::string access = Json::parse(login["body"].get<std::string>())["accessToken"]["value"];
    const std::string url = m_base + "/file-events?page=1&limit=50";

    struct Row {
        const char* name;
        std::size_t size;
        bool answered;
    };
    // The limit is checked from both sides: exactly max_answer_bytes passes, and one byte more
    // already fails.
    const Row rows[] = {
        {"exactly the limit", max_answer_bytes, true},
        {"one byte over the limit", max_answer_bytes + 1, false},
        {"twenty megabytes", 20'000'000, false},
    };
    for (const Row& row : rows) {
        // One byte, repeated: the stand-in takes no large request.
        control_call_fault({{"route", "GET /file-events"}, {"status", 200}, {"body", "x"}, {"repeat", row.size},
                            {"times", 1}});
        auto reply = call("GET", "/file-events?page=1&limit=50", access, std::nullopt);
        if (row.answered) {
            ASSERT_TRUE(reply->ok()) << row.name << ": " << reply->error();
            EXPECT_EQ(reply->value()["body"].get<std::string>().size(), row.size) << row.name;
        } else {
            ASSERT_FALSE(reply->ok()) << row.name;
            // The failure text names the requested URL and the limit, and url exists only for this
            // comparison.
            EXPECT_EQ(reply->error(), fmt::format("error sending request for url ({}): the answer is larger than {} bytes",
                                                  url, max_answer_bytes))
                << row.name;
        }
        // The next answer is the service's own again.
        OrderedJson next = fetch("GET", "/file-events?page=1&limit=50", access, std::nullopt);
        // The fault was used up, so a normal answer here also shows that the oversized one left
        // the fetch path usable.
        EXPECT_EQ(next["status"], 200) << row.name;
        EXPECT_TRUE(Json::parse(next["body"].get<std::string>())["items"].is_array()) << row.name;
    }
}

}  // namespace
}  // namespace korvanel::shell
