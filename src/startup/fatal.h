#pragma once

#include <string_view>

namespace korvanel {

// Writes "{text}: {cause}" to standard error, flushes the log and ends the process with
// status 101. Pool threads may still run, so no static destructor is given the chance to
// pull state from under them.
[[noreturn]] void fatal(std::string_view text, std::string_view cause);

}  // namespace korvanel
