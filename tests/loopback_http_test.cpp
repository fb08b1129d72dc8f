/*
 * Tests two test helpers: PortReservation, which holds loopback ports so that nothing asking the
 * kernel for a port gets one of them while a listener of the test's own can still bind them, and
 * LoopbackHttpServer, which routes requests to handlers, records them, serves TLS and can end
 * requests that hang. tcp_socket and bind_loopback probe the reservation from outside with raw
 * sockets, and fetch drives the server through libcurl. Each probe socket is a UniqueFd closed
 * when it leaves scope, so the loops below release every port they bind before the next pass.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

#include "common/loopback_http.h"
#include "common/ports.h"
#include "support/unique_fd.h"

using namespace korvanel::test;

namespace {

// status stays 0 when no HTTP answer came, as when TLS verification fails; code keeps curl's own
// result.
struct Fetched {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

// libcurl write callback. It appends each chunk to the string passed as WRITEDATA and returns the
// full byte count, since a smaller return makes curl end the transfer with an error.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One blocking GET. An empty ca leaves curl's default trust store, and that is what makes the
// request without the test authority fail.
Fetched fetch(const std::string& url, const std::string& ca = {}) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps a proxy configured in the environment from handling requests to loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(curl);
    return f;
}

// reuse sets SO_REUSEADDR. IPv6 sockets are made IPv6-only, so each probe tests one address
// family.
korvanel::UniqueFd tcp_socket(int family, bool reuse) {
    korvanel::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    return fd;
}

// bind() on the loopback address of `family` at `port` (0: any); the port bound, or the
// errno as a negative number.
int bind_loopback(const korvanel::UniqueFd& fd, int family, std::uint16_t port) {
    // sockaddr_storage fits either family; length records which struct size bind and getsockname
    // read.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    }
    // A negative errno lets callers compare with -EADDRINUSE directly, while any positive result
    // is a port; with port 0, getsockname reads back the port the kernel picked.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return -errno;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// Returns 0 when something listens on the IPv4 loopback port, otherwise the errno, such as
// ECONNREFUSED when nothing does; the socket closes on return either way.
int connect_loopback(std::uint16_t port) {
    auto fd = tcp_socket(AF_INET, false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

}  // namespace

// Reserved ports are what keeps the ports of test engines from going to anything else
// before the engine binds them.
TEST(LoopbackPorts, ManyAtOnceAreDistinctAndGoToNothingElse) {
    // 64 ports held at once must be nonzero and all different, and a plain bind to each must fail
    // with EADDRINUSE while the reservation lives.
    const PortReservation reserved(64);
    const std::set<std::uint16_t> ports(reserved.ports().begin(), reserved.ports().end());
    ASSERT_EQ(ports.size(), 64u);
    for (std::uint16_t port : ports) {
        ASSERT_NE(port, 0);
        EXPECT_EQ(bind_loopback(tcp_socket(AF_INET, false), AF_INET, port), -EADDRINUSE) << port;
    }
    // Whoever asks the kernel for a port, with or without SO_REUSEADDR, gets another one.
    for (int i = 0; i < 4000; ++i) {
        // Even passes ask with SO_REUSEADDR and odd ones without. Each socket is closed right
        // after the call, so the kernel can give ports out again, yet none of the 4000 may be
        // reserved.
        const int got = bind_loopback(tcp_socket(AF_INET, i % 2 == 0), AF_INET, 0);
        ASSERT_GT(got, 0);
        ASSERT_EQ(ports.count(static_cast<std::uint16_t>(got)), 0u) << got;
    }
}

// connect is refused before and after the runs, so the reservation holds the port without
// listening on it, while a listener of the test's own can still take it.
TEST(LoopbackPorts, AListenerOfOurOwnTakesAReservedPortAgainAndAgain) {
    const PortReservation reserved;
    EXPECT_EQ(connect_loopback(reserved.port()), ECONNREFUSED);
    // As an engine binds its ports, and again when it is started once more.
    for (int run = 0; run < 2; ++run) {
        // With SO_REUSEADDR set, this bind takes the reserved port where a plain socket got
        // EADDRINUSE. The listener closes at the end of each pass, so the second run binds again.
        auto listener = tcp_socket(AF_INET, true);
        ASSERT_EQ(bind_loopback(listener, AF_INET, reserved.port()), reserved.port()) << run;
        ASSERT_EQ(::listen(listener.get(), 4), 0) << run;
        EXPECT_EQ(connect_loopback(reserved.port()), 0) << run;
    }
    EXPECT_EQ(connect_loopback(reserved.port()), ECONNREFUSED);
}

TEST(LoopbackPorts, BothLoopbacksForLocalhost) {
    const PortReservation reserved(8, PortReservation::Loopback::both);
    const bool ipv6 = bind_loopback(tcp_socket(AF_INET6, false), AF_INET6, 0) > 0;
    for (std::uint16_t port : reserved.ports()) {
        EXPECT_EQ(bind_loopback(tcp_socket(AF_INET, false), AF_INET, port), -EADDRINUSE) << port;
        if (ipv6) {
            EXPECT_EQ(bind_loopback(tcp_socket(AF_INET6, false), AF_INET6, port), -EADDRINUSE) << port;
        }
    }
}

// The server itself is test infrastructure; these checks keep it honest for the suites
// that rely on it.
TEST(LoopbackHttp, RoutesRecordsAndFallsBack) {
    // Handlers are keyed by method and path, and the query reaches the handler apart from the
    // path. An unrouted path answers 404 but is still recorded, so two requests are counted.
    LoopbackHttpServer server;
    server.on("GET", "/hello", [](const HttpRequest& r) { return HttpResponse::json("{\"q\":\"" + r.query + "\"}"); });
    Fetched ok = fetch(server.base_url() + "/hello?x=1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"q\":\"x=1\"}");
    Fetched missing = fetch(server.base_url() + "/nope");
    EXPECT_EQ(missing.status, 404);
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/hello");
}

// The server lives in an inner scope so that it stops before certs.remove deletes the files it was
// serving with.
TEST(LoopbackHttp, TlsWithTestAuthority) {
    TestCertificates certs = TestCertificates::generate();
    {
        LoopbackHttpServer server(LoopbackHttpServer::Tls{certs.server_cert, certs.server_key});
        server.on("GET", "/", [](const HttpRequest&) { return HttpResponse::text("secure"); });
        Fetched trusted = fetch(server.base_url() + "/", certs.ca_cert.string());
        EXPECT_EQ(trusted.code, CURLE_OK);
        EXPECT_EQ(trusted.body, "secure");
        Fetched untrusted = fetch(server.base_url() + "/");
        EXPECT_NE(untrusted.code, CURLE_OK);
    }
    certs.remove();
}

// A handler that hangs never answers. wait_for_requests makes sure the request has arrived before
// stop, and stop must end it, or the join below would block for good.
TEST(LoopbackHttp, StopEndsHangingRequests) {
    LoopbackHttpServer server;
    server.on("GET", "/hang", [](const HttpRequest&) {
        HttpResponse r;
        r.hang = true;
        return r;
    });
    std::thread client([&] { fetch(server.base_url() + "/hang"); });
    ASSERT_TRUE(server.wait_for_requests(1));
    server.stop();
    client.join();
}
