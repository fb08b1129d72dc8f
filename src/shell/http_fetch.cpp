/*
 * Sends HTTP requests through libcurl for the page and follows redirects itself, one exchange per
 * hop. `Fetcher::fetch` checks the method and headers, makes the shared DNS, TLS-session and
 * connection caches once, and then loops. On each pass it checks the address scope, runs
 * `exchange` with whatever time is left before the one overall deadline, and either returns the
 * answer or resolves `Location` for the next hop. Between hops the request itself is rewritten:
 * the method, body and content headers change on some redirect statuses, and `Authorization` is
 * dropped once a hop leaves the origin. `on_body` and `on_header` fill a `Hop` while libcurl
 * reads, and `on_body` ends the transfer once the body outgrows its limit.
 */
#include "shell/http_fetch.h"

#include "support/libcurl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "shell/access.h"
#include "shell/url.h"
#include "support/http_status.h"

namespace korvanel::shell {

namespace {

// The token characters of HTTP: letters, digits and the listed punctuation. Space, separators such
// as ':' or '(' and every byte above 127 are refused.
bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
    // The explicit `c &&` check is needed because `strchr` also finds the terminating NUL, so
    // `is_token_char(0)` alone would accept a NUL byte.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c && is_token_char(c); });
}

// Compares one byte at a time through `tolower`, so "content-type" equals "Content-Type" but
// strings of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Only ASCII a–z are raised, so the result does not depend on the C locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// The methods whose spelling is normalised, as browsers do; any other is sent as given.
std::string normalise_method(std::string method) {
    // For example, "get" is returned as "GET", but "patch" stays "patch" because PATCH is not in
    // the list.
    std::string up = upper(method);
    for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
        if (up == known) return up;
    return method;
}

void remove_header(HeaderList& headers, std::string_view name) {
    // Removes every header with this name, not just the first, whatever its case.
    std::erase_if(headers, [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

bool is_redirect(long status) {
    // Only these five statuses are followed. 300 and 304 come back to the caller as ordinary
    // answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Leading CR and LF are kept, but trailing ones go, which strips the line ending that libcurl
// hands to `on_header`.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What one exchange brought back.
struct Hop {
    // Stays 0 until `exchange` reads the response code after a successful transfer.
    long status = 0;
    HeaderList headers;
    std::string body;
    // The limit for this hop. `body` is never allowed to grow past it, so `max_body - body.size()`
    // in `on_body` cannot wrap.
    std::size_t max_body = 0;
    // Set by `on_body` so that `exchange` can tell the size limit apart from any other write
    // failure.
    bool too_large = false;
};

// Stops the transfer as soon as the body passes the limit, whether or not the server
// announced its length.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    // `user` is the `Hop` that `exchange` passes as CURLOPT_WRITEDATA.
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    // Compares against the room that is left instead of adding to the size, so the sum cannot
    // overflow. With a limit of 1000 and 950 bytes held, a 60-byte chunk fails and a 50-byte one
    // fits exactly.
    if (n > hop.max_body - hop.body.size()) {
        hop.too_large = true;
        // Returning anything other than `n` makes libcurl abort the transfer with a write error.
        return CURL_WRITEFUNC_ERROR;
    }
    hop.body.append(data, n);
    return n;
}

// Keeps the headers of the last answer only: interim answers (100 Continue) and their
// headers come first and are dropped when the next status line arrives.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    // `user` is `hop.headers`, passed through CURLOPT_HEADERDATA.
    auto& headers = *static_cast<HeaderList*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new answer, so the header list is cleared.
        headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // An obsolete folded continuation of the previous header.
        if (!headers.empty() && !trim(line).empty()) {
            // Joins the continuation to the value of the previous header with one space.
            headers.back().second += ' ';
            headers.back().second += trim(line);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so a value that holds colons (such as a URL) stays whole. The
        // blank line that ends the headers has no colon and is skipped.
        headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Every byte is reported as consumed, even from skipped lines, because a shorter count would
    // make libcurl abort.
    return size * count;
}

// Deleters that let `unique_ptr` release libcurl handles on every return path of `exchange`.
struct EasyFree {
    void operator()(CURL* easy) const { libcurl::easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { libcurl::slist_free_all(list); }
};

// A time-out gets fixed wording; any other failure uses libcurl's detailed error buffer when it
// holds text and the generic code text otherwise.
std::string failure_text(const std::string& url, CURLcode code, const char* detail) {
    if (code == CURLE_OPERATION_TIMEDOUT)
        return fmt::format("error sending request for url ({}): operation timed out", url);
    return fmt::format("error sending request for url ({}): {}", url,
                       detail && *detail ? detail : libcurl::easy_strerror(code));
}

std::string too_large_text(const std::string& url, std::size_t limit) {
    return fmt::format("error sending request for url ({}): the answer is larger than {} bytes", url, limit);
}

std::string timed_out_text(const std::string& url) {
    return failure_text(url, CURLE_OPERATION_TIMEDOUT, nullptr);
}

}  // namespace

// Owns the libcurl share handle that every `exchange` joins, so that DNS answers, TLS sessions and
// connections outlive one request.
struct Fetcher::Share {
    CURLSH* handle = nullptr;
    // One mutex per kind of shared data, indexed by `curl_lock_data`.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Locks exclusively whatever access libcurl asks for, so shared and exclusive access are
    // treated alike.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Share() {
        handle = libcurl::share_init();
        // If creation fails, `handle` stays null and `exchange` runs every request without
        // sharing.
        if (!handle) return;
        libcurl::share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
        libcurl::share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        // libcurl passes this pointer back to `lock` and `unlock`, so a `Share` must not move once
        // it is made; `fetch` keeps it behind a `unique_ptr`.
        libcurl::share_setopt(handle, CURLSHOPT_USERDATA, this);
        libcurl::share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        libcurl::share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        libcurl::share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Share() {
        if (handle) libcurl::share_cleanup(handle);
    }
};

// The shared caches are made on the first request: the fetcher exists from start-up on,
// long before libcurl has to be there.
Fetcher::Fetcher(FetchLimits limits) : m_limits(std::move(limits)) {}

Fetcher::~Fetcher() = default;

namespace {

Result<Hop> exchange(CURLSH* share, const FetchLimits& limits, const ParsedUrl& url, const std::string& method,
                     const HeaderList& headers, const std::optional<std::string>& body,
                     std::chrono::milliseconds remaining) {
    // A new easy handle for each hop; reuse between hops comes only through the share.
    std::unique_ptr<CURL, EasyFree> easy(libcurl::easy_init());
    // A handle that cannot be made is reported as out of memory, like a failed header append.
    if (!easy) return fail(failure_text(url.text, CURLE_OUT_OF_MEMORY, nullptr));
    CURL* e = easy.get();
    // libcurl writes its detailed message here. The buffer must outlive `easy_perform`, and it
    // does, because it is local to this call.
    char error[CURL_ERROR_SIZE] = {};
    Hop hop;
    hop.max_body = limits.max_body_bytes;

    std::unique_ptr<curl_slist, ListFree> list;
    auto append = [&](const std::string& line) {
        curl_slist* next = libcurl::slist_append(list.get(), line.c_str());
        if (next) {
            // `release` before `reset` keeps the old head from being freed, since `slist_append`
            // returns the head of the same list.
            list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    for (const auto& [name, value] : headers)
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value))
            return fail(failure_text(url.text, CURLE_OUT_OF_MEMORY, nullptr));
    // Without this libcurl waits for "100 Continue" before sending larger bodies.
    append("Expect:");

    // The request goes to the already parsed URL handle instead of being parsed again from text.
    libcurl::easy_setopt(e, CURLOPT_CURLU, url.handle.get());
    if (share) libcurl::easy_setopt(e, CURLOPT_SHARE, share);
    // Signals are not used for time-outs here, which libcurl needs when it runs on several
    // threads.
    libcurl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    libcurl::easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to `fetch`, so each target is checked before anything is sent to it.
    libcurl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The connect limit never exceeds the time left: with a 10 000 ms connect limit and 4 000 ms
    // remaining, the connect gets 4 000 ms.
    libcurl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limits.connect_timeout, remaining).count()));
    libcurl::easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // An empty string offers every encoding libcurl supports and makes it decode the body, so
    // `on_body` counts decoded bytes.
    libcurl::easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    libcurl::easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    libcurl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    libcurl::easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    libcurl::easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    libcurl::easy_setopt(e, CURLOPT_HEADERDATA, &hop.headers);
    libcurl::easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    if (limits.ca_file) libcurl::easy_setopt(e, CURLOPT_CAINFO, limits.ca_file->c_str());
    // Proxies come from the environment, but localhost means this computer: a proxy
    // would reach its own localhost instead (browsers bypass it the same way).
    if (url.host == "localhost") libcurl::easy_setopt(e, CURLOPT_PROXY, "");

    // An announced length over the limit is refused before any of the body is read (the
    // answer to a HEAD announces a body that never comes).
    if (method != "HEAD")
        libcurl::easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    // HEAD asks for headers only. A bodiless GET is a plain GET, and everything else goes out with
    // a custom method name.
    if (method == "HEAD") {
        libcurl::easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
        libcurl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (body) {
            // The size is set before the copy, so libcurl copies exactly that many bytes, NUL
            // bytes included, instead of reading up to the first NUL.
            libcurl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            libcurl::easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->data());
        } else if (method == "POST" || method == "PUT" || method == "PATCH") {
            // An empty body still announces its length, as browsers do.
            libcurl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            libcurl::easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
        }
        // This sets the method sent on the request line, for POST as well, since the method is
        // always named here.
        libcurl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = libcurl::easy_perform(e);
    // `too_large` is tested before the code, because the aborted write would otherwise be reported
    // as a generic write error.
    if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text(url.text, limits.max_body_bytes));
    if (code != CURLE_OK) return fail(failure_text(url.text, code, error));
    // Read only after a successful transfer; on failure `status` stays 0.
    libcurl::easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
    return hop;
}

// Returns the first header with this name, ignoring case.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equals_ignoring_case(n, name)) return v;
    return std::nullopt;
}

