#pragma once

// A small owner of libcurl's URL handle, shared by the scope check and the fetch so
// that both see one parse of an address.

#include "support/libcurl.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::shell {

struct CurlUrlFree {
    void operator()(CURLU* url) const { libcurl::url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// The parts of an absolute address, scheme and host lower-cased.
struct ParsedUrl {
    CurlUrlPtr handle;
    std::string scheme;
    std::string host;
    std::optional<std::string> port;  // as written; none when the address gives none
    bool has_user_info = false;
    std::string text;  // the address as libcurl will send it

    // scheme, host and port (the scheme's default port filled in)
    std::string origin() const;
};

// Parses an absolute address of any scheme. Relative addresses, addresses with
// embedded NUL or control bytes, and anything libcurl refuses give none.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace korvanel::shell
