#include "common/loopback_http.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <stdexcept>
#include <strings.h>

namespace korvanel::test {

namespace {

// Codes missing from the table, such as 418, get the phrase "Unknown".
std::string standard_reason(int status) {
    static const std::map<int, std::string> reasons = {
        {200, "OK"},          {201, "Created"},           {204, "No Content"},   {301, "Moved Permanently"},
        {302, "Found"},       {303, "See Other"},         {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},                      {400, "Bad Request"},  {401, "Unauthorized"},
        {403, "Forbidden"},   {404, "Not Found"},         {405, "Method Not Allowed"},
        {409, "Conflict"},    {500, "Internal Server Error"},                   {502, "Bad Gateway"},
        {503, "Service Unavailable"}};
    auto it = reasons.find(status);
    return it == reasons.end() ? "Unknown" : it->second;
}

// Sizes are checked first, so "content-length" equals "Content-Length" but a name that is only a
// prefix of another does not.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Carriage returns are stripped only from the end, where a header line keeps one if the split left
// it.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// A header present with an empty value returns the same empty string as a missing one; has_header
// tells the two apart.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

HttpResponse HttpResponse::json(std::string body, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::text(std::string body, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = std::move(body);
    return r;
}

// A redirect has no body, so the server writes Content-Length 0 and no Content-Type for it.
HttpResponse HttpResponse::redirect(std::string location, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

TestCertificates TestCertificates::generate() {
    char pattern[] = "/tmp/korvanel-certs.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    TestCertificates c;
    c.dir = pattern;
    c.ca_cert = c.dir / "ca.pem";
    c.server_cert = c.dir / "server.pem";
    c.server_key = c.dir / "server.key";
    const std::string d = c.dir.string();
    const std::string script = fmt::format(
        "set -e; cd '{0}';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Korvanel Test CA'"
        " -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " >/dev/null 2>&1;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost'"
        " -keyout server.key -out server.csr >/dev/null 2>&1;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
        " -out server.pem >/dev/null 2>&1",
        d);
    // With set -e the script stops at the first failing openssl step, and any non-zero exit status
    // throws here.
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
    return c;
}

// Errors are swallowed, so a second call or a missing folder does nothing.
void TestCertificates::remove() const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

struct LoopbackHttpServer::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> ssl;
    bool tls = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::tuple<std::string, std::string, HttpHandler>> routes;
    HttpHandler fallback;
    std::vector<HttpRequest> log;
    bool stopping = false;

    std::thread accept_thread;
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;

    // Routes are tried in the order on() added them, so the first match wins. The handler is
    // returned by copy so it runs without the lock; it is empty when neither a route nor a
    // fallback exists.
    HttpHandler route(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        for (const auto& [method, path, handler] : routes)
            if ((method == "*" || method == request.method) && path == request.path) return handler;
        return fallback;
    }

    // Notifying lets wait_for_requests re-check the log size.
    void record(const HttpRequest& request) {
        std::lock_guard lock(mutex);
        log.push_back(request);
        changed.notify_all();
    }

    // Returns false when the connection should close.
    template <class Stream>
    bool serve_one(Stream& stream, asio::streambuf& buffer) {
        // read_until may read past the blank line into the body or a pipelined next request; those
        // bytes stay in `buffer`, which serve() keeps across calls for that reason.
        asio::error_code ec;
        asio::read_until(stream, buffer, "\r\n\r\n", ec);
        if (ec) return false;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + buffer.size());
        auto end = head.find("\r\n\r\n");
        head.resize(end);
        // Drops the head and its four-byte blank line, leaving only what followed it.
        buffer.consume(end + 4);

        HttpRequest request;
        // The method runs to the first space and the target lies between the first and last space,
        // so "GET /a?b=1 HTTP/1.1" gives method GET, target "/a?b=1", path "/a" and query "b=1". A
        // line with fewer than two spaces closes the connection.
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return false;
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        // Header lines without a colon are skipped; names and values are trimmed.
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
            pos = next + 2;
        }
        std::size_t length = 0;
        if (auto cl = request.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
        // Only the missing bytes are read: a length of 100 with 30 already buffered reads exactly
        // 70 more.
        if (buffer.size() < length) asio::read(stream, buffer, asio::transfer_exactly(length - buffer.size()), ec);
        if (ec) return false;
        request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
        buffer.consume(length);
        // The request is logged before its handler runs, so a waiter may see it before any answer
        // is written.
        record(request);

        HttpHandler handler = route(request);
        HttpResponse response = handler ? handler(request) : HttpResponse::text("not found", 404);
        // Both waits sleep on `changed` under the mutex: a hang ends only when stopping, a delay
        // ends at its time or earlier on stop. A stop closes the connection without answering.
        if (response.delay.count() > 0 || response.hang) {
            std::unique_lock lock(mutex);
            if (response.hang)
                changed.wait(lock, [&] { return stopping; });
            else
                changed.wait_for(lock, response.delay, [&] { return stopping; });
            if (stopping) return false;
        }
        if (response.drop) return false;

        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                      response.reason.empty() ? standard_reason(response.status) : response.reason);
        bool has_type = false;
        for (const auto& [k, v] : response.headers) {
            out += k + ": " + v + "\r\n";
            if (iequals(k, "Content-Type")) has_type = true;
        }
        // A streamed response gets its own Content-Length or close handling, so the code below is
        // skipped.
        if (response.stream) return stream_body(stream, out, response);
        // A default type is added only for a non-empty body without one; Content-Length is always
        // written so the client can reuse the connection.
        if (!has_type && !response.body.empty()) out += "Content-Type: application/octet-stream\r\n";
        out += fmt::format("Content-Length: {}\r\n\r\n", response.body.size());
        out += response.body;
        asio::write(stream, asio::buffer(out), ec);
        if (ec) return false;
        // The connection stays open unless the client sent Connection: close, in any letter case.
        return !iequals(request.header("Connection"), "close");
    }

