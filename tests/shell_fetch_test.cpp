// The page's HTTP fetch service against real HTTP servers on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/loopback_http.h"
#include "common/ports.h"
#include "core/app.h"
#include "platform/fake/fake_platform.h"
#include "shell/http_fetch.h"
#include "shell/shell.h"

namespace korvanel::shell {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;

// http://127.0.0.1 is outside the scope, so servers are addressed by the name localhost.
std::string local(const LoopbackHttpServer& server, std::string_view path) {
    // Exercises Fetcher and the "shell:http_fetch" service against LoopbackHttpServer instances on
    // loopback. Each test makes its own servers, so request and connection counts belong to that
    // test alone. The cases pin down the answer's fields and their order, standard status texts,
    // and browser-style redirects bounded by scope and a redirect limit. They also cover
    // Authorization dropped across origins, time-outs, TLS verification, proxy bypass for
    // localhost, sharing one Fetcher across threads, the answer-size cap, and malformed requests
    // refused before sending.
    return fmt::format("http://localhost:{}{}", server.port(), path);
}

class ShellFetch : public ::testing::Test {
protected:
    // Clearing happens once before any test; LocalhostIsNeverReachedThroughAProxy sets http_proxy
    // itself and clears it again.
    static void SetUpTestSuite() {
        // The service honours proxies from the environment; test traffic must stay on
        // loopback whatever the machine's settings.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }

    // The third limit, 5, is the number of redirects followed, which gives six requests in
    // EndlessRedirectsEndWithAFailure; the fourth adds no CA to trust, while HttpsIsVerified
    // passes one there.
    Fetcher m_fetcher{FetchLimits{std::chrono::seconds(5), std::chrono::seconds(10), 5, std::nullopt}};
};

TEST_F(ShellFetch, JsonRoundTripThroughTheService) {
    LoopbackHttpServer server;
    server.on("POST", "/api/v2/sync/status", [](const HttpRequest&) {
        // The extra response header checks that the server's headers reach the page's answer.
        HttpResponse r = HttpResponse::json(R"({"items":{"/Client A/x.pdf":{"fileId":"f1"}}})");
        r.headers.emplace_back("X-Request-Id", "r-17");
        return r;
    });
    platform::fake::FakePlatform platform;
    Context context;
    context.version = *SemVer::parse("1.2.3");
    App app(platform, context);
    ShellTable table;
    // This test takes the full path the page uses: an App, a ShellTable with the registered
    // services, and a ProbeReply that receives the answer asynchronously.
    register_services(table);

    const std::string url = local(server, "/api/v2/sync/status");
    Json args = {{"method", "POST"},
                 {"url", url},
                 {"headers", Json::array({Json::array({"Authorization", "Bearer tok-1"}),
                                          Json::array({"Content-Type", "application/json"})})},
                 {"body", R"({"paths":["/Client A/x.pdf"]})"}};
    auto reply = std::make_shared<platform::fake::ProbeReply>(platform);
    ASSERT_TRUE(handle(app, table, "shell:http_fetch", args, reply));
    ASSERT_TRUE(reply->wait());
    ASSERT_TRUE(reply->ok()) << reply->error();

    ASSERT_EQ(server.request_count(), 1u);
    const HttpRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, R"({"paths":["/Client A/x.pdf"]})");
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // The request carries only what the page gave; in particular, no Expect header is added.
    EXPECT_FALSE(seen.has_header("Expect"));

    const OrderedJson answer = reply->value();
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["statusText"], "OK");
    EXPECT_EQ(answer["url"], url);
    EXPECT_EQ(answer["body"], R"({"items":{"/Client A/x.pdf":{"fileId":"f1"}}})");
    // Headers come back as [name, value] pairs, so the whole pair is searched for.
    EXPECT_NE(std::find(answer["headers"].begin(), answer["headers"].end(), OrderedJson::array({"X-Request-Id", "r-17"})),
              answer["headers"].end())
        << answer["headers"].dump();
    // The keys in the order the page reads them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "statusText", "url", "headers", "body"}));
}

TEST_F(ShellFetch, ErrorStatusIsAnAnswerWithTheStandardStatusText) {
    LoopbackHttpServer server;
    server.on("GET", "/api/v2/settings", [](const HttpRequest&) {
        HttpResponse r = HttpResponse::json(R"({"message":"Token caducat"})", 401);
        r.reason = "Go Away";  // what the wire says is not what the page sees
        return r;
    });
    server.on("DELETE", "/api/v2/auth/logout", [](const HttpRequest&) { return HttpResponse::text("", 204); });

    // An error status is still an ok answer. The status text comes from the standard table, so 401
    // gives Unauthorized whatever reason phrase the server sent.
    auto answer = m_fetcher.fetch({"GET", local(server, "/api/v2/settings"), {}, std::nullopt});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->status_text, "Unauthorized");
    EXPECT_EQ(answer->body, R"({"message":"Token caducat"})");

    // The method is given in lower case and arrives as DELETE, and a 204 comes back with an empty
    // body.
    auto empty = m_fetcher.fetch({"delete", local(server, "/api/v2/auth/logout"), {}, std::nullopt});
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->status_text, "No Content");
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(server.requests().back().method, "DELETE");
}

