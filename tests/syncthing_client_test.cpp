// Engine requests against a scripted loopback HTTP server standing in for the engine:
// how answers become values or failure texts, what goes over the wire, when a request
// restarts the engine and when it must not, and the options step.

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "common/loopback_http.h"
#include "common/ports.h"
#include "syncthing/manager.h"

namespace korvanel::syncthing {
namespace {

namespace fs = std::filesystem;
using test::HttpRequest;
using test::HttpResponse;
using test::LogCapture;
using test::LoopbackHttpServer;
using test::TempDir;

// Written into the engine home's .apikey file by FakeEngine, and expected back unchanged as the
// X-API-Key header of every request.
constexpr const char* test_key = "0123456789abcdef0123456789abcdef01234567";

// A manager whose credentials point at the server; its executable does not exist, so a
// restart that gets as far as starting fails with the resolve text.
struct FakeEngine {
    // Members are built before this body runs, so dir already exists. Writing .apikey and
    // .gui-port before create() lets load_or_init_creds pick up this key and the server's port
    // rather than making its own.
    explicit FakeEngine(std::uint16_t port, ManagerSettings settings = {}) {
        fs::create_directories(dir.path() / "home");
        std::ofstream(dir.path() / "home" / ".apikey") << test_key;
        std::ofstream(dir.path() / "home" / ".gui-port") << port;
        // The executable path is never created, so any start attempt ends at "resolve syncthing
        // sidecar: No such file or directory" rather than running a real engine.
        manager = SyncthingManager::create(dir.path() / "home", dir.path() / "missing-syncthing", settings);
        EXPECT_TRUE(manager->load_or_init_creds().ok());
    }
    // Declared before manager, so manager is destroyed first and the temporary directory outlives
    // it.
    TempDir dir;
    std::shared_ptr<SyncthingManager> manager;
};

// The reason phrase is deliberately nonstandard. The expected error texts carry the standard
// phrase for the code (404 gives "Not Found"), which shows the client derives the phrase from the
// status number and ignores what the server sends.
HttpResponse answer(int status, std::string body, std::string content_type = "application/json") {
    HttpResponse response;
    response.status = status;
    response.reason = "Server Says Something Else";
    response.body = std::move(body);
    // An empty content_type means no Content-Type header at all, as the 204 case needs.
    if (!content_type.empty()) response.headers.emplace_back("Content-Type", content_type);
    return response;
}

// Each row is one canned response to GET /rest/system/status: either the JSON value it must decode
// to, or the failure text it must produce.
TEST(SyncthingClient, Answers) {
    struct Case {
        const char* what;
        HttpResponse response;
        std::optional<Json> value;
        std::string error;  // when no value
    };
    // The first row's body has its keys in a different order from the expected object, so the
    // comparison is by content, not by text. Bodies that are empty or only white space decode to
    // null. A BOM or a charset parameter is turned into UTF-8 before parsing. Broken UTF-8 gets
    // U+FFFD. Every status outside the successes shown fails with the standard phrase, 599 with
    // "Unknown Status". A 302 is reported, not followed.
    const Case cases[] = {
        {"JSON object", answer(200, R"({"b":1,"a":[1,2]})"), Json{{"a", {1, 2}}, {"b", 1}}, ""},
        {"empty body", answer(200, ""), Json(nullptr), ""},
        {"white space only", answer(200, " \r\n\t "), Json(nullptr), ""},
        {"204 without body", answer(204, "", ""), Json(nullptr), ""},
        {"JSON with blanks around", answer(200, "\n [1] \n"), Json::array({1}), ""},
        {"UTF-8 BOM", answer(200, "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}"), Json{{"a", "\xC3\xA9"}}, ""},
        {"UTF-16LE BOM", answer(200, std::string("\xFF\xFE\"\0h\0\xE9\0\"\0", 10)), Json("h\xC3\xA9"), ""},
        {"UTF-16BE charset", answer(200, std::string("\0\"\0h\0\"", 6), "application/json; charset=UTF-16BE"),
         Json("h"), ""},
        {"Latin-1 charset", answer(200, "\"h\xE9\"", "text/plain; charset=ISO-8859-1"), Json("h\xC3\xA9"), ""},
        {"bad UTF-8 replaced", answer(200, "\"a\xFF" "b\""), Json("a\xEF\xBF\xBD" "b"), ""},
        {"a cut sequence is one replacement", answer(200, "\"a\xE2\x82" "b\""), Json("a\xEF\xBF\xBD" "b"), ""},
        {"not JSON", answer(200, "pong", "text/plain"), std::nullopt, "parse syncthing response: "},
        {"trailing garbage", answer(200, R"({"a":1} x)"), std::nullopt, "parse syncthing response: "},
        {"404", answer(404, R"({"error":"no such folder"})"), std::nullopt, "syncthing returned 404 Not Found"},
        {"403", answer(403, "CSRF Error", "text/plain"), std::nullopt, "syncthing returned 403 Forbidden"},
        {"500", answer(500, ""), std::nullopt, "syncthing returned 500 Internal Server Error"},
        {"418", answer(418, ""), std::nullopt, "syncthing returned 418 I'm a teapot"},
        {"302 not followed", answer(302, ""), std::nullopt, "syncthing returned 302 Found"},
        {"no standard phrase", answer(599, ""), std::nullopt, "syncthing returned 599 Unknown Status"},
    };
    // A fresh server and manager per row, so no kept-alive connection or earlier answer carries
    // over between rows.
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        // Captures the row by reference; the fallback serves every request the manager makes,
        // whatever its path.
        server.set_fallback([&](const HttpRequest&) { return c.response; });
        FakeEngine engine(server.port());
        auto result = engine.manager->send_once(Method::Get, "/rest/system/status");
        if (c.value) {
            ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
            EXPECT_EQ(*result, *c.value) << c.what;
        } else {
            ASSERT_FALSE(result.ok()) << c.what;
            // An expected error ending in a blank is a prefix, because the parser's own message
            // follows it. Rows without a value must therefore have a non-empty error, or back()
            // has nothing to read.
            if (c.error.back() == ' ')
                EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.what << ": " << result.error();
            else
                EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

// The same path goes out with each method, with or without a JSON body, over one manager. Each
// request is checked for method, exact target, key header, body and Content-Type.
TEST(SyncthingClient, WhatGoesOverTheWire) {
    LoopbackHttpServer server;
    server.set_fallback([](const HttpRequest&) { return HttpResponse::json("{}"); });
    FakeEngine engine(server.port());
    Json body = {{"c", {{"y", "\xC3\xA9"}, {"x", nullptr}}}, {"a", 1}, {"b", Json::array({3, 1})}};
    const std::string sent = R"({"a":1,"b":[3,1],"c":{"x":null,"y":"é"}})";
    struct Case {
        Method method;
        const char* name;
        bool with_body;
    };
    // POST appears both with and without a body: a bodiless request must carry neither a body nor
    // a Content-Type, whatever its method.
    const Case cases[] = {
        {Method::Get, "GET", false},       {Method::Post, "POST", true},     {Method::Post, "POST", false},
        {Method::Put, "PUT", true},        {Method::Patch, "PATCH", true},   {Method::Delete, "DELETE", false},
    };
    // The query already holds an escape (%2F). It must reach the server byte for byte as the
    // target, so send_once neither decodes nor re-encodes the path it is given.
    const std::string path = "/rest/db/ignores?folder=ab-c%2Fd&x=1";
    for (const auto& c : cases) {
        // Counting before each send lets the size check below prove that exactly one new request
        // arrived for this row.
        std::size_t before = server.request_count();
        auto result = engine.manager->send_once(c.method, path, c.with_body ? std::optional<Json>(body) : std::nullopt);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        auto requests = server.requests();
        // The single connection checked after the loop means all six requests, plus any earlier
        // ones, shared one socket.
        ASSERT_EQ(requests.size(), before + 1);
        const HttpRequest& request = requests.back();
        EXPECT_EQ(request.method, c.name);
        EXPECT_EQ(request.target, path) << c.name;
        EXPECT_EQ(request.header("X-API-Key"), test_key) << c.name;
        EXPECT_EQ(request.body, c.with_body ? sent : "") << c.name;
        EXPECT_EQ(request.header("Content-Type"), c.with_body ? "application/json" : "") << c.name;
        EXPECT_FALSE(request.has_header("Proxy-Authorization")) << c.name;
    }
    // Every request above went over one kept-alive connection.
    EXPECT_EQ(server.connection_count(), 1u);
}

// The thread's context switches so far: each one is a wake-up.
long switches_of_thread(pid_t tid) {
    // Linux lists per-thread counters in /proc/self/task/<tid>/status. An unreadable file yields
    // 0.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so "voluntary_ctxt_switches:" does not also
    // match the "nonvoluntary_" line. The two counters are summed; std::stol skips the blanks
    // after the colon.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// The event long-poll waits up to 15 s for every answer, for as long as the program runs:
// a thread that waits on it must sleep until the answer comes, not look every second.
TEST(SyncthingClient, AWaitingRequestLeavesItsThreadAsleep) {
    LoopbackHttpServer server;
    // Every path answers an empty JSON list at once, except /rest/events, which is held back 9 s.
    server.set_fallback([](const HttpRequest& request) {
        HttpResponse response = HttpResponse::json("[]");
        // Far longer than the 3.5 s looked at, so that a slow machine still reads the
        // thread before the answer comes.
        if (request.path == "/rest/events") response.delay = std::chrono::milliseconds(9'000);
        return response;
    });
    FakeEngine engine(server.port());
    // The warm-up ping makes the events call the second request the server sees, and gives it an
    // already open connection.
    ASSERT_TRUE(engine.manager->send_once(Method::Get, "/rest/system/ping").ok());  // a warm connection
    // Atomic because the waiter thread writes it while the main thread reads it.
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = gettid();
        EXPECT_TRUE(engine.manager->send_once(Method::Get, "/rest/events?since=0&timeout=15").ok());
    });
    // Once two requests have arrived, the waiter is surely inside its events request. The 500 ms
    // pause lets it settle into its wait before counting starts.
    ASSERT_TRUE(server.wait_for_requests(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = switches_of_thread(tid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The counting window runs from about 0.5 s to 3.5 s after the request, well before the 9 s
    // answer. join() then blocks for the rest of that delay.
    const long woke = switches_of_thread(tid) - before;
    waiter.join();
    // One switch is tolerated, for a single wake-up that is not polling; a thread that looked
    // every second would show about three.
    EXPECT_LE(woke, 1) << "the waiting thread woke " << woke << " times in 3 s";
}

// Nothing answers: the error must start with the 23-character "syncthing unreachable: " prefix,
// and its detail must mention the connect failure. "onnect" matches both "connect" and "Connect".
TEST(SyncthingClient, Unreachable) {
    // Nothing listens at the recorded port, and nothing else can while it is reserved.
    const test::PortReservation closed;
    FakeEngine engine(closed.port());
    auto refused = engine.manager->send_once(Method::Get, "/rest/system/ping");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().substr(0, 23), "syncthing unreachable: ") << refused.error();
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

    // No port recorded: peek refuses at once, send_once tries port 0 and cannot connect.
    LoopbackHttpServer server;
    // No .gui-port is written here, so the manager has no recorded port at all, unlike FakeEngine.
    TempDir dir;
    // No settings are given, so the defaults apply.
    auto fresh = SyncthingManager::create(dir.path() / "home", dir.path() / "missing");
    ASSERT_TRUE(fresh->load_or_init_creds().ok());
    auto peeked = fresh->peek("/rest/system/status");
    ASSERT_FALSE(peeked.ok());
    EXPECT_EQ(peeked.error(), "syncthing unreachable: not started");
    auto once = fresh->send_once(Method::Get, "/rest/system/status");
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error().substr(0, 23), "syncthing unreachable: ") << once.error();
    // The server above was never handed to this manager, so a count of 0 shows the port-0 attempt
    // reached nothing.
    EXPECT_EQ(server.request_count(), 0u);
}

// Restarting is kept for unreachability alone: HTTP errors and bodies that fail to parse come back
// as they are, and peek never restarts.
TEST(SyncthingClient, RestartOnlyWhenUnreachable) {
    LoopbackHttpServer server;
    server.on("GET", "/rest/system/ping", [](const HttpRequest&) { return HttpResponse::json(R"({"ping":"pong"})"); });
    server.on("GET", "/rest/missing", [](const HttpRequest&) { return answer(404, ""); });
    server.on("GET", "/rest/system/log.txt", [](const HttpRequest&) { return answer(200, "log line", "text/plain"); });
    FakeEngine engine(server.port());
    LogCapture log;

    // Answers that are failures but not unreachability never restart anything.
    auto missing = engine.manager->send(Method::Get, "/rest/missing");
    // send, unlike send_once, is the call that may restart the engine; a 404 still comes back as a
    // plain failure.
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "syncthing returned 404 Not Found");
    auto text = engine.manager->send(Method::Get, "/rest/system/log.txt");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().substr(0, 26), "parse syncthing response: ");
    // The warning count stays zero: neither the 404 nor the text/plain body counted as the engine
    // being gone.
    EXPECT_EQ(log.count(restart_warning), 0u);

    // An unreachable engine before any ensure_running: the restart fails at once.
    server.stop();
    // After stop() no server answers. ensure_running was never called, so the restart fails at
    // once with the manager's never-started text, and exactly one restart warning is logged.
    auto never = engine.manager->send(Method::Get, "/rest/system/status");
    ASSERT_FALSE(never.ok());
    EXPECT_EQ(never.error(), "Syncthing no s'ha iniciat mai en aquesta sessió");
    EXPECT_EQ(log.count(restart_warning), 1u);
    // peek never restarts.
    auto peeked = engine.manager->peek("/rest/system/status");
    ASSERT_FALSE(peeked.ok());
    EXPECT_EQ(peeked.error().substr(0, 23), "syncthing unreachable: ");
    // Still one: peek failed without adding a restart warning.
    EXPECT_EQ(log.count(restart_warning), 1u);
}

// Covers reusing an engine already at the recorded port, restarting when it vanishes, and how
// stop() holds off restarts until ensure_running is called again.
TEST(SyncthingClient, ReuseRestartAndStopOnPurpose) {
    // Held by pointer so that reset() can destroy the server mid-test and make the engine vanish.
    auto server = std::make_unique<LoopbackHttpServer>();
    server->set_fallback([](const HttpRequest&) { return HttpResponse::json("null"); });
    FakeEngine engine(server->port());
    LogCapture log;
    int hook_runs = 0;
    // The hook counts first-ready events; it must fire once across both ensure_running calls and
    // the later restart.
    engine.manager->on_first_ready([&] { ++hook_runs; });

    // An engine that answers at the recorded port is reused: nothing is spawned (the
    // executable does not even exist), the options are applied, the hook runs once.
    ASSERT_TRUE(engine.manager->ensure_running().ok());
    ASSERT_TRUE(engine.manager->ensure_running().ok());
    // The second ensure_running found the engine already running and did not run the hook again.
    EXPECT_EQ(hook_runs, 1);
    // No child process and generation 0: the manager adopted the listening server and spawned
    // nothing.
    EXPECT_FALSE(engine.manager->child_pid());
    EXPECT_EQ(engine.manager->generation(), 0u);

    // The engine goes away: one warning, one restart attempt, whose failure is the answer.
    server.reset();
    // The engine is gone, so send logs one warning and tries a restart. Reaching the start step
    // means resolving the missing executable, whose error becomes the answer.
    auto revived = engine.manager->send(Method::Get, "/rest/system/status");
    ASSERT_FALSE(revived.ok());
    EXPECT_EQ(revived.error(), "resolve syncthing sidecar: No such file or directory");
    EXPECT_EQ(log.count(restart_warning), 1u);

    // Stopping a reused engine asks it to shut down; afterwards nothing restarts it.
    engine.manager->stop();
    // A second server with its port written over the recorded one; ensure_running below must reuse
    // it and take that port.
    LoopbackHttpServer again;
    std::ofstream(engine.dir.path() / "home" / ".gui-port", std::ios::trunc) << again.port();
    again.set_fallback([](const HttpRequest&) { return HttpResponse::json("null"); });
    // Called after stop(): it reuses the engine answering at the newly recorded port.
    ASSERT_TRUE(engine.manager->ensure_running().ok());
    ASSERT_EQ(engine.manager->gui_port(), again.port());
    std::size_t before = again.request_count();
    engine.manager->stop();
    // stop() on a reused engine sent exactly one request, a POST to /rest/system/shutdown, and
    // cleared the port to 0.
    auto requests = again.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/rest/system/shutdown");
    EXPECT_EQ(engine.manager->gui_port(), 0);
    // While stopped on purpose, send fails with the manager's stopping text. It adds no restart
    // warning and sends nothing, as the unchanged request count shows.
    auto held = engine.manager->send(Method::Get, "/rest/system/status");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), "Syncthing s'està aturant");
    EXPECT_EQ(log.count(restart_warning), 1u);
    EXPECT_EQ(again.request_count(), before + 1);

