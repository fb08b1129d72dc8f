#include "browse/paths.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "browse/text.h"

namespace korvanel::browse {

std::string server_path(std::string_view rel) {
    std::string text(rel);
    for (char& c : text)
        if (c == '\\') c = '/';
    text = nfc(text);
    std::size_t start = text.find_first_not_of('/');
    if (start == std::string::npos) return "/";
    // Appended rather than `"/" + text.substr(start)`: GCC 12 reports a one-character
    // literal in front of a std::string as a memcpy overlap (-Wrestrict false positive,
    // GCC bug 105329).
    std::string path(1, '/');
    path.append(text, start);
    return path;
}

namespace {

// The parts of a page path, or the refusal of a "." or ".." part. A part holding a NUL
// byte is refused too: the system would cut the name there and name another item.
Result<std::vector<std::string>> page_parts(std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", i);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(i, end - i);
        if (!part.empty()) {
            if (part == "." || part == ".." || part.find('\0') != std::string_view::npos)
                return fail(std::string(invalid_path_text));
            parts.emplace_back(part);
        }
        i = end + 1;
    }
    return parts;
}

bool canonical(const fs::path& path, fs::path& out) {
    std::error_code ec;
    out = fs::canonical(path, ec);
    return !ec;
}

// Component by component, so "/data/sync2" is not inside "/data/sync".
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A canonical root never ends in an empty component, but be strict anyway.
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

struct Walk {
    fs::path root;
    std::vector<std::string> parts;
};

Result<Walk> begin_walk(const fs::path& root, std::string_view rel) {
    Walk walk;
    if (!canonical(root, walk.root)) return fail(std::string(folder_missing_text));
    auto parts = page_parts(rel);
    if (!parts) return std::move(parts).take_error();
    walk.parts = std::move(*parts);
    return walk;
}

Result<fs::path> resolve_parts(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
    fs::path joined = root;
    for (std::size_t i = 0; i < count; ++i) joined /= parts[i];
    fs::path result;
    if (!canonical(joined, result)) return fail(std::string(item_gone_text));
    if (!inside(root, result)) return fail(std::string(invalid_path_text));
    return result;
}

}  // namespace

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
    auto walk = begin_walk(root, rel);
    if (!walk) return std::move(walk).take_error();
    return resolve_parts(walk->root, walk->parts, walk->parts.size());
}

Result<ResolvedItem> resolve_item(const fs::path& root, std::string_view rel) {
    auto walk = begin_walk(root, rel);
    if (!walk) return std::move(walk).take_error();
    auto target = resolve_parts(walk->root, walk->parts, walk->parts.size());
    if (!target) return std::move(target).take_error();
    if (walk->parts.empty()) return ResolvedItem{*target, *target};
    // Every folder on the way must itself lie inside the root, not only the last one.
    fs::path parent = walk->root;
    for (std::size_t count = 1; count < walk->parts.size(); ++count) {
        auto step = resolve_parts(walk->root, walk->parts, count);
        if (!step) return std::move(step).take_error();
        parent = std::move(*step);
    }
    fs::path item = parent / walk->parts.back();
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return fail(std::string(item_gone_text));
    return ResolvedItem{std::move(item), std::move(*target)};
}

Result<fs::path> resolve_destination(const fs::path& root, std::string_view rel) {
    auto item = resolve_item(root, rel);
    if (!item) return std::move(item).take_error();
    return std::move(item->target);
}

std::pair<std::string, std::string> split_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

bool path_taken(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fs::path unique_target(const fs::path& dir, std::string_view name) {
    return unique_target(dir, name, [](const fs::path&) { return false; });
}

fs::path unique_target(const fs::path& dir, std::string_view name,
                       const std::function<bool(const fs::path&)>& reserved) {
    fs::path candidate = dir / std::string(name);
    if (!path_taken(candidate) && !reserved(candidate)) return candidate;
    auto [stem, extension] = split_name(name);
    for (std::uint64_t n = 2;; ++n) {
        candidate = dir / fmt::format("{} ({}){}", stem, n, extension);
        if (!path_taken(candidate) && !reserved(candidate)) return candidate;
    }
}

bool names_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_name_text(const fs::path& path) { return utf8_repair(path.filename().native()); }

std::string errno_text(int error) {
    char buf[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, error);
}

}  // namespace korvanel::browse
