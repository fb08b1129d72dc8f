#pragma once

// The HTTP fetch service that the page's web API client sends every request through.
// It blocks until the answer has been read in full, so it runs on a pool thread.
//
// Redirects are followed here, not by libcurl, so that every hop is checked against the
// address scope before anything is sent to it, and so that the Authorization header is
// dropped as soon as a hop leaves the origin it was meant for. Nothing of the headers
// or bodies is ever logged.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace korvanel::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
};

struct FetchResponse {
    long status = 0;
    std::string status_text;
    std::string url;  // the address that gave this answer, after redirects
    HeaderList headers;
    std::string body;
};

// The web API answers with a few kilobytes of JSON. An answer far beyond that is a fault
// of the server, and held whole in memory, then copied into the page, it would freeze
// the page for minutes; so the fetch stops reading it and fails instead.
inline constexpr std::size_t max_answer_bytes = std::size_t{8} << 20;

struct FetchLimits {
    // Nothing the page asks for may wait forever: one limit for reaching the server and
    // one for the whole exchange, redirects included.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    int max_redirects = 20;
    // Replaces the system trust store; set only by tests that serve TLS on loopback.
    std::optional<std::filesystem::path> ca_file;
    // The most bytes of one answer's body (decoded) that are read.
    std::size_t max_body_bytes = max_answer_bytes;
};

// A method is an HTTP token; a header name is a token and its value holds no line break
// or NUL. Anything else could forge headers or requests of its own.
Status check_method(std::string_view method);
Status check_header(std::string_view name, std::string_view value);

// Sends requests, keeping DNS answers, TLS sessions and idle connections between them.
// Safe to use from several threads at once.
class Fetcher {
public:
    explicit Fetcher(FetchLimits limits = {});
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // The answer, whatever its status, or one plain failure text: an address outside the
    // scope (the first one, or any redirect target), a malformed method or header, no
    // connection, a TLS failure, a time-out, too many redirects, an answer whose body is
    // larger than the limit.
    Result<FetchResponse> fetch(FetchRequest request) const;

    const FetchLimits& limits() const { return m_limits; }

private:
    struct Share;
    FetchLimits m_limits;
    mutable std::once_flag m_share_once;
    mutable std::unique_ptr<Share> m_share;
};

}  // namespace korvanel::shell