// The redirect target, resolved against the address that answered.
std::optional<std::string> resolve(const ParsedUrl& base, const std::string& location) {
    // An empty `Location`, or one with control bytes, is refused before libcurl parses it.
    if (location.empty() || std::any_of(location.begin(), location.end(),
                                        [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    // Works on a copy so that the URL of the answering hop stays unchanged.
    CurlUrlPtr copy(libcurl::url_dup(base.handle.get()));
    if (!copy) return std::nullopt;
    // Setting a full URL on an existing handle resolves a relative reference against it. Other
    // schemes are accepted here so that `check_url_scope` can refuse them on the next pass.
    if (libcurl::url_set(copy.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (libcurl::url_get(copy.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    // The string is allocated by libcurl and has to be freed through it.
    libcurl::free(raw);
    return out;
}

}  // namespace

Status check_method(std::string_view method) {
    if (!is_token(method)) return fail(fmt::format("invalid HTTP method: {}", method));
    return ok();
}

Status check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return fail(fmt::format("invalid header name: {}", name));
    // A line break would let a value start a header (or a request) of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail(fmt::format("invalid header value for {}", name));
    return ok();
}

Result<FetchResponse> Fetcher::fetch(FetchRequest request) const {
    // Checks run before any network work, so a bad request never reaches libcurl.
    if (auto s = check_method(request.method); !s) return std::move(s).take_error();
    for (const auto& [name, value] : request.headers)
        if (auto s = check_header(name, value); !s) return std::move(s).take_error();
    request.method = normalise_method(std::move(request.method));
    // The check follows normalisation, so "get" with a body is refused as well.
    if (request.body && (request.method == "GET" || request.method == "HEAD"))
        return fail(fmt::format("a {} request cannot have a body", request.method));

    // libcurl is loaded only now, and a failure to load is reported in the usual error wording for
    // the URL.
    if (Status loaded = libcurl::ready(); !loaded)
        return fail(fmt::format("error sending request for url ({}): {}", request.url, loaded.error()));
    // `call_once` lets several threads call `fetch` at once while `Share` is made exactly once.
    std::call_once(m_share_once, [this] { m_share = std::make_unique<Share>(); });

    // One deadline for the whole chain: each hop gets only the time the earlier ones left.
    const auto deadline = std::chrono::steady_clock::now() + m_limits.total_timeout;
    std::string current = request.url;
    // With `max_redirects` at 20, hops 0 through 20 run, and a redirect answer on the last of them
    // fails.
    for (int redirects = 0;; ++redirects) {
        // Every address, the first one and each redirect target alike, is checked before anything
        // is sent.
        if (auto s = check_url_scope(current); !s) return std::move(s).take_error();
        auto url = parse_url(current);
        if (!url) return fail(scope_refusal_text(current));

        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Fails without sending if earlier hops have already used up the deadline.
        if (remaining.count() <= 0) return fail(timed_out_text(url->text));
        auto hop = exchange(m_share ? m_share->handle : nullptr, m_limits, *url, request.method, request.headers,
                            request.body, remaining);
        if (!hop) return std::move(hop).take_error();

        // A redirect status without `Location` is returned to the caller as an ordinary answer.
        auto location = is_redirect(hop->status) ? header_value(hop->headers, "Location") : std::nullopt;
        if (!location) {
            FetchResponse out;
            out.status = hop->status;
            // The reason phrase comes from the status code, not from the server's status line,
            // which `on_header` never stores.
            out.status_text = std::string(standard_reason_phrase(hop->status));
            // The final address is reported, not the one first asked for.
            out.url = url->text;
            out.headers = std::move(hop->headers);
            out.body = std::move(hop->body);
            return out;
        }

        if (redirects >= m_limits.max_redirects)
            return fail(fmt::format("error sending request for url ({}): too many redirects", url->text));
        auto next = resolve(*url, *location);
        if (!next) return fail(scope_refusal_text(*location));

        // A redirect turns a form submission into a plain GET, as browsers do.
        const long status = hop->status;
        // 301 and 302 turn only POST into GET, while 303 turns everything except GET and HEAD into
        // GET. 307 and 308 keep the method and the body.
        if (((status == 301 || status == 302) && request.method == "POST") ||
            (status == 303 && request.method != "GET" && request.method != "HEAD")) {
            request.method = "GET";
            request.body.reset();
            // These headers describe the body that is dropped here, so they go with it.
            for (std::string_view name : {"Content-Encoding", "Content-Language", "Content-Location", "Content-Type"})
                remove_header(request.headers, name);
        }
        // Credentials meant for one server must never be handed to another, even when
        // that server itself asks for the request.
        auto target = parse_url(*next);
        // A target that cannot be parsed counts as another origin. Once removed, the header stays
        // removed for every later hop, even one that returns to the first origin.
        if (!target || target->origin() != url->origin()) remove_header(request.headers, "Authorization");
        current = std::move(*next);
    }
}

}  // namespace korvanel::shell
