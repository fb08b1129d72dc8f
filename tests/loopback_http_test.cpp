#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/loopback_http.h"

using namespace korvanel::test;

namespace {

struct Fetched {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

Fetched fetch(const std::string& url, const std::string& ca = {}) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(curl);
    return f;
}

}  // namespace

// The server itself is test infrastructure; these checks keep it honest for the suites
// that rely on it.
TEST(LoopbackHttp, RoutesRecordsAndFallsBack) {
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