    // ensure_running lifts the hold.
    ASSERT_TRUE(engine.manager->ensure_running().ok());
    EXPECT_TRUE(engine.manager->send(Method::Get, "/rest/system/status").ok());
    // The hook ran only for the first ready engine, not again after the hold was lifted.
    EXPECT_EQ(hook_runs, 1);
}

// A port whose listener accepts but never answers counts as unreachable. Starting then moves to a
// free port and records it in .gui-port.
TEST(SyncthingClient, SilentListenerAtRecordedPort) {
    // Something holds the recorded port, accepts connections and never answers.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind() lets the kernel choose a free one on the
    // loopback address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog, the kernel completes connections that nobody accepts: the client connects,
    // then waits for an answer that never comes.
    ASSERT_EQ(::listen(holder, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname reports the port the kernel chose, in network order, hence ntohs.
    std::uint16_t taken = ntohs(address.sin_port);

    ManagerSettings settings;
    // A short ping timeout, so the silent listener turns into a failure after 300 ms.
    settings.ping_timeout = std::chrono::milliseconds(300);
    FakeEngine engine(taken, settings);
    auto pinged = engine.manager->ping();
    ASSERT_FALSE(pinged.ok());
    EXPECT_EQ(pinged.error().substr(0, 23), "syncthing unreachable: ") << pinged.error();

    // Starting gives the port up for a free one (and then finds no executable here).
    auto started = engine.manager->ensure_running();
    ::close(holder);
    // The holder stayed open through ensure_running, so the manager had to give the port up. It
    // then failed at the missing executable, after choosing its new port.
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "resolve syncthing sidecar: No such file or directory");
    EXPECT_NE(engine.manager->gui_port(), taken);
    EXPECT_NE(engine.manager->gui_port(), 0);
    // The newly chosen port must also be what is now written in .gui-port, with nothing else in
    // the file.
    std::ifstream in(engine.dir.path() / "home" / ".gui-port");
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, std::to_string(engine.manager->gui_port()));
}

// apply_options sends one PATCH of global options, then lists the folders and patches each listed
// folder's watcher delay to 1 s.
TEST(SyncthingClient, Options) {
    struct Case {
        const char* what;
        HttpResponse options;
        HttpResponse folders;
        std::vector<std::string> patched;  // folder ids, in order
        bool warned;
    };
    // Only "a" counts as already set. Integer 1 is skipped, but 1.0, 1e0 and the string "1" are
    // patched. A missing delay is patched. Entries with no id, a non-string id, or no object at
    // all are skipped. The list order is kept.
    const std::string folders = R"([{"id":"a","fsWatcherDelayS":1},{"id":"b","fsWatcherDelayS":10},)"
                                R"({"id":"c","fsWatcherDelayS":1.0},{"id":"d"},{"id":"e","fsWatcherDelayS":"1"},)"
                                R"({"fsWatcherDelayS":5},"x",{"id":7,"fsWatcherDelayS":3},)"
                                R"({"id":"f","fsWatcherDelayS":1e0},{"id":"g h/i","fsWatcherDelayS":3}])";
    // A refused options PATCH is logged once and the folder step still runs. A folder list that
    // fails or is not an array gives no PATCHes and no such warning.
    const Case cases[] = {
        {"every folder treated", HttpResponse::json(""), HttpResponse::json(folders), {"b", "c", "d", "e", "f", "g%20h%2Fi"}, false},
        {"options refused", answer(500, ""), HttpResponse::json(folders), {"b", "c", "d", "e", "f", "g%20h%2Fi"}, true},
        {"no folders", HttpResponse::json(""), HttpResponse::json("[]"), {}, false},
        {"folders not a list", HttpResponse::json(""), HttpResponse::json(R"({"id":"a"})"), {}, false},
        {"folders failing", HttpResponse::json(""), answer(500, ""), {}, false},
    };
    // A fresh server and manager per row, so the request list holds only this row's traffic.
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        server.on("PATCH", "/rest/config/options", [&](const HttpRequest&) { return c.options; });
        server.on("GET", "/rest/config/folders", [&](const HttpRequest&) { return c.folders; });
        // Any unexpected request is answered with 500, and it would also break the exact request
        // count below.
        server.set_fallback([](const HttpRequest&) { return answer(500, ""); });
        FakeEngine engine(server.port());
        LogCapture log;
        // Returns nothing; failures show only as log lines and as the requests the server saw.
        engine.manager->apply_options();

        auto requests = server.requests();
        // Exactly the options PATCH, the folder GET and one PATCH per treated folder, in that
        // order.
        ASSERT_EQ(requests.size(), 2 + c.patched.size()) << c.what;
        EXPECT_EQ(requests[0].method, "PATCH");
        EXPECT_EQ(requests[0].target, "/rest/config/options");
        // A fixed body with sorted keys: automatic upgrades off, and announce, NAT and relays
        // disabled.
        EXPECT_EQ(requests[0].body,
                  R"({"autoUpgradeIntervalH":0,"globalAnnounceEnabled":false,"localAnnounceEnabled":false,)"
                  R"("natEnabled":false,"relaysEnabled":false})");
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].target, "/rest/config/folders");
        for (std::size_t i = 0; i < c.patched.size(); ++i) {
            EXPECT_EQ(requests[2 + i].method, "PATCH") << c.what;
            EXPECT_EQ(requests[2 + i].target, "/rest/config/folders/" + c.patched[i]) << c.what;
            EXPECT_EQ(requests[2 + i].body, R"({"fsWatcherDelayS":1})") << c.what;
        }
        // Only a refused options PATCH logs this exact text; when the folder list fails, it does
        // not log it.
        EXPECT_EQ(log.count("could not apply syncthing options: syncthing returned 500 Internal Server Error"),
                  c.warned ? 1u : 0u)
            << c.what;
    }

    // An unreachable engine: one warning, no restart, and the call returns.
    const test::PortReservation closed;
    // Pointed at a reserved port where nothing listens.
    FakeEngine gone(closed.port());
    LogCapture log;
    // Must return despite the unreachable engine, logging one options warning that carries the
    // unreachable prefix and no restart warning.
    gone.manager->apply_options();
    EXPECT_EQ(log.count_prefix("could not apply syncthing options: syncthing unreachable: "), 1u) << log.text();
    EXPECT_EQ(log.count(restart_warning), 0u);
}

