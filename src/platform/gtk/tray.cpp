/*
 * Shows a tray indicator whose menu is built once from menu entries, and converts images between
 * RGBA buffers and PNG. The tooltip lives under a mutex so any thread may read or set it; a change
 * is pushed to the indicator by a task on the main queue, which holds the tray weakly and reads
 * the current text when it runs. create must run on the main thread before those updates reach the
 * indicator; until then only the stored text changes.
 */
#include "platform/gtk/tray.h"

#include <cstring>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/menu.h"

namespace korvanel::platform::gtk {

TrayIcon::TrayIcon(std::string id, std::string tooltip, std::weak_ptr<MainQueue> queue)
    : m_id(std::move(id)), m_queue(std::move(queue)), m_tooltip(std::move(tooltip)) {}

std::string TrayIcon::tooltip() const {
    std::lock_guard lock(m_mutex);
    return m_tooltip;
}

void TrayIcon::set_tooltip(std::string text) {
    {
        std::lock_guard lock(m_mutex);
        // An unchanged text returns early, so repeated identical calls post no work to the main
        // thread.
        if (m_tooltip == text) return;
        m_tooltip = std::move(text);
    }
    auto queue = m_queue.lock();
    if (!queue) return;
    // The task holds the tray weakly and re-reads the tooltip when it runs, so several quick
    // changes all end up showing the newest text and a tray already destroyed is skipped.
    queue->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->m_indicator) return;
        app_indicator_set_title(self->m_indicator, self->tooltip().c_str());
    });
}

Status TrayIcon::create(const std::string& bus_id, const std::filesystem::path& icon_file,
                        const std::vector<MenuEntry>& menu, std::function<void(const std::string&)> on_click) {
    m_menu = gtk_menu_new();
    // gtk_menu_new returns a floating reference; sinking it makes m_menu own the menu.
    g_object_ref_sink(m_menu);
    for (const MenuEntry& entry : menu) {
        switch (entry.kind) {
            case MenuEntry::Kind::Item: {
                // Items made by another platform fail this cast and abort creation, leaving any
                // items appended so far in the menu.
                auto item = std::dynamic_pointer_cast<MenuItemImpl>(entry.item);
                if (!item) return fail("tray menu item was not made by this platform");
                m_items.push_back(item);
                gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item->make_widget(on_click));
                break;
            }
            case MenuEntry::Kind::Separator:
                gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), gtk_separator_menu_item_new());
                break;
            default:
                // Editing and window commands belong to the window, not to the tray.
                break;
        }
    }
    gtk_widget_show_all(m_menu);

    // The indicator takes icons by theme name and folder: "/run/app/tray.png" gives the theme path
    // "/run/app" and the name "tray".
    const std::string icon_name = icon_file.stem().string();
    m_indicator = app_indicator_new(bus_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!m_indicator) return fail("cannot create the tray indicator");
    app_indicator_set_icon_theme_path(m_indicator, icon_file.parent_path().c_str());
    app_indicator_set_icon_full(m_indicator, icon_name.c_str(), tooltip().c_str());
    app_indicator_set_title(m_indicator, tooltip().c_str());
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
}

Status write_png(const Image& image, const std::filesystem::path& file) {
    // The buffer must hold exactly four bytes per pixel, e.g. 1024 bytes for 16 by 16.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return fail("tray image has no pixels");
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height));
    if (!pixbuf) return fail("cannot allocate the tray image");
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    // Rows are copied one at a time because the pixbuf's rowstride may be wider than width times
    // four.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * stride,
                    image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4,
                    static_cast<std::size_t>(image.width) * 4);
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
        std::string message = error ? error->message : "save failed";
        g_clear_error(&error);
        return fail(fmt::format("write {}: {}", file.string(), message));
    }
    return ok();
}

Result<Image> decode_png_bytes(const std::vector<std::uint8_t>& bytes) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return fail("no PNG loader");
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
        !gdk_pixbuf_loader_close(loader.get(), &error)) {
        std::string message = error ? error->message : "not a PNG image";
        g_clear_error(&error);
        return fail(message);
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return fail("not a PNG image");
    // Always four channels, whatever the file stored.
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    // Only 8 bits per sample matches the four-byte RGBA layout of Image.
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return fail("unsupported PNG layout");
    Image image;
    image.width = gdk_pixbuf_get_width(rgba.get());
    image.height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    // Each row is copied without the padding at its end, giving a tightly packed buffer.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4,
                    pixels + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(image.width) * 4);
    return image;
}

}  // namespace korvanel::platform::gtk
