/*
 * Resolves per-user folders from XDG variables, using the home folder as a fallback. Empty paths
 * stand for "not found" inside this file. Only base and app_dir turn that into a failure.
 */
#include "platform/xdg.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace korvanel::platform::xdg {

std::filesystem::path absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one are treated alike.
    if (!value || !*value) return {};
    std::filesystem::path path(value);
    // A relative value such as "tmp" counts as unset.
    return path.is_absolute() ? path : std::filesystem::path{};
}

std::filesystem::path home() {
    if (auto env = absolute_env("HOME"); !env.empty()) return env;
    // The password-database entry is accepted only when it starts with '/'.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
    return {};
}

Result<std::filesystem::path> base(Kind kind) {
    const char* variable = nullptr;
    const char* fallback = nullptr;
    switch (kind) {
        case Kind::Data: variable = "XDG_DATA_HOME", fallback = ".local/share"; break;
        case Kind::Config: variable = "XDG_CONFIG_HOME", fallback = ".config"; break;
        case Kind::State: variable = "XDG_STATE_HOME", fallback = ".local/state"; break;
        case Kind::Cache: variable = "XDG_CACHE_HOME", fallback = ".cache"; break;
        // The runtime folder has no fallback, so an unset XDG_RUNTIME_DIR fails with
        // "XDG_RUNTIME_DIR is not set".
        case Kind::Runtime: variable = "XDG_RUNTIME_DIR"; break;
    }
    if (auto env = absolute_env(variable); !env.empty()) return env;
    if (!fallback) return fail(std::string(variable) + " is not set");
    auto h = home();
    if (h.empty()) return fail("home folder not found");
    // With HOME=/home/u and Kind::Config this gives /home/u/.config.
    return h / fallback;
}

Result<std::filesystem::path> app_dir(Kind kind, std::string_view identifier) {
    auto b = base(kind);
    // A failure from base is passed through unchanged.
    if (!b) return b;
    return *b / std::string(identifier);
}

}  // namespace korvanel::platform::xdg
