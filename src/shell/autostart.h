#pragma once

// Start at login on the Linux desktop: an XDG autostart entry that starts our executable
// with "--minimized". The desktop side writes the file; its text is built here so that
// the quoting rules are tested without a desktop.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace korvanel::shell {

inline constexpr std::string_view autostart_argument = "--minimized";

// The file name of the entry in $XDG_CONFIG_HOME/autostart/.
std::string autostart_file_name(std::string_view identifier);

// One argument of an Exec line: quoted when it holds a reserved character, with '"',
// '`', '$' and '\' escaped inside the quotes and '%' doubled (field codes).
std::string quote_exec_argument(std::string_view argument);

// The whole entry. Fails for a relative path or one that is not valid UTF-8 (desktop
// entries are UTF-8 text).
Result<std::string> autostart_desktop_entry(const std::filesystem::path& executable, std::string_view product_name);

}  // namespace korvanel::shell
