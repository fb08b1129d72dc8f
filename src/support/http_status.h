#pragma once

#include <string_view>

namespace korvanel {

// The standard reason phrase of an HTTP status code, or empty for a code without one.
// Ours rather than the wire's: HTTP/2 answers carry no phrase at all.
std::string_view standard_reason_phrase(long status);

}  // namespace korvanel
