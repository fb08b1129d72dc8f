#pragma once

#include <string>
#include <string_view>

// Unicode text services for names of the synced tree. File names reach us as raw bytes
// from the file system and as UTF-8 from the page and the engine; everything compared or
// shown goes through these three functions first.
namespace korvanel::browse {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Canonical composition (NFC). Invalid UTF-8 is first repaired as utf8_lossy does.
std::string nfc(std::string_view text);

// The Unicode default lower-case mapping (full mapping, with the final-sigma rule), used
// for sorting names and for classifying engine messages.
std::string lowercase(std::string_view text);

}  // namespace korvanel::browse
