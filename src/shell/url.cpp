/*
 * Parses an address with libcurl's URL API into a ParsedUrl that keeps the parsed handle next to a
 * lower-cased scheme and host, the port as written, a user-info flag and libcurl's own rendering
 * of the address. parse_url rejects empty input and input with control bytes. It then waits for
 * libcurl to be ready and reads each part through the part helper, which copies libcurl's string
 * and frees it. origin reads the port again from the stored handle, so it relies on parse_url
 * having moved the handle into the result.
 */
#include "shell/url.h"

#include <algorithm>

#include "support/log.h"

namespace korvanel::shell {

namespace {

struct CurlFree {
    void operator()(char* text) const { libcurl::free(text); }
};

// Gives none both when libcurl reports an error, such as a part the address lacks, and when it
// reports success with a null string. The std::string copy is made before the unique_ptr frees
// libcurl's buffer at scope exit.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (libcurl::url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

}  // namespace

std::string ParsedUrl::origin() const {
    std::string out = scheme + "://" + host;
    if (auto p = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) out += ":" + *p;
    return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    // libcurl reads a C string: an embedded NUL would make it check a shorter address
    // than the one we were given.
    if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::nullopt;
    // Blocks until the background libcurl load has finished. A failed load is logged and treated
    // like an address that cannot be parsed.
    if (Status loaded = libcurl::ready(); !loaded) {
        log::warn(log::target::lib, "address check: {}", loaded.error());
        return std::nullopt;
    }
    CurlUrlPtr handle(libcurl::url());
    if (!handle) return std::nullopt;
    const std::string copy(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch still parse, which is what
    // lets this accept any scheme.
    if (libcurl::url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    ParsedUrl out;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto full = part(handle.get(), CURLUPART_URL);
    if (!scheme || !full) return std::nullopt;
    out.scheme = lower(*scheme);
    // An address with no host gets an empty host instead of failing the parse.
    out.host = lower(part(handle.get(), CURLUPART_HOST).value_or(""));
    out.port = part(handle.get(), CURLUPART_PORT);
    // Options count as user info as well, because libcurl reads them from the same login part as
    // user and password.
    out.has_user_info = part(handle.get(), CURLUPART_USER).has_value() ||
                        part(handle.get(), CURLUPART_PASSWORD).has_value() ||
                        part(handle.get(), CURLUPART_OPTIONS).has_value();
    out.text = std::move(*full);
    out.handle = std::move(handle);
    return out;
}

}  // namespace korvanel::shell
