#pragma once

// The HTTP side of engine requests: plain HTTP to the engine's listener on 127.0.0.1,
// one request per call, every failure turned into the short texts that the rest of the
// program tests by their beginning.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace korvanel::syncthing {

enum class Method { Get, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

// "syncthing unreachable" begins every text that means the engine could not be reached.
inline constexpr std::string_view unreachable_prefix = "syncthing unreachable";

inline bool is_unreachable(std::string_view error) { return error.substr(0, unreachable_prefix.size()) == unreachable_prefix; }

// A thread-safe client that keeps a few idle connections to the engine open, so a
// request on a warm connection costs one round trip. Requests have no time-out unless
// the caller gives one: the engine holds its event long-poll open for 15 s by design.
class RestClient {
public:
    RestClient();
    ~RestClient();
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // One request to `base_url` + `path` with the "X-API-Key" header. A body goes out
    // compact with its keys in ascending byte order. The answer: null when its body is
    // empty or white space, else its JSON value.
    Result<Json> request(Method method, std::string_view base_url, std::string_view path, std::string_view key,
                         const std::optional<Json>& body,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

private:
    struct Handle;
    struct Pool;
    std::unique_ptr<Pool> m_pool;
};

}  // namespace korvanel::syncthing
