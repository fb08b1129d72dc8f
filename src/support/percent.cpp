#include "support/percent.h"

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

#include "support/libcurl.h"

namespace korvanel {

namespace {

struct CurlFree {
    void operator()(char* text) const { libcurl::free(text); }
};

}  // namespace

std::string percent_encode(std::string_view text) {
    // libcurl reads a length of zero as "use strlen", so the empty text never reaches it.
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
    // Every caller builds an engine request, which needs the library loaded anyway.
    if (Status loaded = libcurl::ready(); !loaded) throw std::runtime_error(loaded.error());
    // The handle argument has been ignored since libcurl 7.82.
    std::unique_ptr<char, CurlFree> encoded(libcurl::easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!encoded) throw std::bad_alloc();
    return std::string(encoded.get());
}

}  // namespace korvanel
