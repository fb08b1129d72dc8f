#include "autoupdate/transfer.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "manifest.h"

namespace korvanel::autoupdate {

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct Sink {
    std::string* text = nullptr;  // either into memory
    int fd = -1;                  // or into a file
    std::uint64_t max_bytes = 0;
    std::uint64_t written = 0;
    bool too_large = false;
    int write_errno = 0;
};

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

Status perform(const std::string& url, const TransferOptions& options, Sink& sink, std::string_view what) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return fail(fmt::format("{}: cannot create a transfer", what));
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if constexpr (manifest::test_build) {
        if (!options.ca_file.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) return ok();
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return fail(fmt::format("{} returned {}", what, status));
    }
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail(fmt::format("{} is larger than {} bytes", what, sink.max_bytes));
    if (sink.write_errno != 0) return fail(fmt::format("{}: write: {}", what, std::strerror(sink.write_errno)));
    return fail(fmt::format("{}: {}", what, error_buffer[0] ? error_buffer : curl_easy_strerror(code)));
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const TransferOptions& options, std::uint64_t max_bytes,
                               std::string_view what) {
    std::string text;
    Sink sink;
    sink.text = &text;
    sink.max_bytes = max_bytes;
    if (auto status = perform(url, options, sink, what); !status) return std::move(status).take_error();
    return text;
}

Result<std::uint64_t> fetch_to_file(const std::string& url, const TransferOptions& options, int fd,
                                    std::uint64_t max_bytes, std::string_view what) {
    Sink sink;
    sink.fd = fd;
    sink.max_bytes = max_bytes;
    if (auto status = perform(url, options, sink, what); !status) return std::move(status).take_error();
    return sink.written;
}

}  // namespace korvanel::autoupdate
