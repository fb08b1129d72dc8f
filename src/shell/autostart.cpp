#include "shell/autostart.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace korvanel::shell {

namespace {

bool is_reserved(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
        case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
            return true;
        default:
            return false;
    }
}

// The escapes of a string value, which a reader undoes before it looks at any quoting.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

}  // namespace

std::string autostart_file_name(std::string_view identifier) { return fmt::format("{}.desktop", identifier); }

std::string quote_exec_argument(std::string_view argument) {
    bool quote = argument.empty();
    for (char c : argument) quote = quote || is_reserved(c);
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

Result<std::string> autostart_desktop_entry(const std::filesystem::path& executable, std::string_view product_name) {
    const std::string& path = executable.native();
    if (!executable.is_absolute()) return fail(fmt::format("autostart: executable path is not absolute: {}", path));
    if (!utf8_valid(path)) return fail("autostart: executable path is not valid UTF-8");
    const std::string exec = quote_exec_argument(path) + " " + std::string(autostart_argument);
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_value(product_name), escape_value(exec));
}

}  // namespace korvanel::shell
