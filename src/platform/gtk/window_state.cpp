/*
 * Turns a window's saved geometry into a one-line JSON record keyed by window label, and reads
 * such a record back. Parsing checks each field on its own: a bad size refuses the whole record,
 * while a bad position or flag falls back to a default. load_window_state and save_window_state
 * join these to a file on disk. The saved text holds only the given label's entry.
 */
#include "platform/gtk/window_state.h"

#include <algorithm>
#include <fmt/format.h>
#include <glib.h>
#include <system_error>

#include "support/json.h"
#include "support/small_file.h"

namespace korvanel::platform::gtk {

namespace {

// Only integers within ±1,000,000 count, so the cast to int cannot overflow. A value of 12.5, "12"
// or 5,000,000 gives nothing.
std::optional<int> int_field(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
    return static_cast<int>(v);
}

bool flag_field(const OrderedJson& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::string window_state_text(const std::string& label, const WindowGeometry& g) {
    OrderedJson entry;
    entry["width"] = g.width;
    entry["height"] = g.height;
    // The position is written only as a pair, so a window without a known place is saved with no x
    // or y.
    if (g.x && g.y) {
        entry["x"] = *g.x;
        entry["y"] = *g.y;
    }
    entry["maximized"] = g.maximized;
    entry["decorations"] = g.decorations;
    entry["fullscreen"] = g.fullscreen;
    OrderedJson root;
    root[label] = std::move(entry);
    return dump_compact(root);
}

std::optional<WindowGeometry> parse_window_state(const std::string& text, const std::string& label, int min_width,
                                                 int min_height) {
    // The third argument asks for no exception, so malformed text fails the object test below and
    // is refused.
    OrderedJson root = OrderedJson::parse(text, nullptr, false);
    if (!root.is_object()) return std::nullopt;
    auto it = root.find(label);
    if (it == root.end() || !it->is_object()) return std::nullopt;
    const OrderedJson& entry = *it;
    auto width = int_field(entry, "width");
    auto height = int_field(entry, "height");
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    WindowGeometry g;
    // A saved size below the minimum is raised to it: with a saved width of 300 and a minimum of
    // 400, the width becomes 400.
    g.width = std::max(*width, min_width);
    g.height = std::max(*height, min_height);
    g.x = int_field(entry, "x");
    g.y = int_field(entry, "y");
    // The position is kept only as a pair: an x without a y drops both.
    if (!g.x || !g.y) g.x.reset(), g.y.reset();
    g.maximized = flag_field(entry, "maximized", false);
    // A missing decorations flag means true, the same default the struct has.
    g.decorations = flag_field(entry, "decorations", true);
    g.fullscreen = flag_field(entry, "fullscreen", false);
    return g;
}

std::optional<WindowGeometry> load_window_state(const std::filesystem::path& file, const std::string& label,
                                                int min_width, int min_height) {
    // A file that cannot be read counts as no saved geometry.
    auto text = read_small_file(file, 64 * 1024);
    // Text larger than 64 KiB is not read at all.
    if (!text) return std::nullopt;
    return parse_window_state(*text, label, min_width, min_height);
}

Status save_window_state(const std::filesystem::path& file, const std::string& label, const WindowGeometry& geometry) {
    std::error_code ec;
    // An existing folder is no error here.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", file.parent_path().string(), ec.message()));
    // GLib writes a temporary file beside it, syncs it and renames it over the old one,
    // so a crash never leaves half a state file.
    const std::string text = window_state_text(label, geometry);
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        std::string message = error && error->message ? error->message : fmt::format("write {}", file.string());
        g_clear_error(&error);
        return fail(std::move(message));
    }
    return ok();
}

}  // namespace korvanel::platform::gtk
