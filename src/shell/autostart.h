#pragma once

// Start at login on the Linux desktop: an XDG autostart entry that starts our executable
// with "--minimized". The desktop side writes the file with GLib's key-file writer; what
// goes into it is decided here, so that the quoting rules are tested without a desktop.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace korvanel::shell {

inline constexpr std::string_view autostart_argument = "--minimized";
inline constexpr std::string_view autostart_comment = "Manté la carpeta EMPRESES sincronitzada amb Korvanel";

// The file name of the entry in $XDG_CONFIG_HOME/autostart/.
std::string autostart_file_name(std::string_view identifier);

// One argument of an Exec line: quoted when it holds a reserved character, with '"',
// '`', '$' and '\' escaped inside the quotes and '%' doubled (field codes).
std::string quote_exec_argument(std::string_view argument);

// One key of the entry with its value as plain text; the key-file writer adds the
// escapes of string values ("\s", "\n", "\t", "\r", "\\").
struct DesktopEntryKey {
    std::string key;
    std::string value;
};

// The keys of the "Desktop Entry" group in order: Type, Version, Name, Comment, Icon (the
// application identifier, which names its icon), Exec, Terminal, NoDisplay and
// X-GNOME-Autostart-enabled. Fails for a relative path or one that is not valid UTF-8
// (desktop entries are UTF-8 text).
Result<std::vector<DesktopEntryKey>> autostart_entry(const std::filesystem::path& executable,
                                                     std::string_view identifier, std::string_view product_name);

}  // namespace korvanel::shell
