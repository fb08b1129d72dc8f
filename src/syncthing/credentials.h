#pragma once

// The engine's two credentials as files in its home folder, and the loopback port helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace korvanel::syncthing {

inline constexpr const char* api_key_file = ".apikey";
inline constexpr const char* gui_port_file = ".gui-port";
// The login of the engine's web panel: a fixed user name and a generated password kept
// like the API key. Without it every local user could drive the engine through its port.
inline constexpr const char* gui_password_file = ".gui-password";
inline constexpr const char* gui_user = "korvanel";

// Reads a credential file: UTF-8 text with leading byte-order marks and surrounding
// white space removed. Nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> read_credential(const std::filesystem::path& file);

// A decimal port with one optional leading "+"; nothing for anything else or above 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Writes the text as the whole file, readable and writable by the owner only. The file
// is created with mode 0600, and an existing one is narrowed to 0600 before the new
// text goes in, so the secret is never readable by others, not even for a moment.
Status write_private(const std::filesystem::path& file, std::string_view text);

// 40 lowercase hexadecimal digits from the system's secure random source.
std::string gen_api_key();

// Whether `hash` is a bcrypt hash of `password` (the form in which the engine keeps its
// panel password).
bool bcrypt_matches(std::string_view password, const std::string& hash);

// A port that was free on 127.0.0.1 at the moment of the call.
Result<std::uint16_t> free_port();

// Whether a listener could bind 127.0.0.1 at this port now (with the same address reuse
// that the engine's own listener asks for, so a port in TIME_WAIT counts as free).
bool port_is_bindable(std::uint16_t port);

}  // namespace korvanel::syncthing
