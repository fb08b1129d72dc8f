#include "syncthing/rest_client.h"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/http_status.h"
#include "syncthing/text.h"

namespace korvanel::syncthing {

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

namespace {

// Engine errors always name a phrase, even for a code that has no standard one.
std::string_view reason_phrase(long status) {
    auto phrase = standard_reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown Status") : phrase;
}

}  // namespace

// Idle easy handles. Each keeps its own connection to the engine alive between
// requests; a request borrows one (or a new one) for its whole length, so concurrent
// requests, the event long-poll among them, never wait for each other.
struct RestClient::Pool {
    static constexpr std::size_t max_idle = 8;

    Pool() {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }
    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < max_idle) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    std::mutex mutex;
    std::vector<CURL*> idle;
};

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string describe(CURLcode code, const char* detail) {
    return detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

struct HeaderList {
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
    curl_slist* list = nullptr;
};

}  // namespace

RestClient::RestClient() : m_pool(std::make_unique<Pool>()) {}

RestClient::~RestClient() = default;

Result<Json> RestClient::request(Method method, std::string_view base_url, std::string_view path,
                                 std::string_view key, const std::optional<Json>& body,
                                 std::chrono::milliseconds timeout) {
    // A key with a line break would let a file's content write headers of its own.
    if (has_control_characters(key))
        return fail(fmt::format("{}: the API key cannot be sent as a header", unreachable_prefix));

    CURL* curl = m_pool->take();
    if (!curl) return fail(fmt::format("{}: cannot create an HTTP handle", unreachable_prefix));
    struct Lease {
        Pool& pool;
        CURL* handle;
        ~Lease() { pool.give_back(handle); }
    } lease{*m_pool, curl};

    // Resetting keeps the handle's live connection, so the next request reuses it.
    curl_easy_reset(curl);
    std::string url = fmt::format("{}{}", base_url, path);
    std::string payload = body ? dump_compact(*body) : std::string();
    std::string received;
    char detail[CURL_ERROR_SIZE] = {0};

    HeaderList headers;
    headers.add(fmt::format("X-API-Key: {}", key));
    headers.add(body ? "Content-Type: application/json" : "Content-Type:");
    headers.add("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The key must never reach a proxy; the engine is always on loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (timeout > std::chrono::milliseconds::zero())
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

    switch (method) {
        case Method::Get:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            break;
        case Method::Put:
        case Method::Patch:
        case Method::Delete:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
            break;
    }
    // POST, PUT and PATCH always carry a length, 0 when there is no body.
    if (body || method == Method::Post || method == Method::Put || method == Method::Patch) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    std::string charset = content_type ? content_type_charset(content_type) : std::string();

    if (code != CURLE_OK && status == 0) return fail(fmt::format("{}: {}", unreachable_prefix, describe(code, detail)));
    if (status < 200 || status > 299) return fail(fmt::format("syncthing returned {} {}", status, reason_phrase(status)));
    // The answer began but its body broke off: not an unreachable engine, so no restart.
    if (code != CURLE_OK) return fail(describe(code, detail));

    std::string text = decode_body(received, charset);
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return Json(nullptr);
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return fail(fmt::format("parse syncthing response: {}", e.what()));
    }
}

}  // namespace korvanel::syncthing
