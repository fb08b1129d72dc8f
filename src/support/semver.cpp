/*
 * Parses, prints and orders semantic versions. parse takes the build after the first '+', then the
 * pre-release after the first '-', checking each dot-separated identifier, and requires exactly
 * three numeric core parts. compare ranks the core numbers, then a release above a pre-release,
 * then pre-release identifiers one by one, and ignores build.
 */
#include "support/semver.h"

#include <charconv>
#include <vector>

namespace korvanel {

namespace {

bool is_numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool valid_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Always returns at least one part: "" gives one empty part, and "1..2" gives an empty middle
// part, which validity checks reject.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    // A leading zero is refused except in "0" itself. from_chars fails above 2^64-1, so
    // "18446744073709551616" yields nothing.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The '+' is split off first because a build may itself hold '-', as in "1.0.0+build-7".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        for (auto part : split_dots(v.build))
            if (!valid_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first '-' starts the pre-release, so "1.0.0-rc-1" keeps "rc-1" as its one identifier.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        for (auto part : split_dots(v.pre)) {
            if (!valid_identifier(part)) return std::nullopt;
            // Numeric pre-release identifiers such as "01" are refused, while the same text in
            // build is allowed.
            if (is_numeric(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Since parse refuses leading zeros and empty parts, to_string on a parsed version gives back the
// parsed text.
std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_numeric(pa[i]), nb = is_numeric(pb[i]);
        if (na && nb) {
            // Digit strings are compared by length, then by text, which handles any size without
            // overflow: "9" ranks below "10" because it is shorter.
            if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
            if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (int c = pa[i].compare(pb[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // When every shared identifier is equal, the longer list ranks higher, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return cmp(pa.size(), pb.size());
}

}  // namespace korvanel
