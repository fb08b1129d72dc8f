/*
 * Implements the two text functions: NFC composition through utf8proc, and a default lower-case
 * mapping that works code point by code point. Both first make the input valid UTF-8, so neither
 * ever fails. The two helpers in the unnamed namespace serve only the capital-sigma rule in
 * lowercase.
 */
#include "browse/text.h"

#include <cstdint>
#include <cstdlib>

#include <utf8proc.h>

#include "support/utf8.h"

namespace korvanel::browse {

namespace {

// A code point is cased when it is lower case, upper case, or a title-case letter (category Lt).
// This decides whether a sigma follows a word.
bool is_cased(std::int32_t cp) {
    return utf8proc_islower(cp) || utf8proc_isupper(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_LT;
}

// Code points skipped when looking for a sigma's neighbouring letter: these categories, then the
// listed punctuation.
bool is_case_ignorable(std::int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK: return true;
        default: break;
    }
    switch (cp) {
        // Word_Break MidLetter, MidNumLet and Single_Quote.
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
        case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
        case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A: return true;
        default: return false;
    }
}

}  // namespace

std::string nfc(std::string_view text) {
    std::string valid = utf8_repair(text);
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // When utf8proc reports an error, the repaired input comes back uncomposed. The buffer is
    // freed in both branches because utf8proc_map allocates it for the caller.
    if (n < 0) {
        std::free(mapped);
        return valid;
    }
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    std::free(mapped);
    return out;
}

std::string lowercase(std::string_view text) {
    const std::u32string cps = utf8_decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        std::int32_t cp = cps[i];
        // ASCII is mapped directly: 'A'..'Z' plus 32. For example, 'Q' (0x51) becomes 'q' (0x71).
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
            continue;
        }
        if (cp == 0x0130) {  // capital I with dot above lowers to two code points
            out.push_back('i');
            utf8_append(out, 0x0307);
            continue;
        }
        // Example: in "ΟΔΟΣ" the scan back from the Σ meets Ο, which is cased, and nothing cased
        // follows, so the result is ς (0x03C2). In "ΣΑ" nothing cased comes before, so the result
        // is σ (0x03C3).
        if (cp == 0x03A3) {  // capital sigma: final form at the end of a word
            auto cased_before = [&] {
                // The `k-- > 0` form starts at i-1 and stops after index 0, so an unsigned k never
                // wraps.
                for (std::size_t k = i; k-- > 0;)
                    if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
                return false;
            };
            auto cased_after = [&] {
                for (std::size_t k = i + 1; k < cps.size(); ++k)
                    if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
                return false;
            };
            utf8_append(out, cased_before() && !cased_after() ? 0x03C2 : 0x03C3);
            continue;
        }
        // Every other code point takes utf8proc's one-to-one lower mapping.
        utf8_append(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
    return out;
}

}  // namespace korvanel::browse
