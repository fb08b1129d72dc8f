/*
 * Joins path text and reads the host name from the system with `gethostname`; no other state.
 */
#include "shell/system_info.h"

#include <climits>
#include <unistd.h>

namespace korvanel::shell {

std::string path_join(const std::vector<std::string>& parts) {
    std::filesystem::path out;
    for (const auto& part : parts) out /= part;
    return out.string();
}

std::optional<std::string> hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return std::nullopt;
    return std::string(name);
}

}  // namespace korvanel::shell
