/*
 * Reads the user's Documents folder and the system release from plain text files.
 * `shell_assignment` pulls one KEY=VALUE entry out of such a text. `documents_dir_from` and
 * `os_version_from` interpret that entry using only the text they are given. `documents_dir` and
 * `os_version` find the files on disk and fall back when a file or entry is missing.
 */
#include "platform/fake/system_info.h"

#include <sys/utsname.h>

#include "platform/xdg.h"
#include "support/small_file.h"

namespace korvanel::platform::fake {

namespace {

// Both files are small; anything larger than this is not what we are looking for.
constexpr std::size_t max_settings_file = 64 * 1024;

// Strips spaces and tabs from both ends and a trailing carriage return, so "  a b\r" becomes "a b"
// and CRLF files read like LF ones.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Lines of KEY=VALUE; yields the value of `key` with shell-style quoting removed
// (double quotes with backslash escapes, or single quotes), or none.
std::optional<std::string> shell_assignment(std::string_view text, std::string_view key) {
    // Scans every line rather than stopping at the first match, so a later assignment of the same
    // key replaces an earlier one.
    std::optional<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank lines and lines whose first non-blank character is '#' are skipped as comments.
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // A backslash drops itself and keeps the next character, so "a\"b" inside double
                // quotes yields a"b; a lone backslash at the very end is kept as is.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
            value = std::string(raw.substr(1, raw.size() - 2));
        } else {
            value = std::string(raw);
        }
        found = std::move(value);  // the last assignment wins, as in a shell
    }
    return found;
}

}  // namespace

// Answers none for an empty value and for any value that is neither "$HOME"-based nor absolute.
std::optional<std::filesystem::path> documents_dir_from(std::string_view user_dirs, const std::filesystem::path& home) {
    auto value = shell_assignment(user_dirs, "XDG_DOCUMENTS_DIR");
    if (!value || value->empty()) return std::nullopt;
    // The file allows exactly two forms: relative to $HOME, or absolute.
    constexpr std::string_view home_prefix = "$HOME";
    if (std::string_view(*value).starts_with(home_prefix)) {
        std::string_view rest = std::string_view(*value).substr(home_prefix.size());
        // "$HOMEX" is rejected here: after "$HOME" only nothing or a slash may follow.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        if (home.empty()) return std::nullopt;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return rest.empty() ? home : home / std::string(rest);
    }
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<std::filesystem::path> documents_dir() {
    auto home = xdg::home();
    auto config = xdg::absolute_env("XDG_CONFIG_HOME");
    // `$XDG_CONFIG_HOME` wins when it yields a path; otherwise "~/.config" is used, and with no
    // home folder neither is tried.
    if (config.empty() && !home.empty()) config = home / ".config";
    if (!config.empty())
        if (auto text = read_small_file(config / "user-dirs.dirs", max_settings_file))
            if (auto dir = documents_dir_from(*text, home)) return *dir;
    // Reached when the file is missing, too large or names no usable folder; only a missing home
    // makes this fail.
    if (home.empty()) return fail("home folder not found");
    return home / "Documents";
}

std::string os_version_from(std::string_view os_release, std::string_view kernel_release) {
    // An empty VERSION_ID counts as absent and falls through to the kernel release.
    if (auto id = shell_assignment(os_release, "VERSION_ID"); id && !id->empty()) return *id;
    return std::string(kernel_release);
}

std::string os_version() {
    std::string os_release;
    // The first of the two files that can be read is used; the second is not consulted once one
    // succeeds.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = read_small_file(path, max_settings_file)) {
            os_release = std::move(*text);
            break;
        }
    utsname uts{};
    // If `uname` fails the kernel release is empty, so the answer may be an empty string.
    std::string kernel = uname(&uts) == 0 ? uts.release : "";
    return os_version_from(os_release, kernel);
}

}  // namespace korvanel::platform::fake
