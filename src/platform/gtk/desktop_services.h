#pragma once

// Desktop services that need no window: start at login, opening with the default
// application, revealing in the file manager and the trash.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace korvanel::platform::gtk {

// The text of the autostart entry, written by GLib's key-file writer from the keys that
// the shell module decides.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable, std::string_view identifier,
                                         std::string_view product_name);

// The XDG autostart entry ($XDG_CONFIG_HOME/autostart/<identifier>.desktop).
class Autostart {
public:
    Autostart(std::string identifier, std::string product_name, std::filesystem::path executable);
    Result<std::filesystem::path> entry_path() const;
    Result<bool> is_enabled() const;
    Status enable() const;
    Status disable() const;

private:
    std::string m_identifier;
    std::string m_product_name;
    std::filesystem::path m_executable;
};

Status open_with_default(const std::filesystem::path& path);
Status open_uri(const std::string& uri);
// Asks the file manager to show the item selected; falls back to opening its folder.
Status reveal_in_file_manager(const std::filesystem::path& path);
Status move_to_trash(const std::vector<std::filesystem::path>& paths);

}  // namespace korvanel::platform::gtk
