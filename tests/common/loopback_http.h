#pragma once

// An in-process HTTP/1.1 server on 127.0.0.1 for tests: plain or TLS, scripted per
// request, with a log of what it received. Connections are kept alive, so clients that
// reuse connections are exercised as they are in production.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvanel::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path plus query
    std::string path;
    std::string query;  // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool hang = false;                   // never answer (until the server stops)
    bool drop = false;                   // close the connection without answering
    // A body sent piece by piece instead of `body`: `stream` is asked for the next piece
    // until it answers none, with `pace` between pieces. Without `length` no length is
    // announced and the connection closes after the last piece.
    std::function<std::optional<std::string>()> stream;
    std::chrono::milliseconds pace{0};
    std::optional<std::uint64_t> length;

    static HttpResponse json(std::string body, int status = 200);
    static HttpResponse text(std::string body, int status = 200);
    static HttpResponse redirect(std::string location, int status = 302);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A throwaway certificate authority and a server certificate for "localhost" and
// 127.0.0.1, made with the openssl command in a temporary folder.
struct TestCertificates {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    static TestCertificates generate();
    void remove() const;
};

class LoopbackHttpServer {
public:
    struct Tls {
        std::filesystem::path cert_chain;
        std::filesystem::path key;
    };

    explicit LoopbackHttpServer(std::optional<Tls> tls = std::nullopt);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Routes by method and path (query ignored); "*" matches any method.
    void on(std::string method, std::string path, HttpHandler handler);
    // Answers requests that no route matches (default: 404).
    void set_fallback(HttpHandler handler);

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://localhost:PORT".
    std::string base_url() const;

    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const { return m_connections.load(); }
    // Waits (bounded) until at least `count` requests arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
    std::atomic<std::size_t> m_connections{0};
};

}  // namespace korvanel::test