    // Returns false when the connection should close.
    template <class Stream>
    bool stream_body(Stream& stream, std::string head, const HttpResponse& response) {
        // With a known length the client can find the body's end and the connection may be kept;
        // without it the end of the body is marked by closing, which returning false brings about.
        if (response.length)
            head += fmt::format("Content-Length: {}\r\n\r\n", *response.length);
        else
            head += "Connection: close\r\n\r\n";
        asio::error_code ec;
        asio::write(stream, asio::buffer(head), ec);
        if (ec) return false;
        // `stream` is called until it returns no piece. wait_for with a predicate returns true
        // only when stopping, which aborts the body.
        while (auto piece = response.stream()) {
            asio::write(stream, asio::buffer(*piece), ec);
            if (ec) return false;
            if (response.pace.count() > 0) {
                std::unique_lock lock(mutex);
                if (changed.wait_for(lock, response.pace, [&] { return stopping; })) return false;
            }
        }
        return response.length.has_value();
    }

    // The buffer outlives each serve_one call so bytes read ahead for the next request are not
    // lost. A failed TLS handshake ends the connection; otherwise the TLS close is sent before the
    // TCP shutdown.
    void serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
        asio::streambuf buffer;
        if (tls) {
            asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, *ssl);
            asio::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            while (serve_one(stream, buffer)) {
            }
            stream.shutdown(ec);
        } else {
            while (serve_one(*socket, buffer)) {
            }
        }
        asio::error_code ec;
        socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
};

// Certificate chain and key are loaded before listening. Binding to port 0 lets the kernel pick a
// free port, read back from the acceptor.
LoopbackHttpServer::LoopbackHttpServer(std::optional<Tls> tls) : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    if (tls) {
        impl.tls = true;
        impl.ssl.emplace(asio::ssl::context::tls_server);
        impl.ssl->use_certificate_chain_file(tls->cert_chain.string());
        impl.ssl->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
    }
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    m_port = impl.acceptor.local_endpoint().port();
    // The lock is taken after accept returns so the check of `stopping` and the additions to
    // `sockets` and `workers` cannot interleave with stop(). The connection stop() makes to wake
    // accept ends the loop here and is neither counted nor served.
    impl.accept_thread = std::thread([this] {
        Impl& im = *m_impl;
        for (;;) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(im.io);
            asio::error_code ec;
            im.acceptor.accept(*socket, ec);
            std::lock_guard lock(im.mutex);
            if (ec || im.stopping) return;
            ++m_connections;
            im.sockets.push_back(socket);
            // Workers hold `im` by reference; stop() joins them before the destructor lets Impl
            // go.
            im.workers.emplace_back([&im, socket] { im.serve(socket); });
        }
    });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::on(std::string method, std::string path, HttpHandler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void LoopbackHttpServer::set_fallback(HttpHandler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->fallback = std::move(handler);
}

std::string LoopbackHttpServer::base_url() const {
    return m_impl->tls ? fmt::format("https://localhost:{}", m_port) : fmt::format("http://127.0.0.1:{}", m_port);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::size_t LoopbackHttpServer::request_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log.size();
}

// Returns true as soon as the log holds `count` requests, false if `limit` passes first.
bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->log.size() >= count; });
}

// Setting `stopping` makes later calls return at once, and the notify wakes every handler in a
// hang, delay or pace.
void LoopbackHttpServer::stop() {
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) return;
        impl.stopping = true;
        impl.changed.notify_all();
    }
    // A blocked accept() does not return when the socket is closed from another thread;
    // a connection of our own wakes it, and it then sees `stopping`.
    {
        asio::io_context io;
        asio::ip::tcp::socket poke(io);
        asio::error_code ec;
        poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port), ec);
    }
    // After this join no new worker or socket can be added, so the lists below are complete.
    if (impl.accept_thread.joinable()) impl.accept_thread.join();
    {
        std::lock_guard lock(impl.mutex);
        asio::error_code ec;
        impl.acceptor.close(ec);
        // Shutting a socket down wakes a worker blocked reading from it.
        for (auto& socket : impl.sockets) socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    // Workers are joined outside the lock because they take the mutex themselves in record() and
    // route().
    for (auto& worker : impl.workers)
        if (worker.joinable()) worker.join();
    asio::error_code ec;
    // Sockets are closed only after every worker has been joined, so none is closed while a worker
    // still uses it.
    for (auto& socket : impl.sockets) socket->close(ec);
}

}  // namespace korvanel::test
