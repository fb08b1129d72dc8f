/*
 * Desktop helpers built on GLib and GIO that need no window. Autostart derives its entry path from
 * the XDG config base, then writes, reads back or removes that key file there; the entry text
 * comes from the keys shell::autostart_entry decides, serialised by GLib's key-file writer.
 * Opening a path turns it into an escaped file URI and goes through open_uri, which launches the
 * default application without this process's web-engine variables. Revealing asks the session
 * bus's FileManager1 service and falls back to opening the folder, and trashing goes path by path.
 * Every GError is turned into a failed Status carrying GLib's message or a fixed fallback text.
 */
#include "platform/gtk/desktop_services.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <system_error>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_engine.h"
#include "platform/xdg.h"
#include "shell/autostart.h"

namespace korvanel::platform::gtk {

namespace {

// A null error, or one without a message, yields the fallback, so callers always have text to fail
// with.
std::string error_text(GError* error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace

Result<std::string> autostart_entry_text(const std::filesystem::path& executable, std::string_view identifier,
                                         std::string_view product_name) {
    // A failure from the shell module is passed through unchanged, before any key file is made.
    auto keys = shell::autostart_entry(executable, identifier, product_name);
    if (!keys) return std::move(keys).take_error();
    GKeyFile* file = g_key_file_new();
    constexpr const char* group = "Desktop Entry";
    // Keys are set in the order given; a key that appears twice keeps its last value.
    for (const shell::DesktopEntryKey& entry : *keys)
        g_key_file_set_string(file, group, entry.key.c_str(), entry.value.c_str());
    gsize length = 0;
    // The reported length bounds the copy below; the GLib buffer is freed by GCharPtr when the
    // function returns.
    GCharPtr text(g_key_file_to_data(file, &length, nullptr));
    // GKeyFile is not a GObject, so it is freed by hand rather than held in a GObjectPtr.
    g_key_file_free(file);
    return std::string(text.get(), length);
}

Autostart::Autostart(std::string identifier, std::string product_name, std::filesystem::path executable)
    : m_identifier(std::move(identifier)),
      m_product_name(std::move(product_name)),
      m_executable(std::move(executable)) {}

Result<std::filesystem::path> Autostart::entry_path() const {
    auto config = xdg::base(xdg::Kind::Config);
    // The error result is returned as is, since both sides share the Result type.
    if (!config) return config;
    // The entry is <config base>/autostart/ followed by whatever shell::autostart_file_name makes
    // of the identifier.
    return *config / "autostart" / shell::autostart_file_name(m_identifier);
}

Result<bool> Autostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // A missing entry, a path that is not a regular file, or an error while checking all count as
    // disabled rather than as failures.
    if (!std::filesystem::is_regular_file(*path, ec)) return false;
    // Desktops switch an entry off in place rather than deleting it.
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    // Starts true: a file that exists but cannot be loaded still reports enabled, and only keys
    // that do load can switch it off.
    bool enabled = true;
    if (g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error)) {
        // A missing Hidden key reads as false, so only an explicit Hidden=true disables.
        if (g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr)) enabled = false;
        GError* missing = nullptr;
        gboolean gnome = g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &missing);
        // Only a key present with the value false counts; when the key is absent, missing is set
        // and the FALSE returned alongside it is ignored. Example: X-GNOME-Autostart-enabled=false
        // gives disabled, no such key leaves enabled.
        if (!missing && !gnome) enabled = false;
        g_clear_error(&missing);
    }
    g_clear_error(&error);
    g_key_file_free(file);
    return enabled;
}

Status Autostart::enable() const {
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // Existing folders are no error; only a real failure to create one stops enabling.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", path->parent_path().string(), ec.message()));
    auto entry = autostart_entry_text(m_executable, m_identifier, m_product_name);
    if (!entry) return std::move(entry).take_error();
    const std::string& text = *entry;
    GError* error = nullptr;
    // The whole entry is rewritten from the keys, so an entry a desktop switched off with Hidden
    // is turned back on; GLib writes through a temporary file and a rename.
    if (!g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        std::string message = error_text(error, "write autostart entry");
        g_clear_error(&error);
        return fail(message);
    }
    return ok();
}

Status Autostart::disable() const {
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // Removing a file that does not exist reports no error, so disabling an absent entry succeeds.
    std::filesystem::remove(*path, ec);
    if (ec) return fail(fmt::format("remove {}: {}", path->string(), ec.message()));
    return ok();
}

Status open_uri(const std::string& uri) {
    GError* error = nullptr;
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    // Names from script_engine_variables are removed from the launched program's environment, so
    // the options set for this process's web engine do not reach the application opened for the
    // user.
    for (const std::string& name : script_engine_variables()) g_app_launch_context_unsetenv(context.get(), name.c_str());
    if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &error)) {
        std::string message = error_text(error, "no application to open it");
        g_clear_error(&error);
        return fail(message);
    }
    return ok();
}

Status open_with_default(const std::filesystem::path& path) {
    // The URI comes from GLib, which escapes the path properly; never joined by hand.
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    return open_uri(uri.get());
}

Status reveal_in_file_manager(const std::filesystem::path& path) {
    GError* error = nullptr;
    // Without a session bus, error is set and the code falls through to opening the folder.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (bus) {
        GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        GCharPtr uri(g_file_get_uri(file.get()));
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        // The argument is a one-element string array holding the escaped file URI.
        g_variant_builder_add(&uris, "s", uri.get());
        // A file manager that is not running gets a short while to start; after that
        // the folder is opened instead.
        GVariant* answer = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        // Any reply counts as success; its contents are not read.
        if (answer) {
            g_variant_unref(answer);
            return ok();
        }
    }
    // Clears an error from either the bus or the call; with no error set this does nothing.
    g_clear_error(&error);
    // A bare name such as "notes.txt" has an empty parent, so the path itself is opened instead of
    // a folder.
    return open_with_default(path.parent_path().empty() ? path : path.parent_path());
}

Status move_to_trash(const std::vector<std::filesystem::path>& paths) {
    // Stops at the first failure: paths before it stay in the trash and those after it are not
    // tried.
    for (const std::filesystem::path& path : paths) {
        GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        GError* error = nullptr;
        if (!g_file_trash(file.get(), nullptr, &error)) {
            // The fallback names the path that failed, for GErrors that carry no message.
            std::string message = error_text(error, fmt::format("trash {} failed", path.string()));
            g_clear_error(&error);
            return fail(message);
        }
    }
    return ok();
}

}  // namespace korvanel::platform::gtk
