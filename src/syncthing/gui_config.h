#pragma once

// The panel section ("<gui>") of the engine's own configuration file, read and changed
// as text before the engine starts. The engine accepts two API keys: the one it is given
// in its environment and the one in this section, which it makes up itself when it
// writes a new configuration. The second must be ours too, or whoever read it while the
// engine still answered without a login keeps full control.

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::syncthing {

inline constexpr const char* engine_config_file = "config.xml";

// What the panel section holds, with XML escapes undone. A missing element is nothing.
struct GuiSection {
    std::optional<std::string> user;
    std::optional<std::string> password;  // the bcrypt hash the engine keeps
    std::optional<std::string> api_key;
};

// Nothing when the text has no "<gui>" element that can be read.
std::optional<GuiSection> read_gui_section(std::string_view config);

// The text with the panel's API key set to `key` (the element replaced, or added when
// missing). Nothing when the text has no "<gui>" element that can be changed.
std::optional<std::string> with_gui_api_key(std::string_view config, std::string_view key);

}  // namespace korvanel::syncthing