TEST_F(ShellFetch, RedirectsWithinScopeAreFollowedAsBrowsersDo) {
    struct Row {
        int status;
        const char* method_after;
        bool body_kept;
    };
    // 301, 302 and 303 turn the POST into a GET and drop the body with its Content-Type, while 307
    // and 308 repeat the POST with the same body.
    const Row rows[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false},
                        {307, "POST", true}, {308, "POST", true}};
    for (const Row& row : rows) {
        LoopbackHttpServer server;
        // The Location is relative, so it is resolved against the first URL, and the answer's url
        // is the final address with its query.
        server.on("POST", "/start", [&](const HttpRequest&) { return HttpResponse::redirect("/end?x=1", row.status); });
        // "*" matches any method, so the redirected request reaches /end whichever method it uses.
        server.on("*", "/end", [](const HttpRequest&) { return HttpResponse::json(R"({"done":true})"); });
        auto answer = m_fetcher.fetch({"POST",
                                       local(server, "/start"),
                                       {{"Authorization", "Bearer same-origin"}, {"Content-Type", "application/json"}},
                                       std::string(R"({"a":1})")});
        ASSERT_TRUE(answer.ok()) << row.status << ": " << answer.error();
        EXPECT_EQ(answer->status, 200) << row.status;
        EXPECT_EQ(answer->url, local(server, "/end?x=1")) << row.status;
        // A fresh server per row keeps the count at exactly the first request plus the redirected
        // one.
        ASSERT_EQ(server.request_count(), 2u) << row.status;
        const HttpRequest end = server.requests()[1];
        EXPECT_EQ(end.method, row.method_after) << row.status;
        EXPECT_EQ(end.body, row.body_kept ? R"({"a":1})" : "") << row.status;
        EXPECT_EQ(end.has_header("Content-Type"), row.body_kept) << row.status;
        // Same origin: the credentials go along.
        EXPECT_EQ(end.header("Authorization"), "Bearer same-origin") << row.status;
    }
}

TEST_F(ShellFetch, RedirectOutOfScopeIsNotFollowed) {
    LoopbackHttpServer server;
    LoopbackHttpServer elsewhere;
    const std::string target = fmt::format("http://127.0.0.1:{}/steal", elsewhere.port());
    server.on("GET", "/start", [&](const HttpRequest&) { return HttpResponse::redirect(target); });
    server.on("GET", "/to-file", [](const HttpRequest&) { return HttpResponse::redirect("file:///etc/passwd", 301); });

    auto answer = m_fetcher.fetch({"GET", local(server, "/start"), {{"Authorization", "Bearer t"}}, std::nullopt});
    ASSERT_FALSE(answer.ok());
    // The fetch fails with the scope message naming the target instead of returning the redirect.
    EXPECT_EQ(answer.error(), "url not allowed on the configured scope: " + target);

    auto to_file = m_fetcher.fetch({"GET", local(server, "/to-file"), {}, std::nullopt});
    ASSERT_FALSE(to_file.ok());
    EXPECT_EQ(to_file.error(), "url not allowed on the configured scope: file:///etc/passwd");

    // Nor is a first address outside the scope ever contacted.
    auto direct = m_fetcher.fetch({"GET", target, {}, std::nullopt});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), "url not allowed on the configured scope: " + target);

    // Not even a connection was made, so the scope is checked before any socket opens, for
    // redirects and first addresses alike.
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(elsewhere.connection_count(), 0u);
}

TEST_F(ShellFetch, AuthorizationNeverReachesAnotherOrigin) {
    LoopbackHttpServer first;
    LoopbackHttpServer other;  // another port is another origin
    first.on("GET", "/start", [&](const HttpRequest&) { return HttpResponse::redirect(local(other, "/hop"), 307); });
    other.on("GET", "/hop", [&](const HttpRequest&) { return HttpResponse::redirect(local(first, "/back"), 302); });
    first.on("GET", "/back", [](const HttpRequest&) { return HttpResponse::json("{}"); });

    // X-Trace goes along to the other origin; only Authorization is dropped.
    auto answer = m_fetcher.fetch(
        {"GET", local(first, "/start"), {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}}, std::nullopt});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->url, local(first, "/back"));

    ASSERT_EQ(first.request_count(), 2u);
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer secret");
    EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
    EXPECT_EQ(other.requests()[0].header("X-Trace"), "t1");
    // Once dropped it stays dropped, even back on the first origin.
    EXPECT_FALSE(first.requests()[1].has_header("Authorization"));
}

