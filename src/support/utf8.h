#pragma once

// The program's one reading of UTF-8, on utf8proc: strict validity (no overlong forms, no
// surrogates, nothing past U+10FFFF), and everywhere bytes must become text, each
// invalid part replaced by one U+FFFD per maximal subpart (the Unicode and WHATWG rule:
// a truncated sequence is one replacement, a byte that can start nothing is one each).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanel {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step through UTF-8 bytes: a valid code point and its length, or U+FFFD standing for
// the maximal invalid subpart of that length (never zero).
struct Utf8Step {
    char32_t code_point = replacement_character;
    std::size_t length = 1;
    bool valid = false;
};

// The step at `pos`, which must be below bytes.size().
Utf8Step utf8_next(std::string_view bytes, std::size_t pos);

bool utf8_valid(std::string_view bytes);

// Valid UTF-8 text: the bytes with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_repair(std::string_view bytes);

// The code points of the bytes, invalid parts read as utf8_repair does.
std::u32string utf8_decode(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (anything else appends U+FFFD).
void utf8_append(std::string& out, char32_t code_point);

}  // namespace korvanel
