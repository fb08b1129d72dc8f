#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build parts.
// Ordering follows semantic-version precedence (build metadata is ignored).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty for a release
    std::string build;  // ignored when comparing

    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// -1, 0 or 1.
int compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace korvanel