// my_id reads myID from the system status, and set_folder_paused sends a PATCH with the paused
// flag to the folder's encoded path.
TEST(SyncthingClient, SmallRequests) {
    struct Case {
        HttpResponse status;
        std::optional<std::string> id;
    };
    // A string myID is returned as it is, even when empty. An empty body, a non-string myID or a
    // non-object status each give the same missing-myID error.
    const Case cases[] = {
        {HttpResponse::json(R"({"myID":"AAAA-BBBB","other":1})"), "AAAA-BBBB"},
        {HttpResponse::json(R"({"myID":""})"), ""},
        {HttpResponse::json(""), std::nullopt},
        {HttpResponse::json(R"({"myID":5})"), std::nullopt},
        {HttpResponse::json(R"(["myID"])"), std::nullopt},
    };
    // One fresh server per row; only /rest/system/status is routed, so any other request falls
    // outside the rows' answers.
    for (const auto& c : cases) {
        LoopbackHttpServer server;
        server.on("GET", "/rest/system/status", [&](const HttpRequest&) { return c.status; });
        FakeEngine engine(server.port());
        auto id = engine.manager->my_id();
        if (c.id) {
            ASSERT_TRUE(id.ok()) << id.error();
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id.ok());
            EXPECT_EQ(id.error(), "myID missing from system status");
        }
    }

    // The fallback answers every request with an empty body, which a bodiless PATCH success needs.
    LoopbackHttpServer server;
    server.set_fallback([](const HttpRequest&) { return HttpResponse::json(""); });
    FakeEngine engine(server.port());
    ASSERT_TRUE(engine.manager->set_folder_paused("ab%2Fc", true).ok());
    ASSERT_TRUE(engine.manager->set_folder_paused("xyz", false).ok());
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // The next-to-last request is the first set_folder_paused call, since the second one is last.
    const auto& paused = requests[requests.size() - 2];
    EXPECT_EQ(paused.method, "PATCH");
    // The id is encoded as it is, so an escape in it cannot turn into a path separator.
    EXPECT_EQ(paused.target, "/rest/config/folders/ab%252Fc");
    EXPECT_EQ(paused.body, R"({"paused":true})");
    EXPECT_EQ(requests.back().target, "/rest/config/folders/xyz");
    EXPECT_EQ(requests.back().body, R"({"paused":false})");
}

}  // namespace
}  // namespace korvanel::syncthing