TEST_F(ShellFetch, EndlessRedirectsEndWithAFailure) {
    LoopbackHttpServer server;
    server.on("GET", "/loop", [](const HttpRequest&) { return HttpResponse::redirect("/loop"); });
    auto answer = m_fetcher.fetch({"GET", local(server, "/loop"), {}, std::nullopt});
    ASSERT_FALSE(answer.ok());
    // The error names the first URL, not the last redirect target.
    EXPECT_EQ(answer.error(), "error sending request for url (" + local(server, "/loop") + "): too many redirects");
    EXPECT_EQ(server.request_count(), 6u);  // the request and five redirects
}

TEST_F(ShellFetch, HangingServerEndsInATimeOut) {
    LoopbackHttpServer server;
    server.on("GET", "/slow", [](const HttpRequest&) {
        HttpResponse r;
        r.hang = true;
        return r;
    });
    // Short limits keep the test quick; the handler never answers, so only a time limit ends the
    // fetch.
    Fetcher quick(FetchLimits{std::chrono::milliseconds(200), std::chrono::milliseconds(300), 5, std::nullopt});
    auto answer = quick.fetch({"GET", local(server, "/slow"), {}, std::nullopt});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "error sending request for url (" + local(server, "/slow") + "): operation timed out");
}

TEST_F(ShellFetch, NoServerIsAPlainFailureText) {
    // Nothing can listen at this port, on either address of "localhost".
    const test::PortReservation closed(1, test::PortReservation::Loopback::both);
    const std::string url = fmt::format("http://localhost:{}/api", closed.port());
    auto answer = m_fetcher.fetch({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(answer.ok());
    // Only the prefix is fixed, because the rest comes from the connection failure and can differ
    // between systems.
    EXPECT_TRUE(answer.error().starts_with("error sending request for url (" + url + "): ")) << answer.error();
}

TEST_F(ShellFetch, HttpsIsVerified) {
    auto certs = test::TestCertificates::generate();
    {
        LoopbackHttpServer server(LoopbackHttpServer::Tls{certs.server_cert, certs.server_key});
        server.on("GET", "/api/v2/devices", [](const HttpRequest&) { return HttpResponse::json("[]"); });
        const std::string url = fmt::format("https://localhost:{}/api/v2/devices", server.port());

        // Our throwaway authority is not in the system trust store.
        auto untrusted = m_fetcher.fetch({"GET", url, {{"Authorization", "Bearer t"}}, std::nullopt});
        ASSERT_FALSE(untrusted.ok());
        EXPECT_TRUE(untrusted.error().starts_with("error sending request for url (" + url + "): "));
        // Verification fails during the handshake, before any request, so the server counts none.
        EXPECT_EQ(server.request_count(), 0u);

        // The fourth limit adds the test CA to what is trusted, and the same URL then verifies.
        Fetcher trusting(FetchLimits{std::chrono::seconds(5), std::chrono::seconds(10), 5, certs.ca_cert});
        auto trusted = trusting.fetch({"GET", url, {}, std::nullopt});
        ASSERT_TRUE(trusted.ok()) << trusted.error();
        EXPECT_EQ(trusted->status, 200);
        EXPECT_EQ(trusted->body, "[]");
    }
    // Runs after the server's scope has closed, so the certificate files are removed only once the
    // server is down.
    certs.remove();
}

TEST_F(ShellFetch, LocalhostIsNeverReachedThroughAProxy) {
    LoopbackHttpServer proxy;
    LoopbackHttpServer server;
    server.on("GET", "/here", [](const HttpRequest&) { return HttpResponse::json("{}"); });
    // The variable is cleared right after the fetch, before any ASSERT can return early and leave
    // it set for later tests.
    setenv("http_proxy", proxy.base_url().c_str(), 1);
    auto answer = m_fetcher.fetch({"GET", local(server, "/here"), {}, std::nullopt});
    unsetenv("http_proxy");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(server.request_count(), 1u);
    // The proxy saw no connection at all, so localhost was reached directly.
    EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST_F(ShellFetch, ConcurrentRequestsEachGetTheirOwnAnswer) {
    // Connections, TLS sessions and DNS answers are shared between threads.
    LoopbackHttpServer server;
    server.set_fallback([](const HttpRequest& request) { return HttpResponse::text(request.target); });
    // 12 threads of 10 rounds make 120 requests, each to its own /echo/t/r target, which the
    // fallback handler returns as the body, so any mixed-up answer shows.
    constexpr int threads = 12;
    constexpr int rounds = 10;
    std::atomic<int> right{0};
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const std::string target = fmt::format("/echo/{}/{}", t, r);
                auto answer = m_fetcher.fetch({"GET", local(server, target), {}, std::nullopt});
                // Successes are counted atomically, failures are collected under the mutex, and
                // only the first failure is printed.
                if (answer.ok() && answer->status == 200 && answer->body == target) {
                    ++right;
                } else {
                    std::lock_guard lock(mutex);
                    wrong.push_back(target + ": " + (answer.ok() ? answer->body : answer.error()));
                }
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(right.load(), threads * rounds) << (wrong.empty() ? "" : wrong.front());
    // Idle connections were used again rather than one opened per request.
    EXPECT_LT(server.connection_count(), static_cast<std::size_t>(threads * rounds));
}

TEST_F(ShellFetch, AnAnswerLargerThanTheLimitIsAFailure) {
    // 64 KiB is 65536 bytes sent in 16 KiB pieces: the limit is four full pieces, and limit + 1
    // adds a fifth piece of one byte, cut by the substr below.
    constexpr std::size_t limit = 64 * 1024;
    const std::string piece(16 * 1024, 'x');
    struct Row {
        const char* name;
        std::uint64_t size;           // what the server sends in all; 0: without end
        bool announced;               // sent with its length
        bool answered;
    };
    const Row rows[] = {
        {"exactly the limit, announced", limit, true, true},
        {"exactly the limit, not announced", limit, false, true},
        {"one byte more, announced", limit + 1, true, false},
        {"one byte more, not announced", limit + 1, false, false},
        // Read to its end this would only stop at the time-out, holding ever more memory.
        {"an endless answer without a length", 0, false, false},
    };
    // The fifth limit is the answer cap, and the time limits are long enough that the cap, not a
    // time-out, has to stop the endless answer.
    Fetcher capped(FetchLimits{std::chrono::seconds(5), std::chrono::seconds(30), 5, std::nullopt, limit});
    for (const Row& row : rows) {
        LoopbackHttpServer server;
        server.on("GET", "/big", [&](const HttpRequest&) {
            HttpResponse r;
            // sent lives in a shared_ptr copied into the stream, so the byte count carries over
            // between calls of the stream function for this one response.
            auto sent = std::make_shared<std::uint64_t>(0);
            r.stream = [&, sent]() -> std::optional<std::string> {
                // The stream ends once size bytes are out; with size 0 it never ends.
                if (row.size != 0 && *sent >= row.size) return std::nullopt;
                std::string next = row.size == 0 ? piece : piece.substr(0, std::min<std::uint64_t>(piece.size(), row.size - *sent));
                *sent += next.size();
                return next;
            };
            // Only announced rows send their length up front; for the others, the fetcher has to
            // count the bytes as they arrive.
            if (row.announced) r.length = row.size;
            return r;
        });
        const std::string url = local(server, "/big");
        auto answer = capped.fetch({"GET", url, {}, std::nullopt});
        if (row.answered) {
            ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error();
            // An answer of exactly the limit is returned whole.
            EXPECT_EQ(answer->body.size(), limit) << row.name;
        } else {
            ASSERT_FALSE(answer.ok()) << row.name;
            EXPECT_EQ(answer.error(),
                      fmt::format("error sending request for url ({}): the answer is larger than {} bytes", url, limit))
                << row.name;
        }
    }
}

TEST_F(ShellFetch, MalformedRequestsSendNothing) {
    LoopbackHttpServer server;
    const std::string url = local(server, "/x");
    // The rows are: a header value carrying CRLF and a second header, a header name with a space,
    // an empty header name, a method holding a request line, an empty method, and a GET with a
    // body.
    const FetchRequest requests[] = {
        {"GET", url, {{"X-Note", "a\r\nX-Injected: 1"}}, std::nullopt},
        {"GET", url, {{"Bad Name", "v"}}, std::nullopt},
        {"GET", url, {{"", "v"}}, std::nullopt},
        {"GET /other HTTP/1.1\r\n", url, {}, std::nullopt},
        {"", url, {}, std::nullopt},
        {"GET", url, {}, std::string("body")},
    };
    for (const auto& request : requests) EXPECT_FALSE(m_fetcher.fetch(request).ok()) << request.method;
    // Each request is refused before anything is sent, so the server counts none.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace korvanel::shell
