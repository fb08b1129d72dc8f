#include "support/utf8.h"

#include <algorithm>

#include <utf8proc.h>

namespace korvanel {

namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

utf8proc_ssize_t decode_one(const utf8proc_uint8_t* bytes, std::size_t length, utf8proc_int32_t& code_point) {
    return utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(length), &code_point);
}

}  // namespace

Utf8Step utf8_next(std::string_view bytes, std::size_t pos) {
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos);
    const std::size_t left = bytes.size() - pos;
    utf8proc_int32_t code_point = 0;
    if (auto n = decode_one(at, left, code_point); n > 0)
        return {static_cast<char32_t>(code_point), static_cast<std::size_t>(n), true};

    // The maximal subpart: the longest start of the bytes here that some valid sequence
    // begins with. Bytes past the second of a sequence may be any continuation byte, so
    // a start is good exactly when utf8proc accepts it completed with 0x80 bytes; the
    // lead byte alone is one replacement whatever it is.
    Utf8Step step;
    const auto expected = static_cast<std::size_t>(std::max<int>(utf8proc_utf8class[at[0]], 0));
    for (std::size_t k = 2; k < expected && k <= left; ++k) {
        utf8proc_uint8_t probe[4] = {0x80, 0x80, 0x80, 0x80};
        std::copy_n(at, k, probe);
        if (decode_one(probe, expected, code_point) != static_cast<utf8proc_ssize_t>(expected)) break;
        step.length = k;
    }
    return step;
}

namespace {

// Calls visit(step, position) for each step through the bytes while it answers true.
template <typename Visit>
void each_step(std::string_view bytes, Visit visit) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = utf8_next(bytes, pos);
        if (!visit(step, pos)) return;
        pos += step.length;
    }
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
    bool valid = true;
    each_step(bytes, [&](const Utf8Step& step, std::size_t) { return valid = step.valid; });
    return valid;
}

std::string utf8_repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    each_step(bytes, [&](const Utf8Step& step, std::size_t pos) {
        out.append(step.valid ? bytes.substr(pos, step.length) : replacement_utf8);
        return true;
    });
    return out;
}

std::u32string utf8_decode(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    each_step(bytes, [&](const Utf8Step& step, std::size_t) {
        out.push_back(step.code_point);
        return true;
    });
    return out;
}

void utf8_append(std::string& out, char32_t code_point) {
    utf8proc_uint8_t buffer[4];
    auto value = static_cast<utf8proc_int32_t>(code_point);
    if (!utf8proc_codepoint_valid(value)) value = static_cast<utf8proc_int32_t>(replacement_character);
    auto n = utf8proc_encode_char(value, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace korvanel
