/*
 * Builds the text of the login autostart entry. quote_exec_argument makes the executable path safe
 * for an Exec line. autostart_entry then checks the path and lists the keys in file order.
 */
#include "shell/autostart.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace korvanel::shell {

namespace {

// Any of these characters in an argument forces the whole argument into double quotes.
bool is_reserved(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
        case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string autostart_file_name(std::string_view identifier) { return fmt::format("{}.desktop", identifier); }

std::string quote_exec_argument(std::string_view argument) {
    // An empty argument is quoted as "" so that it still counts as an argument.
    bool quote = argument.empty();
    for (char c : argument) quote = quote || is_reserved(c);
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        // Escapes are added only inside quotes. "/opt/my app/run" becomes "/opt/my app/run"
        // wrapped in quotes, with nothing escaped.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        // '%' is doubled even without quotes, so "50%" becomes "50%%".
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

Result<std::vector<DesktopEntryKey>> autostart_entry(const std::filesystem::path& executable,
                                                     std::string_view identifier, std::string_view product_name) {
    const std::string& path = executable.native();
    if (!executable.is_absolute()) return fail(fmt::format("autostart: executable path is not absolute: {}", path));
    // A path that is not valid UTF-8 is refused because the entry file must be UTF-8 text.
    if (!utf8_valid(path)) return fail("autostart: executable path is not valid UTF-8");
    // In the Exec line, only the path goes through the quoting. The fixed argument after the space
    // is appended as it stands.
    return std::vector<DesktopEntryKey>{
        {"Type", "Application"},
        {"Version", "1.0"},
        {"Name", std::string(product_name)},
        {"Comment", std::string(autostart_comment)},
        {"Icon", std::string(identifier)},
        {"Exec", quote_exec_argument(path) + " " + std::string(autostart_argument)},
        {"Terminal", "false"},
        {"NoDisplay", "false"},
        {"X-GNOME-Autostart-enabled", "true"},
    };
}

}  // namespace korvanel::shell
