#include "syncthing/text.h"

#include <cstdint>

#include "support/utf8.h"

namespace korvanel::syncthing {

namespace {

enum class Endian { Little, Big };

std::string utf16_to_utf8(std::string_view s, Endian endian) {
    std::string out;
    out.reserve(s.size());
    auto unit = [&](std::size_t i) -> char16_t {
        auto a = static_cast<unsigned char>(s[i]);
        auto b = static_cast<unsigned char>(s[i + 1]);
        return endian == Endian::Little ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
    };
    std::size_t i = 0;
    while (i + 1 < s.size()) {
        char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < s.size()) {
                char16_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    utf8_append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    continue;
                }
            }
            utf8_append(out, replacement_character);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            utf8_append(out, replacement_character);
        } else {
            utf8_append(out, u);
        }
    }
    if (i < s.size()) utf8_append(out, replacement_character);  // an odd trailing byte
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) utf8_append(out, static_cast<unsigned char>(c));
    return out;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string lowercase_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<std::string> strict_utf8(std::string_view bytes) {
    if (!utf8_valid(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string content_type_charset(std::string_view content_type) {
    std::string lower = lowercase_ascii(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = lower.substr(at + 8);
    auto end = value.find_first_of("; \t");
    if (end != std::string::npos) value.resize(end);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

std::string decode_body(std::string_view bytes, std::string_view charset) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_repair(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes.substr(2), Endian::Big);
    if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes.substr(2), Endian::Little);
    std::string name = lowercase_ascii(charset);
    if (name == "utf-16be") return utf16_to_utf8(bytes, Endian::Big);
    if (name == "utf-16le" || name == "utf-16") return utf16_to_utf8(bytes, Endian::Little);
    if (name == "iso-8859-1" || name == "latin1" || name == "l1" || name == "us-ascii" || name == "ascii")
        return latin1_to_utf8(bytes);
    return utf8_repair(bytes);
}

std::string_view trim_unicode_space(std::string_view text) {
    // One pass forward: white space before the first other code point moves the start,
    // every other code point (an invalid part too) moves the end past itself.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool inside = false;
    for (std::size_t pos = 0; pos < text.size();) {
        Utf8Step step = utf8_next(text, pos);
        pos += step.length;
        bool space = step.valid && is_unicode_space(step.code_point);
        if (!inside && space) {
            begin = end = pos;
        } else if (!space) {
            inside = true;
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string trim_credential(std::string_view text) {
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return std::string(trim_unicode_space(text));
}

bool has_control_characters(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        Utf8Step step = utf8_next(text, pos);
        pos += step.length;
        if (!step.valid) continue;
        char32_t cp = step.code_point;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
    }
    return false;
}

}  // namespace korvanel::syncthing
