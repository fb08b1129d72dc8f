#pragma once

// Small text tools for what the engine and its credential files hand us: decoding bytes
// to UTF-8 text and trimming by the Unicode notion of white space.

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::syncthing {

// The bytes as UTF-8 text if they are valid UTF-8 (no overlong forms, no surrogates),
// otherwise nothing.
std::optional<std::string> strict_utf8(std::string_view bytes);

// An answer body decoded to UTF-8 text. A leading byte-order mark picks UTF-8 or UTF-16
// and is dropped; otherwise `charset` (from the Content-Type) decides, UTF-8 when it is
// empty or unknown. Undecodable bytes become U+FFFD (for UTF-8, one per maximal
// invalid subpart).
std::string decode_body(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, lowercased, or empty.
std::string content_type_charset(std::string_view content_type);

// Removes leading U+FEFF characters, then Unicode white space at both ends.
std::string trim_credential(std::string_view text);

// Unicode white space at both ends removed.
std::string_view trim_unicode_space(std::string_view text);

// True when the text holds a C0 or C1 control character or DEL: such a text cannot go
// into an HTTP header.
bool has_control_characters(std::string_view text);

}  // namespace korvanel::syncthing
