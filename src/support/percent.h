#pragma once

#include <string>
#include <string_view>

namespace korvanel {

// Percent-encodes every byte but ASCII letters, digits and "-", ".", "_", "~" (libcurl's
// encoder). Ids and names from outside go into engine REST paths and queries through
// this, so none of them can add a path segment or a query parameter; ordinary ids
// (letters, digits, "-") pass unchanged.
std::string percent_encode(std::string_view text);

}  // namespace korvanel
