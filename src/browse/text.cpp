#include "browse/text.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <utf8proc.h>

namespace korvanel::browse {

namespace {

void append_utf8(std::string& out, std::int32_t cp) {
    std::uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Decodes valid UTF-8 into code points. The input must already be valid.
std::vector<std::int32_t> code_points(std::string_view text) {
    std::vector<std::int32_t> out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        std::int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // cannot happen after utf8_lossy; keep going rather than loop forever
            cp = 0xFFFD;
            n = 1;
        }
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return out;
}

bool is_cased(std::int32_t cp) {
    return utf8proc_islower(cp) || utf8proc_isupper(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_LT;
}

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

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
            need = 2;
        } else if (b0 == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b0 == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b0 >= 0xF1 && b0 <= 0xF3) {
            need = 3;
        } else if (b0 == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is one replacement.
        std::size_t j = i + 1;
        int got = 0;
        for (; got < need && j < n; ++got, ++j) {
            unsigned char b = s[j];
            unsigned char l = got == 0 ? lo : 0x80;
            unsigned char h = got == 0 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (got == need)
            out.append(bytes.substr(i, j - i));
        else
            out.append(replacement);
        i = j;
    }
    return out;
}

std::string nfc(std::string_view text) {
    std::string valid = utf8_lossy(text);
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {
        std::free(mapped);
        return valid;
    }
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    std::free(mapped);
    return out;
}

std::string lowercase(std::string_view text) {
    std::vector<std::int32_t> cps = code_points(utf8_lossy(text));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        std::int32_t cp = cps[i];
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
            continue;
        }
        if (cp == 0x0130) {  // capital I with dot above lowers to two code points
            out.push_back('i');
            append_utf8(out, 0x0307);
            continue;
        }
        if (cp == 0x03A3) {  // capital sigma: final form at the end of a word
            auto cased_before = [&] {
                for (std::size_t k = i; k-- > 0;)
                    if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
                return false;
            };
            auto cased_after = [&] {
                for (std::size_t k = i + 1; k < cps.size(); ++k)
                    if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
                return false;
            };
            append_utf8(out, cased_before() && !cased_after() ? 0x03C2 : 0x03C3);
            continue;
        }
        append_utf8(out, utf8proc_tolower(cp));
    }
    return out;
}

}  // namespace korvanel::browse
