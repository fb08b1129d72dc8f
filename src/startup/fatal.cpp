/*
 * Ends the process on a fatal start-up error. The log is flushed before the message is printed,
 * and stdout and stderr are flushed by hand because _exit does not flush stdio buffers.
 */
#include "startup/fatal.h"

#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

#include "support/log.h"

namespace korvanel {

void fatal(std::string_view text, std::string_view cause) {
    log::global().flush();
    fmt::print(stderr, "{}: {}\n", text, cause);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(101);
}

}  // namespace korvanel
