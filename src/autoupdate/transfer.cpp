/*
 * Runs HTTPS GETs through libcurl and sends the body either into a string or to a file descriptor.
 * fetch_text and fetch_to_file fill a Sink and call perform, which sets up one easy handle with
 * write_body as the write callback and check_rate as the progress callback. Either callback stops
 * the transfer by the value it returns, and leaves a flag in Sink or RateCheck so that perform can
 * say why.
 */
#include "autoupdate/transfer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "support/libcurl.h"
#include <fmt/format.h>
#include <unistd.h>

#include "manifest.h"

namespace korvanel::autoupdate {

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { libcurl::easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// write_body uses `text` when it is non-null and writes to `fd` otherwise.
struct Sink {
    std::string* text = nullptr;  // either into memory
    int fd = -1;                  // or into a file
    std::uint64_t max_bytes = 0;
    std::uint64_t written = 0;
    bool too_large = false;
    int write_errno = 0;
};

// The average-rate rule, checked from libcurl's progress callback, which runs at least
// about once a second even while nothing arrives.
struct RateCheck {
    std::chrono::steady_clock::duration window{};
    std::uint64_t min_bytes_per_window = 0;
    std::chrono::steady_clock::time_point window_start;
    curl_off_t bytes_at_window_start = 0;
    bool too_slow = false;
};

// Windows follow one another: each starts when the previous one passed. With a 60 s window and
// 16384 bytes per second, a window needs 983040 new bytes, so 500000 bytes in a minute stops the
// transfer.
int check_rate(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* rate = static_cast<RateCheck*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Nothing is judged until a whole window has passed, so a slow start inside the first window
    // is allowed.
    if (now - rate->window_start < rate->window) return 0;
    if (static_cast<std::uint64_t>(received - rate->bytes_at_window_start) < rate->min_bytes_per_window) {
        rate->too_slow = true;
        return 1;  // aborts the transfer
    }
    rate->window_start = now;
    rate->bytes_at_window_start = received;
    return 0;
}

// libcurl treats any return other than size * count as a write error. The limit is checked before
// anything is stored, so no byte beyond max_bytes reaches the sink.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->written + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    if (sink->text) {
        sink->text->append(data, n);
    } else {
        std::size_t done = 0;
        // write may take only part of the buffer, so the loop goes on until all `n` bytes are
        // written and retries after EINTR.
        while (done < n) {
            ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                sink->write_errno = errno;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    sink->written += n;
    return n;
}

Status perform(const std::string& url, const TransferOptions& options, Sink& sink, std::string_view what,
               std::optional<std::chrono::milliseconds> deadline) {
    if (Status loaded = libcurl::ready(); !loaded) return fail(fmt::format("{}: {}", what, loaded.error()));
    CurlHandle curl(libcurl::easy_init());
    if (!curl) return fail(fmt::format("{}: cannot create a transfer", what));
    // libcurl writes its error message into this buffer during easy_perform, and it is read after
    // the call.
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    libcurl::easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    libcurl::easy_setopt(c, CURLOPT_URL, url.c_str());
    // Redirects are followed, but only to https.
    libcurl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    libcurl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    libcurl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl::easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    libcurl::easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl::easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // In release builds this branch is discarded at compile time, so `ca_file` is ignored there.
    if constexpr (manifest::test_build) {
        if (!options.ca_file.empty()) {
            libcurl::easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
            libcurl::easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
    }
    libcurl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTP statuses of 400 and above make easy_perform fail with CURLE_HTTP_RETURNED_ERROR, which
    // is reported below with the status.
    libcurl::easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (!options.user_agent.empty()) libcurl::easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    libcurl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // Without a deadline, only the rate rule bounds how long the transfer runs.
    if (deadline) libcurl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline->count()));
    RateCheck rate;
    rate.window = options.rate_window;
    const double window_seconds = std::chrono::duration<double>(options.rate_window).count();
    rate.min_bytes_per_window = static_cast<std::uint64_t>(static_cast<double>(options.min_rate_bytes) * window_seconds);
    rate.window_start = std::chrono::steady_clock::now();
    libcurl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_rate);
    libcurl::easy_setopt(c, CURLOPT_XFERINFODATA, &rate);
    // Without this, libcurl never calls check_rate.
    libcurl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // This refuses a body whose declared length is already too large; write_body catches bodies
    // that arrive without a declared length.
    libcurl::easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    libcurl::easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    libcurl::easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode code = libcurl::easy_perform(c);
    if (code == CURLE_OK) return ok();
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        libcurl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return fail(fmt::format("{} returned {}", what, status));
    }
    // The flags are checked before the generic text, because an aborted callback leaves only a
    // generic code.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(fmt::format("{} is larger than {} bytes", what, sink.max_bytes));
    if (sink.write_errno != 0) return fail(fmt::format("{}: write: {}", what, std::strerror(sink.write_errno)));
    if (rate.too_slow)
        return fail(fmt::format("{}: the server sent less than {} bytes per second", what, options.min_rate_bytes));
    return fail(fmt::format("{}: {}", what, error_buffer[0] ? error_buffer : libcurl::easy_strerror(code)));
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                               std::string_view what) {
    std::string text;
    Sink sink;
    sink.text = &text;
    sink.max_bytes = max_bytes;
    if (auto status = perform(url, options, sink, what, options.text_deadline); !status)
        return std::move(status).take_error();
    return text;
}

Result<std::uint64_t> fetch_to_file(const std::string& url, const TransferOptions& options, int fd,
                                    std::uint64_t max_bytes, std::string_view what) {
    Sink sink;
    sink.fd = fd;
    sink.max_bytes = max_bytes;
    // File transfers get no deadline, since a large archive on a slow line may rightly take long.
    if (auto status = perform(url, options, sink, what, std::nullopt); !status) return std::move(status).take_error();
    return sink.written;
}

}  // namespace korvanel::autoupdate
