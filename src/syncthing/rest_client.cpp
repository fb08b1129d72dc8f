#include "syncthing/rest_client.h"

#include "support/libcurl.h"

#include <algorithm>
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

// Idle handles. Each keeps its own connection to the engine alive between requests; a
// request borrows one (or a new one) for its whole length, so concurrent requests, the
// event long-poll among them, never wait for each other.
//
// A request runs on a multi handle of its own rather than through curl_easy_perform,
// which wakes its thread every second for as long as an answer takes: for the event
// long-poll, which the engine holds open for 15 s, that was a wake-up a second for the
// whole life of the program. The multi handle waits on the socket for as long as curl
// has nothing timed to do. The easy handle stays on the same multi handle, whose cache
// keeps the connection between requests.
struct RestClient::Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

struct RestClient::Pool {
    static constexpr std::size_t max_idle = 8;

    ~Pool() {
        for (Handle handle : idle) close(handle);
    }

    static void close(Handle handle) {
        if (handle.easy) libcurl::easy_cleanup(handle.easy);
        if (handle.multi) libcurl::multi_cleanup(handle.multi);
    }

    Handle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handle handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        Handle handle{libcurl::easy_init(), libcurl::multi_init()};
        if (!handle.easy || !handle.multi) {
            close(handle);
            return {};
        }
        return handle;
    }

    void give_back(Handle handle) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < max_idle) {
                idle.push_back(handle);
                return;
            }
        }
        close(handle);
    }

    std::mutex mutex;
    std::vector<Handle> idle;
};

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string describe(CURLcode code, const char* detail) {
    return detail[0] != '\0' ? std::string(detail) : std::string(libcurl::easy_strerror(code));
}

// Runs the transfer to its end, sleeping on its socket between steps for as long as curl
// has no timer of its own running.
CURLcode perform(CURLM* multi, CURL* easy) {
    if (libcurl::multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (libcurl::multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            code = CURLE_RECV_ERROR;
            while (CURLMsg* message = libcurl::multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
            break;
        }
        long timeout_ms = -1;
        libcurl::multi_timeout(multi, &timeout_ms);
        // No timer: only the socket can move the transfer on. The bound merely keeps a
        // lost wake-up from stalling a request for good.
        constexpr long longest_wait_ms = 60'000;
        const long wait_ms = timeout_ms < 0 ? longest_wait_ms : std::min(timeout_ms, longest_wait_ms);
        if (libcurl::multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
    }
    libcurl::multi_remove_handle(multi, easy);
    return code;
}

struct HeaderList {
    ~HeaderList() { libcurl::slist_free_all(list); }
    void add(const std::string& line) { list = libcurl::slist_append(list, line.c_str()); }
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

    // Not an unreachable engine: a restart would not help.
    if (Status loaded = libcurl::ready(); !loaded) return fail(loaded.error());
    const Handle handle = m_pool->take();
    if (!handle.easy) return fail(fmt::format("{}: cannot create an HTTP handle", unreachable_prefix));
    struct Lease {
        Pool& pool;
        Handle handle;
        ~Lease() { pool.give_back(handle); }
    } lease{*m_pool, handle};
    CURL* curl = handle.easy;

    // Resetting keeps the handle's live connection, so the next request reuses it.
    libcurl::easy_reset(curl);
    std::string url = fmt::format("{}{}", base_url, path);
    std::string payload = body ? dump_compact(*body) : std::string();
    std::string received;
    char detail[CURL_ERROR_SIZE] = {0};

    HeaderList headers;
    headers.add(fmt::format("X-API-Key: {}", key));
    headers.add(body ? "Content-Type: application/json" : "Content-Type:");
    headers.add("Expect:");

    libcurl::easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The key must never reach a proxy; the engine is always on loopback.
    libcurl::easy_setopt(curl, CURLOPT_NOPROXY, "*");
    libcurl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    libcurl::easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    libcurl::easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    libcurl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    libcurl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    libcurl::easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    libcurl::easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (timeout > std::chrono::milliseconds::zero())
        libcurl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

    switch (method) {
        case Method::Get:
            libcurl::easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            libcurl::easy_setopt(curl, CURLOPT_POST, 1L);
            break;
        case Method::Put:
        case Method::Patch:
        case Method::Delete:
            libcurl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
            break;
    }
    // POST, PUT and PATCH always carry a length, 0 when there is no body.
    if (body || method == Method::Post || method == Method::Put || method == Method::Patch) {
        libcurl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        libcurl::easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    }

    CURLcode code = perform(handle.multi, curl);
    long status = 0;
    libcurl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* content_type = nullptr;
    libcurl::easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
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
