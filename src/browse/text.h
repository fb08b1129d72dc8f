#pragma once

#include <string>
#include <string_view>

#include "support/utf8.h"

// Unicode text services for names of the synced tree. File names reach us as raw bytes
// from the file system and as UTF-8 from the page and the engine; everything compared or
// shown goes through utf8_repair (support/utf8.h) or these functions first.
namespace korvanel::browse {

// Canonical composition (NFC). Invalid UTF-8 is first repaired as utf8_repair does.
std::string nfc(std::string_view text);

// The Unicode default lower-case mapping (full mapping, with the final-sigma rule), used
// for sorting names and for classifying engine messages.
std::string lowercase(std::string_view text);

}  // namespace korvanel::browse
